// Serving one request while memory runs out (ceiling.hpp): the request must
// end with an answer, the process whole.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cutl/heap.hpp>
#include <medialdb/medialdb.hpp>
#include <remoting/cmd_db.hpp>
#include <server/access_policy.hpp>
#include <server/connection.hpp>
#include <wpd/pdevice.hpp>

#include "../wpd/fake_universe.hpp"
#include "ceiling.hpp"
#include "served_dispatchers.hpp"

namespace {

using namespace media::remoting;
using zandor_test::ceiling;

// A call whose parameters hold an object of many members, arrays and
// nested objects: what its parse makes runs out at every point in turn.
std::string large_call()
{
    std::string params = R"({"data":"d","rows":{)";
    for (int i = 0; i < 400; ++i) {
        if (i) params += ',';
        params += "\"row" + std::to_string(i) + "\":";
        if (i % 4 != 0)
            params += std::to_string(i);
        else
            params += R"({"type":"put","key":"k)" + std::to_string(i) + R"(","value":[1,"two",[]]})";
    }
    // The last forms are the library's: the quick reader's tree is thrown
    // away and the library reads it all again.
    params += R"(,"last":[2.5,"\u00e9"])";
    params += "}}";
    return R"({"jsonrpc":"2.0","method":"ping","id":1,"params":)" + params + "}";
}

class allocation_failure : public zandor_test::served_dispatchers {
protected:
    // The status that answers the call, served with at most `limit` bytes
    // more; a negative limit serves it without a ceiling.
    std::int32_t serve(const std::string& body, std::int64_t limit, std::string* answer = nullptr)
    {
        return serve_armed(body, [limit] { ceiling::arm(limit < 0 ? INT64_MAX : limit); }, answer);
    }

    // The status that answers the call, served while memory runs out at its
    // nth allocation; 0 counts them only.
    std::int32_t serve_running_out(const std::string& body, std::uint64_t nth)
    {
        return serve_armed(body, [nth] { ceiling::run_out_at(nth); });
    }

    template <class Arm>
    std::int32_t serve_armed(const std::string& body, Arm arm, std::string* answer = nullptr)
    {
        const std::string text = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        http_request request;
        http_response response("Zandor/0.1");
        EXPECT_EQ(request.parse(text), 0);
        request_handler handler(log, access_policy());
        arm();
        try {
            handler.handle_request(request, response);
        } catch (...) {
            ceiling::disarm();
            ADD_FAILURE() << "an exception left the request handler";
        }
        ceiling::disarm();
        if (answer) *answer = std::string(response.body_text());
        return response.status();
    }

