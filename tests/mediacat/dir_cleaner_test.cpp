/*
 * Runs the folder cleaner on real files in temporary folders and compares what is left on disk,
 * the counts it returns and its log lines. An owned_tree says what may go: patterns for file
 * names, and patterns for sub-folders, each paired with the tree that holds below it. Several
 * tests share the tree from catalog_tree, and remaining lists the survivors as sorted relative
 * paths. Between them the tests pin down that unlisted names and links survive, and that a bad
 * pattern or an owned folder that cannot be listed stops the run before the first deletion.
 */
#include <mediacat/dir_cleaner.hpp>
#include <mediacat/name_pattern.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/regex/pattern_except.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace mc = media::cataloging;
namespace fs = std::filesystem;

namespace {

// Makes the parent folders first, so a test can name a nested file directly. The stream is a
// temporary and is closed at the end of its statement, so the content is on disk before a cleaner
// runs.
void write_file(const std::string& path, const std::string& content = "x")
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Derived files of a catalog: a database at the top, item files in lettered
// sub-folders of its kind folders.
mc::owned_tree catalog_tree()
{
    const mc::owned_tree item_files{{"^\\w+\\.jpg$", "^\\w+\\.json$", "^\\w+\\.tfz$"}, {}};
    // A kind folder owns sub-folders of one letter from a to x but no files of its own, so a file
    // placed directly in original is not the catalog's.
    const mc::owned_tree kind_folder{{}, {{"^[a-x]$", item_files}}};
    return mc::owned_tree{{"^catalog\\.db$", "^catalog\\.db-journal$"},
                          {{"original", kind_folder}, {"thumbnail", kind_folder}, {"tile", kind_folder}}};
}

std::vector<std::string> remaining(const std::string& root)
{
    std::vector<std::string> out;
    // An absent root gives an empty list. symlink_status looks at the root itself and not at what
    // a link leads to.
    if (!fs::exists(fs::symlink_status(root))) return out;
    // By default the iterator does not descend into linked folders, so a link shows up as a single
    // entry.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    // Directory order is not defined, so the list is sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(NamePattern, WholeNameAnyCase)
{
    struct row {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const row rows[] = {
        {"^catalog\\.db$", "Catalog.DB", true},
        {"^catalog\\.db$", "catalog.db.bak", false},
        {"original", "Original", true},
        {"original", "originals", false},  // no anchors, still the whole name
        {"original", "my_original", false},
        {"^\\w+$", "a", true},
        {"^\\w+$", "notes-1", false},
        {"^\\w+\\.jpg$", "IMG_0001.JPG", true},
        {"^\\w+\\.jpg$", "41.jpeg", false},
        {"straße", "STRASSE", false},  // simple case folding, one character for one
        {"ÄPFEL", "äpfel", true},
        {"^\\w+\\.jpg$", "bad\xff.jpg", false},  // not UTF-8: U+FFFD is no word character
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.pattern << " ~ " << r.name);
        EXPECT_EQ(mc::name_pattern(cutl::dual_string(r.pattern)).matches(cutl::dual_string(r.name)), r.matches);
    }
    // An empty pattern gives no filter object at all, so whoever uses the result has to test for
    // null.
    EXPECT_EQ(mc::make_name_filter(cutl::dual_string("")), nullptr);
    // A pattern that does not compile throws from the constructor, so no object exists on which
    // matches() could be called.
    EXPECT_THROW(mc::name_pattern(cutl::dual_string("(")), boost::regex_error);
}

// A user's photos in a catalog folder survive its drop: the cleaner enters
// only folders that the catalog owns and deletes only its own file names.
TEST(DirCleaner, DropLeavesWhatTheCallerDoesNotOwn)
{
    zandor_test::temp_dir dir;
    const std::string root = dir / "catalog";
    for (const char* name : {"catalog.db", "catalog.db-journal", "original/a/1.jpg", "original/a/25.jpg",
                             "original/b/2.jpg", "thumbnail/a/1.jpg", "tile/a/1.tfz"})
        write_file(root + "/" + name);
    // The user's own.
    for (const char* name : {"IMG_0001.JPG", "notes-1.txt", "Photos/IMG_0002.JPG", "Photos/7.jpg", "vacation/x.jpg",
                             "original/a/my photo.jpg", "original/README"})
        write_file(root + "/" + name, "mine");

    zandor_test::log_capture log;
    const mc::cleanup_counts counts = mc::dir_cleaner(log.channel(), root, catalog_tree());

    EXPECT_EQ(remaining(root), (std::vector<std::string>{"IMG_0001.JPG", "Photos", "Photos/7.jpg", "Photos/IMG_0002.JPG",
                                                         "notes-1.txt", "original", "original/README", "original/a",
                                                         "original/a/my photo.jpg", "vacation", "vacation/x.jpg"}));
    mc::cleanup_counts expected;
    expected.folders_total = 9;     // original, a, b, thumbnail, a, tile, a, Photos, vacation
    expected.folders_omitted = 2;   // Photos, vacation: neither entered nor counted inside
    expected.files_total = 11;      // 7 owned + IMG_0001.JPG, notes-1.txt, my photo.jpg, README
    expected.files_omitted = 4;
    expected.files_removed = 7;
    expected.folders_removed = 5;   // original/b, thumbnail/a, thumbnail, tile/a, tile
    expected.folders_failed = 3;    // original/a, original, and the root
    // Removed and failed folders add up to 8: the 7 owned folders that were entered, 9 less the 2
    // omitted, plus the root, which folders_total leaves out.
    EXPECT_EQ(counts, expected);

    const auto omitted = log.starting_with("omitted:");
    // Omitted entries are logged without the path of the root, while deletions and failed removals
    // carry the full path.
    EXPECT_NE(std::find(omitted.begin(), omitted.end(), "omitted:\"IMG_0001.JPG\""), omitted.end());
    EXPECT_NE(std::find(omitted.begin(), omitted.end(), "omitted:\"Photos\""), omitted.end());
    // The root is tried as well; the user's files still stand in it, so the attempt fails and is
    // logged once.
    EXPECT_EQ(log.starting_with("cannot remove:\"" + root + "\"").size(), 1u);
}

TEST(DirCleaner, FullCleanupRemovesEverythingDeepestFirst)
{
    zandor_test::temp_dir dir;
    const std::string root = dir / "db";
    write_file(root + "/catalog.db");
    write_file(root + "/a/b/c/deep.json");
    write_file(root + "/a/top.json");
    // The tree is built from the innermost folder outwards. The pattern "B" has to match the
    // folder b on disk, as folder patterns ignore letter case just like file patterns.
    const mc::owned_tree c{{"^\\w+\\.json$"}, {}};
    const mc::owned_tree b{{}, {{"c", c}}};
    const mc::owned_tree a{{"^\\w+\\.json$"}, {{"B", b}}};
    const mc::owned_tree tree{{"^catalog\\.db$"}, {{"a", a}}};

    zandor_test::log_capture log;
    const auto counts = mc::dir_cleaner(log.channel(), root, tree);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(counts.files_total, counts.files_removed);
    EXPECT_EQ(counts.files_removed, 3);
    EXPECT_EQ(counts.folders_total, 3);
    // The one more is the root: a, b and c are counted in folders_total, and four folders are
    // removed.
    EXPECT_EQ(counts.folders_removed, counts.folders_total + 1);
    EXPECT_EQ(counts.folders_omitted + counts.files_omitted + counts.folders_failed + counts.files_failed, 0);

    std::vector<std::string> folders_deleted;
    // The text before the path, deleted: and a quote, is 9 characters long, and one more quote
    // closes the line, which leaves size - 10 for the path. The folders here have names without a
    // dot, so an empty extension tells them from the files.
    for (const auto& m : log.starting_with("deleted:"))
        if (fs::path(m.substr(9, m.size() - 10)).extension().empty()) folders_deleted.push_back(m);
    EXPECT_EQ(folders_deleted, (std::vector<std::string>{"deleted:\"" + root + "/a/b/c\"", "deleted:\"" + root + "/a/b\"",
                                                         "deleted:\"" + root + "/a\"", "deleted:\"" + root + "\""}));
}

// A link is never followed and never deleted, wherever it stands and
// whatever it is called: what it leads to survives.
TEST(DirCleaner, LinksAreNeverFollowed)
{
    zandor_test::temp_dir dir, outside;
    write_file(outside / "precious.jpg", "mine");
    write_file(outside / "b/1.jpg", "mine");
    const std::string root = dir / "catalog";
    write_file(root + "/catalog.db");
    write_file(root + "/original/a/1.jpg");
    // Each link gets a name that the tree owns, so only a look at the type of the entry can save
    // its target: b/1.jpg would match the item patterns if this link were entered.
    fs::create_directory_symlink(outside / "b", root + "/original/b");           // named like an item folder
    fs::create_symlink(outside / "precious.jpg", root + "/original/a/2.jpg");    // named like an item file
    fs::create_directory_symlink(outside.path(), root + "/thumbnail");           // named like a kind folder
    ASSERT_EQ(::mkfifo((root + "/original/a/3.jpg").c_str(), 0600), 0);        // never ours either

    zandor_test::log_capture log;
    const auto counts = mc::dir_cleaner(log.channel(), root, catalog_tree());
    EXPECT_EQ(remaining(outside.path()), (std::vector<std::string>{"b", "b/1.jpg", "precious.jpg"}));
    EXPECT_TRUE(fs::is_symlink(root + "/original/b"));
    EXPECT_TRUE(fs::is_symlink(root + "/original/a/2.jpg"));
    EXPECT_TRUE(fs::is_symlink(root + "/thumbnail"));
    EXPECT_FALSE(fs::exists(root + "/original/a/1.jpg"));
    EXPECT_FALSE(fs::exists(root + "/catalog.db"));
    EXPECT_EQ(counts.files_removed, 2);
    // Links count as files even when they lead to folders, which is why thumbnail and original/b
    // are in this number and not in folders_total.
    EXPECT_EQ(counts.files_omitted, 4);  // three links and the FIFO
    EXPECT_EQ(counts.folders_total, 2);  // original, original/a
    // original/a still holds 2.jpg and 3.jpg, so it cannot go, and neither can original or the
    // root above it.
    EXPECT_EQ(counts.folders_failed, 3);

    // A root that is itself a link is not the folder the caller owns.
    const std::string link_root = dir / "link_root";
    fs::create_directory_symlink(root, link_root);
    zandor_test::log_capture log2;
    // Counts that are all zero show that the link was not entered: the folder behind it still
    // holds original and the omitted entries, which would have been counted.
    EXPECT_EQ(mc::dir_cleaner(log2.channel(), link_root, catalog_tree()), mc::cleanup_counts{});
    EXPECT_TRUE(fs::exists(root + "/original/a/3.jpg"));
}

TEST(DirCleaner, MissingRootOrFileRoot)
{
    zandor_test::temp_dir dir;
    write_file(dir / "file.db");
    // An absent root, a regular file and an empty string take the same way out: one error line,
    // counts at zero and no exception. The result alone does not tell the caller which it was.
    for (const std::string& root : {dir / "missing", dir / "file.db", std::string()}) {
        SCOPED_TRACE(root);
        zandor_test::log_capture log;
        EXPECT_EQ(mc::dir_cleaner(log.channel(), root, catalog_tree()), mc::cleanup_counts{});
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "dir does not exists:\"" + root + "\"");
        EXPECT_EQ(lines[0].severity, "error");
    }
    EXPECT_TRUE(fs::exists(dir / "file.db"));
    // No channel: nothing logged, nothing fails.
    EXPECT_EQ(mc::dir_cleaner(nullptr, dir / "missing", {}), mc::cleanup_counts{});
}

TEST(DirCleaner, InvalidPatternDeletesNothing)
{
    zandor_test::temp_dir dir;
    write_file(dir / "catalog.db");
    write_file(dir / "a/1.jpg");
    // The bad pattern stands behind a good one, and in the next tree it stands below the folder a,
    // which has no sub-folder on disk. Both must throw with catalog.db still there, so every
    // pattern has to be compiled before the first deletion, whether or not an entry would meet it.
    const mc::owned_tree bad_file{{"^catalog\\.db$", "(*.jpg"}, {}};
    const mc::owned_tree bad_folder{{"^catalog\\.db$"}, {{"a", {{"^\\w+\\.jpg$"}, {{"[", {}}}}}}};
    for (const auto* tree : {&bad_file, &bad_folder}) {
        EXPECT_THROW(mc::dir_cleaner(nullptr, dir.path(), *tree), boost::regex_error);
        EXPECT_EQ(remaining(dir.path()), (std::vector<std::string>{"a", "a/1.jpg", "catalog.db"}));
    }
}

TEST(DirCleaner, PathsInTheLogEscapeQuotesAndAmpersands)
{
    zandor_test::temp_dir dir;
    const std::string root = dir / "R&D \"x\"";
    write_file(root + "/catalog.db");
    write_file(root + "/keep & \"me\".txt");
    zandor_test::log_capture log;
    mc::dir_cleaner(log.channel(), root, catalog_tree());
    // In a logged path & is doubled and a quote gets an & in front, so a quote inside a name can
    // be told from the one that ends it: R&D "x" becomes R&&D &"x&".
    const std::string escaped_root = dir.path() + "/R&&D &\"x&\"";
    EXPECT_EQ(log.starting_with("deleted:"), std::vector<std::string>{"deleted:\"" + escaped_root + "/catalog.db\""});
    EXPECT_EQ(log.starting_with("omitted:"), std::vector<std::string>{"omitted:\"keep && &\"me&\".txt\""});
    EXPECT_EQ(log.starting_with("cannot remove:"), std::vector<std::string>{"cannot remove:\"" + escaped_root + "\""});
}

TEST(DirCleaner, FailedDeletionsAndUnlistableFolders)
{
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    zandor_test::temp_dir dir;
    const std::string root = dir / "catalog";
    write_file(root + "/catalog.db");
    write_file(root + "/original/a/1.jpg");
    write_file(root + "/original/a/2.jpg");

    // A folder whose entries cannot be removed: the files, the folder and those above it fail.
    ::chmod((root + "/original/a").c_str(), 0500);
    zandor_test::log_capture log;
    const auto counts = mc::dir_cleaner(log.channel(), root, catalog_tree());
    ::chmod((root + "/original/a").c_str(), 0700);
    // Deleting a file needs write permission on its folder, not on the file. Mode 0500 lets the
    // cleaner list original/a but not unlink in it, so 1.jpg and 2.jpg fail while catalog.db goes;
    // original/a, original and the root then stay because they are not empty.
    EXPECT_EQ(counts.files_failed, 2);
    EXPECT_EQ(counts.files_removed, 1);
    EXPECT_EQ(counts.folders_failed, 3);
    EXPECT_EQ(log.starting_with("cannot remove:\"" + root + "/original/a/1.jpg\"").size(), 1u);

    // An owned folder that cannot be listed: nothing at all is deleted.
    write_file(root + "/catalog.db");
    ::chmod((root + "/original/a").c_str(), 0);
    zandor_test::log_capture log2;
    const auto counts2 = mc::dir_cleaner(log2.channel(), root, catalog_tree());
    ::chmod((root + "/original/a").c_str(), 0700);
    // catalog.db was put back and could be deleted, yet it has to stay: the whole owned tree must
    // be listed before the first deletion, so that a failure deep down leaves everything in place.
    EXPECT_EQ(counts2.files_removed + counts2.folders_removed, 0);
    EXPECT_TRUE(fs::exists(root + "/catalog.db"));
    // The refused run shows in the log as a failed removal of the root.
    EXPECT_EQ(log2.starting_with("cannot remove:\"" + root + "\"").size(), 1u);
}
