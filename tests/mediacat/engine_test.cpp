/*
 * Drives the engine against real folders and databases, then checks what is left on disk, in the
 * tables and in memory. Cases based on engine_test get a started library and empty temporary
 * folders; the one plain TEST starts and stops the library itself. A catalog numbers its items
 * from 1 in the order they are added, and many cases plant files by hand at paths built from those
 * numbers, so the order of the find_or_add_item calls matters. commit_batch leaves the writing to
 * background tasks, so rows are counted after a close, while write_batch has finished its work
 * when it returns.
 */
#include <mediacat/engine.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <mediacat/devices.hpp>
#include <mediacat/file_copy_manager.hpp>
#include <mediacat/io_manager.hpp>
#include <mediacat/tile_cache.hpp>

#include "catalog_fixture.hpp"
#include "engine_fixture.hpp"
#include "small_fs.hpp"

namespace fs = std::filesystem;
using namespace mediacat_test;

namespace {

// Items added to the catalog and handed to commits in batches of size.
void add_items(const mc::catalog_ptr& c, int count, int batch_size, const std::string& prefix = "/photos/p")
{
    // A batch is made only when an item needs one, so a count that divides evenly leaves no empty
    // batch at the end: 40 items at 18 go out as 18, 18 and 4, while 4 at 4 go out as one batch.
    std::shared_ptr<mc::item_batch> batch;
    for (int i = 0; i < count; ++i) {
        if (!batch) batch = c->new_item_batch(static_cast<std::uint64_t>(batch_size));
        // The catalog must be open: a closed one gives null here, which would end up in the batch.
        batch->items.push_back(c->find_or_add_item("file:", cutl::dual_string("vol"),
                                                   cutl::dual_string(prefix + std::to_string(i) + ".jpg")));
        if (batch->full()) {
            c->commit_batch(batch);
            batch.reset();
        }
    }
    // Hands over the last batch, which never became full.
    if (batch) c->commit_batch(batch);
}

// The settings of a listing of the folder, made empty.
mc::dir_settings listing_of(const std::string& folder)
{
    // The folder must exist for the listing to read it. Being empty it adds no items, so the item
    // numbers and counts of a test stay as they were; the tests need only a task that can be kept
    // waiting.
    fs::create_directories(folder);
    mc::dir_settings listing;
    listing.source = cutl::encoding::to_utf16(folder);
    return listing;
}

// The item of "/photos/<n>.jpg", found or added.
mc::media_item_ptr photo(const mc::catalog_ptr& c, int n)
{
    // The number in the path is not the item's id, which follows the order of adding. Callers ask
    // for photo 1 first, then 2 and so on, so that the two agree and "thumbnail/b/2.jpg" belongs
    // to photo 2.
    return c->find_or_add_item("file:", cutl::dual_string("vol"),
                               cutl::dual_string("/photos/" + std::to_string(n) + ".jpg"));
}

// A new batch of the catalog's holding the items.
std::shared_ptr<mc::item_batch> new_batch(const mc::catalog_ptr& c, const std::vector<mc::media_item_ptr>& items)
{
    // The batch is only filled here. The caller decides whether it is written, recorded as
    // pending, or dropped to act out a commit that never came.
    auto batch = c->new_item_batch(items.size());
    batch->items = items;
    return batch;
}

// Records a thumbnail for the item.
void give_thumbnail(mc::basic_media_item& item)
{
    // Both the extension and the size are needed: a file whose record has no size does not count
    // as the item's, as the removal test shows with a preview.
    item.thumbnail_ext = cutl::dual_string(".jpg");
    item.thumbnail_w = item.thumbnail_h = 8;
}

// Reads the database file directly, past the catalog, so it sees only what was really committed.
// With no result row, at() throws and the test fails.
std::size_t row_count(const std::string& db)
{
    return std::stoul(query(db, "SELECT count(*) FROM media").at(0));
}

}  // namespace

// Follows one catalog through open, commit, close and a second open, and checks that the closed
// object turns empty while its rows stay on disk.
TEST_F(engine_test, OpenCloseReopenKeepsCommittedItemsAndReleasesTheCatalog)
{
    const std::string folder = work("cat");
    // Catalog ids count up from 1 within one run of the library, and each test starts the library
    // anew, so the first is "1".
    auto c = open(folder);
    EXPECT_EQ(c->catid(), "1");
    EXPECT_TRUE(c->is_open());
    for (const char* kind : {"thumbnail", "metadata", "preview", "original", "render"})
        EXPECT_TRUE(fs::is_directory(folder + "/" + kind)) << kind;
    EXPECT_EQ(query(folder + "/catalog.db", "SELECT value FROM metadata WHERE name='schema.version'"),
              std::vector<std::string>{"6.0"});

    // 40 items at 18 leave a last batch of 4, so the close has to wait for a part-filled batch as
    // well as for full ones.
    add_items(c, 40, 18);
    EXPECT_EQ(c->item_count(), 40u);
    // A weak pointer, so that the test does not itself keep alive the channel whose end it waits
    // for.
    std::weak_ptr<cutl::log_channel> channel = c->log_channel();
    ASSERT_FALSE(channel.expired());

    // Starts as the opposite of the expected result, so the check below passes only if the close
    // really sets it.
    bool pending = true;
    engine_->close_catalog("1", mc::close_catalog_bound, pending);
    EXPECT_FALSE(pending);
    EXPECT_FALSE(c->is_open());
    EXPECT_EQ(engine_->find_catalog("1"), nullptr);
    // Whoever still holds the closed catalog sees it empty: the count is 0 although 40 rows are
    // stored, and adding an item gives null instead of throwing.
    EXPECT_EQ(c->item_count(), 0u);
    EXPECT_EQ(c->find_or_add_item("file:", cutl::dual_string("vol"), cutl::dual_string("/x.jpg")), nullptr);
    // The test's own reference has to go first, or the channel could not expire.
    c.reset();
    // Nothing holds the closed catalog's channel, so its file is closed (the
    // commit tasks' own references go as their executors drop them).
    EXPECT_TRUE(eventually([&] { return channel.expired(); }));
    EXPECT_EQ(row_count(folder + "/catalog.db"), 40u);
    // A closed id is unknown to the engine from then on, so closing it twice throws.
    EXPECT_THROW(engine_->close_catalog("1", mc::close_catalog_bound, pending), std::invalid_argument);

    // The same folder gets a new id, as ids are not used again, and its 40 items are read back
    // from the database.
    auto again = open(folder);
    EXPECT_EQ(again->catid(), "2");
    EXPECT_EQ(again->item_count(), 40u);
}

