#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include <temp_dir.hpp>

#include "test_support.hpp"

#include <remoting/dispatch_tables.hpp>
#include <remoting/response_handler.hpp>
#include <remoting/rpc_command.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/rpc_dispatcher.hpp>
#include <server/io_thread.hpp>
#include <server/services.hpp>

namespace {

using namespace media::remoting;
using namespace std::chrono_literals;

struct reply {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;

    bool has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// Whether the socket has bytes to read (or its end) within the wait; nothing is read.
bool readable_within(int fd, std::chrono::milliseconds wait = std::chrono::seconds(30))
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// A blocking client socket whose reads give up after half a minute, which
// a loaded machine's answers take well within.
class client {
public:
    explicit client(unsigned port, const char* address = "127.0.0.1", int family = AF_INET)
    {
        fd_ = ::socket(family, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        int rc;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, address, &a.sin_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, address, &a.sin6_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) {
            ::close(fd_);
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
    }
    ~client() { ::close(fd_); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Sends nothing more: the server reads the end of the request.
    void end_sending() { ::shutdown(fd_, SHUT_WR); }

    // 0 when the bytes went out, else the error.
    int try_send(std::string_view bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
    }

    // One response; nothing when the connection ends first.
    std::optional<reply> read_reply()
    {
        std::size_t head_end;
        while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        reply r;
        r.head = pending_.substr(0, head_end + 2);
        pending_.erase(0, head_end + 4);
        r.status = std::stoi(r.head.substr(9, 3));
        std::size_t length = 0;
        const auto at = r.head.find("\r\nContent-Length: ");
        if (at != std::string::npos) length = std::stoul(r.head.substr(at + 18));
        while (pending_.size() < length)
            if (!fill()) return std::nullopt;
        r.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return r;
    }

    // Everything until the server closes the connection (or a read fails).
    std::string read_to_end()
    {
        while (fill()) {
        }
        return std::exchange(pending_, {});
    }

    // True when the server closed the connection in order (no reset, no timeout).
    bool closed_by_server()
    {
        if (!pending_.empty()) return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        last_errno_ = n < 0 ? errno : 0;
        return n == 0;
    }
    int last_errno() const { return last_errno_; }
    // True once the server has begun its answer; nothing is read.
    bool answer_began() const { return readable_within(fd_); }

    // True when the server closes the connection within `wait`; what it
    // sends first is dropped.
    bool closed_within(std::chrono::milliseconds wait)
    {
        if (!readable_within(fd_, wait)) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    bool fill()
    {
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            last_errno_ = n < 0 ? errno : 0;
            return false;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    int last_errno_ = 0;
};

const std::string index_request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
// A call's head, its Content-Length to follow.
const std::string rpc_head = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n";

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = cutl::log_channel::create(dir.path(), "main");
        handler_dispatcher::instance(log, url_routes());
        service = std::make_shared<http_service>(nullptr, log);
    }
    void TearDown() override
    {
        stop();
        service.reset();
        handler_dispatcher::release_instance();
    }

    void start(const std::string& address = "127.0.0.1", std::uint32_t threads = 2)
    {
        server_config config;
        config.identity = "Zandor/0.1";
        config.address = address;
        config.port = "0";
        config.http_threads = threads;
        config.allow_origin = allowed_origins;
        service->start(config);
        service->start_threads();
        running = true;
    }
    void stop()
    {
        if (!std::exchange(running, false)) return;
        service->stop();
        service->join();
    }
    unsigned port() const { return service->listening_port(); }

    std::string log_text() const
    {
        std::ifstream in(log->path().string(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool wait_for_log(const std::string& text) const
    {
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
            if (log_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // A client whose call holds its body's room in the budget once the
    // server has its head, the body never sent whole.
    std::unique_ptr<client> holding_room(const memory_budget& bodies, std::size_t length)
    {
        auto holder = std::make_unique<client>(port());
        holder->send(rpc_head + "Content-Length: " + std::to_string(length) + "\r\n\r\n{");
        for (int i = 0; i < 500 && bodies.used() == 0; ++i) std::this_thread::sleep_for(10ms);
        return holder;
    }

    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> log;
    std::shared_ptr<http_service> service;
    std::vector<std::string> allowed_origins;  // for the next start
    bool running = false;
};

TEST_F(ServerTest, EphemeralPortAndBusyPort)
{
    start();
    ASSERT_NE(port(), 0u);
    EXPECT_EQ(service->port_text(), "0");

    http_service second(nullptr, log);
    server_config config;
    config.identity = "Zandor/0.1";
    config.address = "127.0.0.1";
    config.port = std::to_string(port());
    try {
        second.start(config);
        ADD_FAILURE() << "a busy port was bound";
    } catch (const network_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot listen on 127.0.0.1:" + config.port + ": " +
                                             boost::system::error_code(EADDRINUSE, boost::system::system_category()).message());
        EXPECT_STREQ(e.step(), "bind");
    }

    // The address and port as configured; an IPv6 address in brackets.
    struct row {
        const char* address;
        const char* port;
        const char* step;
        const char* shown;
    };
    const row rows[] = {
        {"192.0.2.1", "0", "bind", "cannot listen on 192.0.2.1:0: "},  // not an address of this machine
        {"2001:db8::1", "8032", nullptr, "cannot listen on [2001:db8::1]:8032: "},  // bind, or open without IPv6
        {"no-such-host.invalid", "0", "resolve", "cannot listen on no-such-host.invalid:0: "},
        {"127.0.0.1", "99999", "resolve", "cannot listen on 127.0.0.1:99999: "},
    };
    for (const auto& r : rows) {
        http_service failing(nullptr, log);
        config.address = r.address;
        config.port = r.port;
        try {
            failing.start(config);
            ADD_FAILURE() << r.address;
        } catch (const network_error& e) {
            if (r.step) {
                EXPECT_STREQ(e.step(), r.step) << e.what();
            }
            EXPECT_EQ(std::string(e.what()).rfind(r.shown, 0), 0u) << e.what();
        }
    }
}

TEST_F(ServerTest, RequestByteByByte)
{
    start();
    client whole(port());
    whole.send(index_request);
    const auto expected = whole.read_reply();
    ASSERT_TRUE(expected);
    EXPECT_EQ(expected->status, 200);

    client slow(port());
    for (char c : index_request) {
        slow.send(std::string_view(&c, 1));
        std::this_thread::sleep_for(1ms);
    }
    const auto r = slow.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->has("Server: Zandor/0.1"));
    EXPECT_TRUE(r->has("Content-Type: text/html; charset=utf-8"));
    // Same page but for the time at its end.
    EXPECT_EQ(r->body.substr(0, r->body.find("<small>")), expected->body.substr(0, expected->body.find("<small>")));
}

TEST_F(ServerTest, KeepAliveAndPipelining)
{
    start();
    client c(port());
    c.send(index_request);
    ASSERT_EQ(c.read_reply()->status, 200);
    c.send(index_request);
    ASSERT_EQ(c.read_reply()->status, 200);

    // Three requests in one write, the last one closing: three answers in
    // order, then the server closes.
    c.send("GET /clientaccesspolicy.xml HTTP/1.1\r\nHost: localhost\r\n\r\n" + index_request +
           "GET / HTTP/1.0\r\n\r\n");
    const auto first = c.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body.size(), 286u);
    const auto second = c.read_reply();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has("Content-Location: /index.html"));
    const auto third = c.read_reply();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has("Content-Location: /index.html"));
    EXPECT_TRUE(third->has("Connection: close"));
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, ErrorsAreStockPagesAndClose)
{
    start();
    struct row {
        std::string request;
        int status;
        const char* logged;
    };
    const row rows[] = {
        {"GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "/nothing - 404 Not Found\r\n"},
        {"BR@W / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "\t - 400 Bad Request\r\n"},
        {"GET / HTTP/3.0\r\n\r\n", 505, "\t - 505 HTTP Version Not Supported\r\n"},
        {"POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi", 405, "/index.html - 405"},
        {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "refused host: evil.example (not a loopback"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n", 403, "refused origin"},
        {"POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n", 413,
         "413 Request Entity Too Large"},
        {"GET /caf%E9 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, nullptr},
    };
    for (const auto& r : rows) {
        client c(port());
        c.send(r.request);
        const auto answer = c.read_reply();
        ASSERT_TRUE(answer) << r.request;
        EXPECT_EQ(answer->status, r.status) << r.request;
        EXPECT_TRUE(answer->has("Connection: close")) << r.request;
        EXPECT_TRUE(answer->has("Content-Type: text/html; charset=utf-8")) << r.request;
        EXPECT_EQ(answer->head.find("Access-Control"), std::string::npos) << r.request;
        EXPECT_TRUE(c.closed_by_server()) << r.request << " errno " << c.last_errno();
        if (r.logged) {
            EXPECT_TRUE(wait_for_log(r.logged)) << r.logged;
        }
    }
    // None of it hurt the server.
    client after(port());
    after.send(index_request);
    EXPECT_EQ(after.read_reply()->status, 200);
}

TEST_F(ServerTest, RefusedHostsAndOriginsAreLoggedOnceOtherAnswersEachTime)
{
    // A page of any site can make the browser ask without end: a refused
    // host or origin is named once, however often it comes. Any other
    // answer but 200 leaves the dispatcher's record (no route, or the
    // route's status) and the connection's, with the whole path.
    start();
    const std::string long_path = "/" + std::string(299, 'a');
    struct row {
        std::string request;
        int status;
        std::string marker;  // in the lines that the requests leave
        std::size_t lines;   // after 100 of them
    };
    const row rows[] = {
        {"GET " + long_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, long_path, 200},
        {"POST /index.html?" + std::string(300, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405,
         "/index.html", 200},
        {"GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 403, "rebound.example", 1},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://other.example\r\n\r\n", 403, "other.example", 1},
    };
    for (const auto& r : rows) {
        for (int i = 0; i < 100; ++i) {
            client c(port());
            c.send(r.request);
            const auto answer = c.read_reply();
            ASSERT_TRUE(answer) << r.request;
            ASSERT_EQ(answer->status, r.status) << r.request;
        }
    }
    // Each line is written before its answer.
    const std::string text = log_text();
    for (const auto& r : rows) {
        std::size_t lines = 0;
        for (std::size_t at = 0, end = 0; at < text.size(); at = end + 1) {
            end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string_view line(text.data() + at, end - at + 1);
            if (line.find(r.marker) != std::string_view::npos) ++lines;
        }
        EXPECT_EQ(lines, r.lines) << r.marker << "\n" << text.substr(0, 2000);
    }
    EXPECT_NE(text.find("unrecognized url:" + long_path + "\r\n"), std::string::npos);
    EXPECT_NE(text.find(long_path + " - 404 Not Found\r\n"), std::string::npos);
    EXPECT_NE(text.find("/index.html 405 Method Not Allowed\r\n"), std::string::npos);
    EXPECT_EQ(text.find(" - 403 Forbidden"), std::string::npos) << "a line for each refused request";
}

// A body that finds no room beside those in flight waits for it, unread, in
// line with the others; past the wait's bound it is refused (503) with the
// time to come back, in one line of the log. One that the room under the
// memory ceilings could never hold is refused at once and says so, in place
// of the stock page.
TEST_F(ServerTest, ABodyWithoutRoomWaitsThenIsRefusedInOneLine)
{
    struct row {
        const char* what;
        memory_budget::room_rule room;
        bool told_short;
        // Long where it is not to be waited out: told at once, even on a
        // slow machine.
        std::chrono::milliseconds wait;
    };
    const row rows[] = {
        {"others hold the room", nullptr, false, 300ms},
        {"the ceilings leave too little", [](std::uint64_t) noexcept -> std::uint64_t { return 700000; }, true,
         10000ms},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        const auto bodies = std::make_shared<memory_budget>(1u << 20, 0, r.room);
        service->connection_options().bodies = bodies;
        service->connection_options().room_wait = r.wait;
        start();
        const std::size_t logged = log_text().size();
        const auto holder = holding_room(*bodies, 500000);
        ASSERT_GT(bodies->used(), 0u);
        client refused(port());
        const auto began = std::chrono::steady_clock::now();
        refused.send(rpc_head + "Content-Length: 800000\r\n\r\n");
        const auto answer = refused.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(answer->body == "not enough memory\n", r.told_short) << answer->body;
        EXPECT_EQ(answer->has("Retry-After: 2"), !r.told_short) << answer->head;
        EXPECT_EQ(std::chrono::steady_clock::now() - began >= r.wait, !r.told_short);
        const std::string text = log_text().substr(logged);
        std::size_t lines = 0;
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << text;
    }
}

// A body that waits for room goes on once another request gives it back,
// and its call is answered.
TEST_F(ServerTest, ABodyThatWaitsForRoomIsServedOnceRoomComesBack)
{
    const auto rpc = rpc_dispatcher::instance(log, rpc_methods());
    struct released {
        ~released() { rpc_dispatcher::release_instance(); }
    } after;
    const auto bodies = std::make_shared<memory_budget>(1u << 20, 0);
    service->connection_options().bodies = bodies;
    start();
    auto holder = holding_room(*bodies, 900000);
    ASSERT_GT(bodies->used(), 0u);

    const std::string call = R"({"jsonrpc":"2.0","method":"ping","params":{"data":")" + std::string(600000, 'p') +
                             R"("},"id":1})";
    client waiting(port());
    waiting.send(rpc_head + "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    holder.reset();  // its connection ends, and its body's room comes back
    waiting.send(call);
    const auto answer = waiting.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->head;
    EXPECT_NE(answer->body.find(std::string(600000, 'p')), std::string::npos);
}

// A handler that runs out of memory, as one may under a ceiling.
class short_handler : public response_handler {
public:
    void handle(request_context&) override { throw std::bad_alloc(); }
};

// A request that runs out of memory, on the HTTP thread or on the pool, is
// answered with the fixed 503, which an allowed origin's page reads as it
// reads any other answer, and which the log names as it was sent.
TEST_F(ServerTest, AShortageIsAnsweredWithTheFixed503ThatAnAllowedPageReads)
{
    handler_dispatcher::instance()->add_route([] {}, [] { return std::make_shared<short_handler>(); }, "^/short$",
                                              http_method::get, never_waits);
    handler_dispatcher::instance()->add_route([] {}, [] { return std::make_shared<short_handler>(); },
                                              "^/short-on-pool$", http_method::get, may_wait);
    allowed_origins = {"https://app.example:8443"};
    start();
    for (const char* path : {"/short", "/short-on-pool"}) {
        for (const bool with_origin : {false, true}) {
            SCOPED_TRACE(std::string(path) + (with_origin ? " with its origin" : ""));
            client c(port());
            c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                   (with_origin ? "Origin: https://app.example:8443\r\n" : "") + "\r\n");
            const auto answer = c.read_reply();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 503);
            EXPECT_EQ(answer->body, "not enough memory\n");
            EXPECT_TRUE(answer->has("Vary: Origin")) << answer->head;
            EXPECT_EQ(answer->has("Access-Control-Allow-Origin: https://app.example:8443"), with_origin) << answer->head;
            EXPECT_EQ(answer->has("Access-Control-Allow-Credentials: true"), with_origin) << answer->head;
            EXPECT_TRUE(c.closed_by_server()) << "errno " << c.last_errno();
        }
        EXPECT_TRUE(wait_for_log(std::string(path) + " 503 Service Temporarily Unavailable\r\n")) << path;
    }
    EXPECT_EQ(log_text().find(" 500 "), std::string::npos) << log_text();
}

TEST_F(ServerTest, OversizedHeadIsAnsweredNotReset)
{
    start();
    client c(port());
    // More than the bound, so the server answers while bytes are still unread.
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (request.size() < 200 * 1024) request += "X-Filler: " + std::string(100, 'f') + "\r\n";
    request += "\r\n";
    c.send(request);
    const auto answer = c.read_reply();
    ASSERT_TRUE(answer) << "errno " << c.last_errno();
    EXPECT_EQ(answer->status, 431);
    EXPECT_TRUE(c.closed_by_server()) << "errno " << c.last_errno();
}

TEST_F(ServerTest, IdleConnectionsAreClosed)
{
    service->connection_options().idle_timeout = 300ms;
    start();
    const auto began = std::chrono::steady_clock::now();
    client silent(port());
    EXPECT_TRUE(silent.closed_by_server());

    client kept(port());
    kept.send(index_request);
    ASSERT_EQ(kept.read_reply()->status, 200);
    kept.send("GET / HT");  // a request begun and never ended
    EXPECT_TRUE(kept.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
}

// Sends the text, then one byte of `drip` after another, a little apart:
// true when the server closes the connection meanwhile, false when it still
// takes bytes after ten seconds.
bool trickle_until_closed(client& c, const std::string& text, char drip)
{
    c.send(text);
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (c.try_send(std::string_view(&drip, 1)) != 0) return true;
        if (c.closed_within(50ms)) return true;
    }
    return false;
}

TEST_F(ServerTest, TrickledRequestsAreCutOff)
{
    // Each byte comes well within the idle time; the request as a whole does not.
    service->connection_options().head_timeout = 300ms;
    service->connection_options().body_timeout = 300ms;
    start();
    struct row {
        const char* what;
        std::string text;
        char drip;
    };
    const row rows[] = {
        {"request line", "GET /index", 'x'},
        {"headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 'x'},
        {"body", rpc_head + "Content-Length: 100000\r\n\r\n{", ' '},
    };
    for (const auto& r : rows) {
        client c(port());
        EXPECT_TRUE(trickle_until_closed(c, r.text, r.drip)) << r.what;
    }
    client after(port());
    after.send(index_request);
    EXPECT_EQ(after.read_reply()->status, 200);
}

TEST_F(ServerTest, HeadDeadlineRunsFromEachRequestsFirstByte)
{
    // A kept connection may wait between requests for the idle time; only a
    // request begun has to be finished in time.
    service->connection_options().head_timeout = 200ms;
    start();
    client c(port());
    c.send(index_request);
    ASSERT_EQ(c.read_reply()->status, 200);
    std::this_thread::sleep_for(600ms);
    c.send(index_request);
    ASSERT_EQ(c.read_reply()->status, 200);
    c.send("GET / HT");
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, AtTheBoundIdleConnectionsMakeRoom)
{
    service->connection_options().max_connections = 3;
    start();
    // Connections that never sent a byte go first, the oldest of them
    // first, however long a kept one has waited since its last answer (an
    // owner's client that keeps its connection between calls); then the
    // one that has waited longest.
    client kept(port());
    kept.send(index_request);
    ASSERT_EQ(kept.read_reply()->status, 200);
    std::this_thread::sleep_for(50ms);
    client silent(port());
    std::this_thread::sleep_for(50ms);
    client later_silent(port());
    std::this_thread::sleep_for(50ms);
    std::vector<std::unique_ptr<client>> newer;  // kept open, waiting in their turn
    for (client* going : {&silent, &later_silent, &kept}) {
        newer.push_back(std::make_unique<client>(port()));
        newer.back()->send(index_request);
        const auto answer = newer.back()->read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(going->closed_by_server()) << "errno " << going->last_errno();
    }
    EXPECT_TRUE(wait_for_log("closing idle connections to make room: 3 connections open"));
}

TEST_F(ServerTest, AtTheBoundBusyConnectionsStay)
{
    service->connection_options().max_connections = 2;
    start();
    // Connections in the middle of a request are not idle: these wait for
    // their bodies, as the server's "100 Continue" shows.
    auto first = std::make_unique<client>(port());
    client second(port());
    for (client* c : {first.get(), &second}) {
        c->send("POST /log/app HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
                "Expect: 100-continue\r\n\r\n");
        ASSERT_EQ(c->read_reply()->status, 100);
    }
    client refused(port());
    EXPECT_TRUE(refused.closed_by_server()) << "errno " << refused.last_errno();
    EXPECT_TRUE(wait_for_log("connection refused: 2 connections open"));

    // A slot comes free once the server has seen a client go.
    first.reset();
    bool served = false;
    for (const auto until = std::chrono::steady_clock::now() + 5s; !served && std::chrono::steady_clock::now() < until;) {
        client c(port());
        if (c.try_send(index_request) == 0) {
            const auto answer = c.read_reply();
            served = answer && answer->status == 200;
        }
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
    second.send("-hello");
    const auto answer = second.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503) << "answered: no catalog engine takes client logs here";
}

// Owners of the clients' sockets by client port, the service's own uid for
// any other.
class owners_by_port : public socket_owner_lookup {
public:
    std::optional<uid_t> owner(const endpoint&, const endpoint& remote) override
    {
        std::lock_guard lock(mutex);
        const auto found = owners.find(remote.port());
        return found == owners.end() ? std::optional<uid_t>(::geteuid()) : found->second;
    }
    static inline std::mutex mutex;
    static inline std::map<unsigned short, std::optional<uid_t>> owners;
};

TEST_F(ServerTest, PeersOfOtherUsersAreClosedUnread)
{
    service->set_socket_owner_lookup(std::make_unique<owners_by_port>());
    start();
    const uid_t other = ::geteuid() + 1;
    for (const auto owner : {std::optional<uid_t>(other), std::optional<uid_t>(other), std::optional<uid_t>()}) {
        // The client's port is known once it is bound, before it connects.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        {
            std::lock_guard lock(owners_by_port::mutex);
            owners_by_port::owners[ntohs(a.sin_port)] = owner;
        }
        a.sin_port = htons(static_cast<std::uint16_t>(port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        (void)::send(fd, index_request.data(), index_request.size(), MSG_NOSIGNAL);
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "nothing is answered";
        ::close(fd);
    }
    client own(port());
    own.send(index_request);
    EXPECT_EQ(own.read_reply()->status, 200);
    const std::string once = "refused connection of uid " + std::to_string(other) + " ";
    EXPECT_TRUE(wait_for_log(once));
    EXPECT_TRUE(wait_for_log("no open socket of this machine has its end"));
    const std::string text = log_text();
    EXPECT_EQ(text.find(once), text.rfind(once)) << "once per user";
    EXPECT_EQ(text.find("/index.html"), text.rfind("/index.html")) << "only the own user's request was read";
}

TEST_F(ServerTest, ClosingConnectionLingersOnlyBriefly)
{
    // After a closing answer the server reads what the client still sends
    // for the linger time, not for the (long) idle time, then closes.
    service->connection_options().linger_time = 200ms;
    start();
    client c(port());
    c.send("GET / HTTP/1.0\r\n\r\n");
    ASSERT_EQ(c.read_reply()->status, 200);
    EXPECT_TRUE(c.closed_by_server());
    std::this_thread::sleep_for(600ms);
    // The server's socket is gone: what the client sends now is refused
    // with a reset, after which sending fails.
    c.send("x");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.try_send("y"), EPIPE);
}

// A body answered unread (here one that waited out its room) is read and
// dropped while its client still sends it: a client mostly reads the answer
// once it has sent its whole request, and would read a reset in place of
// the 503 that tells it when to come back.
TEST_F(ServerTest, ARefusedBodyIsDroppedWhileItsClientStillSendsIt)
{
    const auto bodies = std::make_shared<memory_budget>(1u << 20, 0);
    service->connection_options().bodies = bodies;
    service->connection_options().room_wait = 300ms;
    service->connection_options().linger_time = 300ms;
    start();
    const auto holder = holding_room(*bodies, 500000);
    ASSERT_GT(bodies->used(), 0u);

    client refused(port());
    constexpr std::size_t length = 800000;
    constexpr std::size_t piece = 40000;
    refused.send(rpc_head + "Content-Length: " + std::to_string(length) + "\r\n\r\n");
    ASSERT_TRUE(refused.answer_began());
    // The body goes out over several linger times, with shorter pauses.
    for (std::size_t sent = 0; sent < length; sent += piece) {
        ASSERT_EQ(refused.try_send(std::string(piece, ' ')), 0) << sent << " bytes sent";
        std::this_thread::sleep_for(50ms);
    }
    refused.end_sending();
    const auto answer = refused.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_TRUE(answer->has("Retry-After: 2")) << answer->head;
    EXPECT_TRUE(refused.closed_by_server()) << "errno " << refused.last_errno();
}

// What is read after an answer is bounded all the same: bytes past the body
// that the head announced, and a body that trickles for longer than a body
// may take, are cut off.
TEST_F(ServerTest, WhatIsDroppedAfterARefusalIsBounded)
{
    struct row {
        const char* what;
        std::size_t announced;
        std::string sent;  // before the trickle
        std::chrono::milliseconds body_time;
    };
    const row rows[] = {
        {"bytes past the body", 40000, std::string(40000, ' '), 60000ms},
        {"a body that trickles", 60000000, "", 1000ms},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        service->connection_options().linger_time = 300ms;
        service->connection_options().body_timeout = r.body_time;
        start();
        client c(port());
        // Refused for its Host, before its body is read.
        c.send("POST /rpc HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json-rpc\r\nContent-Length: " +
               std::to_string(r.announced) + "\r\n\r\n");
        ASSERT_TRUE(c.answer_began());
        // The answer's end comes at once; the socket closes later, and the
        // bytes sent after it are refused.
        c.send(r.sent);
        bool refused = false;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             !refused && std::chrono::steady_clock::now() < until;) {
            refused = c.try_send(" ") != 0;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(refused);
    }
}

TEST_F(ServerTest, FailedAcceptIsLoggedAndAcceptingGoesOn)
{
    // Accept failures as a process out of descriptors sees them. (Running
    // the test process itself out of descriptors would also starve the
    // sanitizers, which need descriptors of their own.)
    start();
    struct row {
        boost::system::error_code error;
        const char* logged;
    };
    const row rows[] = {
        {boost::asio::error::no_descriptors, "accept failed: Too many open files; closing idle connections"},
        {boost::asio::error::connection_aborted, "accept failed: Software caused connection abort\r\n"},
    };
    for (const auto& r : rows) {
        service->inject_accept_error(r.error);
        {
            client refused(port());
            EXPECT_FALSE(refused.read_reply());
        }
        EXPECT_TRUE(wait_for_log(r.logged)) << r.logged;
        client c(port());
        c.send(index_request);
        const auto answer = c.read_reply();
        ASSERT_TRUE(answer) << r.logged;
        EXPECT_EQ(answer->status, 200);
    }
}

TEST_F(ServerTest, AcceptOutOfDescriptorsClosesTheLongestIdleConnection)
{
    // As at the bound: the idle connection goes to make room, and the next
    // client is served on its descriptor.
    start();
    client kept(port());
    kept.send(index_request);
    ASSERT_EQ(kept.read_reply()->status, 200);
    service->inject_accept_error(boost::asio::error::no_descriptors);
    {
        client refused(port());
        EXPECT_FALSE(refused.read_reply());
    }
    EXPECT_TRUE(kept.closed_within(5s));
    client c(port());
    c.send(index_request);
    const auto answer = c.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(ServerTest, Ipv6SocketAcceptsIpv4)
{
    {
        const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool usable = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (probe >= 0) ::close(probe);
        if (!usable) GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    start("::");
    for (const auto& [address, family] : {std::pair{"127.0.0.1", AF_INET}, std::pair{"::1", AF_INET6}}) {
        client c(port(), address, family);
        c.send("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
        const auto answer = c.read_reply();
        ASSERT_TRUE(answer) << address;
        EXPECT_EQ(answer->status, 200) << address;
    }
}

TEST_F(ServerTest, ManyClientsAtOnce)
{
    start("127.0.0.1", 4);
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            client c(port());
            for (int k = 0; k < 50; ++k) {
                c.send(k % 2 ? index_request
                             : "GET /nothing/" + std::to_string(k) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                const auto answer = c.read_reply();
                if (!answer) return;
                if (k % 2 == 0) {
                    // a stock page closes: go on with a new connection
                    if (answer->status == 404) ++served;
                    return;
                }
                if (answer->status == 200) ++served;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(served.load(), 8);
}

// Holds its HTTP thread until released, as a command that waits does.
class blocking_handler : public response_handler {
public:
    static inline std::mutex mutex;
    static inline std::condition_variable released_cv;
    static inline bool released = false;

    void handle(request_context& context) override
    {
        std::unique_lock lock(mutex);
        released_cv.wait_for(lock, 10s, [] { return released; });
        context.response.start_text(200);
        context.response.finish(close_);
    }
};

TEST_F(ServerTest, BlockedHandlerDoesNotStallOtherConnections)
{
    handler_dispatcher::instance()->add_route([] {}, [] { return std::make_shared<blocking_handler>(); }, "^/wait$",
                                              http_method::get);
    start("127.0.0.1", 2);
    client waiting(port());
    waiting.send("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::this_thread::sleep_for(100ms);

    // Every other connection is served by the other thread meanwhile.
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
        client c(port());
        c.send(index_request);
        const auto answer = c.read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

    {
        std::lock_guard lock(blocking_handler::mutex);
        blocking_handler::released = true;
    }
    blocking_handler::released_cv.notify_all();
    const auto answer = waiting.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// A JSON-RPC command that waits, as close_proc waits for a procedure:
// it holds its thread until released.
class held_command : public rpc_command {
public:
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool started = false;
    static inline bool released = false;

    void execute(rpc_request& request) override
    {
        std::unique_lock lock(mutex);
        started = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [] { return released; });
        request.result = json{{"held", true}};
    }
    static void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
};

std::string rpc_call(const std::string& method)
{
    const std::string body = R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"data":"x"},"id":1})";
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The table's methods and "hold", for one test.
struct with_held_command {
    explicit with_held_command(const std::shared_ptr<cutl::log_channel>& log)
        : rpc(rpc_dispatcher::instance(log, rpc_methods()))
    {
        rpc->register_command("hold", [] { return std::make_shared<held_command>(); });
    }
    ~with_held_command()
    {
        held_command::release();
        rpc_dispatcher::release_instance();
    }
    // Sends the holding method on the connection; false unless the command
    // then runs.
    static bool hold(client& c, const std::string& method = "hold")
    {
        c.send(rpc_call(method));
        std::unique_lock lock(held_command::mutex);
        return held_command::cv.wait_for(lock, 5s, [] { return held_command::started; });
    }
    std::shared_ptr<rpc_dispatcher> rpc;
};

TEST_F(ServerTest, SlowCommandDoesNotDelayRequestsOnItsThread)
{
    const with_held_command methods(log);
    // One HTTP thread: every connection is served by the thread that read
    // the slow call.
    start("127.0.0.1", 1);

    client waiting(port());
    ASSERT_TRUE(with_held_command::hold(waiting));

    const auto began = std::chrono::steady_clock::now();
    client kept(port());
    for (int i = 0; i < 3; ++i) {
        client fresh(port());
        for (client* c : {&fresh, &kept}) {
            c->send(rpc_call("ping"));
            const auto answer = c->read_reply();
            ASSERT_TRUE(answer) << i;
            EXPECT_EQ(answer->status, 200);
            EXPECT_NE(answer->body.find(R"("data":"x")"), std::string::npos) << answer->body;
        }
        fresh.send(index_request);
        const auto page = fresh.read_reply();
        ASSERT_TRUE(page) << i;
        EXPECT_EQ(page->status, 200);
    }
    // The command holds its thread for up to 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);

    held_command::release();
    const auto answer = waiting.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find(R"("result":{"held":true})"), std::string::npos) << answer->body;

    // The slow call was started on the HTTP thread and run again off it:
    // its records are written once, by the run that did the work.
    ASSERT_TRUE(wait_for_log("rpc < hold"));
    const std::string text = log_text();
    EXPECT_EQ(occurrences(text, "rpc > hold"), 1u);
    EXPECT_EQ(occurrences(text, "rpc < hold"), 1u);
    EXPECT_EQ(occurrences(text, "/rpc 200 OK"), 7u);  // six pings and the slow call
}

// An answer sent whole from the pool gives back what its exchange held
// before the HTTP thread takes the connection back: its client, answered,
// may call again at once, and a shortage then met is judged beside nothing.
TEST_F(ServerTest, AnAnswerSentFromThePoolLetsGoOfItsRoomAsItGoes)
{
    const with_held_command methods(log);
    const auto bodies = std::make_shared<memory_budget>(1u << 20, 0);
    service->connection_options().bodies = bodies;
    start("127.0.0.1", 1);
    for (const char* connection : {"close", "keep-alive"}) {
        SCOPED_TRACE(connection);
        {
            const std::lock_guard lock(held_command::mutex);
            held_command::started = held_command::released = false;
        }
        client asking(port());
        const std::string body = R"({"jsonrpc":"2.0","method":"hold","params":{},"id":1})";
        asking.send(rpc_head + "Connection: " + connection + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
        {
            std::unique_lock lock(held_command::mutex);
            ASSERT_TRUE(held_command::cv.wait_for(lock, 10s, [] { return held_command::started; }));
        }
        ASSERT_GT(bodies->used(), 0u);
        // The one HTTP thread is busy elsewhere while the answer goes.
        std::promise<void> busy;
        std::promise<void> go_on;
        boost::asio::post(service->io_context(), [&busy, done = go_on.get_future().share()] {
            busy.set_value();
            done.wait();
        });
        busy.get_future().wait();
        held_command::release();
        const auto answer = asking.read_reply();
        // The room goes just after the answer's last byte.
        for (int i = 0; i < 500 && bodies->used() != 0; ++i) std::this_thread::sleep_for(10ms);
        const std::uint64_t held = bodies->used();
        go_on.set_value();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(held, 0u);
    }
}

// Echoes its data and says whether it ran off the HTTP threads; "fail" fails.
class brief_command : public rpc_command {
public:
    void execute(rpc_request& request) override
    {
        const std::string data = request.params.at("data").get<std::string>();
        if (data == "fail") throw std::runtime_error("failed on purpose");
        request.result = json{{"data", data}, {"pool", !on_io_thread()}};
    }
};

std::string brief_call(const std::string& data, int id)
{
    const std::string body =
        R"({"jsonrpc":"2.0","method":"brief","params":{"data":")" + data + R"("},"id":)" + std::to_string(id) + "}";
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Brief calls of many connections of one HTTP thread go to the pool
// together and come back together: each answer reaches its own connection,
// in order on a connection, a failing call fails alone, and a command that
// holds a pool thread meanwhile holds none of them up.
TEST_F(ServerTest, BriefCallsOfOneThreadAnswerEachItsOwnConnection)
{
    const with_held_command methods(log);
    methods.rpc->register_command("brief", [] { return std::make_shared<brief_command>(); }, waits_briefly);
    start("127.0.0.1", 1);

    client waiting(port());
    ASSERT_TRUE(with_held_command::hold(waiting));

    // Every request is sent before any answer is read, so that several
    // reach the thread in one round.
    std::vector<std::unique_ptr<client>> clients;
    const std::vector<std::string> data = {"c0", "c1", "fail", "c3", "c4", "c5"};
    for (std::size_t i = 0; i < data.size(); ++i) clients.push_back(std::make_unique<client>(port()));
    client pipelined(port());
    pipelined.send(brief_call("p1", 101) + brief_call("p2", 102));
    for (std::size_t i = 0; i < data.size(); ++i) clients[i]->send(brief_call(data[i], static_cast<int>(i)));

    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto answer = clients[i]->read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(answer->status, 200);
        const auto reply = json::parse(answer->body);
        EXPECT_EQ(reply.at("id"), static_cast<int>(i));
        if (data[i] == "fail") {
            EXPECT_EQ(reply.at("error").at("message"), "failed on purpose") << answer->body;
        } else {
            EXPECT_EQ(reply.at("result"), (json{{"data", data[i]}, {"pool", true}})) << answer->body;
        }
    }
    for (const auto& [id, text] : {std::pair{101, "p1"}, std::pair{102, "p2"}}) {
        const auto answer = pipelined.read_reply();
        ASSERT_TRUE(answer) << id;
        const auto reply = json::parse(answer->body);
        EXPECT_EQ(reply.at("id"), id);
        EXPECT_EQ(reply.at("result").at("data"), text);
    }

    // Every call's records, each once.
    held_command::release();
    ASSERT_TRUE(waiting.read_reply());
    ASSERT_TRUE(wait_for_log("rpc < hold"));
    const std::string text = log_text();
    EXPECT_EQ(occurrences(text, "rpc > brief"), 8u);
    EXPECT_EQ(occurrences(text, "rpc < brief"), 7u);
    EXPECT_EQ(occurrences(text, "error brief"), 1u);
    EXPECT_EQ(occurrences(text, "/rpc 200 OK"), 9u);
}

// Answers with as many bytes of text as asked ("size").
class sized_command : public rpc_command {
public:
    void execute(rpc_request& request) override
    {
        request.result = json{{"text", std::string(request.params.at("size").get<std::size_t>(), 'x')}};
    }
};

std::string sized_call(std::size_t size, const std::string& headers = {})
{
    const std::string body =
        R"({"jsonrpc":"2.0","method":"sized","params":{"size":)" + std::to_string(size) + R"(},"id":1})";
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Type: application/json-rpc\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The length of the answer's text; read without a parse, which would keep
// the client past the idle time.
std::size_t sized_text(const std::optional<reply>& answer)
{
    if (!answer || answer->status != 200) return 0;
    const std::string head = R"({"jsonrpc":"2.0","result":{"text":")";
    if (!answer->body.starts_with(head)) return 0;
    const auto end = answer->body.find_first_not_of('x', head.size());
    return end == std::string::npos || answer->body.compare(end, std::string::npos, R"("},"id":1})") != 0
               ? 0
               : end - head.size();
}

// The pool sends a brief call's answer itself when the socket takes it at
// once; the connection still keeps its rules: an answer longer than the
// socket takes arrives whole and the next call after it, read once it was
// sent, "Connection: close" closes, an idle connection is closed in time,
// and a command that outlasts the idle time is still answered.
TEST_F(ServerTest, AnswersSentFromThePoolKeepTheConnectionsRules)
{
    const with_held_command methods(log);
    methods.rpc->register_command("sized", [] { return std::make_shared<sized_command>(); }, waits_briefly);
    // A busy machine's client may take seconds to read the long answer,
    // which the server wrote before that: its idle time runs meanwhile.
    start("127.0.0.1", 1);
    {
        client big(port());
        big.send(sized_call(std::size_t{8} << 20));
        std::this_thread::sleep_for(100ms);  // the socket fills meanwhile
        EXPECT_EQ(sized_text(big.read_reply()), std::size_t{8} << 20);
        big.send(sized_call(3));
        EXPECT_EQ(sized_text(big.read_reply()), 3u);
    }
    stop();
    service = std::make_shared<http_service>(nullptr, log);
    service->connection_options().idle_timeout = 2s;
    start("127.0.0.1", 1);

    client closing(port());
    closing.send(sized_call(3, "Connection: close\r\n"));
    EXPECT_EQ(sized_text(closing.read_reply()), 3u);
    EXPECT_TRUE(closing.closed_within(3s));

    client idle(port());
    idle.send(sized_call(3));
    EXPECT_EQ(sized_text(idle.read_reply()), 3u);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.closed_within(6s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);

    client waiting(port());
    ASSERT_TRUE(with_held_command::hold(waiting));
    std::this_thread::sleep_for(4500ms);
    held_command::release();
    const auto held = waiting.read_reply();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 200);
}

// Answers /<kind>/<length>[/<end>] with a body of that many counted bytes,
// of which the first <end> can be had:
// - pieces (on the HTTP thread), pooled (on the pool), waiting (on the
//   pool, from a source whose reads may wait): read a piece at a time;
// - file (on the pool), ifile (on the HTTP thread), cold (on the HTTP
//   thread, the file's pages first dropped from memory): the file of <end>
//   bytes as the file route sends it;
// - kept: bytes that answers share; memory: the response's own.
class bodies_handler : public response_handler {
public:
    static inline std::atomic<int> sources{0};
    static inline std::string folder;

    // A file of `end` counted bytes, written through to the disk so that
    // its pages can be dropped from memory.
    static std::string counted_file(std::uint64_t end)
    {
        static std::mutex writing;
        std::lock_guard lock(writing);
        const std::string path = folder + "/" + std::to_string(end);
        if (::access(path.c_str(), F_OK) == 0) return path;
        zandor_test::write_file(path + ".new", zandor_test::counted(end));
        const int fd = ::open((path + ".new").c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
        std::rename((path + ".new").c_str(), path.c_str());
        return path;
    }

    void handle(request_context& context) override
    {
        const std::string kind = context.path.substr(1, context.path.find('/', 1) - 1);
        std::istringstream path(context.path.substr(kind.size() + 2));
        std::uint64_t length = 0;
        path >> length;
        std::uint64_t end = length;
        char slash = 0;
        path >> slash >> end;
        auto& response = context.response;
        if (kind == "file" || kind == "ifile" || kind == "cold") {
            const std::string file = counted_file(end);
            if (kind == "cold") {
                const int fd = ::open(file.c_str(), O_RDONLY);
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
            }
            send_file(context, "application/octet-stream", file);
            // A file that ends before its length: the span claims the length.
            if (end != length && response.file()) {
                file_span span = *response.file();
                response.start(200, "application/octet-stream");
                response.body_from_file(length, std::move(span));
                response.finish(close_);
            }
            return;
        }
        response.start(200, "application/octet-stream");
        if (kind == "kept")
            response.body_kept(std::make_shared<const std::string>(zandor_test::counted(length)));
        else if (kind == "memory")
            response.body().append(zandor_test::counted(length).data(), length);
        else
            response.body_in_pieces(length,
                                    std::make_unique<zandor_test::counting_source>(end, sources, kind == "waiting"));
        response.finish(close_);
    }
};

class BodiesTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        bodies_handler::folder = dir.path();
        for (const auto& [kind, traits] : {std::pair{"pieces", never_waits}, {"pooled", may_wait},
                                           {"waiting", may_wait}, {"file", may_wait}, {"ifile", never_waits},
                                           {"cold", never_waits}, {"kept", never_waits}, {"memory", never_waits}})
            handler_dispatcher::instance()->add_route([] {}, [] { return std::make_shared<bodies_handler>(); },
                                                      std::string("^/") + kind + "/[0-9/]+$", http_method::get,
                                                      traits);
        zandor_test::counting_source::waiting_reads_on_io_threads = 0;
    }
};

// A client that asks and then leaves its answer in the socket, whose
// receive buffer is given, until it drains it.
int unread_request(unsigned port, const std::string& path, int receive_buffer = 4096)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send");
    return fd;
}

// What the socket still gives, and whether the server then closed it (not a
// read that timed out).
std::pair<std::string, bool> drain(int fd)
{
    std::string bytes;
    std::vector<char> chunk(64 << 10);
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) bytes.append(chunk.data(), static_cast<std::size_t>(n));
    return {bytes, n == 0 || errno == ECONNRESET};
}

// Every body reaches the client whole, wherever it is held and whichever
// thread sends it, and the request after it on the connection is answered;
// HEAD gets the head alone; a source or file that ends early closes the
// connection before the body ends; no source outlives its connection; a
// source whose reads may wait is never read on the HTTP thread.
TEST_F(BodiesTest, BodiesGoOutWholeWhereverTheyAre)
{
    start("127.0.0.1", 1);
    // More than the sockets hold: the rest goes as the client drains them.
    const std::uint64_t length = (std::uint64_t{8} << 20) + 7;
    for (const std::string kind : {"pieces", "pooled", "waiting", "file", "ifile", "cold", "kept", "memory"}) {
        SCOPED_TRACE(kind);
        const std::string path = "/" + kind + "/" + std::to_string(length);
        client c(port());
        // Pipelined: the next request waits in the socket meanwhile.
        c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + index_request);
        std::this_thread::sleep_for(100ms);
        const auto answer = c.read_reply();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(answer->has("Content-Length: " + std::to_string(length))) << answer->head;
        EXPECT_TRUE(answer->body == zandor_test::counted(length)) << answer->body.size();
        const auto next = c.read_reply();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);

