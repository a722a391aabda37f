/*
 * Builds an HTTP response: a status line, a header block and a body, which to_buffers hands over
 * as pointers into the response's own memory. A start call empties the object and writes the first
 * headers, the caller then sets a body, and finish adds the length and the blank line, so finish
 * comes after the body and after the last header. The body has several possible homes: a buffer, a
 * shared string, a file, or a source read piece by piece. Bits in flags_ record which headers are
 * already written. stock_response makes a whole error answer in one call.
 */
#include <server/http_response.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>


namespace media::remoting {

namespace {

using row = http_status_table::row;

// Rows must stay in ascending order of code, because the search stops at the first code that is
// not below the wanted one.
constexpr row status_rows[] = {
    {0, 100, "100 Continue"},
    {1, 101, "101 Switching Protocols"},
    {2, 102, "102 Processing"},
    {3, 200, "200 OK"},
    {4, 201, "201 Created"},
    {5, 202, "202 Accepted"},
    {6, 203, "203 Non-Authoritative Information"},
    {7, 204, "204 No Content"},
    {8, 205, "205 Reset Content"},
    {9, 206, "206 Partial Content"},
    {10, 207, "207 Multi-Status"},
    {11, 300, "300 Multiple Choices"},
    {12, 301, "301 Moved Permanently"},
    {13, 302, "302 Found"},
    {14, 303, "303 See Other"},
    {15, 304, "304 Not Modified"},
    {16, 305, "305 Use Proxy"},
    {17, 307, "307 Temporary Redirect"},
    {18, 400, "400 Bad Request"},
    {19, 401, "401 Authorization Required"},
    {20, 402, "402 Payment Required"},
    {21, 403, "403 Forbidden"},
    {22, 404, "404 Not Found"},
    {23, 405, "405 Method Not Allowed"},
    {24, 406, "406 Not Acceptable"},
    {25, 407, "407 Proxy Authentication Required"},
    {26, 408, "408 Request Time-out"},
    {27, 409, "409 Conflict"},
    {28, 410, "410 Gone"},
    {29, 411, "411 Length Required"},
    {30, 412, "412 Precondition Failed"},
    {31, 413, "413 Request Entity Too Large"},
    {32, 414, "414 Request-URI Too Large"},
    {33, 415, "415 Unsupported Media Type"},
    {34, 416, "416 Requested Range Not Satisfiable"},
    {35, 417, "417 Expectation Failed"},
    {36, 422, "422 Unprocessable Entity"},
    {37, 423, "423 Locked"},
    {38, 424, "424 Failed Dependency"},
    {39, 426, "426 Upgrade Required"},
    // The request bound answers with this status.
    {40, 431, "431 Request Header Fields Too Large"},
    {41, 500, "500 Internal Server Error"},
    {42, 501, "501 Method Not Implemented"},
    {43, 502, "502 Bad Gateway"},
    {44, 503, "503 Service Temporarily Unavailable"},
    {45, 504, "504 Gateway Time-out"},
    {46, 505, "505 HTTP Version Not Supported"},
    {47, 506, "506 Variant Also Negotiates"},
    {48, 507, "507 Insufficient Storage"},
    {49, 510, "510 Not Extended"},
};
constexpr std::size_t row_count = sizeof(status_rows) / sizeof(status_rows[0]);
// Positions in status_rows where the 4xx and 5xx codes begin: row 18 is 400 and row 41 is 500. A
// row added above either one moves it, and a start that is too far down would miss the codes
// before it.
constexpr std::size_t first_client_error_row = 18;
constexpr std::size_t first_server_error_row = 41;

// The first field is -1, unlike the table's own row for 500, so a caller can tell an unknown code
// from a real 500.
constexpr row fallback_row{-1, 500, "500 Internal Server Error"};

// Fixed English names, as HTTP dates need them; strftime would follow the process's locale. Sunday
// is 0, as in std::tm and in Boost.
constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Expects month from 1 to 12 and week_day from 0 to 6, both used as indexes without a check.
// destination must have room for 30 bytes.
void write_date_text(int week_day, int day, int month, int year, int hours, int minutes, int seconds,
                     char* destination)
{
    // Always 29 characters for the dates a clock gives; the wider scratch
    // keeps the compiler's worst case in bounds.
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[week_day], day,
                  month_names[month - 1], year, hours, minutes, seconds);
    // "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters: 5 for the day name with its comma and
    // blank, 12 for the date, 9 for the time, 3 for GMT.
    std::memcpy(destination, text, 29);
    destination[29] = '\0';
}

// Both views cover a whole string literal, so data() ends in a zero byte and can go to begin,
// which takes a C string.
constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view text_type = "text/plain; charset=utf-8";

}  // namespace

