#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <temp_dir.hpp>

#include <mediacat/media_exception.hpp>
#include <remoting/dispatch_tables.hpp>
#include <remoting/response_handler.hpp>
#include <server/access_policy.hpp>
#include <server/connection.hpp>
#include <server/handler_dispatcher.hpp>

namespace {

using namespace media::remoting;

class throwing_handler : public response_handler {
public:
    void handle(request_context& context) override
    {
        context.response.start_text(200);  // a status line already written
        throw std::runtime_error("boom");
    }
};

// Answers 200, once the request is whole.
class posted_handler : public response_handler {
public:
    void handle(request_context& context) override
    {
        context.response.start_text(200);
        context.response.finish(close_);
    }
};

class media_throwing_handler : public response_handler {
public:
    void handle(request_context&) override
    {
        media::cataloging::media_exception e;
        e << media::cataloging::error_msg_("cannot open database") << media::cataloging::error_path_("/c/catalog.db");
        MEDIA_THROW(e);
    }
};

// Who listens where, as a table; nobody elsewhere. Each answer is found out
// as `how` says, as the /proc tables would tell it where the kernel's socket
// diagnostics are unavailable.
class listeners_table : public listener_lookup {
public:
    using source = listener_found::source;

    explicit listeners_table(std::map<std::string, uid_t> owners, std::map<std::string, source> how = {})
        : owners_(std::move(owners)), how_(std::move(how))
    {
    }
    void owners(std::span<const endpoint> locals, std::span<listener_found> found) override
    {
        asked += locals.size();
        if (during) during();
        for (std::size_t i = 0; i < locals.size(); ++i) {
            const std::string key = locals[i].address().to_string() + " " + std::to_string(locals[i].port());
            const auto at = owners_.find(key);
            const auto told = how_.find(key);
            found[i] = {at == owners_.end() ? std::nullopt : std::optional<uid_t>(at->second),
                        told == how_.end() ? source::kernel : told->second};
        }
    }

    // Who listens at "address port" from now on; none: nobody.
    void listen(const std::string& where, std::optional<uid_t> owner)
    {
        if (owner) owners_[where] = *owner;
        else owners_.erase(where);
    }

