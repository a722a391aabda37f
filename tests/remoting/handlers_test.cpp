/*
 * Sends HTTP requests, built as text, through request_handler and checks the replies, the log
 * files and which thread does the work. The fixture keeps one request and one response, which
 * receive resets before each request, so a reply must be read before the next one is sent. Where a
 * test builds its own request_context, the handler may leave the rest of a call in deferred, and
 * the test then runs that part itself. The last test needs no fixture and calls the log's severity
 * parser directly.
 */
#include <remoting/hnd_log.hpp>
#include <remoting/hnd_rpc.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <medialdb/medialdb.hpp>
#include <remoting/dispatch_tables.hpp>
#include <server/access_policy.hpp>
#include <server/connection.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/modules.hpp>
#include <server/rpc_dispatcher.hpp>

#include "served_dispatchers.hpp"

namespace {

using namespace media::remoting;

const std::string ping = R"({"jsonrpc":"2.0","method":"ping","params":{"data":"d"},"id":1})";

// Binary mode keeps the \r\n that ends each log record, which the tests search for. A file that
// cannot be opened reads as empty text.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The two dispatchers and the engine, behind a request handler as a
// connection drives them.
class handlers : public zandor_test::served_dispatchers {
protected:
    // The result refers to the fixture's own response, so a later post changes what an earlier
    // reference shows.
    http_response& post(const std::string& path, const std::string& type, const std::string& body,
                        const std::string& extra = "", const char* method = "POST")
    {
        receive(path, type, body, extra, method);
        request_handler(log, allowing_the_page()).handle_request(request, response);
        return response;
    }

    // Builds and parses a request without handling it, for tests that bring their own
    // request_context. The extra text goes into the head as it stands, so it must consist of whole
    // header lines, each with its own \r\n.
    void receive(const std::string& path, const std::string& type, const std::string& body,
                 const std::string& extra = "", const char* method = "POST")
    {
        std::string text = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // An empty type sends no Content-Type header at all, which is how the cases for a missing
        // type are made.
        if (!type.empty()) text += "Content-Type: " + type + "\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
        request.reset();
        response.reset();
        // Each request starts without an allowed origin, whatever an earlier one in the same test
        // had set.
        response.set_cors_origin({});
        EXPECT_EQ(request.parse(text), 0);
        EXPECT_TRUE(request.complete());
    }

    // The test page's origin, which nobody serves here, is named by the user.
    static access_policy allowing_the_page() { return access_policy("127.0.0.1", {"http://localhost:5173"}); }

    // The underscore belongs to the match, so "app" does not find a file ending in "_myapp.log".
    // The text for a missing file shows up in the failure message of the caller's search.
    std::string channel_file(const std::string& channel) const
    {
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().ends_with("_" + channel + ".log")) return read_file(e.path().string());
        return "<no file>";
    }

    http_request request;
    http_response response{"Zandor/0.1"};
};

TEST_F(handlers, rpc_answers_the_dispatcher_s_reply)
{
    auto& r = post("/rpc", "application/json-rpc", ping, "Origin: http://localhost:5173\r\n");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body_text(), R"({"jsonrpc":"2.0","result":{"data":"d","version":"0.0.0.0"},"id":1})");
    const std::string_view headers = r.header_block();
    EXPECT_NE(headers.find("Content-Type: application/json-rpc; charset=utf-8\r\n"), std::string_view::npos);
    EXPECT_NE(headers.find("Access-Control-Allow-Origin: http://localhost:5173\r\n"), std::string_view::npos);
    EXPECT_NE(headers.find("Access-Control-Allow-Credentials: true\r\n"), std::string_view::npos);
    // Browsers refuse a wildcard origin on a reply that allows credentials, so the origin has to
    // be named.
    EXPECT_EQ(headers.find("*"), std::string_view::npos);
    EXPECT_FALSE(r.close());
    // Slashes after the path still reach the RPC handler, and the client's wish to close is
    // carried into the reply.
    EXPECT_TRUE(post("/rpc//", "application/json-rpc", ping, "Connection: close\r\n").close());
}