    // The result of a call served without a ceiling.
    nlohmann::json result_of(const std::string& method, const nlohmann::json& params)
    {
        std::string answer;
        const nlohmann::json call = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
        EXPECT_EQ(serve(call.dump(), -1, &answer), 200) << method;
        return nlohmann::json::parse(answer, nullptr, false).value("result", nlohmann::json());
    }
};

TEST_F(allocation_failure, a_call_that_runs_out_of_memory_anywhere_is_answered)
{
    const std::string call = large_call();
    ASSERT_EQ(serve(call, -1), 200);
    const std::int64_t peak = ceiling::peak;
    ASSERT_GT(peak, 50000) << "the call makes a tree worth running out in";
    std::uint64_t failed = 0;
    for (std::int64_t limit = 0; limit <= peak; limit += 256) {
        const std::int32_t status = serve(call, limit);
        if (ceiling::refused == 0) {
            EXPECT_EQ(status, 200) << limit;
            continue;
        }
        ++failed;
        EXPECT_TRUE(status == 200 || status == 503) << status << " at a ceiling of " << limit << " bytes";
        // Nothing of the failed call stays behind to spoil the next.
        ASSERT_EQ(serve(call, -1), 200) << limit;
    }
    EXPECT_GT(failed, 100u);
}

// A write of a value that is settled after it, which runs out of memory at
// each allocation of its command in turn, ends as it happened: refused with
// nothing stored, or done with its value stored, never refused once stored.
TEST_F(allocation_failure, a_large_put_is_answered_as_it_was_written)
{
    ASSERT_TRUE(media::ldb::engine::create_instance());
    struct engine_scope {
        ~engine_scope() { media::ldb::engine::destroy_instance(); }
    } engine_released;
    const auto db = media::ldb::engine::instance()->open(dir / "db", dir.path(), "t");
    const std::string value(media::ldb::database::settled_value + 1, 'v');
    const json params = {{"dbid", db->dbid()}, {"key", "k"}, {"value", value}, {"sync", false}};
    const auto put = [&](std::uint64_t nth) {
        media::ldb::op_result removed;
        db->remove("k", media::ldb::sync_off, removed);
        std::promise<void> settled;
        db->after_settled([&settled] { settled.set_value(); });
        settled.get_future().wait();
        rpc_request request("db_put", "1", params);
        cmd_db_put command;
        bool done = false;
        ceiling::fail_at(nth);
        try {
            command.execute(request);
            done = request.result && !request.result->contains("error");
        } catch (const std::exception& e) {
            EXPECT_TRUE(cutl::out_of_memory(e)) << e.what() << " at allocation " << nth;
        }
        ceiling::disarm();
        return done;
    };
    ASSERT_TRUE(put(0));
    ceiling::fail_at(0);
    const std::uint64_t made = [&] {
        rpc_request request("db_put", "1", params);
        cmd_db_put command;
        command.execute(request);
        return ceiling::made;
    }();
    ceiling::disarm();
    ASSERT_GT(made, 10u);
    for (std::uint64_t nth = 1; nth <= made; ++nth) {
        const bool answered_done = put(nth);
        media::ldb::op_result found;
        std::string stored;
        db->get("k", stored, found);
        EXPECT_EQ(found.status == 200 && stored == value, answered_done) << "at allocation " << nth;
    }
}

// A call that runs out of memory at any allocation while its result is made
// is answered: what was made so far goes without allocating, where the
// library's own destructor of a container allocates and, failing there,
// ended the process. Rows moved out of their guard into a result whose
// member could not be made were left to that destructor, and so were
// results of a few members made unguarded or from braced lists.
TEST_F(allocation_failure, a_result_that_runs_out_of_memory_anywhere_is_answered)
{
    ASSERT_TRUE(media::ldb::engine::create_instance());
    const auto universe = std::make_shared<media::wpd::fake::fake_universe>();
    universe->add_device(zandor_test::camera());
    // In place of the system's devices, which the catalogs' start made.
    media::wpd::pdevice_manager::release();
    media::wpd::pdevice_manager::initialize(log, [universe](auto) { return universe; });
    struct services_scope {
        ~services_scope()
        {
            media::wpd::pdevice_manager::release();
            media::ldb::engine::destroy_instance();
        }
    } services_released;

    const std::filesystem::path files = std::filesystem::path(dir.path()) / "files";
    std::filesystem::create_directory(files);
    for (int i = 0; i < 3; ++i)
        std::filesystem::copy_file(std::string(ZANDOR_CORPUS_DIR) + "/photos/camera/Canon_40D.jpg",
                                   files / ("photo-" + std::to_string(i) + ".jpg"));
    const std::string catid = result_of("open_catalog", {{"path", dir.path() + "/catalog"}})["catid"];
    std::vector<std::pair<std::string, nlohmann::json>> pages;
    for (const char* method : {"dir", "scan"}) {
        const std::string procid = result_of(method, {{"catid", catid},
                                                      {"source", files.string()},
                                                      {"depth", 1},
                                                      {"folderFilter", ".*"},
                                                      {"fileFilter", ".*"}})["procid"];
        const nlohmann::json params = {{"catid", catid}, {"procid", procid}, {"first", 0}, {"count", 100}};
        // Asked once the run has ended, the page is the same every time.
        for (int polls = 0; !result_of("get_output", params).value("complete", false) && polls < 1000; ++polls)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pages.emplace_back("get_output", params);
    }
    pages.emplace_back("get_selection", nlohmann::json{{"catid", catid}, {"first", 0}, {"count", 100}, {"filter", "*"}});
    pages.emplace_back("get_stats", nlohmann::json{{"catid", catid}, {"first", 0}, {"count", 100}});
    const std::string dbid = result_of("open_db", {{"path", dir / "db"}, {"logPath", dir.path()}})["dbid"];
    for (const char* key : {"k1", "k2", "k3"}) result_of("db_put", {{"dbid", dbid}, {"key", key}, {"value", "v"}});
    pages.emplace_back("db_query", nlohmann::json{{"dbid", dbid}});
    pages.emplace_back("enum_devices", nlohmann::json::object());
    pages.emplace_back("device_content", nlohmann::json{{"id", "usb-04a9-3218-CAM1"}});
    for (const auto& [method, params] : pages)
        ASSERT_FALSE(result_of(method, params).value("items", nlohmann::json()).empty()) << method;

    // Results of a few members, each call as repeatable as a page.
    const std::vector<std::pair<std::string, nlohmann::json>> answers = {
        {"ping", {{"data", "some data"}}},
        {"pause", {{"pause", false}}},
        {"open_catalog", {{"path", dir.path() + "/catalog"}}},
        {"close_catalog", {{"catid", "0"}}},
        {"set_selection", {{"catid", catid}, {"range", "0-1"}}},
        {"cancel_proc", {{"catid", catid}, {"procid", "0"}}},
        {"open_db", {{"path", dir / "db"}, {"logPath", dir.path()}}},
        {"close_db", {{"dbid", "0"}}},
        {"db_get", {{"dbid", dbid}, {"key", "k1"}}},
        {"db_put", {{"dbid", dbid}, {"key", "k1"}, {"value", "v"}, {"sync", false}}},
        {"db_put", {{"dbid", dbid}, {"key", "k1"}, {"value", "v"}, {"sync", true}}},
        {"db_batch", {{"dbid", dbid}, {"items", {{{"type", "put"}, {"key", "k2"}, {"value", "v"}}}}}},
    };
    for (const auto& [method, params] : answers) {
        ASSERT_TRUE(result_of(method, params).is_object()) << method;
        pages.emplace_back(method, params);
    }

    for (const auto& [method, params] : pages) {
        const std::string page =
            nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump();
        ASSERT_EQ(serve_running_out(page, 0), 200) << method;
        const std::uint64_t made = ceiling::made;
        for (std::uint64_t nth = 1; nth <= made; ++nth) {
            const std::int32_t status = serve_running_out(page, nth);
            EXPECT_TRUE(status == 200 || status == 503)
                << method << ": " << status << " at allocation " << nth;
            ASSERT_EQ(serve(page, -1), 200) << method << " after running out at allocation " << nth;
        }
    }
}

}  // namespace
