/*
 * Tests the helpers for system error texts, GUIDs and folder paths. The path functions build on
 * one another: validate_path checks the characters and length, canonicalize_path also resolves
 * dots, ensure_directory creates folders, and normalize_path combines these into one spelling for
 * each folder. The first two run through shared tables of inputs and results. The others work on
 * real folders under a private root that each test creates and removes.
 */
#include <cutl/windows_helpers.hpp>

#include <cutl/encoding.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace {

// ---- error texts ----

TEST(Win32Error, TextsOfErrorNumbers)
{
    cutl::windows::win32_error not_found(ENOENT);
    EXPECT_STREQ(not_found.text(), "No such file or directory");
    // message() returns the error number; the words come from text().
    EXPECT_EQ(not_found.message(), ENOENT);

    cutl::windows::win32_error unknown(123456);
    EXPECT_STREQ(unknown.text(), "Unknown error 123456");

    // With errno at 0 there is no error to describe, so the text is empty and not the system's
    // wording for success.
    errno = 0;
    cutl::windows::win32_error none;
    EXPECT_STREQ(none.text(), "");
    EXPECT_EQ(none.message(), 0);
}

TEST(Win32Error, ErrnoIsReadOnceWhenTheTextIsFirstAskedFor)
{
    errno = 0;
    fs::path missing = fs::temp_directory_path() / fs::unique_path("missing-%%%%-%%%%");
    // The failed open sets errno to ENOENT. Nothing that could change errno may come between this
    // and the first use of the error object.
    ASSERT_EQ(std::fopen(missing.c_str(), "r"), nullptr);
    cutl::windows::win32_error error;
    EXPECT_STREQ(error.text(), "No such file or directory");
    errno = EACCES;  // a later failure does not change what was taken
    EXPECT_EQ(error.message(), ENOENT);
    EXPECT_STREQ(error.text(), "No such file or directory");
}

// ---- identifiers ----

constexpr cutl::windows::GUID sample_guid = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

// All sixteen bytes of the sample differ, so a swapped or repeated byte shows up in the text.
TEST(Guid, FormatsEveryStyle)
{
    struct style_case {
        int style;
        const char* text;
    };
    // A style outside 0 to 4 falls back to the bare digits of style 0.
    const style_case cases[] = {
        {0, "123456789ABCDEF01122334455667788"},
        {1, "{12345678-9ABC-DEF0-1122-334455667788}"},
        {2, "uuid(12345678-9ABC-DEF0-1122-334455667788)"},
        {3, "12345678-9ABC-DEF0-1122-334455667788"},
        {4, "{guid {12345678-9ABC-DEF0-1122-334455667788}}"},
        {99, "123456789ABCDEF01122334455667788"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        char buffer[cutl::windows::guid_text_size];
        // The result is the text's length without the closing zero.
        EXPECT_EQ(cutl::windows::format_guid(sample_guid, c.style, buffer, sizeof(buffer)), std::strlen(c.text));
        EXPECT_STREQ(buffer, c.text);
    }
}

TEST(Guid, SmallOrMissingBufferGivesNothing)
{
    for (int style = 0; style <= 4; ++style) {
        // The longest form, style 4, has 7 + 36 + 2 = 45 characters and needs a 46th byte for the
        // closing zero. Style 0 would fit into 33 bytes but is refused as well, so the minimum
        // does not depend on the style.
        char buffer[45];
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(cutl::windows::format_guid(sample_guid, style, buffer, sizeof(buffer)), 0u);
        // The buffer was filled with x, so this shows that a refusal still leaves a valid empty
        // string behind.
        EXPECT_EQ(buffer[0], '\0');
    }
    EXPECT_EQ(cutl::windows::format_guid(sample_guid, 1, nullptr, 256), 0u);
}

TEST(Guid, NewGuidsAreRandomVersionFour)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto g = cutl::windows::new_guid();
        // The top four bits of Data3 hold the version, and the top two bits of Data4[0] hold the
        // variant, binary 10.
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] >> 6, 2);
        char buffer[64];
        cutl::windows::format_guid(g, 0, buffer, sizeof(buffer));
        seen.insert(buffer);
    }
    // A repeated GUID would collapse in the set and leave fewer than 64 entries.
    EXPECT_EQ(seen.size(), 64u);
}

// ---- path checks ----

struct path_case {
    std::string in;
    std::optional<std::string> out;  // none: std::invalid_argument "invalid path"
};

