/*
 * Checks the HTTP side of the server without a socket: the rendered index page, the policy
 * document, and the handler code that answers with a file. The page tests call free functions and
 * compare exact text. The handler tests parse a literal request, run a handler on it, and then
 * inspect the status, headers, body and close flag left behind. The file test builds its inputs in
 * a temporary directory, and its later steps reuse the first path and handler, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <temp_dir.hpp>

#include <remoting/hnd_index.hpp>
#include <remoting/hnd_policy.hpp>
#include <remoting/response_handler.hpp>

#include "test_support.hpp"

namespace {

using namespace media::remoting;

TEST(IndexPage, RendersTheTemplateWithItsValues)
{
    hnd_index::page_values values;
    values.version = "0.1.0.7";
    values.label = "Zandor/0.1";
    // The expected page has no trace of this text, so a template that started to show it would
    // fail the comparison.
    values.company = "unused";
    values.copyright = "Copyright <b>us</b>";  // inserted as it is
    values.now = "2024-02-29T23:59:59.000001";
    EXPECT_EQ(hnd_index::render(values),
              "<!DOCTYPE html>\n<html>\n<head>\n<title>Zandor/0.1</title>\n</head>\n<body>\n"
              "<p><b>Zandor/0.1 version 0.1.0.7</b></p>\n<p>Copyright <b>us</b></p>\n"
              "<p><small>2024-02-29T23:59:59.000001</small></p>\n</body>\n</html>\n");
}

TEST(IndexPage, LocalTimeText)
{
    // Setting TZ is not enough by itself: tzset makes the C library read it again, so the expected
    // texts hold whatever zone the machine is in.
    zandor_test::scoped_env tz("TZ", "UTC");
    ::tzset();
    using namespace std::chrono;
    const system_clock::time_point whole{seconds(784111777)};
    // A whole second has no fraction at all, while 123 microseconds below is padded to six digits,
    // .000123.
    EXPECT_EQ(hnd_index::local_time_text(whole), "1994-11-06T08:49:37");
    EXPECT_EQ(hnd_index::local_time_text(whole + microseconds(123)), "1994-11-06T08:49:37.000123");
    // The fraction is not rounded up: 37 s plus 1.999999 s stays at 38.999999.
    EXPECT_EQ(hnd_index::local_time_text(whole + seconds(1) + microseconds(999999)), "1994-11-06T08:49:38.999999");
}

// Runs a handler on a request as the dispatcher does.
struct handled {
    // The handler has already run when construction ends, so tests read results directly. Parsing
    // comes first because the path is taken from the parsed request.
    handled(response_handler& handler, const std::string& request_text)
    {
        EXPECT_EQ(request.parse(request_text), 0);
        context.path = request.path();
        handler.run(context);
    }
    // Members are initialised in declaration order, so request and response must stay above the
    // context built from them.
    http_request request;
    http_response response{"Zandor/0.1"};
    request_context context{request, response};
};

TEST(PolicyDocument, ExactBytes)
{
    hnd_policy handler;
    handled h(handler, "GET /clientaccesspolicy.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(h.response.status(), 200);
    EXPECT_EQ(h.response.body_text().size(), 286u);
    // The XML declaration is 38 characters, and the newline makes 39.
    EXPECT_EQ(h.response.body_text().substr(0, 39), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    EXPECT_TRUE(h.response.body_text().ends_with("</access-policy>"));
    EXPECT_NE(h.response.header_block().find("Content-Type: text/xml; charset=utf-8\r\n"), std::string_view::npos);
    EXPECT_FALSE(handler.close_flag());
}

// The file is fixed at construction, so the path in the request has no say in what is sent.
class file_handler : public response_handler {
public:
    explicit file_handler(std::string path) : path_(std::move(path)) {}
    void handle(request_context& context) override { send_file(context, "image/jpeg", path_); }

private:
    std::string path_;
};

TEST(HandlerBase, SendFile)
{
    zandor_test::temp_dir dir;
    const std::string path = dir / "thumb.jpg";
    // The explicit length keeps the zero byte; without it the string would end after three bytes.
    zandor_test::write_file(path, std::string("\xFF\xD8\xFF\0jpeg", 8));

    file_handler present(path);
    handled h(present, "GET /catalog/1/thumbnail/1.jpg HTTP/1.0\r\nOrigin: http://localhost\r\n\r\n");
    EXPECT_EQ(h.response.status(), 200);
    EXPECT_EQ(h.response.body_text(), std::string_view("\xFF\xD8\xFF\0jpeg", 8));
    const std::string_view block = h.response.header_block();
    EXPECT_NE(block.find("Content-Type: image/jpeg\r\n"), std::string_view::npos);
    EXPECT_NE(block.find("Content-Length: 8\r\n"), std::string_view::npos);
    EXPECT_NE(block.find("Connection: close\r\n"), std::string_view::npos);  // HTTP/1.0
    EXPECT_TRUE(present.close_flag());

    // What is no regular file is not found; a FIFO is not waited on. Nor is
    // a file that opens but cannot be read whole (one of the system's, which
    // says it holds a page and gives a line).
    ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
    for (const std::string& name : {dir / "none.jpg", dir / ".", dir / "fifo.jpg",
                                   std::string("/sys/kernel/mm/transparent_hugepage/enabled")}) {
        // Where this file is absent or unreadable, a 404 would prove nothing about short reads.
        if (name.starts_with("/sys/") && ::access(name.c_str(), R_OK) != 0) continue;
        file_handler missing(name);
        handled m(missing, "GET /catalog/1/thumbnail/2.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(m.response.status(), 404) << name;
        EXPECT_FALSE(missing.close_flag());
    }

    // An empty file is answered without holding it open.
    zandor_test::write_file(dir / "empty.jpg", "");
    file_handler empty(dir / "empty.jpg");
    handled e(empty, "GET /catalog/1/thumbnail/3.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(e.response.status(), 200);
    EXPECT_NE(e.response.header_block().find("Content-Length: 0\r\n"), std::string_view::npos);
    EXPECT_FALSE(e.response.file());
    EXPECT_FALSE(e.response.has_pieces());

    // A larger file goes from the file opened for the request, whatever is
    // renamed over it or deleted meanwhile.
    const std::uint64_t length = 3 * http_response::piece_size + 5;
    zandor_test::write_file(path, zandor_test::counted(length));
    handled large(present, "GET /catalog/1/thumbnail/1.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(large.response.status(), 200);
    EXPECT_NE(large.response.header_block().find("Content-Length: " + std::to_string(length) + "\r\n"),
              std::string_view::npos);
    zandor_test::write_file(dir / "next.jpg", "other");
    ASSERT_EQ(std::rename((dir / "next.jpg").c_str(), path.c_str()), 0);
    std::remove(path.c_str());
    const std::string sent = zandor_test::whole_body(large.response);
    // Comparing inside EXPECT_TRUE prints only the size on failure, not the whole body.
    EXPECT_TRUE(sent == zandor_test::counted(length)) << sent.size();
}

}  // namespace
