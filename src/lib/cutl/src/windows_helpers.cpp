/*
 * Turns errno codes into text, makes and prints random GUIDs, and checks, resolves and creates
 * folder paths. The path functions build on each other: normalize_path validates, canonicalizes,
 * creates and then asks the system for the real path, while the UTF-16 forms convert to UTF-8 and
 * call the narrow ones. Path outputs are assigned last, so a throw leaves them as they were. The
 * list ensure_directory fills is in the parent-first order that remove_created_directories walks
 * backwards to undo the creation.
 */
#include <cutl/windows_helpers.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cutl/encoding.hpp>

namespace cutl {

namespace windows {

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the
// buffer); overloads pick whichever the C library declares.
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }
// A null result sends message() to its numeric fallback.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }

}  // namespace

// Takes errno at most once, when no code was given, so a later call cannot pick up an unrelated
// error. Code 0 then means no error and has no text.
int win32_error::message()
{
    if (code_ == 0 && !errno_taken_) {
        code_ = errno;
        errno_taken_ = true;
    }
    text_.reset();
    if (code_ == 0) return 0;

    char buffer[256];
    buffer[0] = '\0';
    const char* text = strerror_result(::strerror_r(code_, buffer, sizeof(buffer)), buffer);
    if (text && *text) {
        text_.emplace(text);
    } else {
        char fallback[64];
        // Code 5 would give "error 0x00000005".
        std::snprintf(fallback, sizeof(fallback), "error 0x%08X", static_cast<unsigned>(code_));
        text_.emplace(fallback);
    }
    return code_;
}

const char* win32_error::text()
{
    // The text is made on first request; for code 0 message() leaves none, hence the empty string.
    if (!text_) message();
    return text_ ? text_->c_str() : "";
}

namespace {

// Fills the whole block or returns false. The pointer and the remaining size carry over from
// getrandom to the device, so bytes already obtained are kept.
bool fill_random(void* data, std::size_t size) noexcept
{
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // One call may give fewer bytes than asked for.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    if (size == 0) return true;

    // Kernels without getrandom still have the device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes must end the loop too, or it would never finish.
        if (n <= 0) break;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return size == 0;
}

}  // namespace

