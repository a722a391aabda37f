/*
 * Sends JSON-RPC calls through a dispatcher to the services of the process and checks the reply
 * text, then looks for the effects in the engine's pause flag, the exit request or the main log.
 * Each test starts and ends those services in a temporary folder of its own. Commands reach them
 * through process-wide instances, so the order in SetUp and TearDown matters. The shutdown test
 * depends on real time passing.
 */
#include <remoting/cmd_service.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <remoting/dispatch_tables.hpp>
#include <server/app_profile.hpp>
#include <server/environment.hpp>
#include <server/modules.hpp>
#include <server/rpc_dispatcher.hpp>
#include <server/system_layer.hpp>

#include "temp_dir.hpp"

namespace {

using namespace media::remoting;

// A file that cannot be opened reads as an empty text, so a check that something is absent from a
// log needs another that something is present.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts matches that do not overlap: "aa" is found once in "aaa". The text looked for must not be
// empty, or the position would never move on and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// The process-wide services that the commands reach, made as start-up makes them.
class service : public testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(dir.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        const std::string logdir = "--logdir=" + dir.path();
        std::vector<std::string> args{"zandor", logdir, "--name", "cmdtest"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must be complete before this loop and stay
        // unchanged while argv is in use.
        for (auto& a : args) argv.push_back(a.data());
        ASSERT_TRUE(create_system_layer(read_version_info("FileVersion = 3.1.0.12\n"), static_cast<int>(argv.size()),
                                        argv.data()));
        ASSERT_TRUE(create_environment(static_cast<int>(argv.size()), argv.data()));
        // Both engines and the dispatcher take the environment's log, so the environment has to
        // exist first. When an ASSERT fails here the test body is skipped, but TearDown still
        // runs.
        ASSERT_TRUE(media::cataloging::initialize(dir.path(), environment::instance()->log));
        ASSERT_TRUE(media::ldb::initialize(dir.path(), environment::instance()->log));
        dispatcher = std::make_unique<rpc_dispatcher>(environment::instance()->log, rpc_methods());
    }
    void TearDown() override
    {
        // The dispatcher goes before the engines its commands use, and the environment and the
        // system layer go last. The shared memory object is unlinked by name, as it would
        // otherwise stay in the system after the process ends.
        dispatcher.reset();
        app_profile_manager::release_instance();
        ::shm_unlink(block_object().c_str());
        media::ldb::shutdown();
        media::cataloging::shutdown();
        (void)destroy_environment();
        destroy_system_layer();
    }
    std::string call(const std::string& method, const std::string& params = "")
    {
        // The params are pasted in as raw JSON, so a test can send a wrong kind or an array, and
        // an empty text leaves the member out. The id is 1 in each call, which is why each
        // expected reply ends with it.
        std::string text = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
        if (!params.empty()) text += ",\"params\":" + params;
        text += "}";
        std::string out;
        if (!dispatcher->dispatch(text, out)) return "<rejected>";
        return out;
    }
    std::string main_log() const { return read_file(environment::instance()->log->path().string()); }

    zandor_test::temp_dir dir;
    std::unique_ptr<rpc_dispatcher> dispatcher;
    std::string profile_name = "zandor_cmd_test_" + std::to_string(::getpid());
    // For process 4242 and user 1000 this gives "/zandor_cmd_test_4242.1000.data". It has to match
    // the name the profile manager uses, since the test opens the object by it; the process id
    // keeps parallel runs apart.
    std::string block_object() const { return "/" + profile_name + "." + std::to_string(::geteuid()) + ".data"; }
};

TEST_F(service, ping_answers_the_version_and_the_data_as_text)
{
    EXPECT_EQ(call("ping"), R"({"jsonrpc":"2.0","result":{"data":"","version":"3.1.0.12"},"id":1})");
    // A number comes back as its text, while an object gives an empty text, as no data does, and
    // not an error.
    EXPECT_EQ(call("ping", R"({"data":5})"), R"({"jsonrpc":"2.0","result":{"data":"5","version":"3.1.0.12"},"id":1})");
    EXPECT_EQ(call("ping", R"({"data":{"x":1}})"),
              R"({"jsonrpc":"2.0","result":{"data":"","version":"3.1.0.12"},"id":1})");
}

TEST_F(service, pause_sets_and_clears_the_engine_flag)
{
    const auto engine = media::cataloging::engine::instance();
    EXPECT_EQ(call("pause", R"({"pause":1})"), R"({"jsonrpc":"2.0","result":{"paused":true},"id":1})");
    EXPECT_TRUE(engine->paused());
    EXPECT_EQ(call("pause", R"({"pause":true})"), R"({"jsonrpc":"2.0","result":{"paused":true},"id":1})");
    EXPECT_EQ(call("pause", R"({"pause":0})"), R"({"jsonrpc":"2.0","result":{"paused":false},"id":1})");
    EXPECT_FALSE(engine->paused());
    // Absent params, a string, a fraction and a positional array all get -32602, the invalid
    // params code of JSON-RPC. The log counts below show that none of them paused or resumed the
    // engine.
    for (const char* bad : {"", R"({"pause":"true"})", R"({"pause":1.0})", "[true]"})
        EXPECT_EQ(call("pause", bad),
                  R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid argument:pause"},"id":1})")
            << bad;
    const auto log = main_log();
    // Both accepted pauses are logged, although the second found the engine paused already.
    EXPECT_EQ(count_of(log, "\tpaused\r"), 2u);
    EXPECT_EQ(count_of(log, "\tresumed\r"), 1u);
}

// A pause lasts until the next call that looks a catalog or a procedure up,
// whichever it is; the service-wide calls and opening a catalog leave it.
TEST_F(service, calls_that_look_up_a_catalog_or_procedure_resume_a_paused_engine)
{
    const auto engine = media::cataloging::engine::instance();
    std::filesystem::create_directories(dir / "photos");
    std::ofstream(dir / "photos/a.txt") << "not a picture";
    const std::string photos = "\"" + dir / "photos" + "\"";
    const std::string file = "\"" + dir / "photos/a.txt" + "\"";
    // The rows run in order on one engine and build on each other: the calls on catid 1 follow the
    // first open_catalog, and after close_catalog a second opening gives the catid 2 that
    // drop_catalog names.
    const struct {
        const char* method;
        std::string params;
        bool resumes;
    } rows[] = {
        {"ping", "", false},
        {"open_catalog", R"({"path":)" + photos + R"(,"persist":false})", false},
        {"dir", R"({"catid":"1","source":)" + photos + "}", true},
        {"get_output", R"({"catid":"1","procid":"1","first":0,"count":10})", true},
        {"cancel_proc", R"({"catid":"1","procid":"1"})", true},
        {"close_proc", R"({"catid":"1","procid":"1"})", true},
        {"scan", R"({"catid":"1","source":)" + photos + "}", true},
        {"review", R"({"catid":"1","source":)" + file + "}", true},
        {"import", R"({"catid":"1","range":"1"})", true},
        {"optimize", R"({"catid":"1","range":"1"})", true},
        {"set_selection", R"({"catid":"1","range":"1"})", true},
        {"get_selection", R"({"catid":"1","first":0,"count":10,"filter":"*"})", true},
        {"get_stats", R"({"catid":"1","first":0,"count":10})", true},
        {"remove_items", R"({"catid":"1","range":"9"})", true},
        {"close_catalog", R"({"catid":"1"})", true},
        {"open_catalog", R"({"path":)" + photos + R"(,"persist":false})", false},
        {"drop_catalog", R"({"catid":"2"})", true},
    };
    for (const auto& row : rows) {
        // Pausing again for each row keeps the rows independent of whether the one before resumed.
        // The answer must hold a result, so that a call that failed early cannot pass for one that
        // leaves the pause alone.
        engine->pause();
        const std::string answer = call(row.method, row.params);
        EXPECT_NE(answer.find("\"result\""), std::string::npos) << row.method << ": " << answer;
        EXPECT_EQ(engine->paused(), !row.resumes) << row.method;
    }
    engine->resume();
}

TEST_F(service, shutdown_closes_once_and_asks_the_process_to_end_a_second_later)
{
    media::cataloging::engine::instance()->pause();
    const auto start = std::chrono::steady_clock::now();
    // Two calls run at the same time and both get the full answer, while the log counts at the end
    // show that the closing was done once.
    auto first = std::async(std::launch::async, [this] { return call("shutdown"); });
    auto second = std::async(std::launch::async, [this] { return call("shutdown"); });
    const std::string answer = R"({"jsonrpc":"2.0","result":{"shutdown":true},"id":1})";
    EXPECT_EQ(first.get(), answer);
    EXPECT_EQ(second.get(), answer);
    EXPECT_FALSE(media::cataloging::engine::instance()->paused()) << "shutdown resumes the engine";
    EXPECT_EQ(system_layer::instance()->exit_request().second, nullptr) << "the request waits a second";
    // Polls until the request appears, and gives up 10 s after the start so that a missing request
    // fails the checks below and does not hang the test. The start was taken before the calls, so
    // at least one second must have passed by then.
    while (system_layer::instance()->exit_request().second == nullptr &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(system_layer::instance()->exit_request().first, 0);
    EXPECT_STREQ(system_layer::instance()->exit_request().second, "cmd_shutdown");
    const auto log = main_log();
    EXPECT_EQ(count_of(log, "\tclose catalogs\r"), 1u);
    EXPECT_EQ(count_of(log, "\tclose databases\r"), 1u);
}

TEST_F(service, get_app_profile_returns_the_object_and_logs_no_values)
{
    EXPECT_EQ(call("get_app_profile"),
              R"({"jsonrpc":"2.0","error":{"code":-32500,"message":"invalid profile"},"id":1})")
        << "no profile manager";
    ASSERT_TRUE(app_profile_manager::instance(std::u16string(profile_name.begin(), profile_name.end())));
    EXPECT_EQ(call("get_app_profile", R"({"ignored":1})"), R"({"jsonrpc":"2.0","result":{},"id":1})");

    // Opened without O_CREAT, so this succeeds only if the profile manager has already made the
    // object.
    const int fd = ::shm_open(block_object().c_str(), O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = R"({"token":"s3cret-value","n":{"deep":"hidden"}})";
    // The extra byte is the terminating null, which marks where the text ends in the block.
    ASSERT_EQ(::pwrite(fd, text.c_str(), text.size() + 1, 0), static_cast<ssize_t>(text.size() + 1));
    ::close(fd);
    EXPECT_EQ(call("get_app_profile"),
              R"({"jsonrpc":"2.0","result":{"n":{"deep":"hidden"},"token":"s3cret-value"},"id":1})");
    const auto log = main_log();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the profile's content never reaches the log";
    EXPECT_EQ(log.find("hidden"), std::string::npos);
    // The log shows a kind or a length in place of a value: "s3cret-value" has 12 characters and
    // becomes [12 bytes]. Finding this record also proves that the log was read.
    EXPECT_NE(log.find("rpc < get_app_profile n:[object] token:[12 bytes]"), std::string::npos) << log;
}

}  // namespace