        client head(port());
        head.send("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string bytes = head.read_to_end();
        EXPECT_EQ(bytes.find("\r\n\r\n") + 4, bytes.size()) << "the head alone";
        EXPECT_NE(bytes.find("\r\nContent-Length: " + std::to_string(length) + "\r\n"), std::string::npos) << bytes;

        if (kind == "kept" || kind == "memory") continue;
        const std::uint64_t end = 2 * http_response::piece_size + 100;
        client failing(port());
        failing.send("GET " + path + "/" + std::to_string(end) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string cut = failing.read_to_end();
        const auto body_at = cut.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        const std::string body = cut.substr(body_at + 4);
        EXPECT_LT(body.size(), length);
        EXPECT_EQ(body, zandor_test::counted(end).substr(0, body.size())) << "what was read";
    }
    EXPECT_TRUE(wait_for_log(": body ended short"));
    for (auto until = std::chrono::steady_clock::now() + 5s;
         bodies_handler::sources != 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bodies_handler::sources, 0);
    EXPECT_EQ(zandor_test::counting_source::waiting_reads_on_io_threads, 0);
}

// A file written to in place while it goes out (same size, other bytes, or
// cut) does not reach the client whole as a mix of both: the connection ends
// before the body does. One replaced by rename, or deleted, leaves the bytes
// sent untouched, so its answer goes out whole, the file as it was opened.
TEST_F(BodiesTest, FileChangedWhileSentIsCutOnlyWhenItsBytesMayHaveChanged)
{
    start("127.0.0.1", 1);
    struct change {
        const char* name;
        void (*apply)(const std::string& path, std::uint64_t length);
        bool whole;
    };
    const change changes[] = {
        {"written in place",
         [](const std::string& path, std::uint64_t length) {
             std::fstream rewrite(path, std::ios::in | std::ios::out | std::ios::binary);
             const std::string other(length, 'x');
             rewrite.write(other.data(), static_cast<std::streamsize>(other.size()));
         },
         false},
        {"truncated",
         [](const std::string& path, std::uint64_t length) {
             ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length / 2)), 0);
         },
         false},
        {"renamed over",
         [](const std::string& path, std::uint64_t length) {
             zandor_test::write_file(path + ".new", std::string(length, 'y'));
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         true},
        {"deleted", [](const std::string& path, std::uint64_t) { ASSERT_EQ(std::remove(path.c_str()), 0); }, true},
    };
    // More than the sockets hold, so that most of the body waits for the
    // client; each case has a file of its own.
    std::uint64_t length = std::uint64_t{16} << 20;
    for (const std::string kind : {"file", "ifile"})
        for (const auto& c : changes) {
            SCOPED_TRACE(kind + ", " + c.name);
            ++length;
            const std::string file = bodies_handler::counted_file(length);
            // Its time set a few seconds back: before Linux 6.13 a file's time
            // moves once a clock tick, and a write in place within the tick
            // of the file's making would leave it as it was.
            const timespec earlier[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 5, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), earlier, 0), 0);
            // Closed after the answer, so that a whole one ends the read too.
            client reader(port());
            reader.send("GET /" + kind + "/" + std::to_string(length) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            // The file was opened, and its state taken, before the head went out.
            ASSERT_TRUE(reader.answer_began());
            c.apply(file, length);
            const std::string bytes = reader.read_to_end();
            const auto body_at = bytes.find("\r\n\r\n");
            ASSERT_NE(body_at, std::string::npos);
            const std::string body = bytes.substr(body_at + 4);
            if (c.whole)
                EXPECT_TRUE(body == zandor_test::counted(length)) << body.size() << " bytes of " << length;
            else
                EXPECT_LT(body.size(), length) << "a body that mixes two versions of the file went out whole";
            std::remove(file.c_str());
        }
    EXPECT_TRUE(wait_for_log("the file changed while it was sent"));
}

