#include <server/log_purge.hpp>

#include <ctime>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "test_support.hpp"

namespace {

namespace fs = boost::filesystem;

TEST(log_purge, names_of_the_service_s_own_files)
{
    using media::remoting::is_own_log_file_name;
    for (const char* own : {"20240131_235959_4242_main.log", "20240131_235959_1_catalog_3.log",
                            "20240131_235959_77_upload-queue_2.log"})
        EXPECT_TRUE(is_own_log_file_name(own)) << own;
    for (const char* other : {"a.log", "20240131_235959_4242_main.LOG", "20240131_235959_4242_main.txt",
                              "20240131_235959_x_main.log", "2024013_235959_4242_main.log", "20240131_235959_4242_.log",
                              "20240131_235959_4242_Main.log", "20240131-235959_4242_main.log", "notes.log",
                              "20240131_235959_4242_main.log.bak"})
        EXPECT_FALSE(is_own_log_file_name(other)) << other;
}

TEST(log_purge, deletes_only_old_own_log_files)
{
    zandor_test::temp_dir dir;
    const std::time_t now = std::time(nullptr);
    const std::time_t nine_days_ago = now - 9 * 86400;
    const auto make = [&](const std::string& name, std::time_t written) {
        zandor_test::write_file(dir / name, "x");
        fs::last_write_time(dir / name, written);
    };
    make("20240101_000000_1_main.log", nine_days_ago);           // old, ours: deleted
    make("20240101_000000_1_app.log", now - 86400);              // ours but recent
    make("a.log", nine_days_ago);                                 // not ours
    make("20240101_000000_1_main.LOG", nine_days_ago);           // upper-case extension
    make("d.txt", nine_days_ago);
    fs::create_directory(dir / "sub");
    make("sub/20240101_000000_1_main.log", nine_days_ago);       // not in sub-folders
    fs::create_symlink(dir / "a.log", dir / "20240101_000000_2_main.log");
    fs::last_write_time(dir / "a.log", nine_days_ago);

    media::remoting::purge_old_logs(dir.path(), now);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"20240101_000000_1_app.log", "20240101_000000_1_main.LOG",
                                                       "20240101_000000_2_main.log", "a.log", "d.txt", "sub"}));
    EXPECT_TRUE(fs::exists(dir / "sub/20240101_000000_1_main.log"));
    media::remoting::purge_old_logs(dir / "missing", now);  // nothing to do, no error
}

}  // namespace
