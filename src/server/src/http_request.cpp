#include <server/http_request.hpp>

#include <algorithm>
#include <cstring>

#include <cutl/encoding.hpp>
#include <cutl/log_channel.hpp>

namespace media::remoting {

namespace {

// A receive buffer that once held a large body is not kept for the rest of a
// long-lived connection.
constexpr std::uint64_t keep_capacity = 1024 * 1024;
// Beyond a body, for the rest of the read that ends it (a pipelined request).
constexpr std::uint64_t read_room = 16 * 1024;

char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// A set of bytes, tested with one load per byte instead of several comparisons.
struct byte_set {
    bool in[256] = {};
    bool operator()(char c) const noexcept { return in[static_cast<unsigned char>(c)]; }
};

// The bytes that end a header name: its colon, or a blank (an error).
constexpr byte_set ends_name = [] {
    byte_set set;
    for (const unsigned char c : {':', ' ', '\t'}) set.in[c] = true;
    return set;
}();

// The bytes that end a header line: CR, which LF must follow, and every
// other control byte but the tab, which no field may hold.
constexpr byte_set ends_line = [] {
    byte_set set;
    for (int c = 0; c < 0x20; ++c) set.in[c] = c != '\t';
    set.in[0x7F] = true;
    return set;
}();

// Calls each(token) for the comma-separated tokens of a list value, without
// the blanks around them.
template <typename Each>
void for_each_token(std::string_view list, Each each)
{
    while (!list.empty()) {
        const auto comma = list.find(',');
        each(trim_blanks(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// Content-Length = 1*DIGIT (RFC 9110 8.6); the blanks around a field's value
// are not part of it. False for anything else: a sign, a list, trailing
// text. A value past the bound is only known to be past it, never wrapped.
bool read_length(std::string_view text, std::uint64_t bound, std::uint64_t& value) noexcept
{
    text = trim_blanks(text);
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        if (value <= bound) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// The bytes of a token (RFC 9110), which a method is.
constexpr byte_set token_bytes = [] {
    byte_set set;
    for (const unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) set.in[c] = true;
    for (int c = '0'; c <= '9'; ++c) set.in[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) set.in[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) set.in[c] = true;
    return set;
}();

struct method_word {
    const char* text;
    std::size_t length;
    http_method method;
};

constexpr method_word method_words[] = {
    {"OPTIONS", 7, http_method::options}, {"CONNECT", 7, http_method::connect},
    {"DELETE", 6, http_method::delete_},  {"TRACE", 5, http_method::trace},
    {"POST", 4, http_method::post},       {"HEAD", 4, http_method::head},
    {"GET", 3, http_method::get},         {"PUT", 3, http_method::put},
};

http_method find_method(std::string_view token) noexcept
{
    for (const auto& w : method_words)
        if (token == std::string_view(w.text, w.length)) return w.method;
    return http_method::other;
}

}  // namespace

std::string_view text_span::view(const cutl::memory_buffer& buffer) const noexcept
{
    if (absent() || !buffer.data || position > buffer.size || length > buffer.size - position) return {};
    return std::string_view(buffer.chars() + position, static_cast<std::size_t>(length));
}

int text_span::compare(const cutl::memory_buffer& buffer, const char* text, std::size_t count) const noexcept
{
    if (!buffer.data || empty()) return -1;
    if (!text || count == 0) return 1;
    const std::string_view mine = view(buffer);
    if (mine.empty()) return -1;
    const std::size_t n = std::min<std::size_t>(mine.size(), count);
    const int c = std::memcmp(mine.data(), text, n);
    if (c == 0) return 0;
    if (mine.size() == count) return c < 0 ? -1 : 1;
    return mine.size() < count ? 1 : -1;
}

std::string_view method_name(http_method method) noexcept
{
    for (const auto& w : method_words)
        if (w.method == method) return std::string_view(w.text, w.length);
    return {};
}

bool percent_decode(std::string_view source, std::string& destination, std::size_t capacity)
{
    destination.clear();
    if (capacity == 0) return false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        char c = source[i];
        if (c == '%') {
            if (i + 2 >= source.size()) return false;
            const int high = hex_value(source[i + 1]);
            const int low = hex_value(source[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (destination.size() + 1 > capacity - 1) return false;
        destination.push_back(c);
    }
    // Routes and handlers take the path as UTF-8 text; a zero byte would cut
    // it short wherever it is used as a C string.
    if (destination.find('\0') != std::string::npos) return false;
    return cutl::encoding::is_valid_utf8(destination);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool has_media_type(std::string_view content_type, std::string_view type) noexcept
{
    return equal_ignoring_case(trim_blanks(content_type.substr(0, content_type.find(';'))), type);
}

std::string_view trim_blanks(std::string_view text) noexcept
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string text_for_log(std::string_view value)
{
    // A path with the log line's stamp and a status: some 230 bytes at most.
    constexpr std::size_t longest = 120;
    std::string text = cutl::printable_text(value);
    if (text.size() <= longest) return text;
    std::size_t cut = longest;
    // Neither a %XX nor a UTF-8 character is split.
    if (text[cut - 1] == '%') cut -= 1;
    else if (text[cut - 2] == '%') cut -= 2;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "... (" + std::to_string(value.size()) + " bytes)";
}

void http_request::reserve_body()
{
    const std::uint64_t whole = head_end_ + content_length_;
    if (buffer_.capacity < whole) buffer_.reserve(whole + read_room);
}

void http_request::leave_body() noexcept
{
    content_length_ = 0;
    body_.position = head_end_;
    body_.length = 0;
    keep_alive_ = false;
    state_ = state_complete;
}

std::uint64_t http_request::body_unread() const noexcept
{
    // A body read whole may have been let go of already.
    if (head_end_ == 0 || (complete() && content_length_ != 0)) return 0;
    const std::uint64_t received = buffer_.size - head_end_;
    return announced_length_ > received ? announced_length_ - received : 0;
}

void http_request::parse(std::int32_t& status, const char* bytes, std::size_t count)
{
    status = status_;
    if (status_ != 0 || !bytes || count == 0 || complete()) return;
    buffer_.append(bytes, count);
    advance(status);
}

void http_request::resume(std::int32_t& status)
{
    status = status_;
    if (status_ != 0 || complete()) return;
    advance(status);
}

void http_request::advance(std::int32_t& status)
{
    status = 0;
    const char* b = buffer_.chars();
    const std::uint64_t n = buffer_.size;
    auto fail = [&](std::int32_t code) {
        status_ = code;
        status = code;
    };

    for (;;) {
        switch (state_) {
        case 0:
            position_ = 0;
            state_ = 1;
            break;

        case 1: {
            std::uint64_t i = scan_;
            while (i < n && token_bytes(b[i])) ++i;
            if (i == n) {
                scan_ = n;
                goto incomplete;
            }
            if (i == 0 || b[i] != ' ') return fail(400);
            method_ = find_method(std::string_view(b, static_cast<std::size_t>(i)));
            position_ = i;
            state_ = 2;
            break;
        }

        case 2:
            while (position_ < n && b[position_] == ' ') ++position_;
            if (position_ == n) goto incomplete;
            if (b[position_] == '\r' || b[position_] == '\n') return fail(400);
            target_.position = path_.position = position_;
            scan_ = position_;
            state_ = 3;
            break;

        case 3: {
            std::uint64_t i = scan_;
            for (; i < n; ++i) {
                const char c = b[i];
                if (c == ' ') break;
                if (c == '\r' || c == '\n') return fail(400);
                if (c == '%') target_.flag = 1;
                if (query_.absent()) {
                    if (c == '?') {
                        path_.length = i - path_.position;
                        query_.position = i + 1;
                        query_.length = 0;
                    } else if (i + 1 - path_.position > max_path_length) {
                        // Too long whatever follows; no need to wait for the blank.
                        return fail(400);
                    }
                } else if (i + 1 - query_.position > max_query_length) {
                    return fail(400);
                }
            }
            if (i == n) {
                scan_ = n;
                goto incomplete;
            }
            target_.length = i - target_.position;
            if (query_.absent())
                path_.length = i - path_.position;
            else
                query_.length = i - query_.position;
            if (target_.length == 0 || path_.length == 0) return fail(400);
            path_.flag = target_.flag;
            position_ = i;
            state_ = 4;
            break;
        }

        case 4: {
            while (position_ < n && b[position_] == ' ') ++position_;
            const std::uint64_t available = n - position_;
            const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(available, 5));
            if (std::memcmp(b + position_, "HTTP/", m) != 0) return fail(400);
            if (available < 5) goto incomplete;
            position_ += 5;
            state_ = 5;
            break;
        }

        case 5: {
            // DIGIT "." DIGIT CR LF, and nothing else: the shape is checked
            // before the version, so "HTTP/2.0 x" is malformed, not unserved.
            constexpr char shape[] = "0.0\r\n";
            const std::uint64_t available = std::min<std::uint64_t>(n - position_, 5);
            const char* v = b + position_;
            for (std::uint64_t k = 0; k < available; ++k) {
                const bool fits = shape[k] == '0' ? v[k] >= '0' && v[k] <= '9' : v[k] == shape[k];
                if (!fits) return fail(400);
            }
            if (available < 5) goto incomplete;
            if (v[0] != '1' || (v[2] != '0' && v[2] != '1')) return fail(505);
            version_major_ = 1;
            version_minor_ = v[2] - '0';
            keep_alive_ = version_minor_ == 1;
            header_block_.position = position_ + 4;
            header_block_.length = 0;
            scan_ = position_ + 3;  // the blank line may follow the request line at once
            position_ += 5;
            state_ = 7;
            break;
        }

        case 7: {
            std::uint64_t i = scan_;
            bool found = false;
            while (i + 3 < n) {
                const void* cr = std::memchr(b + i, '\r', static_cast<std::size_t>(n - 3 - i));
                if (!cr) {
                    i = n - 3;
                    break;
                }
                i = static_cast<std::uint64_t>(static_cast<const char*>(cr) - b);
                if (b[i + 1] == '\n' && b[i + 2] == '\r' && b[i + 3] == '\n') {
                    found = true;
                    break;
                }
                ++i;
            }
            if (!found) {
                scan_ = std::max(scan_, i);
                goto incomplete;
            }
            head_end_ = i + 4;
            if (head_end_ > max_head_size) return fail(431);
            header_block_.length = i > header_block_.position ? i - header_block_.position : 0;
            state_ = 8;
            break;
        }

        case 8: {
            const std::int32_t s = parse_headers();
            if (s != 0) return fail(s);
            state_ = 9;
            break;
        }

        case 9: {
            if (!headers_.empty()) {
                read_header_fields(status);
                if (status != 0) return fail(status);
            }
            // The path is known before the body comes, for the checks that
            // may refuse the request without reading it.
            const std::int32_t s = decode_path();
            if (s != 0) return fail(s);
            parse_query();
            state_ = content_length_ == 0 ? 12 : state_body;
            break;
        }

        case 10:
            body_.position = head_end_;
            body_.length = 0;
            state_ = 11;
            break;

        case 11: {
            const std::uint64_t received = n - head_end_;
            body_.length = std::min(received, content_length_);
            if (body_.length < content_length_) goto incomplete;
            state_ = 12;
            break;
        }

        case 12:
            state_ = state_complete;
            return;

        default:
            return;
        }
    }

incomplete:
    // Still inside the request line or the headers: they may not grow past
    // the bound, whatever the client means to send after them.
    if (state_ < 8 && n >= max_head_size) fail(431);
}

std::int32_t http_request::parse_headers()
{
    // The block is the line feed that ends the request line, then the header
    // lines, each but the last followed by CR LF.
    const char* b = buffer_.chars();
    const std::uint64_t end = header_block_.position + header_block_.length;
    std::uint64_t i = header_block_.position + 1;
    while (i < end) {
        const std::uint64_t line = i;
        while (i < end && !ends_line(b[i])) ++i;
        const std::uint64_t line_end = i;
        if (i < end) {
            // Every control byte but a tab ends the line early: only CR LF may.
            if (b[i] != '\r' || b[i + 1] != '\n') return 400;
            i += 2;
        }
        // A line that begins with white space continues the one before it
        // (obsolete folding), or hides a field before the first.
        if (is_blank(b[line])) return 400;
        std::uint64_t at = line;
        while (at < line_end && !ends_name(b[at])) ++at;
        const std::uint64_t name_length = at - line;
        // A field is a name, then its colon at once: "Host : x" is a Host
        // header to some readers and none to others, and a line without a
        // colon may be a field to a lenient reader.
        if (at == line_end || b[at] != ':' || name_length == 0) return 400;
        ++at;  // the colon
        while (at < line_end && b[at] == ' ') ++at;
        text_span name;
        name.position = line;
        name.length = name_length;
        text_span value;
        value.position = at;
        value.length = line_end - at;
        add_header(headers_, name, value);
    }
    return 0;
}

void http_request::read_header_fields(std::int32_t& status)
{
    status = 0;
    // Only the first 79 bytes of these values are looked at.
    auto short_value = [this](const header_entry& e) { return e.value.view(buffer_).substr(0, 79); };
    const header_entry* length = nullptr;
    bool transfer_coding = false;
    bool host = false;
    bool close = false;
    bool keep = false;

    // One pass over the headers; the length of a name rules out most of them.
    for (const auto& e : headers_) {
        const std::string_view name = e.name.view(buffer_);
        switch (name.size()) {
        case 4:
            if (equal_ignoring_case(name, "host")) {
                if (host) {
                    status = 400;
                    return;
                }
                host = true;
            }
            break;
        case 6:
            if (equal_ignoring_case(name, "expect") && version_minor_ == 1)
                expects_continue_ = equal_ignoring_case(trim_blanks(short_value(e)), "100-continue");
            break;
        case 10:
            // Every Connection header adds to one list of tokens.
            if (equal_ignoring_case(name, "connection")) {
                for_each_token(e.value.view(buffer_), [&](std::string_view token) {
                    if (equal_ignoring_case(token, "close"))
                        close = true;
                    else if (equal_ignoring_case(token, "keep-alive"))
                        keep = true;
                });
            }
            break;
        case 12:
            if (content_type_.absent() && equal_ignoring_case(name, "content-type")) content_type_ = e.value;
            break;
        case 14:
            if (equal_ignoring_case(name, "content-length")) {
                if (length) {
                    status = 400;
                    return;
                }
                length = &e;
            }
            break;
        case 17:
            if (equal_ignoring_case(name, "transfer-encoding")) transfer_coding = true;
            break;
        default:
            break;
        }
    }

    if (transfer_coding) {
        // Chunked bodies are not read; beside a Content-Length the framing
        // is in doubt.
        status = length ? 400 : 411;
        return;
    }
    if (length) {
        if (!read_length(length->value.view(buffer_), max_body_size, content_length_)) {
            status = 400;
            return;
        }
        announced_length_ = content_length_;
        if (content_length_ > max_body_size) {
            status = 413;
            return;
        }
    } else if (method_ == http_method::post) {
        status = 411;
        return;
    }
    if (close)
        keep_alive_ = false;
    else if (keep)
        keep_alive_ = true;
}

std::int32_t http_request::decode_path()
{
    const std::string_view raw = path_.view(buffer_);
    if (path_.flag) {
        if (!percent_decode(raw, decoded_path_, 640)) return 400;
    } else {
        decoded_path_.assign(raw);
        if (decoded_path_.find('\0') != std::string::npos || !cutl::encoding::is_valid_utf8(decoded_path_))
            return 400;
    }
    if (decoded_path_.empty() || decoded_path_[0] != '/') return 400;
    return 0;
}

void http_request::parse_query()
{
    query_table_.clear();
    if (query_.absent()) return;
    const char* b = buffer_.chars();
    std::uint64_t i = query_.position;
    const std::uint64_t end = query_.position + query_.length;
    while (i < end) {
        while (i < end && (b[i] == ' ' || b[i] == '&')) ++i;
        if (i >= end) break;
        text_span name;
        name.position = i;
        while (i < end && b[i] != ' ' && b[i] != '&' && b[i] != '=') ++i;
        name.length = i - name.position;
        while (i < end && b[i] == ' ') ++i;
        while (i < end && b[i] != '=' && b[i] != '&') ++i;
        text_span value;
        if (i < end && b[i] == '=') {
            ++i;
            while (i < end && b[i] == ' ') ++i;
            value.position = i;
            while (i < end && b[i] != '&') ++i;
            value.length = i - value.position;
        }
        add_header(query_table_, name, value);
    }
}

void http_request::add_header(std::vector<header_entry>& table, text_span name, text_span value)
{
    // Lookups take the first entry of a name, so a repeated name keeps its
    // first value without a search here: a request with thousands of header
    // lines stays linear.
    table.push_back(header_entry{name, value});
}

bool http_request::find_in(const std::vector<header_entry>& table, std::string_view name, header_entry& found) const
{
    for (const auto& e : table) {
        if (equal_ignoring_case(e.name.view(buffer_), name)) {
            found = e;
            return true;
        }
    }
    return false;
}

bool http_request::find_header(std::string_view name, std::string_view& value) const
{
    header_entry found;
    if (!find_in(headers_, name, found)) return false;
    value = found.value.view(buffer_);
    return true;
}

bool http_request::find_query(std::string_view name, std::string_view& value) const
{
    header_entry found;
    if (!find_in(query_table_, name, found)) return false;
    value = found.value.view(buffer_);
    return true;
}

std::uint64_t http_request::request_end() const noexcept
{
    return content_length_ > 0 && !body_released_ ? head_end_ + content_length_ : head_end_;
}

bool http_request::release_body()
{
    if (!complete() || body_released_ || body_.empty() || buffer_.capacity <= keep_capacity) return false;
    const std::uint64_t end = std::min(request_end(), buffer_.size);
    cutl::memory_buffer kept;
    kept.append(buffer_.data, head_end_);
    if (end < buffer_.size) kept.append(buffer_.data + end, buffer_.size - end);
    buffer_.swap(kept);
    body_released_ = true;
    body_.length = 0;
    return true;
}

void http_request::reset()
{
    buffer_.size = 0;
    if (buffer_.capacity > keep_capacity) buffer_.release();
    next_request();
}

bool http_request::next_request()
{
    const std::uint64_t end = complete() ? std::min(request_end(), buffer_.size) : buffer_.size;
    const std::uint64_t keep = buffer_.size - end;
    if (buffer_.capacity > keep_capacity) {
        cutl::memory_buffer smaller;
        if (keep) smaller.append(buffer_.data + end, keep);
        buffer_.swap(smaller);
    } else {
        if (keep) std::memmove(buffer_.data, buffer_.data + end, static_cast<std::size_t>(keep));
        buffer_.size = keep;
    }

    position_ = 0;
    state_ = 0;
    status_ = 0;
    method_ = http_method::none;
    version_major_ = 0;
    version_minor_ = 0;
    target_.clear();
    path_.clear();
    decoded_path_.clear();
    query_.clear();
    query_table_.clear();
    header_block_.clear();
    headers_.clear();
    body_.clear();
    keep_alive_ = false;
    expects_continue_ = false;
    content_length_ = 0;
    announced_length_ = 0;
    body_released_ = false;
    content_type_.clear();
    scan_ = 0;
    head_end_ = 0;
    return keep > 0;
}

}  // namespace media::remoting