// A client that goes away while a file goes out to it ends its connection
// alone. Its end shut, then reset, fails the next send of the file with
// EPIPE, which a socket's own sends may keep from raising SIGPIPE but a
// file's may not: a program without the system layer's signal handling
// must live on all the same.
TEST_F(BodiesTest, ClientGoneDuringAFileEndsItsConnectionAlone)
{
    start("127.0.0.1", 1);
    const std::string path = "/file/" + std::to_string(std::uint64_t{32} << 20);
    for (int round = 0; round < 4; ++round) {
        const int fd = unread_request(port(), path);
        ASSERT_TRUE(readable_within(fd));
        ::shutdown(fd, SHUT_WR);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    // Whole to a client that reads it, and the service goes on.
    client c(port());
    c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + index_request);
    const auto file = c.read_reply();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_TRUE(file->body == zandor_test::counted(std::uint64_t{32} << 20)) << file->body.size();
    const auto next = c.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

// A client that takes an answer slowly but steadily keeps its connection
// however long the answer takes; one that takes nothing for the idle time
// loses it.
TEST_F(BodiesTest, AnAnswerWaitsForItsClientWhileItTakesMore)
{
    service->connection_options().idle_timeout = 1500ms;
    start("127.0.0.1", 1);
    const std::uint64_t length = std::uint64_t{4} << 20;
    for (const std::string kind : {"memory", "file", "pieces"}) {
        SCOPED_TRACE(kind);
        const std::string path = "/" + kind + "/" + std::to_string(length);
        const int slow = unread_request(port(), path, 256 << 10);
        const int stopped = unread_request(port(), path);
        std::string taken;
        const auto began = std::chrono::steady_clock::now();
        std::vector<char> chunk(64 << 10);
        for (bool open = true; open;) {
            // Much less than the idle time apart, much more in all.
            std::this_thread::sleep_for(100ms);
            for (std::size_t part = 0; open && part < 2; ++part) {
                const ssize_t n = ::recv(slow, chunk.data(), chunk.size(), 0);
                open = n > 0;
                if (open) taken.append(chunk.data(), static_cast<std::size_t>(n));
            }
            const auto head_end = taken.find("\r\n\r\n");
            open = open && (head_end == std::string::npos || taken.size() - head_end - 4 < length);
        }
        EXPECT_GT(std::chrono::steady_clock::now() - began, 2s);
        const auto body_at = taken.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        EXPECT_EQ(taken.size() - body_at - 4, length) << "the slow client's answer came whole";

        const auto [late, closed] = drain(stopped);
        EXPECT_TRUE(closed);
        EXPECT_LT(late.size(), length) << "the connection of a client that took nothing stayed open";
        ::close(slow);
        ::close(stopped);
    }
}

// At the connection bound, a connection whose client takes nothing of its
// answer makes room as an idle one does.
TEST_F(BodiesTest, AtTheBoundAnswersNotTakenMakeRoom)
{
    service->connection_options().max_connections = 2;
    start("127.0.0.1", 1);
    const std::string path = "/memory/" + std::to_string(8u << 20);
    // Each waits on its client once its answer has begun: the first longest.
    const int first = unread_request(port(), path);
    ASSERT_TRUE(readable_within(first));
    const int second = unread_request(port(), path);
    ASSERT_TRUE(readable_within(second));
    client next(port());
    next.send(index_request);
    const auto answer = next.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The first waited longest: its connection is closed before its answer ends.
    const auto [bytes, closed] = drain(first);
    EXPECT_TRUE(closed);
    EXPECT_LT(bytes.size(), std::size_t{8} << 20);
    ::close(first);
    ::close(second);
}

// Every accepted socket sends at once what it is given: a short last piece
// of an answer does not wait for the client's delayed acknowledgement of the
// one before.
TEST_F(ServerTest, AcceptedSocketsSendAtOnce)
{
    start();
    client c(port());
    c.send(index_request);
    ASSERT_EQ(c.read_reply()->status, 200);
    int accepted = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in6 local{};
        socklen_t size = sizeof local;
        int listening = 0;
        socklen_t flag_size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            (local.sin6_family != AF_INET && local.sin6_family != AF_INET6) || ntohs(local.sin6_port) != port() ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0 || listening)
            continue;
        int no_delay = 0;
        flag_size = sizeof no_delay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &flag_size), 0);
        EXPECT_NE(no_delay, 0) << "socket " << fd;
        ++accepted;
    }
    EXPECT_EQ(accepted, 1);
}