// Returns the row for a code, or the fallback if there is none. For 418 the scan starts at row 18,
// stops at row 36 (422), finds no match and gives the fallback; 600 runs off the end with the same
// result.
const row& http_status_table::find(std::int32_t code) noexcept
{
    std::size_t i = code < 400 ? 0 : code < 500 ? first_client_error_row : first_server_error_row;
    while (i < row_count && status_rows[i].code < code) ++i;
    if (i < row_count && status_rows[i].code == code) return status_rows[i];
    return fallback_row;
}

const row& http_status_table::fallback() noexcept { return fallback_row; }

std::size_t http_status_table::size() noexcept { return row_count; }

// Returns false with an empty text for a special time (not-a-date-time or an infinity), which has
// no calendar fields to print. The time is printed as GMT without conversion, so it must already
// be UTC.
bool format_http_date(const boost::posix_time::ptime& time, char* destination)
{
    if (!destination) return false;
    destination[0] = '\0';
    if (time.is_special()) return false;
    const auto date = time.date();
    const auto of_day = time.time_of_day();
    const auto ymd = date.year_month_day();
    write_date_text(date.day_of_week().as_number(), ymd.day.as_number(), ymd.month.as_number(),
                    static_cast<int>(ymd.year),
                    static_cast<int>(of_day.hours()), static_cast<int>(of_day.minutes()),
                    static_cast<int>(of_day.seconds()), destination);
    return true;
}

bool format_http_date(std::time_t time, char* destination)
{
    if (!destination) return false;
    destination[0] = '\0';
    // gmtime_r fills a local struct, where gmtime would share one between threads. It counts
    // months from 0 and years from 1900, hence the + 1 and + 1900 below.
    std::tm utc{};
    if (!::gmtime_r(&time, &utc)) return false;
    write_date_text(utc.tm_wday, utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                    utc.tm_sec, destination);
    return true;
}

void stock_error_page(std::int32_t status, cutl::string_builder& out)
{
    const std::string_view text = http_status_table::find(status).text;
    out.append("<html><head><title>");
    out.append(text);
    out.append("</title></head><body><h1>");
    out.append(text);
    out.append("</h1></body></html>");
}

namespace {
// Larger answers come in pieces of this size, or give their block back.
constexpr std::uint64_t keep_body_capacity = http_response::piece_size;
// What a 503 for now asks of the client: calls already waited their turn
// for up to half a minute, and room comes back as others are done.
constexpr std::string_view retry_after_seconds = "2";
}  // namespace

http_response::http_response(std::string identity) : identity_(std::move(identity)) {}

// Makes the object ready for another answer. cors_origin_, identity_ and the version numbers are
// left alone, and stock_response relies on cors_origin_ still being there afterwards.
void http_response::reset()
{
    close_ = false;
    status_ = 0;
    flags_ = 0;
    status_line_.clear();
    headers_.clear();
    allowed_methods_.clear();
    stock_text_.clear();
    body_.size = 0;
    // A kept connection holds its response between requests: a large answer
    // is given back, while a tile-sized block stays for the next one.
    if (body_.capacity > keep_body_capacity) body_.release();
    held_.release();
    kept_.reset();
    file_ = file_span{};
    file_length_ = 0;
    source_.reset();
    pieces_length_ = 0;
    unread_ = 0;
    pieces_.reset();
    held_piece_ = 0;
    piece_bytes_[0] = piece_bytes_[1] = 0;
}

// Adds to whatever headers are there without clearing them; the start methods call reset first. A
// null content_type or content_location leaves that header out.
void http_response::begin(std::int32_t status, const char* content_type, const char* content_location)
{
    write_status_line(status);
    write_date();
    write_server();
    if (content_type) write_content_type(content_type);
    if (content_location) write_content_location(content_location);
}

void http_response::start(std::int32_t status, const char* content_type, const char* content_location)
{
    reset();
    begin(status, content_type, content_location);
}

void http_response::start_text(std::int32_t status)
{
    reset();
    begin(status, text_type.data());
}

void http_response::start_with_type(std::int32_t status, std::string_view content_type)
{
    reset();
    begin(status);
    if (!content_type.empty()) write_content_type(content_type);
}

// Clears only its own line, so a later call replaces the status and keeps the headers. A code
// without a row is sent with the fallback's text while status_ keeps the code given: 418 goes out
// as "500 Internal Server Error".
void http_response::write_status_line(std::int32_t status)
{
    status_ = status;
    status_line_.clear();
    status_line_.append("HTTP/");
    status_line_.append_int(version_major_);
    status_line_.append('.');
    status_line_.append_int(version_minor_);
    status_line_.append(' ');
    status_line_.append(http_status_table::find(status).text);
    status_line_.append("\r\n", 2);
    flags_ |= status_line_written;
}

