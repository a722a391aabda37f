#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/date_time/posix_time/ptime.hpp>

#include <cutl/memory_buffer.hpp>
#include <cutl/string_builder.hpp>

#include <server/memory_budget.hpp>

namespace media::remoting {

// Every status the server names, in ascending order of code.
class http_status_table {
public:
    struct row {
        std::int32_t index;
        std::int32_t code;
        std::string_view text;  // code, a blank and the reason phrase
    };

    // The row of the code; a code without a row gives the fallback row
    // (code 500, "500 Internal Server Error").
    static const row& find(std::int32_t code) noexcept;
    static const row& fallback() noexcept;
    static std::size_t size() noexcept;
};

// Writes the RFC 1123 form ("Sun, 06 Nov 1994 08:49:37 GMT") and a zero byte
// into destination (at least 30 bytes). A time that is not a date, or an
// infinite one, gives an empty text and false.
bool format_http_date(const boost::posix_time::ptime& time, char* destination);
bool format_http_date(std::time_t time, char* destination);

// Appends the stock error page of the status.
void stock_error_page(std::int32_t status, cutl::string_builder& out);

// The rest of a body that a response sends a piece at a time
// (http_response::body_in_pieces).
class body_source {
public:
    virtual ~body_source() = default;
    // Up to count further bytes of the body; throws when they cannot be had.
    virtual std::uint64_t read(void* buffer, std::uint64_t count) = 0;
    // Whether a read may wait (on a disk): it is then made on the blocking
    // pool, ahead of the piece being sent, not on a thread that serves many
    // connections.
    virtual bool may_wait() const noexcept { return false; }
};

// A range of an open regular file as the body of an answer. The system
// sends it from the file, so none of it passes through the process, and a
// client that does not read holds a descriptor, not a copy.
struct file_span {
    // Keeps the descriptor open until the body has gone.
    std::shared_ptr<const void> owner;
    int fd = -1;
    std::uint64_t offset = 0;
    // With check_change, the file's status when it was opened, looked at
    // again once every byte but the last has gone to the socket: a write
    // into the file until then (a new size or modification time) cuts the
    // body short. The socket sends from the file's pages as the client takes
    // them, so a write after that look, or one that sets the time back, can
    // still reach the client inside a whole body; so can a write of the same
    // size within the clock tick of the file's last change (before Linux
    // 6.13 a file's time moves once a tick, some 4 ms) and a write through
    // a shared mapping, which moves the time only when the pages are
    // written back. Renaming another file over it or deleting it leaves its
    // bytes as they are, and cuts nothing.
    // Without check_change, the file is one that is replaced whole, never
    // written in place.
    bool check_change = false;
    struct stat opened {};

    // Whether the file's bytes may have changed since it was opened (its
    // size or modification time); true when its status cannot be had.
    bool changed() const noexcept;
};

// The answer to one request in three parts (status line, header block,
// body) that the connection writes with one gathered write. Each standard
// header is written at most once; finish() completes the header block.
class http_response {
public:
    enum written : std::uint32_t {
        status_line_written = 0x1,
        headers_ended = 0x2,
        content_length_written = 0x4,
        content_type_written = 0x8,
        date_written = 0x10,
        accept_ranges_written = 0x20,
        content_location_written = 0x80,
        server_written = 0x100,
        connection_written = 0x800,
        allow_origin_written = 0x8000,
        allow_credentials_written = 0x10000,
        vary_written = 0x20000,
    };

    explicit http_response(std::string identity = std::string());
    http_response(const http_response&) = delete;
    http_response& operator=(const http_response&) = delete;

    // Close flag false, status 0, every part emptied and the share held
    // given back. The origin to answer (set_cors_origin) belongs to the
    // request and stays.
    void reset();

    void begin(std::int32_t status, const char* content_type = nullptr, const char* content_location = nullptr);
    void start(std::int32_t status, const char* content_type = nullptr, const char* content_location = nullptr);
    void start_text(std::int32_t status);
    void start_with_type(std::int32_t status, std::string_view content_type);

    void write_status_line(std::int32_t status);
    void write_date();
    void write_date(const boost::posix_time::ptime& time);
    void write_server();
    void write_content_type(std::string_view value);
    void write_header(std::string_view name, std::string_view value);
    void write_content_location(std::string_view value);

    // The body, emptied, for the caller to fill.
    cutl::memory_buffer& body();
    void set_body(std::string_view text);
    // What the body counts of a budget, held until the response is reset.
    void hold(memory_budget::share share) noexcept { held_ = std::move(share); }

    // Bytes that other answers share as the whole body, sent from where they
    // are: nothing is copied for one answer.
    void body_kept(std::shared_ptr<const std::string> bytes);

    // A body of `length` bytes of the file from the span's offset on. The
    // response holds the file open until it is reset.
    void body_from_file(std::uint64_t length, file_span file);
    const file_span* file() const noexcept { return file_length_ != 0 ? &file_ : nullptr; }
    std::uint64_t file_length() const noexcept { return file_length_; }