    // The ends asked so far.
    std::size_t asked = 0;
    // Runs inside each lookup: the time that it takes.
    std::function<void()> during;

private:
    std::map<std::string, uid_t> owners_;
    std::map<std::string, source> how_;
};

constexpr uid_t own_uid = 1000;

access_policy listened(std::map<std::string, uid_t> owners, std::vector<std::string> allowed = {},
                       unsigned short own_port = 0, std::shared_ptr<cutl::log_channel> log = nullptr)
{
    return access_policy("127.0.0.1", std::move(allowed),
                         {std::make_shared<listeners_table>(std::move(owners)), own_uid, own_port}, std::move(log));
}

// The dispatcher behind a request handler, as a connection drives them.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = cutl::log_channel::create(dir.path(), "main");
        dispatcher = handler_dispatcher::instance(log, url_routes());
        dispatcher->add_route([] {}, [] { return std::make_shared<throwing_handler>(); }, "^/boom$", http_method::get);
        dispatcher->add_route([] {}, []() -> std::shared_ptr<response_handler> { throw std::logic_error("no handler"); },
                              "^/nofactory$", http_method::get);
        dispatcher->add_route([] {}, [] { return std::shared_ptr<response_handler>(); }, "^/empty$",
                              http_method::get);
        dispatcher->add_route([] {}, [] { return std::make_shared<media_throwing_handler>(); }, "^/media$",
                              http_method::get);
    }
    void TearDown() override { handler_dispatcher::release_instance(); }

    // Parses the request and hands it to a request handler with the policy.
    http_response& answer(const std::string& text) { return answer(text, served); }
    http_response& answer(const std::string& text, const access_policy& policy)
    {
        request.reset();
        response.reset();
        response.set_cors_origin({});
        EXPECT_EQ(request.parse(text), 0) << text;
        EXPECT_TRUE(request.complete()) << text;
        request_handler(log, policy).handle_request(request, response);
        return response;
    }

    std::string get(const std::string& path, const std::string& headers = "Host: 127.0.0.1:8032\r\n")
    {
        return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
    }

    std::string post(const std::string& path, const std::string& body)
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string log_text() const
    {
        std::ifstream in(log->path().string(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool has_cors_header() const
    {
        return response.header_block().find("Access-Control-") != std::string_view::npos;
    }

    zandor_test::temp_dir dir;
    // The pages of the service's user that the tests' origins name.
    const access_policy served = listened(
        {{"127.0.0.1 80", own_uid}, {"127.0.0.1 3000", own_uid}, {"::1 3000", own_uid}, {"127.0.0.1 8080", own_uid},
         {"::1 8080", own_uid}});
    std::shared_ptr<cutl::log_channel> log;
    std::shared_ptr<handler_dispatcher> dispatcher;
    http_request request;
    http_response response{"Zandor/0.1"};
};

TEST_F(DispatcherTest, RoutesToHandlers)
{
    struct row {
        std::string request;
        std::int32_t status;
        const char* body_part;  // null: not checked
    };
    const row rows[] = {
        {get("/"), 200, "<title>Zandor/0.1</title>"},
        {get("/index.html"), 200, "<p><b>Zandor/0.1 version "},
        {get("/indexXhtml"), 200, nullptr},  // the unescaped dot of the route
        {get("/clientaccesspolicy.xml"), 200, "<domain uri=\"http://*\"/>"},
        {get("/clientaccesspolicyXxml"), 404, nullptr},
        // The JSON-RPC endpoint takes POST only (and answers 503 here: no JSON-RPC dispatcher exists).
        {get("/rpc"), 405, nullptr},
        {get("/rpc//"), 405, nullptr},
        {post("/rpc", "{\"jsonrpc\":\"2.0\"}"), 503, nullptr},
        {post("/rpc/", "{\"jsonrpc\":\"2.0\"}"), 503, nullptr},
        {post("/rpc//", "{\"jsonrpc\":\"2.0\"}"), 503, nullptr},
        {get("/rpcx"), 404, nullptr},
        {post("/rpc/x", "{}  "), 404, nullptr},
        // The client log: the route passes trailing slashes, the handler does not.
        {get("/log/app"), 405, nullptr},
        {post("/log/app/", "!hello"), 404, nullptr},
        {post("/log/ap-p", "!hello"), 404, nullptr},
        {get("/index.html/"), 404, nullptr},
        {"POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, nullptr},
        // HEAD is answered as GET (the connection leaves the body out).
        {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "<title>Zandor/0.1</title>"},
        {"HEAD /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, nullptr},
        {"PUT /clientaccesspolicy.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, nullptr},
    };
    for (const auto& r : rows) {
        answer(r.request);
        EXPECT_EQ(response.status(), r.status) << r.request;
        if (r.body_part) {
            EXPECT_NE(response.body_text().find(r.body_part), std::string_view::npos) << r.request;
        }
    }
}

// Every route answers a method it does not serve, known to the server or
// not, with 405 naming, in Allow, exactly the methods it does serve: its
// own, HEAD where that is GET, and OPTIONS, which the dispatcher answers as
// a preflight.
TEST_F(DispatcherTest, MethodsNotServedGet405NamingThoseServed)
{
    const char* const get_route = "GET, HEAD, OPTIONS";
    const char* const post_route = "POST, OPTIONS";
    struct row {
        const char* path;
        const char* allow;
    };
    const row rows[] = {
        {"/rpc", post_route},
        {"/catalog/1/thumbnail/2.jpg", get_route},
        {"/catalog/1/_tile/2_files/3/0_0.jpg", get_route},
        {"/catalog/1/_tile/all_files/3/0_0.jpg", get_route},
        {"/catalog/1/_tile/2.dzi", get_route},
        {"/catalog/1/_tile/all.dzc", get_route},
        {"/catalog/1/_tile/all.cxml", get_route},
        {"/log/app", post_route},
        {"/clientaccesspolicy.xml", get_route},
        {"/index.html", get_route},
        {"/", get_route},
    };
    std::set<const handler_dispatcher::route*> covered;
    for (const auto& r : rows) covered.insert(dispatcher->match(r.path));
    covered.erase(nullptr);
    EXPECT_EQ(covered.size(), url_routes().size()) << "one row for each route";

    const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "OPTIONS", "PATCH", "PROPFIND",
                                   "get"};
    for (const auto& r : rows) {
        for (const std::string method : methods) {
            SCOPED_TRACE(method + " " + r.path);
            answer(method + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
            const bool served = (", " + std::string(r.allow) + ",").find(" " + method + ",") != std::string::npos;
            if (served) {
                EXPECT_NE(response.status(), 405);
                continue;
            }
            EXPECT_EQ(response.status(), 405);
            response.stock_response();  // as the connection sends it
            EXPECT_NE(response.header_block().find("\r\nAllow: " + std::string(r.allow) + "\r\n"),
                      std::string_view::npos)
                << response.header_block();
        }
    }
    // Only a 405 names them.
    answer(get("/"));
    EXPECT_EQ(response.header_block().find("Allow:"), std::string_view::npos);
    answer(get("/nothing"));
    response.stock_response();
    EXPECT_EQ(response.header_block().find("Allow:"), std::string_view::npos);
}

// What the route table and a route's head check decide is known from the
// head, before a body is read and without a handler made: no route for the
// path (404), one that does not take the method (405 with Allow), what the
// handler refuses by its head alone, and the answers that take nothing from
// the body. Whatever else a handler may decide waits for the body. A refusal
// is the one that dispatch gives once the body came.
TEST_F(DispatcherTest, HeadDecidesWhatNeedsNoBody)
{
    using verdict = handler_dispatcher::head_verdict;
    int made = 0;
    dispatcher->add_route([] {}, [&made] {
        ++made;
        return std::make_shared<throwing_handler>();
    }, "^/counted$", http_method::get);
    struct row {
        const char* method;
        const char* path;
        std::string fields;  // besides Host and Content-Length
        std::uint64_t length;
        verdict decided;
        std::int32_t refused;  // with verdict::refused
        const char* allow;     // null: no Allow
    };
    const std::string plain = "Content-Type: text/plain\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const row rows[] = {
        {"GET", "/counted", "", 100, verdict::without_body, 0, nullptr},
        {"HEAD", "/counted", "", 100, verdict::without_body, 0, nullptr},
        {"OPTIONS", "/counted", "", 100, verdict::without_body, 0, nullptr},
        {"OPTIONS", "/rpc", json, 100, verdict::without_body, 0, nullptr},
        {"GET", "/index.html", "", 100, verdict::without_body, 0, nullptr},
        // A handler's to decide once it has the body: an item that may not
        // exist, a log name it refuses, a call.
        {"GET", "/catalog/1/thumbnail/999.jpg", "", 100, verdict::without_body, 0, nullptr},
        {"POST", "/log/main", plain, 100, verdict::needs_body, 0, nullptr},
        {"POST", "/log/app", plain, 8192, verdict::needs_body, 0, nullptr},
        {"POST", "/log/app", "Content-Type: text/plain; charset=utf-8\r\n", 2, verdict::needs_body, 0, nullptr},
        {"POST", "/rpc/", json, 100, verdict::needs_body, 0, nullptr},
        {"POST", "/rpc", "Content-Type: application/json-rpc; charset=utf-8\r\n", 4, verdict::needs_body, 0,
         nullptr},
        {"POST", "/counted", "", 100, verdict::refused, 405, "GET, HEAD, OPTIONS"},
        {"PUT", "/rpc", "", 100, verdict::refused, 405, "POST, OPTIONS"},
        {"FOO", "/rpc", "", 100, verdict::refused, 405, "POST, OPTIONS"},
        {"POST", "/index.html", "", 100, verdict::refused, 405, "GET, HEAD, OPTIONS"},
        {"FOO", "/nope", "", 100, verdict::refused, 404, nullptr},
        {"GET", "/nope", "", 100, verdict::refused, 404, nullptr},
        {"OPTIONS", "/nope", "", 100, verdict::refused, 404, nullptr},
        {"POST", "/log/app", plain, 8193, verdict::refused, 413, nullptr},
        {"POST", "/log/app", plain, 1, verdict::refused, 400, nullptr},
        {"POST", "/log/app", "Content-Type: text/html\r\n", 100, verdict::refused, 415, nullptr},
        {"POST", "/log/app", "", 100, verdict::refused, 415, nullptr},
        {"POST", "/log/app/", plain, 100, verdict::refused, 404, nullptr},
        {"POST", "/log/app/", "", 8193, verdict::refused, 404, nullptr},
        {"POST", "/rpc", plain, 100, verdict::refused, 400, nullptr},
        {"POST", "/rpc", "", 100, verdict::refused, 400, nullptr},
        {"POST", "/rpc", json, 3, verdict::refused, 400, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + r.fields + std::to_string(r.length));
        request.reset();
        const std::string head = std::string(r.method) + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                 r.fields + "Content-Length: " + std::to_string(r.length) + "\r\n\r\n";
        ASSERT_EQ(request.parse(head), 0);
        ASSERT_TRUE(request.headers_complete());
        http_response early{"Zandor/0.1"};
        EXPECT_EQ(dispatcher->judge_head(request, early), r.decided);
        EXPECT_EQ(made, 0);
        if (r.decided != verdict::refused) continue;
        EXPECT_EQ(early.status(), r.refused);
        early.stock_response();
        answer(head + std::string(r.length, '{'));
        response.stock_response();
        EXPECT_EQ(response.status(), r.refused);
        EXPECT_EQ(early.header_block().find("Allow:") != std::string_view::npos, r.allow != nullptr);
        if (r.allow) {
            EXPECT_NE(early.header_block().find("\r\nAllow: " + std::string(r.allow) + "\r\n"), std::string_view::npos)
                << early.header_block();
        }
    }
}

TEST_F(DispatcherTest, IndexAndPolicyHeaders)
{
    answer(get("/"));
    EXPECT_NE(response.header_block().find("Content-Location: /index.html\r\n"), std::string_view::npos);
    EXPECT_NE(response.header_block().find("Content-Type: text/html; charset=utf-8\r\n"), std::string_view::npos);
    EXPECT_FALSE(has_cors_header());
    answer(get("/index.html"));
    EXPECT_EQ(response.header_block().find("Content-Location"), std::string_view::npos);

    answer(get("/clientaccesspolicy.xml", "Host: localhost\r\nOrigin: http://localhost:8080\r\n"));
    EXPECT_EQ(response.body_text().size(), 286u);
    EXPECT_NE(response.header_block().find("Content-Length: 286\r\n"), std::string_view::npos);
    EXPECT_NE(response.header_block().find("Access-Control-Allow-Origin: http://localhost:8080\r\n"),
              std::string_view::npos);
    EXPECT_NE(response.header_block().find("Vary: Origin\r\n"), std::string_view::npos);
    // HTTP/1.1 without "Connection: close" keeps the connection.
    EXPECT_FALSE(response.close());
    EXPECT_EQ(response.header_block().find("Connection:"), std::string_view::npos);
}

TEST_F(DispatcherTest, PatternsMatchAsciiOnly)
{
    dispatcher->add_route([] {}, [] { return std::make_shared<throwing_handler>(); }, "^/t/\\d+/\\w+$",
                          http_method::get);
    EXPECT_NE(dispatcher->match("/t/12/ab_C9"), nullptr);
    EXPECT_EQ(dispatcher->match("/t/\xD9\xA1\xD9\xA2/x"), nullptr);  // Arabic-Indic digits
    EXPECT_EQ(dispatcher->match("/t/1/caf\xC3\xA9"), nullptr);
    EXPECT_EQ(dispatcher->match("/t/1/\xEF\xBC\xA1"), nullptr);  // fullwidth A

    struct row {
        const char* pattern;
        const char* ascii;
    };
    const row rows[] = {
        {"^/log/\\w+/*$", "^/log/[0-9A-Za-z_]+/*$"},
        {"\\d\\D\\W", "[0-9][^0-9][^0-9A-Za-z_]"},
        {"[\\d.]", "[0-9.]"},
        {"[]\\w]", "[]0-9A-Za-z_]"},
        {"\\\\d\\.", "\\\\d\\."},
    };
    for (const auto& r : rows) EXPECT_EQ(handler_dispatcher::ascii_classes(r.pattern), r.ascii) << r.pattern;
}

// Routes are tried by their literal beginning before their pattern; the
// shortcut must give exactly what the pattern gives.
TEST_F(DispatcherTest, LiteralShortcutAgreesWithThePattern)
{
    const char* const patterns[] = {
        "^/z/*$",      "^/zab?c$",  "^/zx\\.y$", "^/z$",     "^/zp{2}q$", "^(/za|/zb)$", "^/za|^/zb$",
        "/ztail$",     "^/zd\\d+$", "^/ze+f$",    "^/zg.h$", "^/z[ij]$",  "^/zk\\/l$",  "^/zm\\w*$",
        "^/zn(o)?$",   "^/z\\$$",  "^/z..$",     "^/z.\\.h$", "^/z.h*$",  "^/zg.h.$",
    };
    const char* const paths[] = {
        "/z",    "/z/",  "/z//",  "/zz",  "/zab", "/zac", "/zabc", "/zx.y", "/zxzy", "/zppq", "/zpq",  "/za",
        "/zb",   "/zc",  "/ztail", "/y/ztail", "/zd12", "/zd",  "/zeef", "/zf",   "/zgxh", "/zi",   "/zk/l", "/zm",
        "/zmab", "/zn",  "/zno",  "/z$",  "/z\\$", "",       "/zg\nh", "/zx.h",  "/zhh",  "/zgxhy", "/zgxh.",
    };
    for (const char* pattern : patterns) {
        handler_dispatcher subject(log);
        subject.add_route([] {}, [] { return std::make_shared<throwing_handler>(); }, pattern, http_method::get);
        const boost::regex reference(handler_dispatcher::ascii_classes(pattern), boost::regex::perl);
        for (const char* path : paths) {
            // None of the paths matches a standard route.
            const bool expected = boost::regex_match(std::string(path), reference);
            EXPECT_EQ(subject.match(path) == &subject.routes().back(), expected) << pattern << " " << path;
        }
    }
}

TEST_F(DispatcherTest, FailuresInRoutingAnswer500)
{
    for (const char* path : {"/boom", "/nofactory", "/empty", "/media"}) {
        answer(get(path));
        EXPECT_EQ(response.status(), 500) << path;
    }
    const std::string text = log_text();
    EXPECT_NE(text.find("/boom: boom\r\n"), std::string::npos) << text;
    // Then the record of the dispatch; the connection logs its answer apart.
    EXPECT_NE(text.find("/boom: boom\r\n"), text.find("/boom 500 Internal Server Error\r\n")) << text;
    EXPECT_LT(text.find("/boom: boom\r\n"), text.find("/boom 500 Internal Server Error\r\n")) << text;
    EXPECT_NE(text.find("/nofactory: no handler\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/media: cannot open database path:/c/catalog.db\r\n"), std::string::npos) << text;
}

TEST_F(DispatcherTest, NoDispatcherAnswers404)
{
    handler_dispatcher::release_instance();
    answer(get("/"));
    EXPECT_EQ(response.status(), 404);
}

TEST_F(DispatcherTest, HostCheck)
{
    struct row {
        const char* host;  // null: no Host header
        bool allowed;
    };
    const row rows[] = {
        {nullptr, true},
        {"127.0.0.1:8032", true},
        {"127.0.0.1", true},
        {"127.8.9.10:1", true},
        {"localhost", true},
        {"LocalHost:8032", true},
        {"[::1]:8032", true},
        {"[::1]", true},
        {"  127.0.0.1:8032  ", true},
        // Loopback written so that browsers send no Fetch Metadata there.
        {"[::ffff:127.0.0.1]:80", false},
        {"[::ffff:7f00:1]:8032", false},
        {"[0:0:0:0:0:0:0:1]:8032", false},
        {"[::0:1]", false},
        {"evil.example", false},
        {"evil.example:8032", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example:8032", false},
        {"192.168.1.5:8032", false},
        {"::1", false},
        {"[::1", false},
        {"127.0.0.1:80a", false},
        {"127.0.0.1:8032/", false},
        {"user@127.0.0.1", false},
        {"", false},
    };
    const access_policy logged = listened({}, {}, 8032, log);
    for (int round = 0; round < 100; ++round) {
        for (const auto& r : rows) {
            const std::string headers = r.host ? std::string("Host: ") + r.host + "\r\n" : std::string();
            answer("GET /index.html HTTP/1.0\r\n" + headers + "\r\n", logged);
            EXPECT_EQ(response.status(), r.allowed ? 200 : 403) << (r.host ? r.host : "(none)");
        }
    }
    // Each refused value once, however often it comes; at most 64 values.
    const std::string text = log_text();
    const std::string evil = "refused host: evil.example (not a loopback address, localhost or the service's address)";
    EXPECT_NE(text.find(evil + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(evil, text.find(evil) + 1), std::string::npos) << text;
    EXPECT_NE(text.find("refused host: [::ffff:7f00:1]:8032 (a loopback address written as an IPv4-mapped or another "
                        "IPv6 form, to which browsers send no Fetch Metadata; open the service as 127.0.0.1, [::1] or "
                        "localhost)\r\n"),
              std::string::npos)
        << text;
    const access_policy fresh = listened({}, {}, 8032, log);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(fresh.host_allowed("site" + std::to_string(i) + ".example"));
    const std::string more = log_text();
    EXPECT_NE(more.find("refused host: site63.example (not"), std::string::npos);
    EXPECT_NE(more.find("refused host: site64.example; no more refused hosts are logged\r\n"), std::string::npos);
    EXPECT_EQ(more.find("site65.example"), std::string::npos);

    // The configured address is allowed beside the loopback ones, with any port.
    const access_policy lan("192.168.1.5", {});
    EXPECT_EQ(answer(get("/", "Host: 192.168.1.5:8032\r\n"), lan).status(), 200);
    EXPECT_EQ(answer(get("/", "Host: 127.0.0.1\r\n"), lan).status(), 200);
    EXPECT_EQ(answer(get("/", "Host: 192.168.1.6\r\n"), lan).status(), 403);
    const access_policy v6("[fe80::1]", {});
    EXPECT_EQ(answer(get("/", "Host: [FE80::1]:8032\r\n"), v6).status(), 200);
    EXPECT_EQ(answer(get("/", "Host: [fe80:0::1]:8032\r\n"), v6).status(), 403);
    const access_policy v6_loopback("::1", {});
    EXPECT_EQ(answer(get("/", "Host: [0::1]:8032\r\n"), v6_loopback).status(), 403);
}

// An address that a server listens on to take every address reaches this
// machine, but browsers send it no Fetch Metadata: a page's loads there
// could not be judged, so it names no host, configured or not.
TEST_F(DispatcherTest, AnAddressThatTakesEveryAddressIsNoHost)
{
    struct row {
        const char* configured;
        const char* host;
        bool allowed;
    };
    const row rows[] = {
        {"0.0.0.0", "0.0.0.0:8032", false},
        {"0.0.0.0", "0.0.0.0", false},
        {"0.0.0.0", "[::ffff:0:0]:8032", false},
        {"0.0.0.0", "127.0.0.1:8032", true},
        {"0.0.0.0", "localhost:8032", true},
        {"::", "[::]:8032", false},
        {"[::]", "[::]:8032", false},
        {"::", "[0::0]:8032", false},
        {"::", "0.0.0.0:8032", false},
        {"::", "[::1]:8032", true},
        {"127.0.0.1", "0.0.0.0:8032", false},
        {"127.0.0.1", "[::]:8032", false},
    };
    for (const auto& r : rows) {
        const access_policy policy(r.configured, {});
        EXPECT_EQ(answer(get("/", std::string("Host: ") + r.host + "\r\n"), policy).status(), r.allowed ? 200 : 403)
            << r.configured << " " << r.host;
    }
    const access_policy logged("0.0.0.0", {}, {}, log);
    EXPECT_FALSE(logged.host_allowed("0.0.0.0:8032"));
    EXPECT_NE(log_text().find("refused host: 0.0.0.0:8032 (the address that a server listens on to take every "
                              "address, to which browsers send no Fetch Metadata; open the service as 127.0.0.1, "
                              "[::1] or localhost)\r\n"),
              std::string::npos)
        << log_text();
}

// Another site's page can send as many hosts as it has names that reach
// this machine (*.localhost among them); the addresses of this machine that
// the owner types keep lines of their own.
TEST_F(DispatcherTest, RefusedHostsOfPagesCannotCrowdOutTheOwnersTypedAddresses)
{
    const access_policy policy = listened({}, {}, 8032, log);
    for (int i = 0; i < 70; ++i) {
        EXPECT_FALSE(policy.host_allowed("p" + std::to_string(i) + ".localhost:8032"));
        // Mapped forms of loopback addresses that nobody types.
        EXPECT_FALSE(policy.host_allowed("[::ffff:7f00:" + std::to_string(i + 2) + "]:8032"));
    }
    for (const char* typed : {"[::ffff:7f00:1]:8032", "0.0.0.0:8032", "[::]:8032"})
        EXPECT_FALSE(policy.host_allowed(typed)) << typed;
    const std::string text = log_text();
    EXPECT_NE(text.find("; no more refused hosts are logged\r\n"), std::string::npos) << text;
    for (const char* typed : {"[::ffff:7f00:1]:8032 (a loopback address written", "0.0.0.0:8032 (the address",
                              "[::]:8032 (the address"})
        EXPECT_NE(text.find(std::string("refused host: ") + typed), std::string::npos) << typed << "\n" << text;
}

TEST_F(DispatcherTest, OriginCheck)
{
    // A loopback origin is allowed while the sockets that a connection to
    // its address would reach are the service's user's; for localhost, on
    // both addresses, since the browser may have loaded the page from
    // either. The service itself listens on port 8032.
    const access_policy policy = listened(
        {{"127.0.0.1 3000", own_uid}, {"127.0.0.1 80", own_uid}, {"::1 443", own_uid}, {"127.0.0.1 5000", 0},
         {"127.0.0.1 3001", 65534}, {"127.0.0.1 4000", own_uid}, {"::1 4000", 65534}, {"::1 4001", own_uid},
         {"127.0.0.1 4002", own_uid}, {"::1 4002", own_uid}, {"127.0.0.1 4003", several_owners},
         {"::1 4003", own_uid}, {"127.0.0.1 8032", own_uid}, {"::1 8032", own_uid}},
        {"https://app.example/", "  http://tools.example:9000 "}, 8032, log);
    // told: refused, and the page, a local one, may read why.
    enum outcome { allowed, told, refused };
    struct row {
        const char* origin;
        outcome answer;
    };
    const row rows[] = {
        {"http://127.0.0.1:3000", allowed},
        {"http://127.0.0.1", allowed},    // port 80
        {"https://[::1]", allowed},       // 443
        {"https://localhost", told},      // 443 on ::1 alone
        {"https://127.0.0.1", told},      // nobody on 443 there
        {"http://127.0.0.1:5000", told},  // root's
        {"http://localhost:3000", told},  // nobody on ::1
        {"http://[::1]:3000", told},      // nobody
        {"http://127.0.0.1:3001", told},  // another user's page
        {"http://127.0.0.1:3002", told},  // nobody
        {"http://localhost:4000", told},  // another user's on ::1
        {"http://127.0.0.1:4000", allowed},
        {"http://[::1]:4001", allowed},
        {"http://localhost:4001", told},  // nobody on 127.0.0.1
        {"http://localhost:4002", allowed},
        {"HTTPS://LocalHost:4002", allowed},
        {"http://localhost:4003", told},  // several users' on 127.0.0.1
        {"http://[::1]:4003", allowed},
        {"http://0.0.0.0:3000", told},    // the address that servers listen on for all
        {"http://[::]:4002", told},
        {"http://0.0.0.1:3000", refused},
        {"http://127.0.0.1:8032", told},  // the service's own port, whoever listens
        {"http://[::1]:8032", told},
        {"http://localhost:8032", told},
        {"https://localhost:8032", told},
        {"http://127.0.0.1:0", refused},
        {"http://127.0.0.1:65536", refused},
        {"https://app.example", allowed},
        {"http://tools.example:9000", allowed},
        {"null", refused},
        {"", refused},
        {"http://evil.example", refused},
        {"http://127.0.0.2:3000", refused},
        {"http://[::2]:3000", refused},
        {"http://localhost.evil.example", refused},
        {"http://127.0.0.1.evil.example", refused},
        {"file://", refused},
        {"ftp://localhost", refused},
        {"http://localhost/path", refused},
        {"http://user@localhost", refused},
        {"https://app.example:444", refused},
        {"http://app.example", refused},
        {"http://tools.example", refused},
    };
    for (const auto& r : rows) {
        answer(get("/clientaccesspolicy.xml", std::string("Host: 127.0.0.1\r\nOrigin: ") + r.origin + "\r\n"), policy);
        EXPECT_EQ(response.status(), r.answer == allowed ? 200 : 403) << r.origin;
        // The connection sends the stock page of a refusal, as here.
        if (r.answer != allowed) response.stock_response();
        EXPECT_EQ(has_cors_header(), r.answer != refused) << r.origin;
        if (r.answer != refused) {
            EXPECT_NE(response.header_block().find(std::string("Access-Control-Allow-Origin: ") + r.origin + "\r\n"),
                      std::string_view::npos)
                << r.origin;
        }
    }
}

TEST(AccessPolicy, TheServicesOwnPortIsNoOriginInAnySpelling)
{
    // The scheme's port names the service's own too; the service's user
    // listening there on every address allows nothing.
    struct row {
        unsigned short service;
        const char* origin;
        bool allowed;
    };
    const row rows[] = {
        {80, "http://localhost", false},   {80, "http://127.0.0.1", false},   {80, "http://[::1]", false},
        {80, "https://localhost", true},   {80, "http://localhost:80", false}, {443, "https://[::1]", false},
        {443, "https://localhost:443", false}, {443, "http://localhost", true},
    };
    for (const auto& r : rows) {
        const access_policy policy = listened(
            {{"127.0.0.1 80", own_uid}, {"::1 80", own_uid}, {"127.0.0.1 443", own_uid}, {"::1 443", own_uid}}, {},
            r.service);
        EXPECT_EQ(policy.origin_allowed(r.origin), r.allowed) << r.service << " " << r.origin;
    }
}

TEST_F(DispatcherTest, ARefusedOriginIsLoggedOnceWithWhatToDo)
{
    // 3005 and 3006 as the /proc tables tell them where the kernel's socket
    // diagnostics are unavailable: the service's user's sockets there took
    // no connection, and another user's may take one.
    using source = listener_found::source;
    std::vector<std::string> echoed;
    const access_policy policy(
        "127.0.0.1", {}, {std::make_shared<listeners_table>(
                              std::map<std::string, uid_t>{{"127.0.0.1 3000", own_uid},
                                                           {"::1 3001", own_uid},
                                                           {"127.0.0.1 3002", 65534},
                                                           {"::1 3003", several_owners},
                                                           {"127.0.0.1 3004", own_uid},
                                                           {"127.0.0.1 3006", 65534},
                                                           {"127.0.0.1 3009", own_uid},
                                                           {"::1 3009", 65534},
                                                           {"127.0.0.1 3010", 65534},
                                                           {"::1 3010", own_uid},
                                                           {"127.0.0.1 8000", own_uid}},
                              std::map<std::string, source>{{"127.0.0.1 3005", source::tables_refused},
                                                            {"127.0.0.1 3006", source::tables},
                                                            {"::1 3008", source::tables_unanswered}}),
                          own_uid, 8032},
        log, [&](std::string_view line) { echoed.emplace_back(line); });
    struct row {
        const char* origin;
        const char* logged;
    };
    const row rows[] = {
        {"http://localhost:3000",
         "refused origin: http://localhost:3000 (nobody listens on [::1]:3000, where the browser may have loaded "
         "the page; listen on both 127.0.0.1 and [::1], or open it as http://127.0.0.1:3000)\r\n"},
        {"https://localhost:3001", "nobody listens on 127.0.0.1:3001, where the browser may have loaded the page; "
                                   "listen on both 127.0.0.1 and [::1], or open it as https://[::1]:3001)\r\n"},
        {"http://127.0.0.1:3002",
         "refused origin: http://127.0.0.1:3002 (uid 65534 listens on 127.0.0.1:3002, not the service's user (uid "
         "1000); name the origin with --allow_origin to trust its pages)\r\n"},
        {"http://localhost:3003", "(sockets of several users listen on [::1]:3003, not the service's user"},
        // Another user beside the service's user on the other family: naming
        // the origin would trust that user's pages.
        {"http://[::1]:3009",
         "refused origin: http://[::1]:3009 (uid 65534 listens on [::1]:3009, not the service's user (uid 1000), "
         "which listens on 127.0.0.1:3009: open the page as http://127.0.0.1:3009)\r\n"},
        {"http://localhost:3009", "refused origin: http://localhost:3009 (uid 65534 listens on [::1]:3009, not the "
                                  "service's user (uid 1000), which listens on 127.0.0.1:3009: open the page as "
                                  "http://127.0.0.1:3009)\r\n"},
        {"https://localhost:3010", "refused origin: https://localhost:3010 (uid 65534 listens on 127.0.0.1:3010, not "
                                   "the service's user (uid 1000), which listens on [::1]:3010: open the page as "
                                   "https://[::1]:3010)\r\n"},
        // The service's user serves the port already, on the other family.
        {"http://[::1]:3004",
         "refused origin: http://[::1]:3004 (nobody listens on [::1]:3004; the service's user (uid 1000) listens "
         "on 127.0.0.1:3004: open the page as http://127.0.0.1:3004, or have its server listen on [::1] too)\r\n"},
        {"http://[::1]:3007",
         "refused origin: http://[::1]:3007 (nobody listens on [::1]:3007; serve the page from a server of the "
         "service's user (uid 1000) there)\r\n"},
        {"http://127.0.0.1:3005",
         "refused origin: http://127.0.0.1:3005 (no socket takes connections on 127.0.0.1:3005: those of the "
         "service's user (uid 1000) on port 3005 are IPv6-only or bound to another device (read from /proc/net/tcp, "
         "which shows neither IPv6-only sockets nor bound devices, as the kernel's socket diagnostics are "
         "unavailable); serve the page from a server of the service's user (uid 1000) there)\r\n"},
        {"http://127.0.0.1:3006",
         "refused origin: http://127.0.0.1:3006 (uid 65534 listens on port 3006 and may take connections to "
         "127.0.0.1:3006 (read from /proc/net/tcp, "},
        {"http://[::1]:3008",
         "refused origin: http://[::1]:3008 (a connection to [::1]:3008, made to find out who takes it, got no "
         "answer (read from"},
        // Python's page server names this address; --allow_origin would
        // trust any user's server there.
        {"http://0.0.0.0:8000",
         "refused origin: http://0.0.0.0:8000 (0.0.0.0 is the address that a server listens on to take every "
         "address, not one to open pages at; open the page as http://127.0.0.1:8000)\r\n"},
        {"http://localhost:8032", "refused origin: http://localhost:8032 (the service's own port, which serves no "
                                  "page that may call it; serve the page from another port)\r\n"},
        {"http://evil.example", "refused origin: http://evil.example (not named by --allow_origin)\r\n"},
        // A page opened from a file.
        {"null",
         "refused origin: null (the origin of a page opened from a file or of a sandboxed frame, which names no "
         "server; serve the page over http from a loopback port where the service's user (uid 1000) listens)\r\n"},
        {"file://", "refused origin: file:// (not an origin of the form http://host[:port] or "
                    "https://host[:port])\r\n"},
        // Control bytes reach neither the log nor the terminal as they are.
        {"http://e\x1b[2Jvil.example", "refused origin: http://e%1B[2Jvil.example (not an origin of the form"},
    };
    for (int round = 0; round < 3; ++round)
        for (const auto& r : rows) EXPECT_FALSE(policy.origin_allowed(r.origin)) << r.origin;
    // Allowed or refused by a request, the same policy.
    EXPECT_EQ(answer(get("/", "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n"), policy).status(), 403);
    const std::string text = log_text();
    for (const auto& r : rows) {
        const auto at = text.find(r.logged);
        EXPECT_NE(at, std::string::npos) << r.logged << "\n" << text;
        EXPECT_EQ(text.find("the page's server"), std::string::npos) << text;
        const std::string line = std::string("refused origin: ") + cutl::printable_text(r.origin) + " (";
        EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged twice: " << r.origin;
    }
    // Where the page may have come from any user's server (0.0.0.0, one
    // family, nobody, another user's beside the owner's), the advice trusts
    // nobody else's.
    for (const char* origin : {"http://0.0.0.0:8000", "http://localhost:3000", "https://localhost:3001",
                               "http://[::1]:3004", "http://[::1]:3007", "http://127.0.0.1:3005", "http://[::1]:3008",
                               "http://[::1]:3009", "http://localhost:3009", "https://localhost:3010"}) {
        const auto at = text.find(std::string("refused origin: ") + origin + " (");
        EXPECT_EQ(text.substr(at, text.find('\n', at) - at).find("--allow_origin"), std::string::npos) << origin;
    }
    // Each line goes to standard error too, once, where `make run` shows it.
    ASSERT_EQ(echoed.size(), std::size(rows));
    for (std::size_t i = 0; i < echoed.size(); ++i) {
        EXPECT_EQ(echoed[i].find("refused origin: " + cutl::printable_text(rows[i].origin) + " ("), 0u) << echoed[i];
        EXPECT_NE(text.find("\t" + echoed[i] + "\r\n"), std::string::npos) << echoed[i];
    }
}

TEST_F(DispatcherTest, RefusedOriginsLoggedAreBoundedForLoopbackAndOtherOriginsEach)
{
    // Pages of many sites, or of many ports of another user, can neither fill
    // the log nor crowd out what it tells of the owner's own pages: those of
    // ports where the service's user listens.
    std::map<std::string, uid_t> owners{{"127.0.0.1 3000", own_uid}};
    for (int i = 0; i < 100; ++i) {
        owners["127.0.0.1 " + std::to_string(5000 + i)] = 65534;
        // The owner's page servers on IPv4 alone, and on every other port
        // another user's beside on IPv6: the refusals of that user's pages
        // name its socket, or none, not the owner's.
        owners["127.0.0.1 " + std::to_string(7000 + i)] = own_uid;
        if (i % 2 == 0) owners["::1 " + std::to_string(7000 + i)] = 65534;
    }
    const access_policy policy = listened(owners, {}, 8032, log);
    for (int i = 0; i < 100; ++i) {
        const std::string beside = std::to_string(7000 + i);
        EXPECT_FALSE(policy.origin_allowed("http://[::1]:" + beside));
        if (i % 2 == 0) {
            EXPECT_FALSE(policy.origin_allowed("http://localhost:" + beside));
        }
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(policy.origin_allowed("http://site" + std::to_string(i) + ".example"));
        EXPECT_FALSE(policy.origin_allowed("http://127.0.0.1:" + std::to_string(5000 + i)));
        EXPECT_FALSE(policy.origin_allowed("http://[::1]:" + std::to_string(6000 + i)));
    }
    EXPECT_FALSE(policy.origin_allowed("http://localhost:3000"));
    EXPECT_FALSE(policy.origin_allowed("http://0.0.0.0:3000"));
    const std::string text = log_text();
    EXPECT_NE(text.find("refused origin: http://site63.example (not named"), std::string::npos);
    EXPECT_NE(text.find("refused origin: http://site64.example; no more refused origins are logged\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("site65.example"), std::string::npos);
    EXPECT_NE(text.find("refused origin: http://[::1]:7000 (uid 65534 listens on [::1]:7000"), std::string::npos);
    EXPECT_NE(text.find("refused origin: http://localhost:7000 (uid 65534 listens on [::1]:7000"), std::string::npos);
    EXPECT_NE(text.find("refused origin: http://[::1]:7001 (nobody listens on [::1]:7001; the service's user"),
              std::string::npos);
    EXPECT_NE(text.find("refused origin: http://localhost:7042; no more refused loopback origins are logged\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("127.0.0.1:5000"), std::string::npos);
    EXPECT_NE(text.find("refused origin: http://localhost:3000 (nobody listens on [::1]:3000"), std::string::npos);
    EXPECT_NE(text.find("refused origin: http://0.0.0.0:3000 (0.0.0.0 is"), std::string::npos);
    EXPECT_EQ(text.find("where the service's user listens are logged"), std::string::npos) << text;
}

TEST_F(DispatcherTest, AnOriginIsLoggedAgainWhenItsReasonChanges)
{
    // Another user's page on localhost:3000, served from [::1] beside the
    // owner's server on 127.0.0.1, is refused first; its line does not
    // stand for the owner's own page refused there once that user has gone.
    // A reason logged already is not logged again.
    const auto listeners = std::make_shared<listeners_table>(
        std::map<std::string, uid_t>{{"127.0.0.1 3000", own_uid}, {"::1 3000", 65534}});
    std::vector<std::string> echoed;
    const access_policy policy("127.0.0.1", {}, {listeners, own_uid, 8032}, log,
                               [&](std::string_view line) { echoed.emplace_back(line); });
    const std::optional<uid_t> on_v6[] = {65534, std::nullopt, 65534, std::nullopt};
    for (const auto owner : on_v6) {
        listeners->listen("::1 3000", owner);
        EXPECT_FALSE(policy.origin_allowed("http://localhost:3000"));
    }
    listeners->listen("::1 3000", own_uid);
    EXPECT_TRUE(policy.origin_allowed("http://localhost:3000"));
    const std::vector<std::string> expected = {
        "refused origin: http://localhost:3000 (uid 65534 listens on [::1]:3000, not the service's user (uid 1000), "
        "which listens on 127.0.0.1:3000: open the page as http://127.0.0.1:3000)",
        "refused origin: http://localhost:3000 (nobody listens on [::1]:3000, where the browser may have loaded the "
        "page; listen on both 127.0.0.1 and [::1], or open it as http://127.0.0.1:3000)"};
    EXPECT_EQ(echoed, expected);
}

TEST_F(DispatcherTest, ARequestIsJudgedOnceWithTheLookupsItsLinesNeed)
{
    // Where the kernel's socket diagnostics are unavailable each lookup
    // reads the /proc tables and may make a connection. A refused local
    // page's call is judged once, and the address that its advice names
    // beside is looked up for its first line alone, however often it calls.
    const auto listeners = std::make_shared<listeners_table>(
        std::map<std::string, uid_t>{{"127.0.0.1 3004", own_uid}, {"127.0.0.1 3005", own_uid}});
    const access_policy policy("127.0.0.1", {}, {listeners, own_uid, 8032}, log);
    for (int round = 0; round < 3; ++round) {
        answer(get("/", "Host: 127.0.0.1\r\nOrigin: http://[::1]:3004\r\n"), policy);
        EXPECT_EQ(response.status(), 403);
        response.stock_response();
        EXPECT_EQ(response.body_text(),
                  "refused origin: http://[::1]:3004 (nobody listens on [::1]:3004; the service's user listens on "
                  "127.0.0.1:3004: open the page as http://127.0.0.1:3004, or have its server listen on [::1] "
                  "too)\n");
    }
    EXPECT_EQ(listeners->asked, 4u) << "the origin's address each time, the other family once";
    // 0.0.0.0 is looked up only to find the group of its first line.
    listeners->asked = 0;
    for (int round = 0; round < 3; ++round) EXPECT_FALSE(policy.origin_allowed("http://0.0.0.0:3005"));
    EXPECT_EQ(listeners->asked, 1u);
}

TEST_F(DispatcherTest, ARequestWhoseBodyComesAfterItsHeadIsJudgedOnce)
{
    // The connection judges a request by its head before it reads the body;
    // a second judgement once the body has come repeats each lookup, which
    // a clock that runs past the kept answer's time at each look shows.
    dispatcher->add_route([] {}, [] { return std::make_shared<posted_handler>(); }, "^/posted$", http_method::post, 0);
    const auto listeners =
        std::make_shared<listeners_table>(std::map<std::string, uid_t>{{"127.0.0.1 3004", own_uid}});
    auto now = std::chrono::steady_clock::time_point();
    const auto hours_apart = [&now] { return now += std::chrono::hours(1); };
    const auto handler = std::make_shared<request_handler>(
        log, access_policy("127.0.0.1", {}, {listeners, own_uid, 8032, hours_apart}, log));
    auto settings = std::make_shared<connection_settings>();
    settings->log = log;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(acceptor.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto connected = std::make_shared<connection>(io, handler, settings);
    acceptor.accept(connected->socket());
    connected->start();

    // The connection's completions run here until the client has an answer
    // ending with `last`, or ten seconds have passed.
    const auto answer_until = [&](std::string_view last) {
        std::string text;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < until && text.find(last) == std::string::npos;) {
            if (io.stopped()) io.restart();
            io.run_for(std::chrono::milliseconds(10));
            pollfd readable{client, POLLIN, 0};
            char chunk[4096];
            if (::poll(&readable, 1, 0) == 1) {
                const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) break;
                text.append(chunk, static_cast<std::size_t>(got));
            }
        }
        return text;
    };
    const std::string head = "POST /posted HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:3004\r\n"
                             "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    ASSERT_EQ(::send(client, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Told to send the body once the head has passed.
    EXPECT_EQ(answer_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(listeners->asked, 1u);
    ASSERT_EQ(::send(client, "{}", 2, MSG_NOSIGNAL), 2);
    const std::string answer = answer_until("\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: http://127.0.0.1:3004\r\n"), std::string::npos) << answer;
    EXPECT_EQ(listeners->asked, 1u) << "judged again once the body came";
    ::close(client);
}

TEST_F(DispatcherTest, APagesLoadsAskWhoListensOnceInAWhile)
{
    // A viewer's page loads dozens of tiles at once, each with its Origin or
    // Fetch Metadata. What was found of the service's user's sockets is kept
    // for a moment: a change from them is seen once it has passed, a change
    // to them at once, and nothing else is kept.
    const auto listeners = std::make_shared<listeners_table>(
        std::map<std::string, uid_t>{{"127.0.0.1 3000", own_uid}, {"::1 3000", own_uid}});
    auto now = std::chrono::steady_clock::time_point();
    const access_policy policy("127.0.0.1", {}, {listeners, own_uid, 8032, [&] { return now; }}, log);
    const std::string loads[] = {
        "Origin: http://localhost:3000\r\n",
        "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
        "Referer: http://localhost:3000/viewer.html\r\n",
        "Origin: http://127.0.0.1:3000\r\n",
        "Referer: http://[::1]:3000/\r\n",
    };
    for (int round = 0; round < 20; ++round) {
        for (const auto& load : loads) {
            EXPECT_EQ(answer(get("/clientaccesspolicy.xml", "Host: 127.0.0.1:8032\r\n" + load), policy).status(),
                      200)
                << load;
        }
    }
    EXPECT_EQ(listeners->asked, 2u) << "each address once";

    // The owner's server on [::1] stops and another user's takes the port.
    listeners->listen("::1 3000", 65534);
    now += own_listener_kept - std::chrono::milliseconds(1);
    EXPECT_TRUE(policy.origin_allowed("http://localhost:3000"));
    now += std::chrono::milliseconds(1);
    EXPECT_FALSE(policy.origin_allowed("http://localhost:3000"));
    EXPECT_FALSE(policy.origin_allowed("http://[::1]:3000"));
    EXPECT_TRUE(policy.origin_allowed("http://127.0.0.1:3000"));
    listeners->asked = 0;
    EXPECT_FALSE(policy.origin_allowed("http://[::1]:3000"));
    EXPECT_EQ(listeners->asked, 1u) << "a refusal is not kept";
    listeners->listen("::1 3000", own_uid);
    EXPECT_TRUE(policy.origin_allowed("http://[::1]:3000"));
}

TEST_F(DispatcherTest, LoadsThatComeWhileWhoListensIsAskedTakeItsAnswer)
{
    // Where only the /proc tables tell, a lookup connects and reads them,
    // which takes longer than the answer is kept on a busy machine: kept
    // from the lookup's end, it still spares the next loads, and loads of
    // other threads that come meanwhile wait for it rather than ask too.
    const auto listeners =
        std::make_shared<listeners_table>(std::map<std::string, uid_t>{{"127.0.0.1 3000", own_uid}});
    std::mutex time;
    auto now = std::chrono::steady_clock::time_point();
    const auto clock = [&] {
        std::lock_guard lock(time);
        return now;
    };
    const access_policy policy("127.0.0.1", {}, {listeners, own_uid, 8032, clock}, log);
    listeners->during = [&] {
        std::lock_guard lock(time);
        now += 5 * own_listener_kept;
    };
    for (int round = 0; round < 5; ++round) EXPECT_TRUE(policy.origin_allowed("http://127.0.0.1:3000"));
    EXPECT_EQ(listeners->asked, 1u);

    // The next lookup holds until the other threads have come.
    {
        std::lock_guard lock(time);
        now += own_listener_kept;
    }
    std::promise<void> asking, others_came;
    auto came = others_came.get_future().share();
    std::atomic<bool> begun{false};
    listeners->during = [&] {
        if (!begun.exchange(true)) asking.set_value();
        came.wait();
    };
    auto first = std::async(std::launch::async, [&] { return policy.origin_allowed("http://127.0.0.1:3000"); });
    asking.get_future().wait();
    std::vector<std::future<bool>> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(std::async(std::launch::async, [&] { return policy.origin_allowed("http://127.0.0.1:3000"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    others_came.set_value();
    EXPECT_TRUE(first.get());
    for (auto& other : others) EXPECT_TRUE(other.get());
    EXPECT_EQ(listeners->asked, 2u) << "one lookup for the loads that came while it ran";
}

TEST_F(DispatcherTest, ARefusedOriginIsLoggedAsBrowsersWriteIt)
{
    // Browsers write scheme and host in lower case and leave out the
    // scheme's port; another user's program can send any spelling, which
    // neither fills the owner's group of lines nor crowds out its own.
    const access_policy policy = listened({{"127.0.0.1 3000", own_uid}, {"127.0.0.1 80", own_uid}}, {}, 8032, log);
    std::set<std::string> spellings;
    const std::string word = "httplocalhost";
    for (unsigned bits = 0; spellings.size() < 70; ++bits) {
        std::string spelled = word;
        for (std::size_t i = 0; i < spelled.size(); ++i)
            if ((bits >> i) & 1u) spelled[i] = static_cast<char>(spelled[i] - 'a' + 'A');
        spellings.insert(spelled.substr(0, 4) + "://" + spelled.substr(4) + ":3000");
    }
    for (const auto& origin : spellings) EXPECT_FALSE(policy.origin_allowed(origin)) << origin;
    EXPECT_FALSE(policy.origin_allowed("HTTP://LOCALHOST:80"));
    EXPECT_FALSE(policy.origin_allowed("http://0.0.0.0:3000"));
    // The page reads its origin so written too.
    answer(get("/", "Host: 127.0.0.1\r\nOrigin: hTTp://LocalHost:3000\r\n"), policy);
    response.stock_response();
    EXPECT_EQ(response.body_text().find("refused origin: http://localhost:3000 (nobody listens on [::1]:3000"), 0u)
        << response.body_text();
    const std::string text = log_text();
    const std::string line = "refused origin: http://localhost:3000 (nobody listens on [::1]:3000, where the browser";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
    EXPECT_NE(text.find("refused origin: http://localhost (nobody listens on [::1]:80"), std::string::npos) << text;
    EXPECT_NE(text.find("refused origin: http://0.0.0.0:3000 (0.0.0.0 is"), std::string::npos) << text;
    EXPECT_EQ(text.find("no more refused"), std::string::npos) << text;
}

TEST_F(DispatcherTest, LoadsWithoutOriginAreJudgedByThePageThatFetchMetadataNames)
{
    // An <img>, a style sheet, a script or a navigation carries no Origin.
    // A browser's Sec-Fetch-Site says whether another page made it, and the
    // Referer which: its origin is judged as an Origin would be. Programs
    // send no Fetch Metadata, nor does a browser to a URL that it does not
    // deem trustworthy (a mapped address, an address of the network): there
    // the Referer alone names the page.
    const access_policy policy = listened({{"127.0.0.1 80", own_uid}, {"127.0.0.1 3000", own_uid}}, {}, 8032, log);
    const std::string navigate = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
    const std::string remedy =
        "if the page is yours, make its links noopener without noreferrer, or have it send its origin "
        "(Referrer-Policy: strict-origin-when-cross-origin, not no-referrer or same-origin); type or paste the "
        "address to open it\n";
    struct row {
        std::string headers;
        int status;
        std::string told = {};  // the line of a refused navigation
    };
    const row rows[] = {
        {"", 200},
        {"Sec-Fetch-Site: none\r\n", 200},
        {"Sec-Fetch-Site: same-origin\r\nReferer: http://evil.example/\r\n", 200},
        {"Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:3000/page.html\r\n", 200},
        {"Sec-Fetch-Site: cross-site\r\nReferer: http://127.0.0.1/a/b?c#d\r\n", 200},
        {"Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/page.html\r\n", 403},
        {"Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:3001/\r\n", 403},  // nobody listens
        {"Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:8032/\r\n", 403},  // the service's own port
        {"Sec-Fetch-Site: cross-site\r\n", 403},
        {"Sec-Fetch-Site: cross-site\r\nReferer: \r\n", 403},
        {"Sec-Fetch-Site: cross-site\r\nReferer: http://user@127.0.0.1:3000/\r\n", 403},
        {"Sec-Fetch-Site: something-new\r\nReferer: http://evil.example/\r\n", 403},
        // An Origin decides.
        {"Sec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1:3000\r\nReferer: http://evil.example/\r\n", 200},
        // A navigation's answer is the user's to read, never the page's.
        {"Sec-Fetch-Site: cross-site\r\n" + navigate + "Referer: http://evil.example/\r\n", 403,
         "refused: a page of http://evil.example led here, and that origin may not call the service (not named by "
         "--allow_origin); type or paste the address to open it\n"},
        {"Sec-Fetch-Site: same-site\r\n" + navigate + "Referer: http://127.0.0.1:3001/\r\n", 403,
         "refused: a page of http://127.0.0.1:3001 led here, and that origin may not call the service (nobody "
         "listens on 127.0.0.1:3001; serve the page from a server of the service's user there); type or paste the "
         "address to open it\n"},
        {"Sec-Fetch-Site: cross-site\r\n" + navigate, 403,
         "refused: a page of another site led here and did not say which (a noreferrer link, or a page that sends no "
         "Referer); " +
             remedy},
        // Another user's loopback page is same-site too.
        {"Sec-Fetch-Site: same-site\r\n", 403},
        {"Sec-Fetch-Site: same-site\r\n" + navigate, 403,
         "refused: a page on this machine led here and did not say which (a noreferrer link, or a page that sends no "
         "Referer); " +
             remedy},
        {"Sec-Fetch-Site: cross-site\r\n" + navigate + "Referer: http://127.0.0.1:3000/\r\n", 200},
        {"Sec-Fetch-Site: none\r\n" + navigate, 200},
        // A frame's page reads nothing either, nor does it get a line.
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n"
         "Referer: http://evil.example/\r\n",
         403},
        // Without Fetch Metadata, by the Referer.
        {"Referer: http://evil.example/page.html\r\n", 403},
        {"Referer: http://127.0.0.1:3000/page.html\r\n", 200},
        {"Referer: http://127.0.0.1:3001/\r\n", 403},
        {"Referer: about:client\r\n", 403},
        {"Referer: \r\n", 200},
        // The service's own pages, at the address that the Host names.
        {"Referer: http://127.0.0.1:8032/index.html\r\n", 200},
        {"Referer: HTTP://127.0.0.1:8032\r\n", 200},
        {"Referer: http://localhost:8032/\r\n", 403},
    };
    for (const auto& r : rows) {
        answer(get("/clientaccesspolicy.xml", "Host: 127.0.0.1:8032\r\n" + r.headers), policy);
        EXPECT_EQ(response.status(), r.status) << r.headers;
        if (response.status() != 403) {
            EXPECT_EQ(has_cors_header(), r.headers.find("Origin:") != std::string::npos) << r.headers;
            continue;
        }
        response.stock_response();
        EXPECT_FALSE(has_cors_header()) << r.headers;
        if (!r.told.empty()) {
            EXPECT_EQ(response.body_text(), r.told);
        } else {
            EXPECT_NE(response.body_text().find("<h1>403 Forbidden</h1>"), std::string_view::npos) << r.headers;
        }
    }
    // Each refused page once, as for its Origin, and the loads that name
    // none once for each kind, with what a developer's own page can do.
    const std::string text = log_text();
    for (const char* line :
         {"refused origin: http://evil.example (not named by --allow_origin)\r\n",
          "refused origin: http://127.0.0.1:3001 (nobody listens on 127.0.0.1:3001;",
          "refused origin: about:client (not an origin",
          "refused loads of a page of another site that sends no Referer (Sec-Fetch-Site cross-site, without "
          "Origin): the page cannot be judged, and the browser shows ERR_BLOCKED_BY_ORB for its images; if the "
          "page is yours, give its images crossorigin (OpenSeadragon: crossOriginPolicy: 'Anonymous'), make its "
          "links noopener without noreferrer, or have it send its origin (Referrer-Policy: "
          "strict-origin-when-cross-origin, not no-referrer or same-origin)\r\n",
          "refused loads of a page on this machine that sends no Referer (Sec-Fetch-Site same-site, without "
          "Origin): the page cannot be judged"}) {
        const auto at = text.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(DispatcherTest, ARefusedLocalPageReadsWhyAndNothingRuns)
{
    // The page of a refused loopback origin (or of 0.0.0.0, which names this
    // machine too) may read why: its preflight passes, and its call gets a
    // 403 that echoes its origin, with one line that names no uid. No
    // handler runs: an allowed call gets 503 here, from the JSON-RPC route
    // without a method table. Another site's page learns nothing, and none
    // is let past a Private Network Access preflight.
    const access_policy policy =
        listened({{"127.0.0.1 3000", own_uid}, {"127.0.0.1 3001", 65534}, {"127.0.0.1 3002", own_uid},
                  {"::1 3002", 65534}, {"127.0.0.1 8000", own_uid}, {"127.0.0.1 4000", own_uid},
                  {"::1 4000", own_uid}},
                 {"https://app.example"}, 8032, log);
    struct row {
        const char* origin;
        const char* told;  // null: not told
    };
    const row rows[] = {
        {"http://localhost:3000",
         "refused origin: http://localhost:3000 (nobody listens on [::1]:3000, where the browser may have loaded "
         "the page; listen on both 127.0.0.1 and [::1], or open it as http://127.0.0.1:3000)"},
        {"http://127.0.0.1:3001",
         "refused origin: http://127.0.0.1:3001 (another user listens on 127.0.0.1:3001, not the service's user; "
         "name the origin with --allow_origin to trust its pages)"},
        {"http://[::1]:3000",
         "refused origin: http://[::1]:3000 (nobody listens on [::1]:3000; the service's user listens on "
         "127.0.0.1:3000: open the page as http://127.0.0.1:3000, or have its server listen on [::1] too)"},
        {"http://[::1]:3002",
         "refused origin: http://[::1]:3002 (another user listens on [::1]:3002, not the service's user, which "
         "listens on 127.0.0.1:3002: open the page as http://127.0.0.1:3002)"},
        {"http://0.0.0.0:8000",
         "refused origin: http://0.0.0.0:8000 (0.0.0.0 is the address that a server listens on to take every "
         "address, not one to open pages at; open the page as http://127.0.0.1:8000)"},
        {"http://127.0.0.1:8032",
         "refused origin: http://127.0.0.1:8032 (the service's own port, which serves no page that may call it; "
         "serve the page from another port)"},
        {"http://evil.example", nullptr},
        {"https://app.example:444", nullptr},
        {"http://127.0.0.2:3000", nullptr},
        {"null", nullptr},
    };
    const std::string ping = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}";
    for (const auto& r : rows) {
        const std::string origin = std::string("Origin: ") + r.origin + "\r\n";
        answer("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" +
                   ping,
               policy);
        EXPECT_EQ(response.status(), 403) << r.origin;
        response.stock_response();
        const std::string_view block = response.header_block();
        if (r.told) {
            EXPECT_NE(block.find("Access-Control-Allow-Origin: " + std::string(r.origin) + "\r\n"),
                      std::string_view::npos)
                << r.origin;
            EXPECT_NE(block.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string_view::npos);
            EXPECT_EQ(response.body_text(), std::string(r.told) + "\n");
        } else {
            EXPECT_FALSE(has_cors_header()) << r.origin;
            EXPECT_NE(response.body_text().find("<h1>403 Forbidden</h1>"), std::string_view::npos) << r.origin;
        }

        // Its preflight, as a page of a public site sends it when the page
        // calls a private address.
        answer("OPTIONS /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
                   "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"
                   "Access-Control-Request-Private-Network: true\r\n\r\n",
               policy);
        EXPECT_EQ(response.status(), r.told ? 200 : 403) << r.origin;
        if (response.status() != 200) response.stock_response();
        EXPECT_EQ(has_cors_header(), r.told != nullptr) << r.origin;
        if (r.told) {
            EXPECT_NE(response.header_block().find("Access-Control-Allow-Methods: POST\r\n"), std::string_view::npos);
        }
        EXPECT_EQ(response.header_block().find("Private-Network"), std::string_view::npos) << r.origin;
    }
    // The same call from an allowed page runs.
    answer("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:4000\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(ping.size()) + "\r\n\r\n" + ping,
           policy);
    EXPECT_EQ(response.status(), 503);
}

TEST_F(DispatcherTest, CorsPreflight)
{
    answer("OPTIONS /clientaccesspolicy.xml HTTP/1.1\r\nHost: localhost:8032\r\nOrigin: http://localhost:3000\r\n"
           "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: content-type, x-custom\r\n\r\n");
    EXPECT_EQ(response.status(), 200);
    const std::string_view block = response.header_block();
    for (const char* line : {"Content-Type: text/plain; charset=utf-8\r\n",
                             "Access-Control-Allow-Origin: http://localhost:3000\r\n", "Vary: Origin\r\n",
                             "Access-Control-Allow-Credentials: true\r\n", "Access-Control-Allow-Methods: GET\r\n",
                             "Access-Control-Max-Age: 2592000\r\n", "Access-Control-Allow-Headers: Content-Type\r\n"}) {
        EXPECT_NE(block.find(line), std::string_view::npos) << line;
    }
    EXPECT_EQ(block.find('*'), std::string_view::npos);
    EXPECT_EQ(response.body_text(), "\r\n");
    EXPECT_FALSE(response.close());

    // Without requested headers none are allowed; HTTP/1.0 closes.
    answer("OPTIONS / HTTP/1.0\r\nOrigin: http://127.0.0.1\r\nAccess-Control-Request-Method: GET\r\n\r\n");
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.header_block().find("Access-Control-Allow-Headers"), std::string_view::npos);
    EXPECT_TRUE(response.close());

    // Each route allows the one method its handler takes.
    answer("OPTIONS /rpc/ HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://[::1]:3000\r\n"
           "Access-Control-Request-Method: POST\r\n"
           "Access-Control-Request-Headers: content-type\r\n\r\n");
    EXPECT_EQ(response.status(), 200);
    EXPECT_NE(response.header_block().find("Access-Control-Allow-Methods: POST\r\n"), std::string_view::npos);
    EXPECT_NE(response.header_block().find("Access-Control-Allow-Origin: http://[::1]:3000\r\n"), std::string_view::npos);

    answer("OPTIONS /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n\r\n");
    EXPECT_EQ(response.status(), 404);

    answer("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
           "Access-Control-Request-Method: GET\r\n\r\n");
    EXPECT_EQ(response.status(), 403);
}

TEST(RequestPathSplit, Table)
{
    struct row {
        const char* path;
        const char* folder;
        const char* file;
    };
    const row rows[] = {
        {"/catalog/7/thumb/12.jpg", "/catalog/7/thumb", "12.jpg"},
        {"/index.html", "/", "index.html"},
        {"/log/client/", "/log/client", ""},
        {"/", "/", ""},
        {"//", "/", ""},
        {"/rpc//", "/rpc/", ""},
    };
    for (const auto& r : rows) {
        http_request request;
        ASSERT_EQ(request.parse(std::string("GET ") + r.path + " HTTP/1.0\r\n\r\n"), 0);
        http_response response;
        request_context context(request, response);
        EXPECT_EQ(request_handler::split_request_path(request, context), 0) << r.path;
        EXPECT_EQ(context.path, r.path);
        EXPECT_EQ(context.folder, r.folder) << r.path;
        EXPECT_EQ(context.file, r.file) << r.path;
    }
    http_request incomplete;
    http_response response;
    request_context context(incomplete, response);
    EXPECT_EQ(request_handler::split_request_path(incomplete, context), 400);
}

}  // namespace