void http_response::write_date()
{
    // The text changes once a second; each thread keeps the last one it made.
    thread_local std::time_t cached_second = -1;
    thread_local char cached_text[30] = {};
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        // The throw comes before cached_second is updated, so the next call on this thread tries
        // again instead of using an emptied text.
        if (!format_http_date(now, cached_text)) throw std::runtime_error("could not convert calendar time to UTC time");
        cached_second = now;
    }
    header_once(date_written, "Date", cached_text);
}

void http_response::write_date(const boost::posix_time::ptime& time)
{
    char text[30];
    (void)format_http_date(time, text);
    header_once(date_written, "Date", text);
}

void http_response::write_server() { header_once(server_written, "Server", identity_); }

void http_response::write_content_type(std::string_view value) { header_once(content_type_written, "Content-Type", value); }

// Sets no flag and looks for no duplicate: a header written here by name can appear again through
// header_once. After finish the blank line is already in headers_, so a header added then would
// land in the body.
void http_response::write_header(std::string_view name, std::string_view value)
{
    headers_.append(name);
    headers_.append(": ", 2);
    headers_.append(value);
    end_line();
}

void http_response::write_content_location(std::string_view value)
{
    header_once(content_location_written, "Content-Location", value);
}

void http_response::write_cors()
{
    if (!cors_origin_.empty()) {
        header_once(allow_origin_written, "Access-Control-Allow-Origin", cors_origin_);
        header_once(allow_credentials_written, "Access-Control-Allow-Credentials", "true");
    }
    // Written even without an allowed origin, since the answer depends on the request's Origin
    // either way and a cache must keep the variants apart.
    header_once(vary_written, "Vary", "Origin");
}

// Hands out the emptied buffer for the caller to fill. body_text looks at pieces_ and kept_ first,
// so bytes put here show only while neither is set.
cutl::memory_buffer& http_response::body()
{
    body_.size = 0;
    return body_;
}

void http_response::set_body(std::string_view text)
{
    body_.size = 0;
    body_.append(text.data(), text.size());
}

bool file_span::changed() const noexcept
{
    // fstat asks about the open descriptor, not the path, so a new file under the same name does
    // not count as a change. If it fails, the file is taken as changed.
    struct stat now {};
    if (::fstat(fd, &now) != 0) return true;
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    // Not the change time: a rename over the file or its deletion moves it,
    // and leaves the bytes being sent as they are.
    return now.st_size != opened.st_size || !same(now.st_mtim, opened.st_mtim);
}

// The size must match the mmap in body_in_pieces, or part of the block stays mapped.
void http_response::piece_block::operator()(unsigned char* block) const noexcept
{
    (void)::munmap(block, 2 * piece_size);
}

// Shares the string instead of copying it; kept_ holds it alive while buffers point into it, until
// reset.
void http_response::body_kept(std::shared_ptr<const std::string> bytes)
{
    body_.size = 0;
    kept_ = std::move(bytes);
}

// Only records the file and its length. body_text does not cover these bytes, so to_buffers gives
// just the head, while finish announces file_length_.
void http_response::body_from_file(std::uint64_t length, file_span file)
{
    body_.size = 0;
    // An empty body keeps nothing open.
    if (length == 0) return;
    file_ = std::move(file);
    file_length_ = length;
}