    // A body of `length` bytes that the source gives, of which the response
    // holds a piece of at most piece_size at a time (two, while the next is
    // read ahead), so that a client that reads slowly, or not at all, keeps
    // no more than that: the first is read into the body now, each next one
    // once the one before has been sent (next_piece), or while it is sent
    // (read_ahead). The source goes once the last piece has been read, or
    // with the response's reset. Throws as the source does, and when it ends
    // short. An empty body holds nothing.
    void body_in_pieces(std::uint64_t length, std::unique_ptr<body_source> source);
    // The body's next piece in place of the one sent; false once the body
    // has been read whole.
    bool next_piece();
    // Reads the next piece beside the one held, which may meanwhile be sent
    // from another thread; false, reading nothing, once the body has been
    // read whole. take_ahead then makes it the one held.
    bool read_ahead();
    void take_ahead() noexcept;
    // Pieces of the body are still to be read.
    bool has_pieces() const noexcept { return source_ != nullptr; }
    bool pieces_may_wait() const noexcept { return source_ && source_->may_wait(); }
    static constexpr std::uint64_t piece_size = std::uint64_t{64} << 10;

    // Stores the close flag and completes the header block: the
    // cross-origin headers, "Connection: close" when closing, Content-Length
    // (the whole body's, for a body in pieces) and "Accept-Ranges: none"
    // unless written, and the empty line.
    //
    // Every answer, stock pages included, carries "Vary: Origin"; one to a
    // request whose origin the dispatcher allowed (set_cors_origin) also
    // carries that origin (never "*") in Access-Control-Allow-Origin and
    // "Access-Control-Allow-Credentials: true", so that the page can read
    // the status of a failed call as well as the answer of a good one.
    void finish(bool close);

    // Replaces everything by the stock error page of the status, which
    // always closes the connection; a 405 page carries the Allow header
    // (set_allowed_methods), exposed to an allowed origin. With a stock
    // text (set_stock_text), the page is that line as plain text.
    void stock_response(std::int32_t status);
    void stock_response() { stock_response(status_); }

    // Appends the status line, the header block and, when not empty and
    // wanted (not for an answer to HEAD), the body (its first piece).
    void to_buffers(std::vector<boost::asio::const_buffer>& buffers, bool with_body = true) const;

    std::int32_t status() const noexcept { return status_; }
    // A handler that fails sets the status alone; the connection then sends
    // the stock page of that status.
    void set_status(std::int32_t status) noexcept { status_ = status; }
    bool close() const noexcept { return close_; }
    std::uint32_t written_parts() const noexcept { return flags_; }
    bool has(written part) const noexcept { return (flags_ & part) != 0; }

    const std::string& identity() const noexcept { return identity_; }
    void set_identity(std::string identity) { identity_ = std::move(identity); }

    // The methods that the Allow header of a 405 page names ("GET, HEAD");
    // emptied by reset and start, kept by stock_response.
    void set_allowed_methods(std::string_view methods) { allowed_methods_.assign(methods); }
    // One line that tells the client why, for the stock page; emptied by
    // reset and start, kept by stock_response.
    void set_stock_text(std::string_view line) { stock_text_.assign(line); }

    void set_cors_origin(std::string_view origin) { cors_origin_.assign(origin); }
    const std::string& cors_origin() const noexcept { return cors_origin_; }

    std::string_view status_line() const noexcept { return status_line_.view(); }
    std::string_view header_block() const noexcept { return headers_.view(); }
    // The body in memory, or the piece of it held now; empty for a body
    // from a file.
    std::string_view body_text() const noexcept;

    // The status text of the recorded status; empty for status 0.
    std::string_view status_text() const noexcept;

private:
    void header_once(written part, std::string_view name, std::string_view value);
    void write_cors();
    void end_line() { headers_.append("\r\n", 2); }

    std::string identity_;
    std::uint32_t flags_ = 0;
    std::int32_t version_major_ = 1;
    std::int32_t version_minor_ = 1;
    std::int32_t status_ = 0;
    cutl::string_builder status_line_;
    cutl::string_builder headers_;
    cutl::memory_buffer body_;
    memory_budget::share held_;
    std::shared_ptr<const std::string> kept_;  // the body, when others share it
    file_span file_;
    std::uint64_t file_length_ = 0;
    std::unique_ptr<body_source> source_;
    std::uint64_t pieces_length_ = 0;  // the whole body's, when it comes in pieces
    std::uint64_t unread_ = 0;         // of those, not yet read from the source
    // The two pieces of a body of more than one, in a block mapped apart
    // from malloc's arenas and the image blocks kept for reuse: what hundreds
    // of slow readers held goes back to the system as they close.
    struct piece_block {
        void operator()(unsigned char* block) const noexcept;
    };
    std::unique_ptr<unsigned char[], piece_block> pieces_;
    unsigned held_piece_ = 0;                // of the two, the one held
    std::uint64_t piece_bytes_[2] = {0, 0};  // in each
    bool close_ = false;
    std::string cors_origin_;
    std::string allowed_methods_;
    std::string stock_text_;
};

}  // namespace media::remoting