// Opens one folder under many spellings. The engine compares folders after resolving dots,
// repeated slashes and links, but does not fold letter case, so the last two cases need a file
// system that tells case apart.
TEST_F(engine_test, FolderIdentityIsTheCanonicalPath)
{
    const std::string folder = work("Photos");
    const auto c = open(folder);
    ASSERT_EQ(symlink(folder.c_str(), work("link").c_str()), 0);

    // One way to write the path, and whether it should lead to the catalog that is already open.
    struct spelling {
        std::string path;
        bool same;
    };
    const spelling cases[] = {
        {folder, true},
        {folder + "/", true},
        {folder + "//", true},
        {work_.path() + "/./Photos", true},
        {work_.path() + "/Photos/../Photos", true},
        {work("link"), true},
        {work("link") + "/", true},
        {work("photos"), false},
        {work("PHOTOS"), false},
    };
    // The pointer goes at the end of each round, but the engine keeps the catalog open, which is
    // why the total below still counts it.
    for (const auto& s : cases) {
        const auto other = open(s.path);
        EXPECT_EQ(other->catid() == c->catid(), s.same) << s.path;
        if (!s.same) {
            EXPECT_EQ(other->root().narrow, s.path) << "letter case is kept";
        }
    }
    // Compared with the canonical form and not with the plain string, since the temporary folder
    // may itself be reached through a link.
    EXPECT_EQ(c->root().narrow, fs::canonical(folder).string());
    // Ten opens in all give three catalogs: "Photos", "photos" and "PHOTOS".
    EXPECT_EQ(engine_->all_catalogs().size(), 3u);
}

// The second open differs in every option but the folder, so any setting it took over would show.
// Its log folder is absolute, as a relative one is refused.
TEST_F(engine_test, AnOpenCatalogIsReturnedUnchanged)
{
    const auto c = open(work("cat"), true, mc::layout_default);
    const auto same = engine_->open_catalog(work("cat"), false, logs_.path() + "/other", "other", mc::layout_legacy);
    EXPECT_EQ(same, c);
    EXPECT_TRUE(same->persistent());
    EXPECT_EQ(same->layout(), mc::layout_default);
}