// Runs each input through a function that writes its result to the second argument. Where an
// exception is expected, the output must still hold its old content, so a caller's string is never
// left half changed.
template <class F>
void run_path_cases(const std::vector<path_case>& cases, F function)
{
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.in);
        std::string out = "unchanged";
        if (c.out) {
            function(c.in, out);
            EXPECT_EQ(out, *c.out);
        } else {
            try {
                function(c.in, out);
                ADD_FAILURE() << "no exception, gave " << out;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "invalid path");
            }
            EXPECT_EQ(out, "unchanged");
        }
    }
}

TEST(Paths, ValidatePath)
{
    // Only trailing slashes are removed, and the root keeps its one slash. A path may have 4095
    // bytes: a slash and 4094 letters pass, one letter more is refused. Control characters are
    // refused, a zero byte inside the string included, while bytes from 0x80 up pass unread.
    run_path_cases(
        {
            {"/data/cat/", "/data/cat"},
            {"/data/cat//", "/data/cat"},
            {"/", "/"},
            {"//", "/"},
            {"/a\\b:c", "/a\\b:c"},  // backslash and colon are ordinary characters
            {"/Fotos/\xC3\xA9t\xC3\xA9", "/Fotos/\xC3\xA9t\xC3\xA9"},
            {"/bad/\xFF\xFE", "/bad/\xFF\xFE"},  // raw bytes of a non-UTF-8 name stay
            {"relative/x/", "relative/x"},
            {"/" + std::string(4094, 'a'), "/" + std::string(4094, 'a')},
            {"", std::nullopt},
            {"/" + std::string(4095, 'a'), std::nullopt},
            {"/a\tb", std::nullopt},
            {"/a\x1F", std::nullopt},
            {std::string("/a\0b", 4), std::nullopt},
        },
        [](const std::string& in, std::string& out) { cutl::validate_path(in, out); });
}

TEST(Paths, CanonicalizePath)
{
    // At the root a parent step has nowhere to go and is dropped, but a relative path keeps it: in
    // a/../../b the first step cancels a and the second stays, giving ../b. A path that cancels
    // out completely becomes a single dot. Names such as ..c and ... are ordinary folders.
    run_path_cases(
        {
            {"/data/x/../cat/", "/data/cat"},
            {"//a//b/./c/", "/a/b/c"},
            {"/a/b/../../..", "/"},
            {"/../a", "/a"},
            {"/..", "/"},
            {"/.", "/"},
            {"/a/.b/..c/...", "/a/.b/..c/..."},
            {"/a\\..\\b", "/a\\..\\b"},
            {"a/../../b/./", "../b"},
            {"./a", "a"},
            {"a/..", "."},
            {"", std::nullopt},
            {"/" + std::string(4095, 'a'), std::nullopt},
        },
        [](const std::string& in, std::string& out) { cutl::canonicalize_path(in, out); });
}

// A private folder under the system's temporary folder, by its real path.
class PathFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The temporary folder may itself be reached through a symbolic link. Resolving it here
        // lets the tests compare normalize_path's results with at() directly.
        root_ = fs::canonical(fs::temp_directory_path()) / fs::unique_path("cutl-paths-%%%%-%%%%-%%%%");
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        // The error code keeps a failed removal from throwing out of the teardown.
        boost::system::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Joins without tidying, so trailing slashes and dots reach the function under test as
    // written.
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    fs::path root_;
};