// Reads the first piece at once, so a source that fails does so before the head is finished. A
// body of two and a half pieces is read as one, one and a half, with pieces_length_ keeping the
// whole for Content-Length.
void http_response::body_in_pieces(std::uint64_t length, std::unique_ptr<body_source> source)
{
    body_.size = 0;
    if (length == 0) return;
    source_ = std::move(source);
    pieces_length_ = length;
    unread_ = length;
    // A body of one piece is read whole into the body, as any other.
    if (length > piece_size) {
        void* block = ::mmap(nullptr, 2 * piece_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null, so a null test would miss it.
        if (block == MAP_FAILED) throw std::bad_alloc();
        pieces_.reset(static_cast<unsigned char*>(block));
    }
    next_piece();
}

// Drops the current piece and moves to the next; false means the body is done and body_text is
// empty. It reads into the spare half, so calling it between read_ahead and take_ahead loses the
// piece read ahead.
bool http_response::next_piece()
{
    body_.size = 0;
    piece_bytes_[held_piece_] = 0;
    if (!read_ahead()) return false;
    take_ahead();
    return true;
}

// Fills the half that is not held, so the held piece can still be on its way out meanwhile.
// Without a block the piece goes into body_, and that happens once, as such a body fits in one
// piece.
bool http_response::read_ahead()
{
    if (unread_ == 0) return false;
    const std::uint64_t piece = std::min(unread_, piece_size);
    const unsigned spare = pieces_ ? 1 - held_piece_ : held_piece_;
    unsigned char* into = pieces_ ? pieces_.get() + spare * piece_size : body_.reserve(piece);
    std::uint64_t read = 0;
    while (read < piece) {
        const std::uint64_t n = source_->read(into + read, piece - read);
        // A source may return less than asked, hence the loop, but zero before the piece is full
        // means it ran dry. The announced length could then not be met.
        if (n == 0) throw std::runtime_error("body ended short");
        read += n;
    }
    (pieces_ ? piece_bytes_[spare] : body_.size) = piece;
    unread_ -= piece;
    // The source is let go as soon as its last byte is read, before that piece is sent.
    if (unread_ == 0) source_.reset();
    return true;
}

// Swaps the halves, 0 to 1 or 1 to 0. Call it only after read_ahead returned true; otherwise an
// older piece could come up again.
void http_response::take_ahead() noexcept
{
    if (pieces_) held_piece_ = 1 - held_piece_;
}

void http_response::finish(bool close)
{
    close_ = close;
    write_cors();
    if (close) header_once(connection_written, "Connection", "close");
    if (!has(content_length_written)) {
        headers_.append("Content-Length: ");
        // A file or a body in pieces announces its whole length, since body_text holds nothing of
        // the first and one piece of the second.
        headers_.append_uint64(file_length_ != 0 ? file_length_ : pieces_length_ != 0 ? pieces_length_ : body_text().size());
        end_line();
        flags_ |= content_length_written;
        header_once(accept_ranges_written, "Accept-Ranges", "none");
    }
    if (!has(headers_ended)) {
        // An empty line ends the header block. The flag keeps a second call from adding another,
        // which would count as body.
        end_line();
        flags_ |= headers_ended;
    }
}

void http_response::stock_response(std::int32_t status)
{
    // reset clears both texts, so they are moved out first and put back before begin, which picks
    // the content type by stock_text_.
    std::string allowed = std::move(allowed_methods_);
    std::string told = std::move(stock_text_);
    reset();
    allowed_methods_ = std::move(allowed);
    stock_text_ = std::move(told);
    begin(status, (stock_text_.empty() ? html_type : text_type).data());
    if (status == 405 && !allowed_methods_.empty()) {
        write_header("Allow", allowed_methods_);
        // A cross-origin page reads no header beyond the basic few unless told.
        if (!cors_origin_.empty()) write_header("Access-Control-Expose-Headers", "Allow");
    }
    // A 503 for now says when to come back; one that says why (not enough
    // memory) will not be answered otherwise later.
    if (status == 503 && stock_text_.empty()) {
        write_header("Retry-After", retry_after_seconds);
        if (!cors_origin_.empty()) write_header("Access-Control-Expose-Headers", "Retry-After");
    }
    if (stock_text_.empty()) {
        cutl::string_builder page;
        stock_error_page(status, page);
        set_body(page.view());
    } else {
        body_.size = 0;
        body_.append(stock_text_.data(), stock_text_.size());
        // The line feed counts in Content-Length: a stock_text_ of "busy" makes a body of 5 bytes.
        body_.append("\n", 1);
    }
    finish(true);
}

// Appends views without copying, so the response must stay unchanged until the write is done.
// Without with_body, as for HEAD, the headers still tell the body's length.
void http_response::to_buffers(std::vector<boost::asio::const_buffer>& buffers, bool with_body) const
{
    buffers.push_back(boost::asio::buffer(status_line_.view()));
    buffers.push_back(boost::asio::buffer(headers_.view()));
    const std::string_view body = body_text();
    if (with_body && !body.empty()) buffers.push_back(boost::asio::buffer(body));
}

std::string_view http_response::body_text() const noexcept
{
    // The block comes first, and only its held half is shown.
    if (pieces_)
        return {reinterpret_cast<const char*>(pieces_.get() + held_piece_ * piece_size),
                static_cast<std::size_t>(piece_bytes_[held_piece_])};
    if (kept_) return *kept_;
    return body_.view();
}

std::string_view http_response::status_text() const noexcept
{
    return status_ == 0 ? std::string_view() : http_status_table::find(status_).text;
}

// The first value wins: later calls for the same part do nothing. A caller can thus write its own
// Date before the default one would be added.
void http_response::header_once(written part, std::string_view name, std::string_view value)
{
    if (has(part)) return;
    write_header(name, value);
    flags_ |= part;
}

}  // namespace media::remoting
