#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include <server/http_request.hpp>

namespace {

using media::remoting::http_method;
using media::remoting::http_request;
using media::remoting::text_span;
using namespace std::string_literals;

struct outcome {
    std::int32_t status = 0;
    bool complete = false;
    std::string path;
    std::string body;
    bool keep_alive = false;
    http_method method = http_method::none;

    bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const outcome& o)
{
    return os << "{status " << o.status << ", complete " << o.complete << ", path '" << o.path << "', body '"
              << o.body << "', keep-alive " << o.keep_alive << ", method " << static_cast<int>(o.method) << "}";
}

outcome read_outcome(const http_request& r, std::int32_t status)
{
    outcome o;
    o.status = status;
    o.complete = r.complete();
    o.path = r.path();
    o.body = std::string(r.body());
    o.keep_alive = r.keep_alive();
    o.method = r.method();
    return o;
}

// Feeds the text in chunks of `chunk` bytes (all at once for 0) and stops at
// the first non-zero status, as the connection does.
outcome feed(http_request& r, std::string_view text, std::size_t chunk = 0)
{
    std::int32_t status = 0;
    if (chunk == 0) chunk = text.size();
    for (std::size_t at = 0; at < text.size() && status == 0; at += chunk) {
        const std::string_view part = text.substr(at, chunk);
        r.parse(status, part.data(), part.size());
    }
    return read_outcome(r, status);
}

outcome feed(std::string_view text, std::size_t chunk = 0)
{
    http_request r;
    return feed(r, text, chunk);
}

std::string get(const std::string& target, const std::string& version = "HTTP/1.1")
{
    return "GET " + target + " " + version + "\r\nHost: 127.0.0.1\r\n\r\n";
}

// A GET of / with the given header lines, each ending in CR LF.
std::string get_with(const std::string& lines) { return "GET / HTTP/1.1\r\n" + lines + "\r\n"; }

struct parse_case {
    const char* name;
    std::string text;
    std::int32_t status;
    bool complete;
    std::string path = {};
};

// Requests and what the parser makes of them; each is also fed one byte at
// a time and must give the same result.
std::vector<parse_case> parse_cases()
{
    return {
        {"plain get", get("/index.html"), 0, true, "/index.html"},
        {"escaped slash decoded", get("/a%2Fb"), 0, true, "/a/b"},
        {"plus stays plus", get("/a+b%20c"), 0, true, "/a+b c"},
        {"query is not part of the path", get("/rpc?x=1&y"), 0, true, "/rpc"},
        {"escape cut short", get("/a%4"), 400, false},
        {"escape not hex", get("/a%zz"), 400, false},
        {"path of 319 bytes", get("/" + std::string(318, 'a')), 0, true, "/" + std::string(318, 'a')},
        {"path of 320 bytes", get("/" + std::string(319, 'a')), 400, false},
        {"query of 2047 bytes", get("/q?" + std::string(2047, 'q')), 0, true, "/q"},
        {"query of 2048 bytes", get("/q?" + std::string(2048, 'q')), 400, false},
        // The version is "HTTP/" digit "." digit, then the line's end: one
        // of that shape but 1.0 or 1.1 is not served, any other is malformed.
        {"HTTP/1.0", get("/", "HTTP/1.0"), 0, true, "/"},
        {"HTTP/2.0", get("/", "HTTP/2.0"), 505, false},
        {"HTTP/1.2", get("/", "HTTP/1.2"), 505, false},
        {"HTTP/0.9", get("/", "HTTP/0.9"), 505, false},
        // Host is looked at, not required.
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 0, true, "/"},
        {"HTTP/1.1 with other fields but no Host", get_with("X-Host: x\r\nAccept: */*\r\n"), 0, true, "/"},
        {"HTTP/1.1 with an empty Host", get_with("Host:\r\n"), 0, true, "/"},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, true, "/"},
        {"HTTP/1.0 with Host", get("/", "HTTP/1.0"), 0, true, "/"},
        {"HTTPS/1.1", get("/", "HTTPS/1.1"), 400, false},
        {"HTTP/1,1", get("/", "HTTP/1,1"), 400, false},
        {"HTTP/1.10", get("/", "HTTP/1.10"), 400, false},
        {"HTTP/1.1x", get("/", "HTTP/1.1x"), 400, false},
        {"HTTP/1.1 junk", get("/", "HTTP/1.1 junk"), 400, false},
        {"blank after the version", get("/", "HTTP/1.1 "), 400, false},
        {"HTTP/11", get("/", "HTTP/11"), 400, false},
        {"HTTP/10.0", get("/", "HTTP/10.0"), 400, false},
        {"HTTP/2.0 junk", get("/", "HTTP/2.0 junk"), 400, false},
        {"HTTP/x.1", get("/", "HTTP/x.1"), 400, false},
        {"HTTP/1.", get("/", "HTTP/1."), 400, false},
        {"first bytes of an unknown method", "BRE", 0, false},
        {"empty path before the query", get("?x=1"), 400, false},
        {"absolute target", get("http://127.0.0.1/"), 400, false},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
        {"line feed inside the target", "GET /a\nb HTTP/1.1\r\nHost: x\r\n\r\n", 400, false},
        {"request line ends in a bare line feed", "GET / HTTP/1.1\nHost: x\n\n", 400, false},
        {"carriage return without line feed", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400, false},
        {"nothing after the target", "GET /\r\n\r\n", 400, false},
        {"raw path not UTF-8", get("/caf\xE9"), 400, false},
        {"decoded path not UTF-8", get("/caf%E9"), 400, false},
        {"decoded UTF-8 path", get("/caf%C3%A9"), 0, true, "/caf\xC3\xA9"},
        {"decoded zero byte", get("/rpc%00.html"), 400, false},
        {"decoded path without leading slash", get("%2Frpc"), 0, true, "/rpc"},
        {"decoded path not beginning with slash", get("%41"), 400, false},
        {"post without content-length", "POST /rpc HTTP/1.1\r\nHost: x\r\n\r\n", 411, false},
        {"post with content-length and body", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 0,
         true, "/rpc"},
        {"post waiting for the rest of its body", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhel", 0,
         false},
        {"content-length in upper case", "POST /rpc HTTP/1.1\r\nHost: x\r\nCONTENT-LENGTH: 2\r\n\r\nok", 0, true,
         "/rpc"},
        {"body at the bound", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", 0, false},
        {"body over the bound", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n", 413, false},
        {"no headers at all", "GET / HTTP/1.0\r\n\r\n", 0, true, "/"},
        {"header line without colon", "GET / HTTP/1.1\r\nfoo\r\nHost: x\r\n\r\n", 400, false},
        {"last header line without colon", "GET / HTTP/1.1\r\nHost: x\r\nfoo bar\r\n\r\n", 400, false},
        {"header line without a name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", 400, false},
        // Shapes on which two readers of one message may disagree about where
        // it ends or whom it is for: refused rather than guessed at.
        {"transfer-encoding beside content-length",
         "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", 400, false},
        {"transfer-encoding before content-length",
         "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", 400, false},
        {"transfer-encoding alone",
         "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         411, false},
        {"transfer-encoding on a get", "GET / HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n", 411,
         false},
        {"second content-length",
         "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\nhello", 400, false},
        {"second content-length of the same value",
         "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", 400, false},
        {"second host", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, false},
        {"second host in another case", "GET / HTTP/1.1\r\nhost: 127.0.0.1\r\nHOST: 127.0.0.1\r\n\r\n", 400, false},
        {"blank between name and colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400, false},
        {"tab between name and colon", "GET / HTTP/1.1\r\nHost\t: 127.0.0.1\r\n\r\n", 400, false},
        {"blank before the colon of content-length",
         "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello", 400, false},
        {"blanks after the colon", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length:   2\r\n\r\nok", 0, true, "/rpc"},
        // A header line holds no control byte but the tab and ends in CR LF
        // alone; a line that begins with a blank is not joined to the one
        // before it.
        {"carriage return alone in a value", get_with("Host: x\r\nX-Note: a\rb\r\n"), 400, false},
        {"line feed alone in a value", get_with("Host: x\r\nX-Note: a\nb\r\n"), 400, false},
        {"zero byte in a value", get_with("Host: x\r\nX-Note: a\0b\r\n"s), 400, false},
        {"delete byte in a value", get_with("Host: x\r\nX-Note: a\177b\r\n"), 400, false},
        {"control byte in a name", get_with("Host: x\r\nX-\x01Note: v\r\n"), 400, false},
        {"line folded onto the one before", get_with("Host: x\r\nX-Note: a\r\n b\r\n"), 400, false},
        {"tab before the first field", get_with("\tHost: x\r\n"), 400, false},
        {"tab in a value", get_with("Host: x\r\nX-Note: a\tb\r\n"), 0, true, "/"},
        {"UTF-8 in a value", get_with("Host: x\r\nX-Note: caf\xC3\xA9\r\n"), 0, true, "/"},
        {"byte 0xFF in a value", get_with("Host: x\r\nX-Note: \xFF\r\n"), 0, true, "/"},
        {"empty value", get_with("Host: x\r\nX-Note:\r\n"), 0, true, "/"},
    };
}

TEST(HttpRequestParser, RequestsWholeAndByteByByte)
{
    for (const auto& c : parse_cases()) {
        const outcome whole = feed(c.text);
        EXPECT_EQ(whole.status, c.status) << c.name;
        EXPECT_EQ(whole.complete, c.complete) << c.name;
        if (c.complete) {
            EXPECT_EQ(whole.path, c.path) << c.name;
        }
        for (std::size_t chunk : {1, 2, 7}) {
            EXPECT_EQ(feed(c.text, chunk), whole) << c.name << " in chunks of " << chunk;
        }
    }
}

// Content-Length is decimal digits and nothing else (blanks around them
// aside): a value read leniently here and strictly by another reader of the
// same bytes would end the body at two places.
TEST(HttpRequestParser, ContentLengthIsDigitsAlone)
{
    struct row {
        std::string value;
        std::int32_t status;
        std::uint64_t length;
    };
    const row rows[] = {
        {"40", 0, 40},
        {"0", 0, 0},
        {"007", 0, 7},
        {"  40\t", 0, 40},
        {"\t40", 0, 40},
        {"40abc", 400, 0},
        {"+40", 400, 0},
        {"-1", 400, 0},
        {"-0", 400, 0},
        {"4 0", 400, 0},
        {"0x28", 400, 0},
        {"40.0", 400, 0},
        {"", 400, 0},
        {"abc", 400, 0},
        // A list of equal values is one value to RFC 9110, but a second
        // Content-Length line is refused, and this is the same message.
        {"40, 40", 400, 0},
        {"40,40", 400, 0},
        {"40, 41", 400, 0},
        {"40" + std::string(100, ' ') + "abc", 400, 0},  // junk past the first 79 bytes
        // Digits alone, too large: the bound refuses them, never a wrapped value.
        {"67108865", 413, 0},
        {"99999999999999999999999", 413, 0},
        {"18446744073709551656", 413, 0},  // 2^64 + 40
        {std::string(200, '9'), 413, 0},
    };
    for (const auto& r : rows) {
        const std::string text =
            "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length:" + r.value + "\r\n\r\n" + std::string(40, 'b');
        http_request request;
        const outcome o = feed(request, text);
        EXPECT_EQ(o.status, r.status) << "'" << r.value << "'";
        if (r.status == 0) {
            EXPECT_TRUE(o.complete) << r.value;
            EXPECT_EQ(request.content_length(), r.length) << r.value;
        }
    }
}

// A method is a token: one the server does not know is read all the same
// (the dispatcher answers it 405 and names the route's methods); a request
// line that does not begin with a token and a blank is malformed.
TEST(HttpRequestParser, MethodIsAnyToken)
{
    struct method_case {
        const char* line;
        std::int32_t status;
        http_method method;
    };
    const method_case cases[] = {
        {"GET / HTTP/1.1", 0, http_method::get},
        {"DELETE / HTTP/1.1", 0, http_method::delete_},
        {"PATCH / HTTP/1.1", 0, http_method::other},
        {"PROPFIND / HTTP/1.1", 0, http_method::other},
        {"BREW / HTTP/1.1", 0, http_method::other},
        {"M-SEARCH / HTTP/1.1", 0, http_method::other},
        {"!#$%&'*+-.^_`|~09az / HTTP/1.1", 0, http_method::other},
        // Methods are case-sensitive, and a known one must end at its blank.
        {"get / HTTP/1.1", 0, http_method::other},
        {"GETS / HTTP/1.1", 0, http_method::other},
        {"POSTAL / HTTP/1.1", 0, http_method::other},
        {"GET/ HTTP/1.1", 400, http_method::none},
        {"GET\t/ HTTP/1.1", 400, http_method::none},
        {"G(T / HTTP/1.1", 400, http_method::none},
        {"PATCH\"x / HTTP/1.1", 400, http_method::none},
        {"G\xC3\x89T / HTTP/1.1", 400, http_method::none},
        {" GET / HTTP/1.1", 400, http_method::none},
        {"\r\nGET / HTTP/1.1", 400, http_method::none},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(c.line) + "\r\nHost: x\r\n\r\n";
        const outcome whole = feed(text);
        EXPECT_EQ(whole.status, c.status) << c.line;
        EXPECT_EQ(whole.complete, c.status == 0) << c.line;
        EXPECT_EQ(whole.method, c.method) << c.line;
        if (c.status == 0) {
            EXPECT_EQ(whole.path, "/") << c.line;
        }
        EXPECT_EQ(feed(text, 1), whole) << c.line << " byte by byte";
    }
    // An unknown method's body is read as any other's.
    const outcome patch = feed("PATCH /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_TRUE(patch.complete);
    EXPECT_EQ(patch.body, "hi");
    // A token with no end in sight is held to the head's bound.
    EXPECT_EQ(feed(std::string(http_request::max_head_size, 'A')).status, 431);
}

TEST(HttpRequestParser, ParsedParts)
{
    http_request r;
    const outcome o = feed(r,
                           "POST /rpc/?a=1&B=2&a=3 HTTP/1.1\r\n"
                           "Host: 127.0.0.1:8032\r\n"
                           "content-type:  application/json-rpc\r\n"
                           "Content-Length: 7\r\n"
                           "X-Dup: first\r\n"
                           "x-dup: second\r\n"
                           "\r\n"
                           "{\"a\":1}");
    ASSERT_EQ(o.status, 0);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(r.method(), http_method::post);
    EXPECT_EQ(r.version_major(), 1);
    EXPECT_EQ(r.version_minor(), 1);
    EXPECT_EQ(r.path(), "/rpc/");
    EXPECT_EQ(r.body(), "{\"a\":1}");
    EXPECT_EQ(r.content_length(), 7u);
    EXPECT_EQ(r.content_type(), "application/json-rpc");
    EXPECT_EQ(r.target_span().view(r.buffer()), "/rpc/?a=1&B=2&a=3");
    EXPECT_EQ(r.query_span().view(r.buffer()), "a=1&B=2&a=3");

    std::string_view value;
    ASSERT_TRUE(r.find_header("HOST", value));
    EXPECT_EQ(value, "127.0.0.1:8032");
    ASSERT_TRUE(r.find_header("X-DUP", value));
    EXPECT_EQ(value, "first");
    EXPECT_FALSE(r.find_header("origin", value));

    ASSERT_TRUE(r.find_query("a", value));
    EXPECT_EQ(value, "1");
    ASSERT_TRUE(r.find_query("b", value));
    EXPECT_EQ(value, "2");
}

TEST(HttpRequestParser, KeepAlive)
{
    struct row {
        const char* version;
        const char* connection;  // null: no header
        bool keep_alive;
    };
    // Connection holds a list of tokens, which compare without regard to case.
    const row rows[] = {
        {"HTTP/1.1", nullptr, true},
        {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "Close", false},
        {"HTTP/1.1", "CLOSE", false},
        {"HTTP/1.1", "foo, close", false},
        {"HTTP/1.1", "keep-alive,close", false},
        {"HTTP/1.1", "closed", true},
        {"HTTP/1.1", "foo-close", true},
        {"HTTP/1.0", nullptr, false},
        {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "keep-alive", true},
        {"HTTP/1.0", "  KEEP-ALIVE  ", true},
        {"HTTP/1.0", "Upgrade, keep-alive", true},
        {"HTTP/1.0", "keep-alive-not", false},
        {"HTTP/1.0", "Keep-Alive, close", false},
    };
    for (const auto& r : rows) {
        std::string text = std::string("GET / ") + r.version + "\r\nHost: x\r\n";
        if (r.connection) text += std::string("Connection: ") + r.connection + "\r\n";
        text += "\r\n";
        const outcome o = feed(text);
        ASSERT_TRUE(o.complete) << text;
        EXPECT_EQ(o.keep_alive, r.keep_alive) << text;
    }
    // Two Connection headers make one list: a close in either closes.
    EXPECT_FALSE(feed("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nConnection: Keep-Alive\r\n\r\n").keep_alive);
    EXPECT_FALSE(feed("GET / HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\nConnection: close\r\n\r\n").keep_alive);
}

TEST(HttpRequestParser, ExpectContinue)
{
    struct row {
        const char* version;
        const char* expect;  // null: no header
        bool expects;
    };
    const row rows[] = {
        {"HTTP/1.1", "100-continue", true},
        {"HTTP/1.1", "100-Continue", true},
        {"HTTP/1.1", nullptr, false},
        {"HTTP/1.1", "200-ok", false},
        {"HTTP/1.0", "100-continue", false},  // an HTTP/1.0 client waits for no interim answer
    };
    for (const auto& r : rows) {
        std::string text = std::string("POST /rpc ") + r.version + "\r\nHost: x\r\nContent-Length: 4\r\n";
        if (r.expect) text += std::string("Expect: ") + r.expect + "\r\n";
        text += "\r\n";
        http_request request;
        const outcome o = feed(request, text);
        ASSERT_EQ(o.status, 0) << text;
        EXPECT_EQ(request.expects_continue(), r.expects) << text;
    }
}

TEST(HttpRequestParser, HeadIsKnownBeforeTheBody)
{
    // What the access checks need is there once the headers are: the body
    // is not read for a request that is refused anyway.
    http_request r;
    feed(r, "POST /rpc/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Len");
    EXPECT_FALSE(r.headers_complete());
    const outcome o = feed(r, "gth: 5\r\nOrigin: http://evil.example\r\n\r\nhel");
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.complete);
    EXPECT_TRUE(r.headers_complete());
    EXPECT_EQ(r.path(), "/rpc/x");
    std::string_view value;
    ASSERT_TRUE(r.find_header("origin", value));
    EXPECT_EQ(value, "http://evil.example");
    EXPECT_TRUE(feed(r, "lo").complete);
    EXPECT_TRUE(r.headers_complete());
}

// What a client may still send of the body its head announced, once its
// request is answered before the body was read: the connection reads and
// drops that much before it closes.
TEST(HttpRequestParser, BodyUnreadIsWhatTheHeadAnnouncedAndDidNotCome)
{
    const std::string head = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ";
    struct row {
        const char* what;
        std::string sent;
        bool left;  // the body is left unread once the head is in
        std::uint64_t unread;
    };
    const row rows[] = {
        {"head begun", "POST /rpc HTTP/1.1\r\nContent-Length: 10", false, 0},
        {"head alone", head + "10\r\n\r\n", false, 10},
        {"a part of the body", head + "10\r\n\r\nabcd", false, 6},
        {"the whole body", head + "10\r\n\r\nabcdefghij", false, 0},
        {"a pipelined request after it", head + "2\r\n\r\nab" + get("/next"), false, 0},
        {"no body", get("/"), false, 0},
        {"body left after its head", head + "10\r\n\r\n", true, 10},
        {"body left with a part of it", head + "10\r\n\r\nabc", true, 7},
        {"too large", head + "70000000\r\n\r\n", false, 70000000},
    };
    for (const auto& r : rows) {
        http_request request;
        feed(request, r.sent);
        if (r.left) request.leave_body();
        EXPECT_EQ(request.body_unread(), r.unread) << r.what;
    }
    // Let go of once read, a body is not counted again.
    http_request whole;
    ASSERT_TRUE(feed(whole, head + "2000000\r\n\r\n" + std::string(2000000, 'x')).complete);
    ASSERT_TRUE(whole.release_body());
    EXPECT_EQ(whole.body_unread(), 0u);
}

TEST(HttpRequestParser, HeadBound)
{
    const std::string line = "GET / HTTP/1.1\r\nHost: x\r\n";
    // A head of exactly the bound, blank line included, is accepted.
    const std::string filler_name = "X-Filler: ";
    const std::size_t room = http_request::max_head_size - line.size() - filler_name.size() - 4;
    const std::string exact = line + filler_name + std::string(room, 'f') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), http_request::max_head_size);
    EXPECT_TRUE(feed(exact, 8192).complete);

    // One byte more answers 431, whether the blank line came or not.
    const std::string over = line + filler_name + std::string(room + 1, 'f') + "\r\n\r\n";
    EXPECT_EQ(feed(over, 8192).status, 431);
    const std::string endless = line + filler_name + std::string(200000, 'f');
    http_request r;
    EXPECT_EQ(feed(r, endless, 8192).status, 431);
    EXPECT_LE(r.buffer().size, http_request::max_head_size + 8192);

    // Many tiny headers are no worse than one long one.
    std::string many = line;
    while (many.size() < 70000) many += "a:\r\n";
    EXPECT_EQ(feed(many + "\r\n", 4096).status, 431);
}

TEST(HttpRequestParser, AfterFailureEveryCallReportsIt)
{
    http_request r;
    std::int32_t status = 0;
    r.parse(status, "BR@W / HTTP/1.1\r\n", 17);
    EXPECT_EQ(status, 400);
    const std::string_view good = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    r.parse(status, good.data(), good.size());
    EXPECT_EQ(status, 400);
    EXPECT_FALSE(r.complete());
    r.reset();
    r.parse(status, good.data(), good.size());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(r.complete());
    // Nothing to add changes nothing.
    r.parse(status, "", 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(r.complete());
}

TEST(HttpRequestParser, PipelinedRequests)
{
    const std::string first = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
    const std::string second = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string third_part = "GET /clientaccess";
    for (std::size_t chunk : {0, 1, 5}) {
        http_request r;
        outcome o = feed(r, first + second + third_part, chunk == 0 ? 0 : 4096);
        ASSERT_TRUE(o.complete);
        EXPECT_EQ(o.path, "/rpc");
        EXPECT_EQ(o.body, "body");

        ASSERT_TRUE(r.next_request());
        std::int32_t status = -1;
        r.resume(status);
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(r.complete());
        EXPECT_EQ(r.path(), "/index.html");
        EXPECT_EQ(r.method(), http_method::get);
        EXPECT_TRUE(r.body().empty());

        // The third has only begun; the rest arrives later.
        ASSERT_TRUE(r.next_request());
        r.resume(status);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(r.complete());
        o = feed(r, "policy.xml HTTP/1.0\r\n\r\n", chunk);
        ASSERT_TRUE(o.complete);
        EXPECT_EQ(o.path, "/clientaccesspolicy.xml");
        EXPECT_FALSE(o.keep_alive);
        EXPECT_FALSE(r.next_request());
        EXPECT_EQ(r.pending_size(), 0u);
    }
}

TEST(HttpRequestParser, ResetDropsPipelinedBytes)
{
    http_request r;
    ASSERT_TRUE(feed(r, get("/a") + get("/b")).complete);
    r.reset();
    EXPECT_EQ(r.pending_size(), 0u);
    EXPECT_EQ(r.state(), 0);
    EXPECT_TRUE(r.path().empty());
    EXPECT_TRUE(r.body_span().absent());
    std::string_view value;
    EXPECT_FALSE(r.find_header("host", value));
}

TEST(TextSpan, Compare)
{
    cutl::memory_buffer buffer;
    const std::string text = "application/json-rpc; charset=utf-8";
    buffer.append(text.data(), text.size());
    text_span span;
    span.position = 0;
    span.length = text.size();
    text_span absent;
    text_span empty;
    empty.position = 0;

    const char* literal = "application/json-rpc";
    EXPECT_EQ(span.compare(buffer, literal, 20), 0);
    EXPECT_EQ(span.compare(buffer, "text/plain", 10), -1);  // a difference, span longer than the count
    const std::string longer(50, 'x');
    EXPECT_EQ(span.compare(buffer, longer.c_str(), longer.size()), 1);  // a difference, span shorter
    EXPECT_EQ(absent.compare(buffer, literal, 20), -1);
    EXPECT_EQ(empty.compare(buffer, literal, 20), -1);
    EXPECT_EQ(span.compare(buffer, nullptr, 20), 1);
    EXPECT_EQ(span.compare(buffer, literal, 0), 1);
    text_span prefix = span;
    prefix.length = 16;  // "application/json" begins the literal
    EXPECT_EQ(prefix.compare(buffer, literal, 20), 0);
    prefix.length = 4;
    EXPECT_EQ(prefix.compare(buffer, "appz", 4), -1);  // same length: the byte order decides
}

TEST(MediaType, TypeAndSubtypeCompareWholeWithoutCase)
{
    struct row {
        const char* content_type;
        bool matches;
    };
    const row rows[] = {
        {"application/json-rpc", true},
        {"Application/JSON-RPC", true},
        {"application/json-rpc; charset=utf-8", true},
        {"application/json-rpc;charset=utf-8", true},
        {" application/json-rpc ; charset=utf-8", true},
        {"application/json-rpcX", false},
        {"application/json-rpc-x; charset=utf-8", false},
        {"application/json", false},
        {"application/json-rp", false},
        {"text/plain", false},
        {"", false},
        {";application/json-rpc", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(media::remoting::has_media_type(r.content_type, "application/json-rpc"), r.matches) << r.content_type;
}

TEST(PercentDecode, Table)
{
    struct row {
        std::string source;
        bool ok;
        std::string result;
    };
    const row rows[] = {
        {"/a%2fb%2F", true, "/a/b/"},
        {"/%e2%82%ac", true, "/\xE2\x82\xAC"},
        {"/a+b", true, "/a+b"},
        {"/%", false, ""},
        {"/%4", false, ""},
        {"/%g0", false, ""},
        {"/%ff", false, ""},
        {"/%00", false, ""},
        {"/%C0%AF", false, ""},  // overlong slash
    };
    for (const auto& r : rows) {
        std::string out;
        EXPECT_EQ(media::remoting::percent_decode(r.source, out, 640), r.ok) << r.source;
        if (r.ok) {
            EXPECT_EQ(out, r.result) << r.source;
        }
    }
    std::string out;
    EXPECT_TRUE(media::remoting::percent_decode("abcd", out, 5));
    EXPECT_FALSE(media::remoting::percent_decode("abcde", out, 5));
}

}  // namespace