TEST_F(handlers, rpc_checks_method_content_type_and_body)
{
    struct rpc_case {
        const char* method;
        std::string type;
        std::string body;
        int status;
    };
    // A content type must match as a whole name, with parameters allowed after it:
    // "application/json; charset=utf-8" passes while "application/jsonx" does not. Calls the
    // dispatcher refuses, such as an unknown method or a batch, answer 400 as well.
    const std::vector<rpc_case> cases = {
        {"GET", "application/json-rpc", "", 405},
        {"POST", "", ping, 400},
        {"POST", "text/plain", ping, 400},
        {"POST", "application/x-www-form-urlencoded", ping, 400},
        {"POST", "application/json", ping, 200},
        {"POST", "application/json; charset=utf-8", ping, 200},
        {"POST", "application/jsonx", ping, 400},
        {"POST", "application/json-rpcX", ping, 400},
        {"POST", "application/json-rpc; charset=utf-8", ping, 200},
        {"POST", "application/json-rpc", "{}", 400},
        {"POST", "application/json-rpc", "{}  ", 400},  // reaches the dispatcher, which refuses it
        {"POST", "application/json-rpc", "\xEF\xBB\xBF" + ping, 200},
        {"POST", "application/json-rpc", "\xFF\xFE{\0}\0", 400},
        {"POST", "application/json-rpc", "\n\t" + ping, 200},
        {"POST", "application/json-rpc", "     ", 400},
        {"POST", "application/json-rpc", "[" + ping + "]", 400},
        {"POST", "application/json-rpc", R"({"jsonrpc":"2.0","method":"nope","id":1})", 400},
    };
    for (const auto& c : cases) {
        const auto& r = post("/rpc", c.type, c.body, "", c.method);
        EXPECT_EQ(r.status(), c.status) << c.method << " " << c.type << " " << c.body.substr(0, 20);
    }
    std::string_view text;
    // The byte order mark takes three bytes. Without it, "\n{}" leaves three bytes and is usable,
    // while "{" leaves one and is not.
    ASSERT_TRUE(hnd_rpc::usable_body("\xEF\xBB\xBF\n{}", text));
    EXPECT_EQ(text, "\n{}") << "the mark goes, the white space stays";
    EXPECT_FALSE(hnd_rpc::usable_body("\xEF\xBB\xBF{", text)) << "one byte left";
}

TEST_F(handlers, rpc_answers_large_calls_off_the_http_thread)
{
    // Past 64 KiB a call is parsed and answered where work may wait, so that
    // the HTTP thread that read it goes on serving its other connections.
    const auto ping_of = [](std::size_t data) {
        return R"({"jsonrpc":"2.0","method":"ping","params":{"data":")" + std::string(data, 'a') + R"("},"id":1})";
    };
    // ping_of(0) measures the call around the data, so small makes a body of exactly 65536 bytes,
    // the longest answered at once. One more byte, 65537, must be deferred.
    const std::size_t small = 64 * 1024 - ping_of(0).size();
    for (const auto& [data, at_once] : {std::pair{small, true}, std::pair{small + 1, false}}) {
        receive("/rpc", "application/json-rpc", ping_of(data));
        request_context context(request, response);
        {
            // Marks this thread as an HTTP thread just while the handler runs; the block ends the
            // mark before the deferred part starts.
            io_thread_scope serving;
            request_handler(log, allowing_the_page()).handle_request(context);
        }
        EXPECT_EQ(context.deferred == nullptr, at_once) << data;
        // A deferred call must not show its 200 before the deferred part has run.
        EXPECT_EQ(response.status() == 200, at_once) << data;
        if (context.deferred) {
            // Passing false marks the thread as one where work may wait, as the deferred part
            // expects.
            io_thread_scope waiting(false);
            context.deferred();
        }
        EXPECT_EQ(response.status(), 200);
        EXPECT_NE(response.body_text().find(R"("data":")" + std::string(data, 'a') + '"'), std::string_view::npos);
    }
}

TEST_F(handlers, rpc_lets_a_large_body_go_once_its_call_is_parsed)
{
    // A call's body counts in the calls' budget as the head announced it;
    // the parsed call takes that share over, and its reply after it, until
    // the reply is sent. A large body goes before the call runs.
    const auto budget = rpc_dispatcher::get()->budget();
    // One size on each side of the limit for letting a body go: 1000 bytes stay in the request, 2
    // MiB are dropped.
    for (const std::size_t data : {std::size_t{1000}, std::size_t{2} << 20}) {
        const std::string call = R"({"jsonrpc":"2.0","method":"ping","params":{"data":")" + std::string(data, 'a') +
                                 R"("},"id":1})";
        receive("/rpc", "application/json-rpc", call);
        // Taken by hand, in place of the connection that would have reserved it when the head
        // arrived.
        media::remoting::memory_budget::share body = budget->take(call.size());
        ASSERT_TRUE(body);
        request_context context(request, response);
        // The context holds just a pointer, so body has to outlive the handling. Afterwards the
        // share must be empty, which shows that the call took it over.
        context.body_share = &body;
        {
            io_thread_scope serving;
            request_handler(log, allowing_the_page()).handle_request(context);
        }
        if (context.deferred) {
            io_thread_scope waiting(false);
            context.deferred();
        }
        const bool large = data > (1u << 20);
        EXPECT_EQ(response.status(), 200) << data;
        EXPECT_NE(response.body_text().find(std::string(data, 'a')), std::string_view::npos) << data;
        EXPECT_EQ(request.body().empty(), large) << data;
        EXPECT_FALSE(body) << data;
        // The reply is still held by response, so at least its size must remain counted.
        EXPECT_GE(budget->used(), response.body_text().size()) << data;
        EXPECT_EQ(request.keep_alive(), true) << "the head stays";
        // Resetting the response stands for the reply having been sent. Nothing may stay counted
        // after it, so the next round starts from zero as well.
        response.reset();
        EXPECT_EQ(budget->used(), 0u) << data;
    }
}