// The bytes that the system holds in the send queue of the service's end of
// a connection (tx_queue in /proc/net/tcp); nothing when there is no such
// connection.
std::optional<std::uint64_t> send_queue(unsigned service_port, unsigned client_port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto port_of = [](const std::string& address) {
            return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
        };
        if (port_of(local) == service_port && port_of(remote) == client_port)
            return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return std::nullopt;
}

// A client that does not read its answer has the system hold little of it:
// hundreds of such connections must not put the system's TCP memory under
// pressure, which would hold up every other connection.
TEST_F(BodiesTest, AnAnswerNotTakenFillsLittleOfTheSendQueue)
{
    start("127.0.0.1", 1);
    const int fd = unread_request(port(), "/pieces/" + std::to_string(16u << 20));
    sockaddr_in own{};
    socklen_t own_size = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size);
    // Until the queue stops growing.
    std::uint64_t queued = 0;
    for (int still = 0, i = 0; still < 20 && i < 500; ++i) {
        std::this_thread::sleep_for(10ms);
        const std::uint64_t now = send_queue(port(), ntohs(own.sin_port)).value_or(0);
        still = now == queued ? still + 1 : 0;
        queued = now;
    }
    ::close(fd);
    EXPECT_GT(queued, 0u);
    EXPECT_LE(queued, std::uint64_t{512} << 10) << "bytes queued for a client that does not read";
}

// A brief call that is held up (a write behind a long operation on its
// database) holds up the other brief calls of its HTTP thread only for
// moments: another pool thread takes them.
TEST_F(ServerTest, HeldBriefCallDoesNotHoldUpTheOthers)
{
    const with_held_command methods(log);
    methods.rpc->register_command("brief", [] { return std::make_shared<brief_command>(); }, waits_briefly);
    methods.rpc->register_command("brief_hold", [] { return std::make_shared<held_command>(); }, waits_briefly);
    start("127.0.0.1", 1);

    client waiting(port());
    ASSERT_TRUE(with_held_command::hold(waiting, "brief_hold"));
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        client other(port());
        other.send(brief_call("b" + std::to_string(i), i));
        const auto answer = other.read_reply();
        ASSERT_TRUE(answer) << i;
        EXPECT_EQ(json::parse(answer->body).at("result").at("data"), "b" + std::to_string(i));
    }
    // The held call waits up to 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    held_command::release();
    const auto held = waiting.read_reply();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, 200);
}

TEST_F(ServerTest, StopWithOpenConnections)
{
    start();
    client idle(port());
    client half(port());
    half.send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(50ms);
    const auto began = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

}  // namespace
