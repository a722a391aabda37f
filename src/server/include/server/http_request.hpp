#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <cutl/memory_buffer.hpp>

namespace media::remoting {

// A stretch of the request's receive buffer. Parsed parts are held as spans,
// never as copies, so a span is only valid against the buffer it came from.
struct text_span {
    static constexpr std::uint64_t absent_position = 4294967295u;

    std::uint64_t position = absent_position;
    std::uint64_t length = 0;
    std::uint8_t flag = 0;

    bool absent() const noexcept { return position == absent_position; }
    bool empty() const noexcept { return absent() || length == 0; }
    void clear() noexcept
    {
        position = absent_position;
        length = 0;
        flag = 0;
    }

    // The bytes of the span; empty when it is absent or lies outside the buffer.
    std::string_view view(const cutl::memory_buffer& buffer) const noexcept;
    // Byte comparison over the shorter of count and the span's length: 0 when
    // they agree there (so a span matches any text that begins the same way),
    // -1 for an absent or empty span, 1 for a null or empty text.
    int compare(const cutl::memory_buffer& buffer, const char* text, std::size_t count) const noexcept;
};

enum class http_method : std::int32_t {
    none = 0,
    options = 1,
    get = 2,
    head = 3,
    post = 4,
    put = 5,
    delete_ = 6,
    trace = 7,
    connect = 8,
    other = 9,  // a method token that the server does not know: no route serves it
};

// The method's name as sent ("GET"); empty for none and other.
std::string_view method_name(http_method method) noexcept;

// Decodes %XX escapes ("+" stays "+"). Fails for a "%" without two hex
// digits after it, for more than capacity - 1 decoded bytes, and for a
// result that is not valid UTF-8 or holds a zero byte.
bool percent_decode(std::string_view source, std::string& destination, std::size_t capacity);

// Header names, schemes and host names compare without regard to ASCII case.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept;
// True when the Content-Type value names the media type ("type/subtype"):
// compared whole and without regard to case, parameters after ";" allowed.
bool has_media_type(std::string_view content_type, std::string_view type) noexcept;
// A header value without the blanks (spaces and tabs) around it.
std::string_view trim_blanks(std::string_view text) noexcept;
// A request's path, or a header's value, as a log line names it: control
// bytes as %XX, as the log writes them, and a long one cut, with its length,
// so that a client's line stays short.
std::string text_for_log(std::string_view text);

// One HTTP/1.0 or 1.1 request: the incremental parser fed read by read, and
// the parsed request the dispatcher and the handlers read.
//
// parse() appends bytes and resumes where it stopped; the outcome never
// depends on how the bytes were split. Statuses: 0 (complete or incomplete,
// see complete()), 400 malformed, 411 POST without Content-Length or a
// request with a Transfer-Encoding (no body but one of known length is
// read), 413 body over max_body_size, 431 request line and headers over
// max_head_size, 505 a version of the form "HTTP/" DIGIT "." DIGIT other
// than 1.0 and 1.1. The method is any token, so that the dispatcher answers
// one it does not know with 405 and Allow as well.
//
// Where readers of one message could differ on where it ends or whom it is
// for, it is refused (400): a request line that does not end at its version,
// a Content-Length that is not decimal digits alone (a list of values
// included), Transfer-Encoding beside Content-Length, a second
// Content-Length or Host, a header line without a name and a colon right
// after it, a header line that holds a control byte other than a tab, and
// one that begins with white space (obsolete folding).
class http_request {
public:
    // Request line and header block, blank line included.
    static constexpr std::uint64_t max_head_size = 64 * 1024;
    static constexpr std::uint64_t max_body_size = 64ull * 1024 * 1024;
    static constexpr std::uint64_t max_path_length = 319;
    static constexpr std::uint64_t max_query_length = 2047;

    static constexpr std::int32_t state_body = 10;
    static constexpr std::int32_t state_complete = 13;

    struct header_entry {
        text_span name;
        text_span value;
    };

    http_request() = default;
    http_request(const http_request&) = delete;
    http_request& operator=(const http_request&) = delete;

    // Appends count bytes and advances. A call without bytes changes nothing
    // and reports 0; after a failure every call reports that status again.
    void parse(std::int32_t& status, const char* bytes, std::size_t count);
    std::int32_t parse(std::string_view bytes)
    {
        std::int32_t status = 0;
        parse(status, bytes.data(), bytes.size());
        return status;
    }
    // Advances over bytes already held (those kept by next_request).
    void resume(std::int32_t& status);