TEST_F(handlers, rpc_reads_a_large_value_off_the_http_thread_apart_from_brief_calls)
{
    // A read of one key is brief work, answered at once on the HTTP thread
    // or in the pool's rounds of brief calls; a large value is read and its
    // reply made on the pool as work that may wait, which holds up neither.
    struct engine_scope {
        // Ties the engine to this test, so it is destroyed even if a failed JSON access throws.
        // Being declared first, it goes after the other locals.
        engine_scope() { media::ldb::engine::create_instance(); }
        ~engine_scope() { media::ldb::engine::destroy_instance(); }
    } engine;
    struct served {
        bool at_once;
        bool brief;
        // A copy, because the next call to serve resets the response.
        std::string body;
    };
    // Runs a call to its end, whether it is answered at once or deferred, and notes which way the
    // handler chose before running the deferred part.
    const auto serve = [this](const std::string& method, const nlohmann::json& params) {
        receive("/rpc", "application/json-rpc",
                nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump());
        request_context context(request, response);
        {
            io_thread_scope serving;
            request_handler(log, allowing_the_page()).handle_request(context);
        }
        served s{context.deferred == nullptr, context.deferred_brief, {}};
        if (context.deferred) {
            io_thread_scope waiting(false);
            context.deferred();
        }
        EXPECT_EQ(response.status(), 200) << method;
        s.body = response.body_text();
        return s;
    };
    const auto opened = nlohmann::json::parse(serve("open_db", {{"path", dir / "db"}, {"logPath", dir.path()}}).body);
    // Every later call names the open database by this id.
    const std::string dbid = opened["result"]["dbid"];
    // Exactly large_value bytes long, so the boundary itself must already count as large.
    const std::string large(media::ldb::database::large_value, 'L');
    serve("db_put", {{"dbid", dbid}, {"key", "small"}, {"value", "s"}, {"sync", false}});
    serve("db_put", {{"dbid", dbid}, {"key", "large"}, {"value", large}, {"sync", false}});

    const served small = serve("db_get", {{"dbid", dbid}, {"key", "small"}});
    EXPECT_TRUE(small.at_once);
    EXPECT_NE(small.body.find(R"("value":"s")"), std::string::npos) << small.body;
    const served big = serve("db_get", {{"dbid", dbid}, {"key", "large"}});
    EXPECT_FALSE(big.at_once);
    // Deferred but not brief: the read must stay out of the rounds of brief calls too.
    EXPECT_FALSE(big.brief);
    EXPECT_NE(big.body.find(R"("value":")" + large + '"'), std::string::npos);
}

TEST_F(handlers, log_writes_one_record_per_request_into_the_named_channel)
{
    auto& r = post("/log/app", "text/plain", "!disk almost full");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body_text(), "\r\n");
    EXPECT_NE(r.header_block().find("Content-Type: text/plain; charset=utf-8\r\n"), std::string_view::npos);
    // "App" and "app" name the same channel, so both records are looked for in one file.
    EXPECT_EQ(post("/log/App", "text/plain; charset=utf-8", "*two\r\nlines").status(), 200);
    const std::string text = channel_file("app");
    EXPECT_NE(text.find("\t! warn \tdisk almost full\r\n"), std::string::npos) << text;
    // The line break is written as %0D%0A, so a body with several lines remains one record.
    EXPECT_NE(text.find("\t* error\ttwo%0D%0Alines\r\n"), std::string::npos) << text;
}

