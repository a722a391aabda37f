/*
 * Checks the deletion of old log files on real files in a temporary folder, with write times set
 * back to make them look old. One test calls purge_old_logs directly and compares what is left in
 * the folder with an exact list. The other runs log_purge_schedule on an io_context in a second
 * thread, watches files disappear, then cancels it and expects that thread to finish.
 */
#include <server/log_purge.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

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
    // The time is set after the write, since writing would make the file recent again.
    const auto make = [&](const std::string& name, std::time_t written) {
        zandor_test::write_file(dir / name, "x");
        fs::last_write_time(dir / name, written);
    };
    const std::vector<std::string> old_own = {"20240131_235959_4242_main.log", "20240131_235959_1_catalog_3.log",
                                              "20240131_235959_77_upload-queue_2.log"};
    // Old enough to go, but each name breaks the pattern somewhere: a date of seven digits, a
    // letter for the number, an empty or capitalised name part, another ending.
    const std::vector<std::string> old_other = {
        "a.log", "20240131_235959_4242_main.LOG", "20240131_235959_4242_main.txt", "20240131_235959_x_main.log",
        "2024013_235959_4242_main.log", "20240131_235959_4242_.log", "20240131_235959_4242_Main.log",
        "20240131-235959_4242_main.log", "20240131_235959_4242_main.log.bak", "d.txt"};
    for (const auto& name : old_own) make(name, nine_days_ago);
    for (const auto& name : old_other) make(name, nine_days_ago);
    make("20240101_000000_1_app.log", now - 86400);  // ours but recent
    fs::create_directory(dir / "sub");
    make("sub/20240101_000000_1_main.log", nine_days_ago);  // not in sub-folders
    // The link has a name that fits and leads to a file nine days old, so a purge that followed
    // links would take it for an old log. It has to stay.
    fs::create_symlink(dir / "a.log", dir / "20240101_000000_2_main.log");
    fs::last_write_time(dir / "a.log", nine_days_ago);

    media::remoting::purge_old_logs(dir.path(), now);
    std::vector<std::string> expected = old_other;
    // These three stay for reasons other than their names: age, being a link, being a folder.
    expected.insert(expected.end(), {"20240101_000000_1_app.log", "20240101_000000_2_main.log", "sub"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.entries(), expected);
    EXPECT_TRUE(fs::exists(dir / "sub/20240101_000000_1_main.log"));
    // An exception thrown for the absent folder would fail the test.
    media::remoting::purge_old_logs(dir / "missing", now);  // nothing to do, no error
}

// A service that runs for weeks purges again while it runs, not only at its
// start; a cancelled schedule lets its threads end.
TEST(log_purge, runs_at_start_and_again_after_each_interval)
{
    using namespace std::chrono_literals;
    zandor_test::temp_dir dir;
    const auto old_file = [&](const std::string& name) {
        zandor_test::write_file(dir / name, "x");
        // Until this line the file looks new, so a purge running between the two steps leaves it
        // alone.
        fs::last_write_time(dir / name, std::time(nullptr) - 8 * 86400);
        return dir / name;
    };
    const auto gone_within = [](const fs::path& path, std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        // Looks once more after the deadline, so a file that went during the last sleep still
        // counts as gone.
        return !fs::exists(path);
    };
    const fs::path at_start = old_file("20240101_000000_1_main.log");
    boost::asio::io_context io;
    // Started before the thread below, because run() returns at once when the io_context has no
    // work.
    const auto schedule = media::remoting::log_purge_schedule::start(io, dir.path(), 50ms, nullptr);
    auto runner = std::async(std::launch::async, [&] { io.run(); });
    EXPECT_TRUE(gone_within(at_start, 30s));
    // Each file is made after the wait for the one before it, so the purge at the start cannot
    // account for them all.
    for (const char* later : {"20240102_000000_1_main.log", "20240103_000000_1_app.log"})
        EXPECT_TRUE(gone_within(old_file(later), 30s)) << later;
    schedule->cancel();
    // run() returns only when no work is left, so a timer still pending after cancel would show as
    // a timeout here.
    if (runner.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "a cancelled schedule holds no thread";
        // The future of std::async waits for its thread when destroyed; without the stop, a
        // failure would hang the test.
        io.stop();
    }
}

}  // namespace