    // Ready for a new request: every byte, span, table and flag dropped.
    void reset();
    // Ready for the next request on a kept connection: like reset, except that
    // bytes received beyond the completed request (pipelined requests) stay.
    // True when such bytes are held.
    bool next_request();
    // Bytes beyond the completed request are held: next_request would keep them.
    bool holds_more() const noexcept { return complete() && request_end() < buffer_.size; }
    std::uint64_t pending_size() const noexcept { return buffer_.size; }

    bool complete() const noexcept { return state_ == state_complete; }
    // The request line and the headers are read and valid, the path decoded;
    // the body may still be on its way.
    bool headers_complete() const noexcept { return state_ >= state_body; }
    // An HTTP/1.1 client that waits for "100 Continue" before it sends the body.
    bool expects_continue() const noexcept { return expects_continue_; }
    std::int32_t state() const noexcept { return state_; }
    std::int32_t status() const noexcept { return status_; }

    // The first value of a header, or nothing.
    bool find_header(std::string_view name, std::string_view& value) const;
    // The first value of a query parameter (not percent-decoded), or nothing.
    bool find_query(std::string_view name, std::string_view& value) const;

    http_method method() const noexcept { return method_; }
    std::int32_t version_major() const noexcept { return version_major_; }
    std::int32_t version_minor() const noexcept { return version_minor_; }
    bool keep_alive() const noexcept { return keep_alive_; }
    std::uint64_t content_length() const noexcept { return content_length_; }
    // Room for the whole body at once, once the service may hold it: growth
    // by doubling would take up to twice as much.
    void reserve_body();
    // Once the headers are complete: the request is complete without the
    // body its head announced, which is never read, and the connection is
    // not kept, so that no byte of that body is read as a request.
    void leave_body() noexcept;
    // The bytes of the body that the head announced which have not come:
    // what the client may still send of a request answered before its body
    // was read (left, refused, or too large).
    std::uint64_t body_unread() const noexcept;

    // Once a complete request's body is read into what its handler keeps
    // (a call parsed): lets go of a large body's bytes, keeping the head
    // and what follows the request. The body reads empty after it. False,
    // with nothing done, for a body that is no large block.
    bool release_body();

    const cutl::memory_buffer& buffer() const noexcept { return buffer_; }
    const text_span& target_span() const noexcept { return target_; }
    const text_span& path_span() const noexcept { return path_; }
    const text_span& query_span() const noexcept { return query_; }
    const text_span& header_block_span() const noexcept { return header_block_; }
    const text_span& body_span() const noexcept { return body_; }
    const text_span& content_type_span() const noexcept { return content_type_; }
    const std::vector<header_entry>& headers() const noexcept { return headers_; }

    // The decoded path: valid UTF-8 beginning with "/"; empty until complete.
    const std::string& path() const noexcept { return decoded_path_; }
    std::string_view body() const noexcept { return body_.view(buffer_); }
    std::string_view content_type() const noexcept { return content_type_.view(buffer_); }

private:
    void advance(std::int32_t& status);
    std::int32_t parse_headers();
    void read_header_fields(std::int32_t& status);
    void parse_query();
    std::int32_t decode_path();
    std::uint64_t request_end() const noexcept;

    static void add_header(std::vector<header_entry>& table, text_span name, text_span value);
    bool find_in(const std::vector<header_entry>& table, std::string_view name, header_entry& found) const;

    std::uint64_t position_ = 0;
    std::int32_t state_ = 0;
    cutl::memory_buffer buffer_;
    std::int32_t status_ = 0;
    http_method method_ = http_method::none;
    std::int32_t version_major_ = 0;
    std::int32_t version_minor_ = 0;
    text_span target_;
    text_span path_;
    std::string decoded_path_;
    text_span query_;
    std::vector<header_entry> query_table_;
    text_span header_block_;
    std::vector<header_entry> headers_;
    text_span body_;
    bool keep_alive_ = false;
    bool expects_continue_ = false;
    std::uint64_t content_length_ = 0;
    std::uint64_t announced_length_ = 0;  // as the head gave it, a body left or not
    bool body_released_ = false;
    text_span content_type_;

    // Where the current state's scan resumes, so that a request fed byte by
    // byte is not rescanned from its start on every read.
    std::uint64_t scan_ = 0;
    std::uint64_t head_end_ = 0;  // first byte after the blank line
};

}  // namespace media::remoting