GUID new_guid() noexcept
{
    unsigned char bytes[16];
    // Identifiers must not repeat; without any random source there is no
    // safe way to go on.
    if (!fill_random(bytes, sizeof(bytes))) std::abort();

    // Bytes are taken most significant first, so 12 34 56 78 becomes Data1 0x12345678 and prints
    // in that order.
    GUID g;
    g.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
              static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 in the top nibble of the third field, variant 10 in the top
    // bits of the first byte after it.
    g.Data3 = static_cast<std::uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    // 0xFF becomes 0xBF and 0x00 becomes 0x80.
    g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

// Returns the length without the terminating null, or 0 when nothing was formatted. The plain
// style gives 36 characters, an unknown style 32 digits without punctuation.
std::size_t format_guid(const GUID& g, int style, char* buffer, std::size_t size) noexcept
{
    if (!buffer) return 0;
    // One size limit serves all styles, even where a shorter one would fit. Emptying the buffer
    // keeps old contents from being taken for a GUID.
    if (size < guid_text_size) {
        if (size > 0) buffer[0] = '\0';
        return 0;
    }
    const char* format;
    switch (style) {
    case guid_style_braces: format = "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"; break;
    case guid_style_uuid: format = "uuid(%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X)"; break;
    case guid_style_plain: format = "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"; break;
    case guid_style_guid: format = "{guid {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}}"; break;
    default: format = "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X"; break;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(buffer, size, format, static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
#pragma GCC diagnostic pop
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace windows

namespace {

[[noreturn]] void invalid_path() { throw std::invalid_argument("invalid path"); }

// Refusing the empty path here lets callers use front() without a check of their own.
void check_length(const std::string& path)
{
    if (path.empty() || path.size() > max_path_length) invalid_path();
}

void drop_trailing_slashes(std::string& path)
{
    // Stops at one character so that the root survives: "/a//" becomes "/a" and "//" becomes "/".
    std::size_t n = path.size();
    while (n > 1 && path[n - 1] == '/') --n;
    path.resize(n);
}

}  // namespace

void validate_path(const std::string& in, std::string& out)
{
    check_length(in);
    for (const char c : in) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // look like controls.
        if (static_cast<unsigned char>(c) < 0x20) invalid_path();
    }
    std::string result = in;
    drop_trailing_slashes(result);
    out = std::move(result);
}

void ensure_directory(const std::string& path, std::vector<std::string>* created)
{
    check_length(path);
    if (path.front() != '/') throw std::invalid_argument("path must be absolute");
    if (boost::filesystem::exists(boost::filesystem::path(path))) return;
    if (!created) {
        boost::filesystem::create_directories(boost::filesystem::path(path));
        return;
    }
    // The missing folders, deepest first; after the creation, whether or not
    // it failed part-way, those that exist are the ones made.
    std::string folder;
    // With ".", ".." and repeated slashes gone, cutting at the last slash gives the parent.
    canonicalize_path(path, folder);
    std::vector<std::string> missing;
    // For "/a/b/c" with only "/a" present, missing holds "/a/b/c" and "/a/b", and created receives
    // them in reverse.
    while (folder.size() > 1 && !boost::filesystem::exists(boost::filesystem::path(folder))) {
        missing.push_back(folder);
        // For "/a" the last slash is at 0; keeping one character leaves "/", which ends the loop.
        folder.resize(std::max<std::size_t>(folder.rfind('/'), 1));
    }
    const auto note_made = [&] {
        // The error-code form does not throw on a failed lookup, which would replace the creation
        // error being handled.
        boost::system::error_code ec;
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            if (boost::filesystem::is_directory(boost::filesystem::path(*it), ec)) created->push_back(*it);
    };
    try {
        boost::filesystem::create_directories(boost::filesystem::path(path));
    } catch (...) {
        note_made();
        throw;
    }
    note_made();
}

void remove_created_directories(const std::vector<std::string>& created) noexcept
{
    // Children go before parents because rmdir takes only empty folders; one that has gained other
    // content stays.
    for (auto it = created.rbegin(); it != created.rend(); ++it) (void)::rmdir(it->c_str());
}

// Works on the text alone, without looking at the disk or at links: "/a/./b//../c" becomes "/a/c"
// and "a/../../b" becomes "../b".
void canonicalize_path(const std::string& in, std::string& out)
{
    check_length(in);
    const bool absolute = in.front() == '/';
    // The views point into the input, so out, which may be the same string, is assigned only after
    // the result is built.
    std::vector<std::string_view> segments;
    std::size_t leading_parents = 0;  // ".." kept at the front of a relative path
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t j = in.find('/', i);
        if (j == std::string::npos) j = in.size();
        const std::string_view segment(in.data() + i, j - i);
        i = j + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // Only a named segment can be cancelled; a ".." already kept at the front cannot.
            if (segments.size() > leading_parents) {
                segments.pop_back();
            } else if (!absolute) {
                segments.push_back(segment);
                ++leading_parents;
            }
            // ".." at the root stays at the root.
            continue;
        }
        segments.push_back(segment);
    }

    std::string result;
    result.reserve(in.size());
    for (const auto& segment : segments) {
        if (absolute || !result.empty()) result.push_back('/');
        result.append(segment);
    }
    // Everything cancelled out: "a/.." gives "." and "/.." gives "/".
    if (result.empty()) result.push_back(absolute ? '/' : '.');
    out = std::move(result);
}

// Needs an absolute path, since ensure_directory refuses a relative one. The folder is created
// first because realpath resolves only what exists.
void normalize_path(const std::string& in, std::string& out, std::vector<std::string>* created)
{
    std::string path;
    validate_path(in, path);
    // ".." is resolved before anything is created, so that no folder named
    // only on the way up is left behind.
    canonicalize_path(path, path);
    ensure_directory(path, created);

    struct free_deleter {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free.
    const std::unique_ptr<char, free_deleter> real(::realpath(path.c_str(), nullptr));
    if (!real) {
        // Saved at once, because building the exception may change errno.
        const int error = errno;
        throw boost::filesystem::filesystem_error("realpath", boost::filesystem::path(path),
                                                  boost::system::error_code(error, boost::system::system_category()));
    }
    out = real.get();
}

void validate_path(const std::u16string& in, std::u16string& out)
{
    std::string narrow;
    validate_path(encoding::to_utf8(in), narrow);
    out = encoding::to_utf16(narrow);
}

void ensure_directory(const std::u16string& path) { ensure_directory(encoding::to_utf8(path)); }

void canonicalize_path(const std::u16string& in, std::u16string& out)
{
    std::string narrow;
    canonicalize_path(encoding::to_utf8(in), narrow);
    out = encoding::to_utf16(narrow);
}

void normalize_path(const std::u16string& in, std::u16string& out)
{
    std::string narrow;
    normalize_path(encoding::to_utf8(in), narrow);
    out = encoding::to_utf16(narrow);
}

}  // namespace cutl