TEST_F(handlers, log_refuses_bad_requests_and_reserved_names)
{
    struct log_case {
        const char* method;
        std::string path;
        std::string type;
        std::string body;
        int status;
    };
    // The limits are tried from both sides: 8192 bytes pass and 8193 give 413, a name of 64
    // characters passes and one of 65 gives 503. Reserved names are refused in upper and lower
    // case alike.
    const std::vector<log_case> cases = {
        {"GET", "/log/app", "text/plain", "", 405},
        {"POST", "/log/app/", "text/plain", "xx", 404},
        {"POST", "/log/app", "text/html", "xx", 415},
        {"POST", "/log/app", "", "xx", 415},
        {"POST", "/log/app", "text/plain", "x", 400},
        {"POST", "/log/app", "text/plain", std::string(8193, 'x'), 413},
        {"POST", "/log/app", "text/plain", std::string(8192, 'x'), 200},
        {"POST", "/log/main", "text/plain", "xx", 400},
        {"POST", "/log/Main", "text/plain", "xx", 400},
        {"POST", "/log/catalog_1", "text/plain", "xx", 400},
        {"POST", "/log/DATABASE_2", "text/plain", "xx", 400},
        {"POST", "/log/" + std::string(64, 'a'), "text/plain", "xx", 200},
        {"POST", "/log/" + std::string(65, 'a'), "text/plain", "xx", 503},
    };
    for (const auto& c : cases) {
        const auto& r = post(c.path, c.type, c.body, "", c.method);
        EXPECT_EQ(r.status(), c.status) << c.method << " " << c.path.substr(0, 20) << " " << c.type;
    }
    // A record ends with a tab, the message and \r\n, so this pattern would match a body of "xx"
    // written to the main log.
    EXPECT_EQ(read_file(log->path().string()).find("\txx\r"), std::string::npos) << "nothing reached main";
}

TEST_F(handlers, log_opens_at_most_32_client_channels)
{
    // Stops at the first failure, because the checks below need all 32 channels, c0 to c31, to be
    // open.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(post("/log/c" + std::to_string(i), "text/plain", "xx").status(), 200) << i;
    EXPECT_EQ(post("/log/c32", "text/plain", "xx").status(), 400);
    // C0 is the channel c0 in another case, so it takes no new place and still works when the
    // limit is reached.
    EXPECT_EQ(post("/log/C0", "text/plain", "again").status(), 200) << "an open channel keeps working";
}

TEST(log_records, first_byte_picks_the_severity)
{
    struct severity_case {
        std::string body;
        cutl::log_level level;
        std::string message;
    };
    // A leading space, "-", "!" or "*" is cut off as the marker, while "text" has none and stays
    // whole as info. The last row gives its lengths, since a plain literal would end at the zero
    // byte.
    for (const auto& c : std::vector<severity_case>{{" text", cutl::log_level::info, "text"},
                                                     {"-text", cutl::log_level::info, "text"},
                                                     {"!text", cutl::log_level::warning, "text"},
                                                     {"*text", cutl::log_level::error, "text"},
                                                     {"text", cutl::log_level::info, "text"},
                                                     {"!a\r\nb", cutl::log_level::warning, "a\r\nb"},
                                                     {std::string("*\0\t", 3), cutl::log_level::error,
                                                      std::string("\0\t", 2)}}) {
        std::string message;
        EXPECT_EQ(hnd_log::severity_of(c.body, message), c.level) << c.body;
        // Line breaks and zero bytes come through unchanged here; they are not yet escaped as they
        // are in the log file.
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