// A relative path would depend on the working folder of the process, so it is refused before
// anything is created.
TEST_F(engine_test, PathsMustBeAbsolute)
{
    const char* const relative[] = {"cat", "./cat", "../cat", "rel/cat"};
    for (const char* path : relative) {
        EXPECT_THROW(open(path), std::invalid_argument) << path;
        // Looks from the working folder, where a path taken as relative would have been made.
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    // The log folder is checked before the catalog's folder is made: the catalog path is fine
    // here, yet nothing may appear at it.
    EXPECT_THROW(engine_->open_catalog(work("cat"), true, "logs", "zt", 0), std::invalid_argument);
    EXPECT_FALSE(fs::exists(work("cat")));
    EXPECT_THROW(open(""), std::invalid_argument);
    EXPECT_TRUE(engine_->all_catalogs().empty());
}

// Holds a close halfway to look at the state in between: the catalog is closing, so its folder can
// be neither opened again nor listed. Once the close ends, an open gives a new object.
TEST_F(engine_test, AFolderOpensAnewOnlyOnceItsCatalogHasClosed)
{
    const auto listing = listing_of(work("src"));
    const auto c = open(work("cat"));
    // A listing that cannot start keeps the close waiting.
    auto blocker = std::make_unique<executor_blocker>(engine_->get_task_manager(), true);
    // Both workers for root tasks are already held, so this listing stays queued and the close has
    // something to wait for. Started before the blocker, it might be over by the time the close
    // begins.
    c->start_dir(listing);
    bool pending = false;
    // Runs on its own thread because the call returns only when the listing is done. The large
    // bound keeps it from giving up while the checks below run.
    auto closed = std::async(std::launch::async,
                             [&] { engine_->close_catalog(c->catid(), mc::wait_bound(2'000'000), pending); });
    // Until the close has begun, an open would return the catalog that is still open instead of
    // throwing.
    ASSERT_TRUE(eventually([&] { return c->closing(); }));
    EXPECT_THROW(open(work("cat")), std::runtime_error);
    EXPECT_THROW(c->start_dir(listing), std::runtime_error);
    // Destroying the blocker opens the gate: the workers come free, the listing runs and the close
    // can finish.
    blocker.reset();
    // Waits for the thread and passes on any exception the close threw.
    closed.get();
    EXPECT_FALSE(c->is_open());
    const auto again = open(work("cat"));
    EXPECT_NE(again, c);
    EXPECT_TRUE(again->is_open());
}

// Keeps one drop waiting in its close and starts another for the same catalog, which has to be
// refused at once and not join the wait.
TEST_F(engine_test, WhileADropRunsTheFolderStaysClosedAndASecondDropIsRefused)
{
    const auto listing = listing_of(work("src"));
    const auto c = open(work("cat"));
    // A listing that cannot start keeps the first drop in its close.
    auto blocker = std::make_unique<executor_blocker>(engine_->get_task_manager(), true);
    c->start_dir(listing);
    auto first = std::async(std::launch::async, [&] { return engine_->drop_catalog(c->catid()); });
    ASSERT_TRUE(eventually([&] { return c->closing(); }));
    // A second drop would end on its own, letting the folder open while the
    // first deletes the files of whatever catalog opened there.
    auto second = std::async(std::launch::async, [&] { return engine_->drop_catalog(c->catid()); });
    // The first drop is still held by the blocker, so a second one that is ready now cannot have
    // waited for the same listing.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The exception was thrown on the other thread and is thrown again here by get().
    EXPECT_THROW(second.get(), std::invalid_argument);
    EXPECT_THROW(open(work("cat")), std::runtime_error);
    blocker.reset();
    first.get();
    // Only after the first drop has ended is the folder free. The two rows found at the end show
    // that nothing of that drop reached the new catalog's database.
    const auto again = open(work("cat"));
    add_items(again, 2, 2);
    bool pending = false;
    engine_->close_catalog(again->catid(), mc::close_catalog_bound, pending);
    EXPECT_EQ(row_count(work("cat") + "/catalog.db"), 2u);
}

// With persist off, committing leaves no batch waiting and makes no catalog.db; the five items
// exist in memory alone.
TEST_F(engine_test, WithoutPersistNothingIsStored)
{
    const auto c = open(work("mem"), false);
    add_items(c, 5, 2);
    EXPECT_EQ(c->item_count(), 5u);
    EXPECT_EQ(c->pending_batches(), 0u);
    EXPECT_FALSE(fs::exists(work("mem") + "/catalog.db"));
}

TEST_F(engine_test, AFailedOpenLeavesNothingBehindAndTheNextOpenStartsAfresh)
{
    // An ordinary file, so that a folder "a-file/logs" below it cannot be created.
    write_file(work("a-file"), "in the way of a log folder");
    // One reason for an open to fail, with the steps that bring it about and take it away again.
    struct failure {
        const char* what;
        std::string folder;
        std::function<void()> arrange;  // before the first open
        std::string bad_log_path;
        std::function<void()> mend;  // before the second open
    };
    // In the first case the parent "new" is missing too, so both levels have to be gone after the
    // failure. In the second the folder is the user's own, so everything in it has to stay, the
    // foreign catalog.db included.
    const failure cases[] = {
        {"log folder that cannot be made", work("new/cat"), [] {}, work("a-file/logs"), [] {}},
        {"foreign catalog.db",
         work("photos"),
         [&] {
             fs::create_directories(work("photos/Holiday"));
             write_file(work("photos/Holiday/1.jpg"), "mine");
             write_file(work("photos/catalog.db"), "these are not the bytes of a database");
         },
         "",
         [&] { fs::remove(work("photos/catalog.db")); }},
    };
    // Sorted because the order in which a folder is walked is not specified; two equal trees could
    // otherwise compare as different. It compares paths, not contents.
    const auto tree = [&] {
        std::vector<std::string> paths;
        for (const auto& e : fs::recursive_directory_iterator(work_.path())) paths.push_back(e.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    for (const auto& c : cases) {
        c.arrange();
        const auto before = tree();
        EXPECT_ANY_THROW(engine_->open_catalog(c.folder, true, c.bad_log_path, "zt", 0)) << c.what;
        EXPECT_EQ(tree(), before) << c.what << ": no folder or file is left of the attempt";
        EXPECT_TRUE(engine_->all_catalogs().empty()) << c.what;

        c.mend();
        const auto opened = open(c.folder);
        EXPECT_TRUE(opened->is_open()) << c.what;
        // The position in the array plus one: the first case expects "1", the second "2". An id
        // spent on the failed open would make the first one "2".
        EXPECT_EQ(opened->catid(), std::to_string(&c - cases + 1)) << c.what << ": the failed open used no catid";
        EXPECT_EQ(opened->log_path().narrow, logs_.path()) << c.what;
        bool pending = false;
        // Closed before the next round, which expects the engine to hold no catalog after its own
        // failed open.
        engine_->close_catalog(opened->catid(), mc::close_catalog_bound, pending);
    }
}

// Surrounds the recorded outputs with files that resemble them, in each of the three layouts, and
// checks that a drop goes by the exact recorded paths and not by names or patterns.
TEST_F(engine_test, DropDeletesTheRecordedFilesAndKeepsEveryOtherFile)
{
    // The user's files, named like every output the catalog writes and lying
    // in folders named like every kind folder of every layout, or at the
    // places of outputs that the database does not record. Some are there
    // before the catalog opens, some come into the folders it made.
    const std::vector<std::string> users_before = {
        "Catalog.DB",       "catalog.db.bak",    "IMG_0001.JPG",          "Original/001.jpg",
        "Screen/2.png",     "Stamp/ZTQ00001.jpg", "THUMBNAIL/a/1.jpg",    "Metadata/a/1.json",
        "source/4.jpg",     "Holiday/a/2.jpg",   "thumbnail/7.jpg",       "thumbnail/a/1.png",
        "thumbnail/c/3.jpg", "preview/x/24.jpg", "original/a/.1.jpg.0123456789abc",
        "stamp/ztq00000003.jpg", "screen/ztq00000002.png", "render/area/640x480/c/3.jpg",
        "render/minor/1920x1080/a/2.jpg",
    };
    // Written after the open, since these lie in the lower-case kind folders that it makes.
    // "original/b/2.jpg" is a near miss: item 2's recorded copy is a .pdf.
    const std::vector<std::string> users_after = {
        "original/001.jpg", "thumbnail/99.jpg", "preview/b/2.jpg", "original/zz/6.jpg", "original/b/2.jpg",
        "render/notes.txt", "original/a/1.png",
    };
    struct layout_case {
        std::int32_t layout;
        const char* name;
        std::vector<std::string> recorded;  // the item files the catalog wrote, by its database
        std::string linked_metadata;        // item 2's metadata file, reached through a link
        std::string render;                 // item 1's render as the optimize output reports it
    };
    // The layouts differ in how an id becomes a path: item 1 is "a/1" in the default one,
    // "ZTQ00001" in the flat one and "ztq00000001" in the legacy one, which also uses "stamp" and
    // "screen" for thumbnails and previews. The render's double slash in the last two names the
    // same file as the single slash in the recorded list.
    const layout_case layouts[] = {
        {mc::layout_default,
         "default",
         {"thumbnail/a/1.jpg", "preview/a/1.jpg", "original/a/1.jpg", "tile/a/1.tfz", "original/b/2.pdf",
          "render/minor/1920x1080/a/1.jpg"},
         "b/2.xmp",
         "render/minor/1920x1080/a/1.jpg"},
        {mc::layout_flat,
         "flat",
         {"thumbnail/ZTQ00001.jpg", "preview/ZTQ00001.jpg", "original/ZTQ00001.jpg", "tile/ZTQ00001.tfz",
          "original/ZTQ00002.pdf", "render/minor/1920x1080/ZTQ00001.jpg"},
         "ZTQ00002.xmp",
         "render/minor/1920x1080//ZTQ00001.jpg"},
        {mc::layout_legacy,
         "legacy",
         {"stamp/ztq00000001.jpg", "screen/ztq00000001.jpg", "original/ztq00000001.jpg", "tile/ztq00000001.tfz",
          "original/ztq00000002.pdf", "render/minor/1920x1080/ztq00000001.jpg"},
         "ztq00000002.xmp",
         "render/minor/1920x1080//ztq00000001.jpg"},
    };

    for (const auto& l : layouts) {
        const std::string root = work(std::string("cat-") + l.name);
        const std::string elsewhere = work(std::string("elsewhere-") + l.name);
        // Makes the parent folders first, because opening a stream for writing does not create
        // them.
        const auto make = [](const std::string& path, const std::string& content) {
            fs::create_directories(fs::path(path).parent_path());
            write_file(path, content);
        };
        for (const auto& u : users_before) make(root + "/" + u, "mine");
        const auto c = open(root, true, l.layout);
        for (const auto& u : users_after) make(root + "/" + u, "mine");

        const auto item = [&](int n) {
            return c->find_or_add_item("file:", cutl::dual_string("vol"),
                                       cutl::dual_string("/photos/" + std::to_string(n) + ".jpg"));
        };
        // Items 1 to 4 have to be added in this order, as the recorded paths above are built from
        // their ids.
        const auto one = item(1);
        one->thumbnail_ext = cutl::dual_string(".jpg");
        one->thumbnail_w = 160;
        one->thumbnail_h = 120;
        one->preview_ext = cutl::dual_string(".jpg");
        one->preview_w = 1024;
        one->preview_h = 768;
        one->original_ext = cutl::dual_string(".jpg");
        one->original_size = 4;
        one->original_w = 4000;
        one->original_h = 3000;
        one->tile_ext = cutl::dual_string(".tfz");
        one->tile_size = 4;
        one->record_render(l.render);
        // Renders recorded out of the render folder.
        one->record_render("render/../../escape.jpg");
        // This path is a real user file planted above, so a drop that followed the record without
        // checking the folder would delete it.
        one->record_render("original/a/1.png");
        // A copy of a file that is no image has no size in pixels.
        const auto two = item(2);
        two->original_ext = cutl::dual_string(".pdf");
        two->original_size = 4;
        two->metadata_ext = cutl::dual_string(".xmp");
        two->metadata_size = 4;
        item(3);  // nothing made for it
        // A row whose name would lead out of the catalog's folders.
        const auto four = item(4);
        // The dots climb out of the kind folder. Below an item folder,
        // "thumbnail/d/../../escape.jpg" is escape.jpg in the root; without one,
        // "thumbnail/../../escape.jpg" is the file beside the root. Both places get a bait.
        four->name = cutl::dual_string("../../escape");
        four->thumbnail_ext = cutl::dual_string(".jpg");
        four->thumbnail_w = four->thumbnail_h = 10;
        const auto batch = c->new_item_batch(4);
        batch->items = {one, two, item(3), four};
        // The rows must be stored before the drop, which takes the list of files to delete from
        // the database.
        c->write_batch(batch);

        // The records alone create no files, so the outputs they name are put in place by hand.
        for (const auto& r : l.recorded) make(root + "/" + r, "made");
        // A journal beside the database belongs to it and has to go with it.
        write_file(root + "/catalog.db-journal", "");
        // Baits where the crafted row points, and behind a link to a folder elsewhere.
        make(root + "/escape.jpg", "mine");
        make(work("escape.jpg"), "mine");
        make(elsewhere + "/" + l.linked_metadata, "mine");
        // The folder is swapped for a link below, and remove() takes a folder away only when it is
        // empty.
        ASSERT_TRUE(fs::is_empty(root + "/metadata")) << l.name;
        fs::remove(root + "/metadata");
        // Item 2's recorded metadata path now leads through the link to a file elsewhere. The drop
        // has to leave both the link and that file alone.
        fs::create_directory_symlink(elsewhere, root + "/metadata");

        const mc::cleanup_counts counts = engine_->drop_catalog(c->catid());
        EXPECT_EQ(engine_->find_catalog(c->catid()), nullptr);

        for (const auto& u : users_before) EXPECT_EQ(read_file(root + "/" + u), "mine") << l.name << " " << u;
        for (const auto& u : users_after) EXPECT_EQ(read_file(root + "/" + u), "mine") << l.name << " " << u;
        EXPECT_EQ(read_file(root + "/escape.jpg"), "mine") << l.name;
        EXPECT_EQ(read_file(work("escape.jpg")), "mine") << l.name;
        EXPECT_EQ(read_file(elsewhere + "/" + l.linked_metadata), "mine") << l.name;
        EXPECT_TRUE(fs::is_symlink(root + "/metadata")) << l.name;
        // The same list that was created above, so each recorded output is checked in its own
        // layout.
        for (const auto& r : l.recorded) EXPECT_FALSE(fs::exists(root + "/" + r)) << l.name << " " << r;
        for (const char* db : {"catalog.db", "catalog.db-journal"})
            EXPECT_FALSE(fs::exists(root + "/" + db)) << l.name << " " << db;
        // Emptied folders of the catalog go; those that hold anything stay.
        EXPECT_FALSE(fs::exists(root + "/tile")) << l.name;
        for (const char* kept : {"original", "render", "thumbnail", "THUMBNAIL/a", "source", "Holiday/a"})
            EXPECT_TRUE(fs::is_directory(root + "/" + std::string(kept))) << l.name << " " << kept;
        // Six recorded outputs, catalog.db and its journal. The count is the same in the three
        // layouts.
        EXPECT_EQ(counts.files_removed, 8) << l.name;
        // Files that are left on purpose count as omitted, not as failed.
        EXPECT_EQ(counts.files_failed, 0) << l.name;
        EXPECT_EQ(counts.folders_failed, 0) << l.name;
        // The drop has closed the catalog and forgotten its id, so the same call now finds
        // nothing.
        EXPECT_THROW(engine_->drop_catalog(c->catid()), std::invalid_argument);
        fs::remove(work("escape.jpg"));
    }
}

// With no foreign file in the way the drop takes the root folder too, which the open had made.
TEST_F(engine_test, DropOfAnUntouchedCatalogRemovesTheFolder)
{
    const std::string root = work("fresh");
    const auto c = open(root);
    const auto counts = engine_->drop_catalog(c->catid());
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(counts.files_removed, 1);    // catalog.db
    EXPECT_EQ(counts.folders_removed, 6);  // five kind folders and the root
    EXPECT_EQ(counts.files_omitted + counts.folders_omitted + counts.files_failed + counts.folders_failed, 0);
}

// A drop counts every file and folder once, whatever is left behind: for
// each, total = omitted + removed + failed, and what it counts as omitted or
// failed is what is still on disk afterwards. Temporary files of the
// service's own form go; whatever else the catalog does not record stays.
TEST_F(engine_test, DropCountsEveryEntryOnceWhateverIsLeft)
{
    // One kind of thing left in the folder, with what should stay, what should go and how many
    // files are removed.
    struct leftover_case {
        const char* name;
        std::vector<std::string> files;    // planted, below the root
        std::vector<std::string> folders;  // planted empty
        std::vector<std::string> links;    // planted, to a folder elsewhere
        std::vector<std::string> stays;
        std::vector<std::string> goes;
        int files_removed;  // catalog.db, the thumbnail, the original copy and the temporaries
    };
    // A temporary file is a dot, the output's name, a dot and twelve hex digits; with a thirteenth
    // digit it is someone else's file and stays. In the same way "preview/c" is a name that item
    // folders have and goes when empty, while "preview/mine" stays. Three removed files are the
    // usual number, and the two temporaries make it five.
    const leftover_case cases[] = {
        {"nothing", {}, {}, {}, {}, {"thumbnail/a/1.jpg", "thumbnail"}, 3},
        {"an output file that nothing records", {"thumbnail/a/7.jpg"}, {}, {}, {"thumbnail/a/7.jpg"},
         {"thumbnail/a/1.jpg"}, 3},
        {"a user's file in an item folder", {"original/a/notes.txt"}, {}, {}, {"original/a/notes.txt"},
         {"original/a/1.jpg"}, 3},
        {"an empty item folder", {}, {"preview/c"}, {}, {}, {"preview/c", "preview"}, 3},
        {"a user's empty folder", {}, {"preview/mine"}, {}, {"preview/mine"}, {"thumbnail/a"}, 3},
        {"temporary files", {"thumbnail/a/.7.jpg.0123456789ab", "render/x/a/.1.jpg.abcdef012345"}, {}, {}, {},
         {"thumbnail/a/.7.jpg.0123456789ab", "render/x/a/.1.jpg.abcdef012345", "render/x"}, 5},
        {"files named nearly like temporaries", {"thumbnail/a/.7.jpg.0123456789abc", "thumbnail/a/.notes"}, {}, {},
         {"thumbnail/a/.7.jpg.0123456789abc", "thumbnail/a/.notes"}, {}, 3},
        {"a link", {}, {}, {"original/link"}, {"original/link"}, {"original/a"}, 3},
    };
    int n = 0;
    for (const auto& t : cases) {
        const std::string root = work("drop-" + std::to_string(++n));
        const auto c = open(root);
        // The first item of a new catalog has id 1, which is why its files are made at "a/1.jpg"
        // below.
        const auto item = c->find_or_add_item("file:", cutl::dual_string("vol"), cutl::dual_string("/photos/1.jpg"));
        item->thumbnail_ext = item->original_ext = cutl::dual_string(".jpg");
        // The size and both dimensions must not be zero, or the files would not count as the
        // item's.
        item->thumbnail_w = item->thumbnail_h = item->original_size = 4;
        const auto batch = c->new_item_batch(1);
        batch->items = {item};
        c->write_batch(batch);
        for (const char* made : {"thumbnail/a/1.jpg", "original/a/1.jpg"}) {
            fs::create_directories(fs::path(root + "/" + made).parent_path());
            write_file(root + "/" + made, "made");
        }
        for (const auto& f : t.files) {
            fs::create_directories(fs::path(root + "/" + f).parent_path());
            write_file(root + "/" + f, "planted");
        }
        for (const auto& f : t.folders) fs::create_directories(root + "/" + f);
        // The link leads to the folder that holds the root itself, so a drop that followed it
        // would walk into the other cases' folders.
        for (const auto& l : t.links) fs::create_directory_symlink(work_.path(), root + "/" + l);
        // Files and links, and folders with the root, that are there.
        const auto entries = [&root] {
            // The root is counted here because the walk below yields only what lies inside it.
            // Once the root is gone the result is 0 and 0.
            std::pair<int, int> files_and_folders{0, fs::exists(root) ? 1 : 0};
            if (files_and_folders.second) {
                // The walk does not enter linked folders, and symlink_status() looks at the link
                // and not at its target, so a link to a folder counts as one file.
                for (const auto& entry : fs::recursive_directory_iterator(root))
                    ++(entry.symlink_status().type() == fs::file_type::directory ? files_and_folders.second
                                                                                  : files_and_folders.first);
            }
            return files_and_folders;
        };
        // Taken after everything is planted and before the drop, so that it is the full number the
        // drop should report.
        const auto [files_before, folders_before] = entries();

        const mc::cleanup_counts counts = engine_->drop_catalog(c->catid());

        EXPECT_EQ(counts.files_total, files_before) << t.name;
        EXPECT_EQ(counts.folders_total, folders_before) << t.name;
        const auto [files_left, folders_left] = entries();
        // In the case of the link, four files are there before: catalog.db, the two outputs and
        // the link. Three are removed and one is omitted, which is the one still found.
        EXPECT_EQ(counts.files_omitted + counts.files_failed, files_left) << t.name;
        EXPECT_EQ(counts.folders_omitted + counts.folders_failed, folders_left) << t.name;
        EXPECT_EQ(counts.files_removed, t.files_removed) << t.name;
        // Asks for the entry itself, so that a link counts as present whatever it points to.
        for (const auto& s : t.stays) EXPECT_TRUE(fs::exists(fs::symlink_status(root + "/" + s))) << t.name << " " << s;
        for (const auto& g : t.goes) EXPECT_FALSE(fs::exists(root + "/" + g)) << t.name << " " << g;
        // The root can go only when nothing is left in it.
        EXPECT_EQ(fs::exists(root), !t.stays.empty()) << t.name;
    }
}

// What a process killed between a batch's files and its commit leaves: the
// files recorded as pending, some written. The next open deletes them but for
// those the item's record names now (an item processed again keeps its
// files) and for records that do not lie in a kind folder; a committed
// batch's files and every file of the user's stay, whatever their names.
TEST_F(engine_test, OpenDeletesTheFilesOfBatchesWhoseCommitNeverCame)
{
    struct layout_case {
        std::int32_t layout;
        const char* name;
        std::string render;                // item 1's render as recorded, and as its pending file
        std::vector<std::string> recorded; // item 1's files that its record names, pending again
        std::vector<std::pair<int, std::string>> unsaved;  // pending files of items 1 and 2 that no record names
        std::string committed;             // item 3's thumbnail: pending, then committed
        std::string removed;               // item 4's thumbnail: pending, the item removed before the commit
        std::vector<std::string> users;
    };
    // Item 1 has the same thumbnail in two formats: its record names the .jpg, so that file is
    // kept, while the pending .png is deleted. The user's "2.gif" is named like an output of item
    // 2 but was never recorded as pending.
    const layout_case layouts[] = {
        {mc::layout_default,
         "default",
         "render/minor/8x8/a/1.jpg",
         {"thumbnail/a/1.jpg", "render/minor/8x8/a/1.jpg"},
         {{1, "thumbnail/a/1.png"}, {1, "tile/a/1.tfz"}, {2, "original/b/2.jpg"}, {2, "metadata/b/2.json"},
          {2, "preview/b/2.png"}},
         "thumbnail/c/3.jpg",
         "thumbnail/d/4.jpg",
         {"thumbnail/b/2.gif", "original/b/notes.txt", "tile/e/5.tfz", "catalog.db.bak", "source/2.jpg"}},
        {mc::layout_flat,
         "flat",
         "render/minor/8x8//ZTQ00001.jpg",
         {"thumbnail/ZTQ00001.jpg", "render/minor/8x8//ZTQ00001.jpg"},
         {{1, "thumbnail/ZTQ00001.png"}, {1, "tile/ZTQ00001.tfz"}, {2, "original/ZTQ00002.jpg"},
          {2, "metadata/ZTQ00002.json"}, {2, "preview/ZTQ00002.png"}},
         "thumbnail/ZTQ00003.jpg",
         "thumbnail/ZTQ00004.jpg",
         {"thumbnail/ZTQ00002.gif", "original/notes.txt", "tile/ZTQ00005.tfz", "catalog.db.bak"}},
    };
    // Records that no batch makes: they must delete nothing.
    const std::vector<std::string> crafted = {"catalog.db", "thumbnail", "thumbnail/../catalog.db", "../escape.jpg",
                                              "/escape.jpg", "source/2.jpg"};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string root = work(std::string("pending-") + l.name);
        const std::string db = root + "/catalog.db";
        const auto make = [&](const std::string& below) {
            fs::create_directories(fs::path(root + "/" + below).parent_path());
            write_file(root + "/" + below, "made");
        };
        // Records the files as pending and creates them, as a batch does before its commit. The
        // batch is returned so that the caller can still write it, or drop it to act out the
        // cut-off.
        const auto pend = [&](const mc::catalog_ptr& c, const std::vector<mc::media_item_ptr>& items,
                              const std::vector<std::pair<int, std::string>>& files) {
            const auto batch = new_batch(c, items);
            std::vector<mc::pending_file> named;
            for (const auto& [id, below] : files) {
                named.push_back({id, root + "/" + below});
                make(below);
            }
            c->pend_batch(*batch, named);
            return batch;
        };
        auto c = open(root, true, l.layout);
        for (const auto& u : l.users) make(u);
        // Lies beside the root, where the crafted record "../escape.jpg" points.
        make("../escape.jpg");
        const auto one = photo(c, 1);
        one->record_render(l.render);
        give_thumbnail(*one);
        // Stored first, so that the database has a record naming item 1's files when the same
        // files become pending again.
        c->write_batch(new_batch(c, {one}));

        // Item 1 processed again and item 2 new, cut off before the commit.
        auto cut_off = l.unsaved;
        // Item 1's recorded files are pending a second time, so the clean-up has to compare each
        // pending file with the item's record before deleting it.
        for (const auto& r : l.recorded) cut_off.emplace_back(1, r);
        // The returned batch is let go without being written, which leaves its pending rows in the
        // database.
        pend(c, {one, photo(c, 2)}, cut_off);

        const auto three = photo(c, 3);
        const auto committed = pend(c, {three}, {{3, l.committed}});
        // Set before the write, so that the stored row names the file that was pending; that keeps
        // it at the next open.
        give_thumbnail(*three);
        c->write_batch(committed);

        const auto four = photo(c, 4);
        const auto removed = pend(c, {four}, {{4, l.removed}});
        // The range holds both ends, so this removes item 4 alone. The write that follows must not
        // bring the item back.
        c->remove_items({{4, 4}}, false);
        c->write_batch(removed);
        // Item 3's row went with its commit. Item 4's is still there, as its file now belongs to
        // no item.
        EXPECT_EQ(query(db, "SELECT count(*) FROM pending WHERE media_id IN (3, 4)"), std::vector<std::string>{"1"});

        bool pending = false;
        engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
        // The rows are put in behind the catalog's back, so it has to be closed. They name item 2,
        // which has no record, so only the check of the path itself can protect these files.
        for (const auto& path : crafted)
            execute(db, "INSERT INTO pending (batch, media_id, path) VALUES (7, 2, '" + path + "')");
        // The deletion happens during this open, before the call returns.
        c = open(root, true, l.layout);
        ASSERT_TRUE(c);

        for (const auto& r : l.recorded) EXPECT_EQ(read_file(root + "/" + r), "made") << r;
        for (const auto& [id, u] : l.unsaved) EXPECT_FALSE(fs::exists(root + "/" + u)) << u;
        EXPECT_EQ(read_file(root + "/" + l.committed), "made");
        EXPECT_FALSE(fs::exists(root + "/" + l.removed));
        for (const auto& u : l.users) EXPECT_EQ(read_file(root + "/" + u), "made") << u;
        EXPECT_EQ(read_file(root + "/../escape.jpg"), "made");
        // The crafted rows are cleared as well, though their files stay, so later opens do not
        // meet them again.
        EXPECT_EQ(query(db, "SELECT count(*) FROM pending"), std::vector<std::string>{"0"});
        // Item 2 was never written and item 4 was removed before its batch was.
        EXPECT_EQ(query(db, "SELECT id FROM media ORDER BY id"), (std::vector<std::string>{"1", "3"}));
        engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
        fs::remove(root + "/../escape.jpg");
    }
}

// A drop while a batch's files wait for its commit deletes them too, and
// counts them; a user's file beside them stays.
TEST_F(engine_test, DropDeletesTheFilesOfABatchWhoseCommitNeverCame)
{
    const std::string root = work("drop-pending");
    const auto c = open(root);
    const auto one = photo(c, 1);
    give_thumbnail(*one);
    c->write_batch(new_batch(c, {one}));
    // The batch itself is thrown away at once and only its pending rows remain. The third path is
    // never created on disk, and the drop must count it neither as removed nor as failed.
    c->pend_batch(*new_batch(c, {one, photo(c, 2)}), {{1, root + "/thumbnail/a/1.png"},
                                                      {2, root + "/original/b/2.jpg"},
                                                      {2, root + "/thumbnail/b/2.jpg"}});
    for (const char* made : {"thumbnail/a/1.jpg", "thumbnail/a/1.png", "original/b/2.jpg", "original/b/notes.txt"}) {
        fs::create_directories(fs::path(root + "/" + made).parent_path());
        write_file(root + "/" + made, "made");
    }

    const mc::cleanup_counts counts = engine_->drop_catalog(c->catid());

    // The whole thumbnail folder goes, since both files in it were the catalog's. In "original/b"
    // the user's note keeps the folder in place.
    for (const char* gone : {"thumbnail", "original/b/2.jpg"}) EXPECT_FALSE(fs::exists(root + "/" + gone)) << gone;
    EXPECT_EQ(read_file(root + "/original/b/notes.txt"), "made");
    EXPECT_EQ(counts.files_removed, 4);  // catalog.db, the recorded thumbnail and the two pending files
    // The one omitted file is notes.txt.
    EXPECT_EQ(counts.files_omitted, 1);
    EXPECT_EQ(counts.files_failed, 0);
}

// A batch whose commit fails for want of space: its new items leave the open
// catalog with the files made for them, an item stored before stays listed
// with its files, every unsaved item of the batch is marked "error", and the
// batch is told why. Once there is room again, commits save.
TEST_F(engine_test, ABatchThatCannotBeSavedIsNotKept)
{
    // One megabyte: enough for a new catalog and a few small files, and quick to fill up.
    zandor_test::small_fs disk(1 << 20);
    ASSERT_TRUE(disk.mounted()) << disk.reason();
    const std::string root = disk / "cat";
    auto c = open(root);
    const auto item = [&](int n) {
        return c->find_or_add_item("file:", cutl::dual_string("vol"),
                                   cutl::dual_string("/photos/" + std::to_string(n) + ".jpg"));
    };
    // Gives the item a thumbnail in its record and on disk. The path is built from the item's own
    // folder and name, in the default layout.
    const auto make_thumbnail = [&](const mc::media_item_ptr& it) {
        it->thumbnail_ext = cutl::dual_string(".jpg");
        it->thumbnail_w = it->thumbnail_h = 4;
        const std::string path = root + "/thumbnail/" + it->folder.narrow + "/" + it->name.narrow + ".jpg";
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, "made");
        return path;
    };
    std::string told = "not told";
    // Writes on the calling thread, so a failure reaches the test as an exception and the
    // reference to told is still valid when the callback runs. The text is reset each time, so
    // that a callback that was never called is noticed.
    const auto commit = [&](const std::vector<mc::media_item_ptr>& items) {
        const auto batch = c->new_item_batch(items.size());
        batch->items = items;
        told = "not told";
        batch->on_saved = [&](const std::string& error) { told = error; };
        c->write_batch(batch);
    };
    const auto stored = item(1);
    const std::string stored_file = make_thumbnail(stored);
    commit({stored});
    // A successful write marks the item as stored; that mark is what sets it apart from the new
    // item when the next commit fails.
    ASSERT_EQ(stored->state, mc::record_stored);
    EXPECT_EQ(told, "");

    // Processed again, beside a new item.
    stored->status = "ok";
    // Marked as changed, so that it is an unsaved item of the next batch although an older row of
    // it exists.
    stored->state = mc::record_changed;
    const auto fresh = item(2);
    fresh->status = "ok";
    const std::string fresh_file = make_thumbnail(fresh);
    // Filled only after both thumbnails are written, as creating them needs room too.
    ASSERT_TRUE(disk.fill());
    // The failure is reported twice: thrown to the caller and given to the batch's callback.
    EXPECT_THROW(commit({stored, fresh}), mc::media_exception);
    // This is SQLite's own message for a full disk, which has to come through to the callback as
    // the reason.
    EXPECT_NE(told.find("database or disk is full"), std::string::npos) << told;
    EXPECT_EQ(fresh->status, "error");
    EXPECT_EQ(stored->status, "error");
    mc::media_item_ptr found;
    // The new item is gone from memory and its file is deleted, as no row would ever name them.
    // The stored item still has its old row, so it and its file stay.
    EXPECT_FALSE(c->find_item(fresh->id, found));
    EXPECT_EQ(c->item_count(), 1u);
    EXPECT_FALSE(fs::exists(fresh_file));
    EXPECT_TRUE(c->find_item(stored->id, found));
    EXPECT_TRUE(fs::exists(stored_file));

    disk.unfill();
    // The failed commit left "error" here; it is set back so that the reopened catalog can show
    // which state was saved.
    stored->status = "ok";
    commit({stored});
    EXPECT_EQ(told, "");
    bool pending = false;
    engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
    // Reading the catalog anew proves that the second commit reached the disk, which the objects
    // in memory could not show.
    c = open(root);
    EXPECT_EQ(c->item_count(), 1u);
    ASSERT_TRUE(c->find_item(stored->id, found));
    EXPECT_EQ(found->status, "ok");
}

// Removes two of four items and follows the effect on the files, the selection and, after a
// reopen, the database.
TEST_F(engine_test, RemovedItemsLoseTheirFilesAndTheSelectionAndStayRemoved)
{
    const std::string root = work("cat");
    auto c = open(root);
    add_items(c, 4, 4);
    // The commits run in the background. Item 2 is changed by hand below, so its batch has to be
    // written before that.
    ASSERT_TRUE(eventually([&] { return c->pending_batches() == 0; }));
    mc::media_item_ptr two;
    ASSERT_TRUE(c->find_item(2, two));
    two->thumbnail_w = two->thumbnail_h = 10;
    two->thumbnail_ext = cutl::dual_string(".jpg");
    two->preview_ext = cutl::dual_string(".jpg");  // no preview size: its file is not the item's
    // Item 2 lies in folder "b" of the default layout. The files are made by hand, as only the
    // record was changed.
    fs::create_directories(root + "/thumbnail/b");
    fs::create_directories(root + "/preview/b");
    write_file(root + "/thumbnail/b/2.jpg");
    write_file(root + "/preview/b/2.jpg");

    // Ranges include both ends: 1 to 4 selects four items, and 2 to 3 below removes two.
    EXPECT_EQ(c->set_selection({{1, 4}}), 4u);
    // No item has an id from 9 to 12. The result is an empty list and not null, and nothing else
    // changes.
    const auto none = c->remove_items({{9, 12}}, true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(c->get_selection()) << "a removal of nothing keeps the selection";

    const auto removed = c->remove_items({{2, 3}}, true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->size(), 2u);
    // Once items are really removed the whole selection is dropped, although items 1 and 4 of it
    // still exist.
    EXPECT_FALSE(c->get_selection());
    EXPECT_FALSE(fs::exists(root + "/thumbnail/b/2.jpg"));
    EXPECT_TRUE(fs::exists(root + "/preview/b/2.jpg"));

    bool pending = false;
    engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
    // Opening again reads the rows, so an item removed only from memory would come back here.
    c = open(root);
    EXPECT_EQ(c->item_count(), 2u);
    mc::media_item_ptr item;
    EXPECT_FALSE(c->find_item(2, item));
}

// The URI built from scheme, volume and path is what identifies an item, whichever string type the
// path comes in.
TEST_F(engine_test, FindOrAddItemGivesOneItemPerUri)
{
    const auto c = open(work("cat"));
    // The same path once as UTF-16 and once as narrow text; both have to lead to one object and
    // not just to equal ones.
    const auto a = c->find_or_add_item("file:", cutl::dual_string("vol"), std::u16string(u"/p/a.jpg"));
    const auto b = c->find_or_add_item("file:", cutl::dual_string("vol"), cutl::dual_string("/p/a.jpg"));
    // Another scheme makes another URI, so this is a second item despite the same volume and path.
    const auto other = c->find_or_add_item("wpd:", cutl::dual_string("vol"), cutl::dual_string("/p/a.jpg"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    // Put together from "file:", two slashes, "vol" and the path with its own leading slash.
    EXPECT_EQ(a->uri, "file://vol/p/a.jpg");
    EXPECT_EQ(a->source_path.narrow, "/p/a.jpg");
    EXPECT_EQ(c->item_count(), 2u);
    // Batches are numbered from 1 in the order they are asked for, whatever their size.
    EXPECT_EQ(c->new_item_batch(18)->number, 1u);
    EXPECT_EQ(c->new_item_batch(1)->number, 2u);
}

// Names of client channels are turned to lower case before they are looked up or checked, so
// spellings that differ only in case share one channel and one log file.
TEST_F(engine_test, ClientLogChannels)
{
    EXPECT_EQ(engine_->get_log_channel(""), main_);
    const auto upload = engine_->get_log_channel("Upload");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->name(), "upload");
    // The file lies directly in the log folder; a name cannot choose another place.
    EXPECT_EQ(upload->path().parent_path().string(), logs_.path());
    EXPECT_EQ(engine_->get_log_channel("UPLOAD"), upload);

    // A name that gets no channel, and the reason the engine should give.
    struct refused {
        std::string name;
        mc::channel_refusal why;
    };
    // The longest name allowed has 64 characters, so 65 are refused here and 64 accepted at the
    // end. "Main" and "Catalog_1" are caught despite their capitals, as the reserved names are
    // compared in lower case.
    const refused cases[] = {
        {std::string(65, 'a'), mc::channel_refusal::too_long},
        {"../../etc", mc::channel_refusal::invalid},
        {"a b", mc::channel_refusal::invalid},
        {"Main", mc::channel_refusal::reserved},
        {"Catalog_1", mc::channel_refusal::reserved},
        {"database_3", mc::channel_refusal::reserved},
    };
    for (const auto& r : cases) {
        // Starts as none, so the reason found afterwards must have been set by this call.
        mc::channel_refusal why = mc::channel_refusal::none;
        EXPECT_EQ(engine_->get_log_channel(r.name, &why), nullptr) << r.name;
        EXPECT_EQ(why, r.why) << r.name;
    }
    EXPECT_TRUE(engine_->get_log_channel(std::string(64, 'a')));
}

// A pause does not stop a running task from outside; the task waits at the points where it asks
// for it.
TEST_F(engine_test, PauseAndResumeThroughTheEngine)
{
    const auto manager = engine_->get_task_manager();
    ASSERT_TRUE(manager);

    // Finishes only when the pause is over. The flag is atomic because a worker thread sets it
    // while the test reads it.
    class pausing_task : public mc::task {
    public:
        pausing_task() : task(nullptr) {}
        void execute() override
        {
            wait_if_paused();
            done = true;
        }
        std::atomic<bool> done{false};
    };

    // Paused before the task is submitted, or the task could run to its end first.
    engine_->pause();
    EXPECT_TRUE(engine_->paused());
    const auto t = std::make_shared<pausing_task>();
    ASSERT_TRUE(mc::submit_sub_task(t, 10));
    // That something does not happen can only be seen by waiting: a task that ignored the pause
    // would be done long before this time is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(t->done) << "a paused batch waits";
    engine_->resume();
    EXPECT_TRUE(eventually([&] { return t->done.load(); }));

    // Closing resumes first, so that waiting batches can end.
    const auto c = open(work("cat"));
    // No resume() follows. The close has to lift the pause itself, or tasks that wait for it would
    // keep the catalog busy.
    engine_->pause();
    bool pending = true;
    engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
    EXPECT_FALSE(engine_->paused());
    EXPECT_FALSE(pending);
}

// One catalog is idle and one has batches under way, 18 and 12 items, so closing them all has to
// finish the commits too.
TEST_F(engine_test, CloseAllClosesEveryCatalog)
{
    const auto a = open(work("a"));
    const auto b = open(work("b"));
    add_items(b, 30, 18);
    bool pending = true;
    engine_->close_all(mc::close_all_bound, pending);
    EXPECT_FALSE(pending);
    EXPECT_TRUE(engine_->all_catalogs().empty());
    EXPECT_FALSE(a->is_open());
    // All 30 rows are there, so the close did not cut off the second, part-filled batch.
    EXPECT_EQ(row_count(work("b") + "/catalog.db"), 30u);
}

// Not based on engine_test, whose set-up and tear-down would start and stop the library around it;
// here those two calls are what is tested.
TEST(MediacatModule, StartsEachServiceOnceAndStopsThemAll)
{
    zandor_test::temp_dir logs;
    const auto main = cutl::log_channel::create(logs.path(), "zt", "main");
    mc::shutdown();  // nothing to stop yet
    ASSERT_TRUE(mc::initialize(logs.path(), main));
    auto first = mc::engine::instance();
    // A second start reports success but changes nothing: the engine is the same object, and the
    // null channel does not replace the first one.
    EXPECT_TRUE(mc::initialize(logs.path(), nullptr));
    EXPECT_EQ(mc::engine::instance(), first);
    EXPECT_EQ(mc::environment::instance()->log(), main);
    EXPECT_EQ(mc::task_manager::current(), first->get_task_manager());
    EXPECT_TRUE(mc::device_manager::instance());
    EXPECT_TRUE(mc::device_watcher::instance());
    EXPECT_TRUE(mc::io_manager::instance());
    EXPECT_TRUE(mc::file_copy_manager::instance());
    EXPECT_TRUE(media::tiling::cache::instance());
    // Weak pointers let the test see the objects end without keeping them alive.
    std::weak_ptr<mc::engine> engine = first;
    std::weak_ptr<mc::task_manager> manager = first->get_task_manager();
    // The test's own reference has to go before the shutdown, or the engine would outlive it and
    // the expiry checks below would fail.
    first.reset();

    mc::shutdown();
    // Each instance() gives null after the shutdown, so no service is left behind for a later
    // start to find.
    EXPECT_FALSE(mc::engine::instance());
    EXPECT_TRUE(engine.expired());
    EXPECT_TRUE(manager.expired());
    EXPECT_FALSE(mc::task_manager::current());
    EXPECT_FALSE(mc::environment::instance());
    EXPECT_FALSE(mc::device_manager::instance());
    EXPECT_FALSE(mc::device_watcher::instance());
    EXPECT_FALSE(mc::io_manager::instance());
    EXPECT_FALSE(mc::file_copy_manager::instance());
    EXPECT_FALSE(media::tiling::cache::instance());
}

// The second catalog serves as a control: closing one must clear its own entries and leave those
// of the other.
TEST_F(engine_test, ClosingDropsTheCatalogsTileCacheEntries)
{
    const auto c = open(work("cat"));
    const auto other = open(work("other"));
    const auto cache = media::tiling::cache::instance();
    // Asking for a cache makes its entry, so there is something for the close to remove.
    ASSERT_TRUE(cache->get(c, media::tiling::cache::selection));
    ASSERT_TRUE(cache->get(other, media::tiling::cache::selection));
    bool pending = false;
    engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
    EXPECT_FALSE(cache->contains(c->catid()));
    EXPECT_TRUE(cache->contains(other->catid()));
    // A request that found the catalog before it closed keeps no entry for it.
    EXPECT_TRUE(cache->get(c, media::tiling::cache::all_items));
    // The late request was answered, but the closed catalog has no entry again, since no further
    // close would come to remove one.
    EXPECT_FALSE(cache->contains(c->catid()));
}
