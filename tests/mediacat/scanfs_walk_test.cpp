// The file-system walk of a scan: which entries become items, in which
// order, and what is passed by.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "workflow_fixture.hpp"

namespace mediacat_test {

namespace {

// Source-relative paths of the items, in the order they were made.
std::vector<std::string> relative_sources(const std::vector<mc::media_item_ptr>& items, const std::string& root)
{
    // Ids rise in the order items are made, so sorting by them restores the walk's order whatever
    // order the items arrive in.
    std::vector<mc::media_item_ptr> sorted = items;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
    std::vector<std::string> out;
    // Cuts off the root and the slash after it: with root /src, /src/sub/b.jpg gives sub/b.jpg.
    // The root must therefore have no trailing slash, and the path must begin with it.
    for (const auto& item : sorted) out.push_back(item->source_path.narrow.substr(root.size() + 1));
    return out;
}

// For tests where the order does not matter. Duplicates collapse, so a test that cares about
// counts should use the list.
std::set<std::string> as_set(const std::vector<std::string>& names)
{
    return {names.begin(), names.end()};
}

}  // namespace

TEST_F(workflow_test, DepthCountsTheSourceFolderAsZero)
{
    fs::create_directories(source_ + "/sub/deeper");
    write_file(source_ + "/a.jpg");
    write_file(source_ + "/sub/b.jpg");
    write_file(source_ + "/sub/deeper/c.jpg");

    // Depths 0 and 1 both take just the files directly in the source folder. From there each step
    // adds one level: 2 reaches sub, 3 reaches sub/deeper.
    const struct {
        std::int32_t depth;
        std::set<std::string> found;
    } cases[] = {
        {0, {"a.jpg"}},
        {1, {"a.jpg"}},
        {2, {"a.jpg", "sub/b.jpg"}},
        {3, {"a.jpg", "sub/b.jpg", "sub/deeper/c.jpg"}},
    };
    for (const auto& c : cases) {
        // A catalog of its own per case, so that each scan makes its items anew.
        const auto owner = open(work("catalog-depth-" + std::to_string(c.depth)));
        auto s = settings();
        s->depth = c.depth;
        const auto items = finish(owner->start_scanfs(s));
        EXPECT_EQ(as_set(relative_sources(items, source_)), c.found) << "depth " << c.depth;
        bool pending = false;
        owner->close(std::chrono::seconds(30), pending);
    }
}

TEST_F(workflow_test, FiltersMatchWholeNamesInAnyCaseAndTheFolderFilterOnlySubFolders)
{
    fs::create_directories(source_ + "/keepme");
    fs::create_directories(source_ + "/other");
    for (const char* name : {"IMG_1.JPG", "x.jpg.bak", "y.jpg", "keepme/in.jpg", "other/out.jpg"})
        write_file(source_ + "/" + name);

    auto s = settings();
    s->depth = 2;
    // The pattern has to cover the whole name, so x.jpg.bak is left out although it contains .jpg,
    // and case is ignored, so IMG_1.JPG is taken.
    s->fileFilter = cutl::dual_string(R"(.*\.jpg)");
    // Lets keepme in and keeps other out. The source folder itself is not tested against it, so
    // y.jpg is still found, and files inside keepme must pass the file filter too.
    s->folderFilter = cutl::dual_string("KEEP.*");
    EXPECT_EQ(as_set(relative_sources(scan(s), source_)), (std::set<std::string>{"IMG_1.JPG", "y.jpg", "keepme/in.jpg"}));
}

TEST_F(workflow_test, HiddenNamesArePassedByOnlyWhenAsked)
{
    fs::create_directories(source_ + "/.hidden");
    write_file(source_ + "/.dot.jpg");
    write_file(source_ + "/.hidden/in.jpg");
    write_file(source_ + "/seen.jpg");

    auto s = settings();
    s->depth = 2;
    // Hidden names are omitted by default. The file in .hidden has a plain name but is lost with
    // its folder.
    EXPECT_EQ(as_set(relative_sources(scan(s), source_)), (std::set<std::string>{"seen.jpg"}));
    // One line for each entry passed by. The hidden folder is logged once and not entered, so its
    // content adds no line.
    EXPECT_EQ(log_lines("hidden file:").size(), 1u);
    EXPECT_EQ(log_lines("hidden directory:").size(), 1u);

    s = settings();
    s->depth = 2;
    s->omitHidden = false;
    EXPECT_EQ(as_set(relative_sources(scan(s), source_)),
              (std::set<std::string>{"seen.jpg", ".dot.jpg", ".hidden/in.jpg"}));
}

TEST_F(workflow_test, OnlyRegularFilesBecomeItemsAndNoFolderLinkIsEntered)
{
    fs::create_directories(source_ + "/sub");
    write_file(source_ + "/sub/real.jpg");
    write_file(work("outside.jpg"));
    // A FIFO that nobody writes: opening it for reading would block forever.
    ASSERT_EQ(::mkfifo((source_ + "/fifo.jpg").c_str(), 0600), 0);
    // A listening socket.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = source_ + "/socket.jpg";
    // Strictly less, because the copy below also writes the terminating zero into this short fixed
    // array.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A loop of folder links, a link to a folder outside, and a link to a file.
    fs::create_directory_symlink(source_, source_ + "/sub/loop");
    // The target holds outside.jpg, so entering this link would add out/outside.jpg to the result.
    fs::create_directory_symlink(work(""), source_ + "/out");
    fs::create_symlink(work("outside.jpg"), source_ + "/linked.jpg");

    auto s = settings();
    // Deep enough for the loop to show: following it would find real.jpg again as
    // sub/loop/sub/real.jpg.
    s->depth = 10;
    // The link to a file is taken, under the link's own path and not its target's.
    EXPECT_EQ(as_set(relative_sources(scan(s), source_)), (std::set<std::string>{"sub/real.jpg", "linked.jpg"}));
    ::close(sock);
}

TEST_F(workflow_test, EntriesAreHandledFromTheLastNameBackAndSubFoldersFirst)
{
    fs::create_directories(source_ + "/c");
    write_file(source_ + "/a.jpg");
    write_file(source_ + "/b.jpg");
    write_file(source_ + "/c/x.jpg");
    write_file(source_ + "/c/y.jpg");

    auto s = settings();
    s->depth = 2;
    // Compared as a list because the order is the point. Going back from the last name, c is
    // entered first and gives y before x, then b and a follow.
    EXPECT_EQ(relative_sources(scan(s), source_), (std::vector<std::string>{"c/y.jpg", "c/x.jpg", "b.jpg", "a.jpg"}));
}

TEST_F(workflow_test, TheCatalogsOwnFolderInTheTreeIsNotScanned)
{
    // A second catalog inside the scanned tree, with an output file of its own.
    const auto inner = open(source_ + "/inner-catalog");
    fs::create_directories(source_ + "/inner-catalog/thumbnail/a");
    write_file(source_ + "/inner-catalog/thumbnail/a/1.jpg");
    write_file(source_ + "/photo.jpg");

    auto s = settings();
    s->depth = 10;
    const auto items = finish(inner->start_scanfs(s));
    // The walk skips the whole folder of the catalog that runs the scan, so its thumbnail 1.jpg
    // does not become an item.
    EXPECT_EQ(as_set(relative_sources(items, source_)), (std::set<std::string>{"photo.jpg"}));

    // Scanning the catalog's own folder takes neither its database nor its kind folders.
    write_file(source_ + "/inner-catalog/mine.jpg");
    // Now the catalog's folder is itself the source, so a user's file lying directly in it counts,
    // while the thumbnail below it is still left out.
    s = settings(source_ + "/inner-catalog");
    s->depth = 10;
    const auto own = finish(inner->start_scanfs(s));
    EXPECT_EQ(as_set(relative_sources(own, source_)), (std::set<std::string>{"inner-catalog/mine.jpg"}));
    bool pending = false;
    inner->close(std::chrono::seconds(30), pending);
}

TEST_F(workflow_test, AnEmptyFolderEndsWithNoBatchAndZeroFiles)
{
    const auto proc = catalog_->start_scanfs(settings());
    EXPECT_TRUE(finish(proc).empty());
    const auto lines = log_lines("scanfs(" + proc->id() + ")");
    // Just the start and end lines, so no batch was run. The assertion also guards the two index
    // accesses below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "scanfs(" + proc->id() + ") start");
    EXPECT_EQ(lines[1].find("scanfs(" + proc->id() + ") end 0 files "), 0u) << lines[1];
    // With no files both rates are printed as 0, so neither may be computed by dividing by the
    // file count or by a zero rate.
    EXPECT_NE(lines[1].find(" 0 files/sec 0 ms/file"), std::string::npos) << lines[1];
}

TEST_F(workflow_test, ItemsGoInBatchesOfEighteen)
{
    // 37 is two full batches of 18 and one left over, so the last, partly filled batch is checked
    // too.
    for (int i = 0; i < 37; ++i) write_file(source_ + "/f" + std::to_string(100 + i) + ".dat");
    const auto proc = catalog_->start_scanfs(settings());
    EXPECT_EQ(finish(proc).size(), 37u);
    EXPECT_EQ(log_lines("scanfs(" + proc->id() + ") run batch files:"),
              (std::vector<std::string>{"scanfs(" + proc->id() + ") run batch files:18",
                                        "scanfs(" + proc->id() + ") run batch files:18",
                                        "scanfs(" + proc->id() + ") run batch files:1"}));
}

TEST_F(workflow_test, ScanningTwiceFindsTheSameItems)
{
    write_file(source_ + "/a.jpg");
    write_file(source_ + "/b.jpg");
    const auto first = scan(settings());
    const auto second = scan(settings());
    std::set<std::int32_t> first_ids, second_ids;
    for (const auto& item : first) first_ids.insert(item->id);
    // The second scan hands back the items already known instead of leaving them out. Equal ids
    // and a count of 2 show that no file was given a second item.
    for (const auto& item : second) second_ids.insert(item->id);
    EXPECT_EQ(first_ids.size(), 2u);
    EXPECT_EQ(first_ids, second_ids);
    EXPECT_EQ(catalog_->item_count(), 2u);
}

}  // namespace mediacat_test