TEST_F(PathFolder, EnsureDirectoryRefusesBadPaths)
{
    struct refusal {
        std::string path;
        const char* message;
    };
    // The empty path is not absolute either, yet it gets the first message: the general check runs
    // before the one for an absolute path.
    const refusal cases[] = {
        {"", "invalid path"},
        {"/" + std::string(4095, 'a'), "invalid path"},
        {"./cat", "path must be absolute"},
        {"data/cat", "path must be absolute"},
        {"cat", "path must be absolute"},
        {"C:\\data", "path must be absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            cutl::ensure_directory(c.path);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(PathFolder, EnsureDirectoryCreatesMissingFoldersOnly)
{
    cutl::ensure_directory(at("a/b/c"));
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));

    std::FILE* file = std::fopen(at("file").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // Anything that already exists at the path is accepted, even a regular file, which is left as
    // it is. A caller cannot take the return as proof of a folder.
    EXPECT_NO_THROW(cutl::ensure_directory(at("file")));
    EXPECT_TRUE(fs::is_regular_file(at("file")));

    // Here the file stands where a parent folder is needed, so creation fails.
    EXPECT_THROW(cutl::ensure_directory(at("file/sub")), fs::filesystem_error);
}

TEST_F(PathFolder, MadeFoldersAreListedAndTakenBackWhenEmpty)
{
    const auto touch = [](const std::string& path) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    };
    fs::create_directories(at("old"));
    touch(at("old/file"));
    std::vector<std::string> made;
    // Only folders that were really created are added, parents first: old exists already, so this
    // call adds old/a and old/a/b. The next adds just old/a/c, and the two after it add nothing.
    cutl::ensure_directory(at("old/a/b/"), &made);
    cutl::ensure_directory(at("old/a/c"), &made);
    cutl::ensure_directory(at("old"), &made);
    EXPECT_THROW(cutl::ensure_directory(at("old/file/x"), &made), fs::filesystem_error);
    std::string normalized;
    // x is cancelled by the parent step before anything is created, so only new and new/y join the
    // list.
    cutl::normalize_path(at("new/x/../y"), normalized, &made);
    EXPECT_EQ(made, (std::vector<std::string>{at("old/a"), at("old/a/b"), at("old/a/c"), at("new"), at("new/y")}));

    touch(at("old/a/b/keep"));
    // Parents stand before their children in the list, and a folder can go only once it is empty,
    // so new has to follow new/y. The file in old/a/b keeps that folder and old/a in place.
    cutl::remove_created_directories(made);
    EXPECT_TRUE(fs::exists(at("old/a/b/keep"))) << "a folder that holds anything stays, and its parents";
    EXPECT_FALSE(fs::exists(at("old/a/c")));
    EXPECT_FALSE(fs::exists(at("new")));
    // old was there before the calls and never entered the list.
    EXPECT_TRUE(fs::exists(at("old/file")));
}

TEST_F(PathFolder, NormalizeResolvesParentsBeforeCreating)
{
    std::string out;
    cutl::normalize_path(at("x/a/../b/"), out);
    EXPECT_EQ(out, at("x/b"));
    EXPECT_TRUE(fs::is_directory(at("x/b")));
    EXPECT_FALSE(fs::exists(at("x/a")));
}

TEST_F(PathFolder, NormalizeGivesOneIdentityPerFolder)
{
    fs::create_directories(at("real/Photos"));
    // The link gives the same folder a second path, which normalize_path has to resolve to the
    // real one.
    fs::create_directory_symlink(at("real"), at("link"));

    std::string direct, spellings[4];
    cutl::normalize_path(at("real/Photos"), direct);
    cutl::normalize_path(at("real/Photos/"), spellings[0]);
    cutl::normalize_path(at("link/Photos"), spellings[1]);
    cutl::normalize_path(at("link/Photos//"), spellings[2]);
    // No folder x exists; the parent step cancels it in the text, so it is neither looked up nor
    // created.
    cutl::normalize_path(at("real/./x/../Photos"), spellings[3]);
    EXPECT_EQ(direct, at("real/Photos"));
    for (const auto& s : spellings) EXPECT_EQ(s, direct);

    // Letter case names another folder.
    std::string lower;
    // This creates a second folder beside Photos, which needs a file system that tells letter case
    // apart.
    cutl::normalize_path(at("real/photos"), lower);
    EXPECT_EQ(lower, at("real/photos"));
    EXPECT_NE(lower, direct);
    EXPECT_TRUE(fs::is_directory(at("real/photos")));

    std::u16string wide;
    // The UTF-16 overload must reach the same folder as the narrow one, through the link and with
    // the trailing slash.
    cutl::normalize_path(cutl::encoding::to_utf16(at("link/Photos/")), wide);
    EXPECT_EQ(wide, cutl::encoding::to_utf16(direct));
}

TEST_F(PathFolder, NormalizeRefusesBeforeTouchingTheDisk)
{
    // The relative name is random because a wrongly created folder would land in the working
    // directory, where a fixed name might already exist.
    const std::string relative = fs::unique_path("cutl-relative-%%%%-%%%%").string();
    std::string out = "unchanged";
    try {
        cutl::normalize_path(relative + "/cat", out);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "path must be absolute");
    }
    EXPECT_THROW(cutl::normalize_path(at("a\tb"), out), std::invalid_argument);
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(fs::exists(relative));
    // The refused path with the tab lies inside the root, so an empty root shows that the check
    // came before any folder was made.
    EXPECT_TRUE(fs::is_empty(root_));
}

}  // namespace
