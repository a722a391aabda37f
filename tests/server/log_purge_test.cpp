#include <server/log_purge.hpp>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_support.hpp"

namespace {

namespace fs = boost::filesystem;

// The purge deletes the service's own old files and nothing else: the name
// rule, the age, the folder level and symlinks are all part of that set.
TEST(log_purge, deletes_only_old_own_log_files)
{
    zandor_test::temp_dir dir;
    const std::time_t now = std::time(nullptr);
    const std::time_t nine_days_ago = now - 9 * 86400;
    const auto make = [&](const std::string& name, std::time_t written) {
        zandor_test::write_file(dir / name, "x");
        fs::last_write_time(dir / name, written);
    };
    const std::vector<std::string> old_own = {"20240131_235959_4242_main.log", "20240131_235959_1_catalog_3.log",
                                              "20240131_235959_77_upload-queue_2.log"};
    const std::vector<std::string> old_other = {
        "a.log", "20240131_235959_4242_main.LOG", "20240131_235959_4242_main.txt", "20240131_235959_x_main.log",
        "2024013_235959_4242_main.log", "20240131_235959_4242_.log", "20240131_235959_4242_Main.log",
        "20240131-235959_4242_main.log", "20240131_235959_4242_main.log.bak", "d.txt"};
    for (const auto& name : old_own) make(name, nine_days_ago);
    for (const auto& name : old_other) make(name, nine_days_ago);
    make("20240101_000000_1_app.log", now - 86400);  // ours but recent
    fs::create_directory(dir / "sub");
    make("sub/20240101_000000_1_main.log", nine_days_ago);  // not in sub-folders
    fs::create_symlink(dir / "a.log", dir / "20240101_000000_2_main.log");
    fs::last_write_time(dir / "a.log", nine_days_ago);

    media::remoting::purge_old_logs(dir.path(), now);
    std::vector<std::string> expected = old_other;
    expected.insert(expected.end(), {"20240101_000000_1_app.log", "20240101_000000_2_main.log", "sub"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.entries(), expected);
    EXPECT_TRUE(fs::exists(dir / "sub/20240101_000000_1_main.log"));
    media::remoting::purge_old_logs(dir / "missing", now);  // nothing to do, no error
}

}  // namespace
