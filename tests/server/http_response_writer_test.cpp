/*
 * Checks the exact bytes an http_response produces, along with the HTTP date formatter and the
 * status table behind the status line. A test sets per-request facts such as the origin first,
 * then starts a response, gives it a body and calls finish, after which the header block can be
 * read; stock_response does all of that in one call. The two helpers turn the result into
 * something comparable: one joins the buffers, the other splits the header block into lines and
 * masks the Date. Later tests follow one response through reset and through a body delivered piece
 * by piece.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <server/http_response.hpp>

#include "test_support.hpp"

namespace {

using media::remoting::http_response;
using media::remoting::http_status_table;
using zandor_test::counted;
using zandor_test::counting_source;

// The whole response as the connection writes it.
std::string wire(const http_response& r)
{
    // A const_buffer only points at memory it does not own, so the bytes are copied out here while
    // the response is still alive and unchanged.
    std::vector<boost::asio::const_buffer> buffers;
    r.to_buffers(buffers);
    std::string out;
    for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

// Header lines in order, with the Date value replaced by "<date>" once it
// has been checked to be in RFC 1123 form.
std::vector<std::string> header_lines(const http_response& r)
{
    // Static, so the pattern is compiled once. It checks the shape alone: a weekday that does not
    // belong to the date would still match.
    static const std::regex date(R"(Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    std::vector<std::string> lines;
    std::string block(r.header_block());
    std::size_t at = 0;
    for (;;) {
        const auto end = block.find("\r\n", at);
        if (end == std::string::npos) break;
        std::string line = block.substr(at, end - at);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (line.rfind("Date: ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, date)) << line;
            line = "Date: <date>";
        }
        // The blank line that closes the block is stored too, as an empty string, which is why the
        // expected lists end in "".
        lines.push_back(line);
        at = end + 2;
    }
    // Here at stands just past the last CR LF, so any bytes left without a line end make it
    // smaller than the block.
    EXPECT_EQ(at, block.size()) << "header block ends in CR LF";
    return lines;
}

TEST(HttpDate, Rfc1123Form)
{
    using namespace boost::posix_time;
    using boost::gregorian::date;
    // The form has a fixed width of 29 characters, which with the terminating zero fills the array
    // exactly.
    char text[30];
    EXPECT_TRUE(media::remoting::format_http_date(ptime(date(1994, 11, 6), time_duration(8, 49, 37)), text));
    EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The same instant as above, given as seconds since 1970, must yield the same text.
    EXPECT_TRUE(media::remoting::format_http_date(784111777, text));
    EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The fraction is cut off, not rounded: rounding up would turn this into 1 March, 00:00:00.
    EXPECT_TRUE(media::remoting::format_http_date(ptime(date(2024, 2, 29), time_duration(23, 59, 59, 999999)), text));
    EXPECT_STREQ(text, "Thu, 29 Feb 2024 23:59:59 GMT");

    // Special values have no calendar form. The buffer still holds the previous date, so the empty
    // string shows that a failed call clears it.
    for (const ptime& special : {ptime(not_a_date_time), ptime(pos_infin), ptime(neg_infin)}) {
        EXPECT_FALSE(media::remoting::format_http_date(special, text));
        EXPECT_STREQ(text, "");
    }
}

TEST(HttpResponse, StockNotFoundPage)
{
    http_response r("Zandor/0.1");
    r.stock_response(404);
    EXPECT_EQ(r.status_line(), "HTTP/1.1 404 Not Found\r\n");
    const std::vector<std::string> expected = {
        "Date: <date>",      "Server: Zandor/0.1", "Content-Type: text/html; charset=utf-8",
        "Vary: Origin",      "Connection: close",  "Content-Length: 89",
        "Accept-Ranges: none", "",
    };
    EXPECT_EQ(header_lines(r), expected);
    EXPECT_EQ(r.body_text(), "<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1></body></html>");
    EXPECT_TRUE(r.close());
    EXPECT_EQ(r.status(), 404);
    // Nothing stands between the three parts: the header block brings its own closing blank line.
    EXPECT_EQ(wire(r), std::string(r.status_line()) + std::string(r.header_block()) + std::string(r.body_text()));
}

TEST(HttpResponse, StatusWithoutRowFallsBack)
{
    http_response r("Zandor/0.1");
    // 299 has no row, so the line sent is that of 500, while status() still reports the code asked
    // for.
    r.start_text(299);
    EXPECT_EQ(r.status_line(), "HTTP/1.1 500 Internal Server Error\r\n");
    EXPECT_EQ(r.status(), 299);
    r.stock_response(306);
    EXPECT_NE(r.body_text().find("<h1>500 Internal Server Error</h1>"), std::string_view::npos);
    EXPECT_EQ(r.status(), 306);
}

TEST(HttpResponse, EveryAnswerToAnAllowedOriginMayBeRead)
{
    // Handler answers and stock pages alike: the origin echoed, never "*".
    http_response r("Zandor/0.1");
    r.set_cors_origin("http://localhost:3000");
    r.start_with_type(200, "application/json-rpc; charset=utf-8");
    r.set_body("{}");
    r.finish(true);
    r.finish(true);  // a second finish adds nothing
    const std::vector<std::string> expected = {
        "Date: <date>",
        "Server: Zandor/0.1",
        "Content-Type: application/json-rpc; charset=utf-8",
        "Access-Control-Allow-Origin: http://localhost:3000",
        "Access-Control-Allow-Credentials: true",
        "Vary: Origin",
        "Connection: close",
        "Content-Length: 2",
        "Accept-Ranges: none",
        "",
    };
    EXPECT_EQ(header_lines(r), expected);
    // Run after the second finish, this would also catch a body or header block written twice.
    EXPECT_TRUE(wire(r).ends_with("\r\n\r\n{}"));

    // The origin is set once, above, and must survive each stock_response, which replaces the
    // earlier answer without a reset.
    for (const int status : {400, 404, 405, 500}) {
        r.stock_response(status);
        const auto lines = header_lines(r);
        // Entries 3 to 5 are the two permission headers and Vary.
        for (std::size_t i = 3; i < 6; ++i)
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected[i]), lines.end()) << status << " " << expected[i];
    }
}

// A page reads only the headers a cross-origin answer exposes: a 405 to an
// allowed origin exposes its Allow, and nothing else is exposed.
TEST(HttpResponse, AllowOfA405IsExposedToAnAllowedOrigin)
{
    const std::string exposed = "Access-Control-Expose-Headers: Allow";
    struct row {
        const char* origin;
        int status;
        bool exposed;
    };
    for (const auto& c : {row{"http://localhost:3000", 405, true}, row{"", 405, false},
                          row{"http://localhost:3000", 404, false}}) {
        http_response r("Zandor/0.1");
        r.set_cors_origin(c.origin);
        // Set for every row, so the 404 row shows that having a method list is not enough: the
        // status must be 405 and an origin must be set.
        r.set_allowed_methods("POST, OPTIONS");
        r.stock_response(c.status);
        const auto lines = header_lines(r);
        // Whole lines are compared, so a list exposing a further header would not count as a
        // match.
        EXPECT_EQ(std::find(lines.begin(), lines.end(), exposed) != lines.end(), c.exposed)
            << c.origin << " " << c.status;
    }
    http_response r("Zandor/0.1");
    r.set_cors_origin("http://localhost:3000");
    r.start_text(200);
    r.finish(false);
    EXPECT_EQ(r.header_block().find("Expose"), std::string_view::npos);
}

TEST(HttpResponse, NoOriginNoWildcard)
{
    // A request without Origin: no permission header at all, never "*".
    http_response r("Zandor/0.1");
    // The third argument comes out as Content-Location.
    r.start(200, "text/xml; charset=utf-8", "/index.html");
    r.finish(false);
    const std::vector<std::string> expected = {
        "Date: <date>",     "Server: Zandor/0.1",  "Content-Type: text/xml; charset=utf-8",
        "Content-Location: /index.html", "Vary: Origin", "Content-Length: 0", "Accept-Ranges: none", "",
    };
    EXPECT_EQ(header_lines(r), expected);
    EXPECT_FALSE(r.close());
    std::vector<boost::asio::const_buffer> buffers;
    r.to_buffers(buffers);
    // Only the status line and the header block remain to be sent.
    EXPECT_EQ(buffers.size(), 2u) << "an empty body has no buffer";
}

TEST(HttpResponse, ResetKeepsTheRequestOrigin)
{
    // Reset alone does not clear the origin, so whoever reuses a response for another request has
    // to set it again.
    http_response r("Zandor/0.1");
    r.set_cors_origin("http://127.0.0.1");
    r.start_text(200);
    r.finish(false);
    r.reset();
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.written_parts(), 0u);
    EXPECT_TRUE(r.status_line().empty());
    EXPECT_TRUE(r.header_block().empty());
    EXPECT_TRUE(r.body_text().empty());
    EXPECT_EQ(r.cors_origin(), "http://127.0.0.1");
}

// A kept connection answers many requests with one response: a large answer
// must not stay held until the connection closes, a tile-sized one may.
TEST(HttpResponse, ResetGivesBackALargeBodyAndKeepsASmallOne)
{
    // 64 KiB must be kept and 32 MiB given back; where between them the limit lies is not fixed
    // here.
    for (const auto& [bytes, kept] : {std::pair{std::uint64_t{64} << 10, true}, {std::uint64_t{32} << 20, false}}) {
        http_response r("Zandor/0.1");
        r.start(200, "application/octet-stream");
        r.body().reserve(bytes);
        // The size is set without writing any bytes, since only the capacity matters to this test.
        r.body().size = bytes;
        r.finish(false);
        r.reset();
        EXPECT_EQ(r.body().capacity >= bytes, kept) << bytes;
    }
}

// A body in pieces holds one piece at a time and says its whole length; the
// source goes once its last piece is read, or with the response's reset.
TEST(HttpResponse, BodyInPiecesHoldsOnePieceAtATime)
{
    constexpr std::uint64_t piece = http_response::piece_size;
    // Shorter than a piece, exactly one, one byte over, and several with a remainder: 1, 1, 2 and
    // 6 pieces.
    for (const std::uint64_t length : {std::uint64_t{10}, piece, piece + 1, 5 * piece + 7}) {
        SCOPED_TRACE(length);
        // Declared before the response, so it is destroyed after it and after the source the
        // response owns.
        std::atomic<int> sources{0};
        http_response r("Zandor/0.1");
        r.start(200, "image/jpeg");
        r.body_in_pieces(length, std::make_unique<counting_source>(length, sources));
        r.finish(false);
        const auto lines = header_lines(r);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: " + std::to_string(length)), lines.end());
        // The first piece is already in the body before any next_piece call, hence the count below
        // starts at 1. For a body of one piece the loop does not run at all.
        std::string sent = wire(r).substr(r.status_line().size() + r.header_block().size());
        std::uint64_t pieces = 1;
        while (r.has_pieces()) {
            EXPECT_EQ(sources, 1);
            // An assertion that leaves the test, because a call that failed without using up the
            // pieces could keep the loop going forever.
            ASSERT_TRUE(r.next_piece());
            EXPECT_LE(r.body_text().size(), piece);
            sent += r.body_text();
            ++pieces;
        }
        EXPECT_EQ(sources, 0) << "the source goes with its last piece";
        EXPECT_EQ(sent, counted(length));
        // Division rounded up: for 5 * piece + 7 it gives 6.
        EXPECT_EQ(pieces, (length + piece - 1) / piece);
        EXPECT_FALSE(r.next_piece());
    }

    std::atomic<int> sources{0};
    http_response r("Zandor/0.1");
    r.start(200, "image/jpeg");
    r.body_in_pieces(3 * piece, std::make_unique<counting_source>(3 * piece, sources));
    r.reset();
    EXPECT_EQ(sources, 0) << "a reset lets the source go";
    EXPECT_FALSE(r.has_pieces());
    EXPECT_TRUE(r.body_text().empty());

    // A source that ends before the length it was given fails the piece it cannot fill.
    r.start(200, "image/jpeg");
    // Two pieces are announced but the source holds one and 5 bytes. The first fills; the second
    // cannot, and must throw, since a body shorter than its Content-Length would leave the client
    // waiting.
    r.body_in_pieces(2 * piece, std::make_unique<counting_source>(piece + 5, sources));
    EXPECT_THROW(r.next_piece(), std::runtime_error);
}

TEST(HttpStatusTable, RowsAscendAndAreFound)
{
    int previous = 0;
    for (int code = 100; code < 600; ++code) {
        const auto& row = http_status_table::find(code);
        // The index, not the code, tells the fallback from a real row, because the fallback
        // carries the code and text of 500.
        if (row.index < 0) {
            EXPECT_EQ(row.code, 500);
            EXPECT_EQ(row.text, "500 Internal Server Error");
            continue;
        }
        EXPECT_EQ(row.code, code);
        // The text begins with its own code and a blank, so it can follow "HTTP/1.1 " in the
        // status line as it is.
        EXPECT_EQ(row.text.substr(0, 4), std::to_string(code) + " ");
        EXPECT_GT(row.code, previous);
        previous = row.code;
    }
    EXPECT_EQ(http_status_table::find(431).text, "431 Request Header Fields Too Large");
    EXPECT_EQ(http_status_table::find(413).text, "413 Request Entity Too Large");
    EXPECT_EQ(http_status_table::find(306).index, -1);
    EXPECT_EQ(http_status_table::find(510).text, "510 Not Extended");
    // A code below the first one scanned above gets the fallback as well.
    EXPECT_EQ(http_status_table::find(99).index, -1);
}

}  // namespace
