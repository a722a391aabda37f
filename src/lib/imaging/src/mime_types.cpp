/*
 * Tells a file's type from an id, an extension, a MIME text or its first bytes. The constructor
 * fills a table of handlers, each with its names and a content check; the searches go through it
 * in order of registration, and by_mime_ points into the same handlers. find_by_file loads the
 * first sniff_length_ bytes and leaves the rest to find_by_content. What is not found gives an
 * empty mime_info. One shared table lives between create and release.
 */
#include <imaging/mime_types.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <cutl/encoding.hpp>
#include <cutl/memory_buffer.hpp>

#include "process_wide.hpp"

namespace media {

namespace {

using byte = unsigned char;

const byte* bytes_of(const void* data) noexcept { return static_cast<const byte*>(data); }

// Reads prefix.size() bytes unchecked; the caller must have tested the size first.
bool starts_with(const byte* data, std::string_view prefix) noexcept
{
    return std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

bool is_digit(byte b) noexcept { return b >= '0' && b <= '9'; }

// Plain byte search of needle in [data + from, data + size).
std::uint64_t find_bytes(const byte* data, std::uint64_t size, const byte* needle, std::uint64_t length,
                         std::uint64_t from) noexcept
{
    if (length == 0 || length > size) return UINT64_MAX;
    for (std::uint64_t i = from; i + length <= size; ++i) {
        if (data[i] == needle[0] && std::memcmp(data + i, needle, length) == 0) return i;
    }
    return UINT64_MAX;
}

// The text widened to UTF-16 units in the given byte order.
std::string widen(std::string_view text, bool little_endian)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (little_endian) {
            out.push_back(c);
            out.push_back('\0');
        } else {
            out.push_back('\0');
            out.push_back(c);
        }
    }
    return out;
}

// A packet must name its RDF root and, from there on, one of the schemas the
// XMP standard defines; both share this namespace prefix.
constexpr std::string_view xmp_rdf_marker = "<rdf:RDF ";
constexpr std::string_view xmp_namespace_prefix = "http://ns.adobe.com/";
static_assert(xmp_namespace_prefix.size() == 20);

// b counts only from the first a onwards. Trying later ones is not needed: a b that follows one of
// them follows the first as well.
bool xmp_markers_found(const byte* data, std::uint64_t size, std::string_view a, std::string_view b) noexcept
{
    if (size < a.size() + b.size()) return false;
    const std::uint64_t at = find_bytes(data, size, bytes_of(a.data()), a.size(), 0);
    if (at == UINT64_MAX) return false;
    return find_bytes(data, size, bytes_of(b.data()), b.size(), at) != UINT64_MAX;
}

constexpr std::string_view tile_file_mime = "application/x-tilefile+zip";

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

mime_handler::mime_handler(std::int32_t id, std::string name, std::string mime, std::string extension)
    : info_{id, std::move(name), std::move(mime), std::move(extension)}
{
}

// --- handlers ---------------------------------------------------------------

handlerjpeg::handlerjpeg() : mime_handler(mime_id::jpeg, "jpeg", "image/jpeg", ".jpg") {}
std::uint64_t handlerjpeg::header_size() const noexcept { return 4; }
// The start-of-image marker FF D8 must be followed by another marker. After FF, 00 is a stuffed
// data byte and FF is fill, so neither can be a marker's code.
bool handlerjpeg::check(const void* data, std::uint64_t size) const noexcept
{
    if (!data || size < header_size()) return false;
    const byte* p = bytes_of(data);
    return p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF && p[3] != 0x00 && p[3] != 0xFF;
}

handlerpng::handlerpng() : mime_handler(mime_id::png, "png", "image/png", ".png") {}
std::uint64_t handlerpng::header_size() const noexcept { return 16; }
// Bytes 8 to 11, the length of the first chunk, are not compared; its name IHDR at 12 to 15 makes
// the header 16 bytes long.
bool handlerpng::check(const void* data, std::uint64_t size) const noexcept
{
    if (!data || size < header_size()) return false;
    const byte* p = bytes_of(data);
    static constexpr byte signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return std::memcmp(p, signature, 8) == 0 && starts_with(p + 12, "IHDR");
}

handlertiff::handlertiff() : mime_handler(mime_id::tiff, "tiff", "image/tiff", ".tif") {}
std::uint64_t handlertiff::header_size() const noexcept { return 4; }
// The number 42 follows the byte order mark in that same order: 2A 00 after II, 00 2A after MM.
// BigTIFF has 43 there and is not matched.
bool handlertiff::check(const void* data, std::uint64_t size) const noexcept
{
    if (!data || size < header_size()) return false;
    const byte* p = bytes_of(data);
    return (p[0] == 'I' && p[1] == 'I' && p[2] == 0x2A && p[3] == 0x00) ||
           (p[0] == 'M' && p[1] == 'M' && p[2] == 0x00 && p[3] == 0x2A);
}

handlergif::handlergif() : mime_handler(mime_id::gif, "gif", "image/gif", ".gif") {}
std::uint64_t handlergif::header_size() const noexcept { return 6; }
bool handlergif::check(const void* data, std::uint64_t size) const noexcept
{
    if (!data || size < header_size()) return false;
    const byte* p = bytes_of(data);
    return starts_with(p, "GIF8") && (p[4] == '7' || p[4] == '9') && p[5] == 'a';
}

handlerbmp::handlerbmp() : mime_handler(mime_id::bmp, "bmp", "image/bmp", ".bmp") {}
std::uint64_t handlerbmp::header_size() const noexcept { return 10; }
// Two letters alone would match ordinary text, so the four reserved bytes at 6 to 9 must be zero
// too. The file size at 2 to 5 is ignored.
bool handlerbmp::check(const void* data, std::uint64_t size) const noexcept
{
    if (!data || size < header_size()) return false;
    const byte* p = bytes_of(data);
    return p[0] == 'B' && p[1] == 'M' && p[6] == 0 && p[7] == 0 && p[8] == 0 && p[9] == 0;
}

handlerpdf::handlerpdf() : mime_handler(mime_id::pdf, "pdf", "application/pdf", ".pdf") {}
std::uint64_t handlerpdf::header_size() const noexcept { return 8; }
bool handlerpdf::check(const void* data, std::uint64_t size) const noexcept
{
    if (!data || size < header_size()) return false;
    const byte* p = bytes_of(data);
    return starts_with(p, "%PDF-") && is_digit(p[5]) && p[6] == '.' && is_digit(p[7]);
}

handlerpsd::handlerpsd() : mime_handler(mime_id::psd, "psd", "image/vnd.adobe.photoshop", ".psd") {}
std::uint64_t handlerpsd::header_size() const noexcept { return 6; }
bool handlerpsd::check(const void* data, std::uint64_t size) const noexcept
{
    if (!data || size < header_size()) return false;
    const byte* p = bytes_of(data);
    return starts_with(p, "8BPS") && p[4] == 0 && (p[5] == 1 || p[5] == 2);
}

handlerxmp::handlerxmp() : mime_handler(mime_id::xmp, "xmp", "application/rdf+xml", ".xmp") {}
// The bytes a file sniff reads; a packet needs far fewer to be recognised.
std::uint64_t handlerxmp::header_size() const noexcept { return 800; }
// Searches the whole sample instead of fixed places, first as UTF-8, then as UTF-16 in each byte
// order; both markers must be found in the same encoding. A size of 140 bytes is enough to try, so
// a packet shorter than header_size can be recognised.
bool handlerxmp::check(const void* data, std::uint64_t size) const noexcept
{
    constexpr std::uint64_t min_size = 140;
    if (!data || size < min_size) return false;
    const byte* p = bytes_of(data);
    if (xmp_markers_found(p, size, xmp_rdf_marker, xmp_namespace_prefix)) return true;
    // Building the wide markers allocates, and nothing may leave a noexcept function. When one
    // fails, it stays unset and the next call tries again.
    try {
        static const std::string rdf_le = widen(xmp_rdf_marker, true);
        static const std::string ns_le = widen(xmp_namespace_prefix, true);
        static const std::string rdf_be = widen(xmp_rdf_marker, false);
        static const std::string ns_be = widen(xmp_namespace_prefix, false);
        return xmp_markers_found(p, size, rdf_le, ns_le) || xmp_markers_found(p, size, rdf_be, ns_be);
    } catch (...) {
        return false;
    }
}

handlertfz::handlertfz() : mime_handler(mime_id::tfz, "tfz", std::string(tile_file_mime), ".tfz") {}
std::uint64_t handlertfz::header_size() const noexcept { return 304; }
// Reads the first entry of a ZIP archive, which must be named mimetype and hold the MIME text. The
// name's length is at 26 and that of the extra field at 28, both low byte first; the name starts
// at 30. The text is compared as it lies in the archive, so a compressed entry does not match.
bool handlertfz::check(const void* data, std::uint64_t size) const noexcept
{
    if (!data || size < header_size()) return false;
    const byte* p = bytes_of(data);
    static constexpr byte local_header[4] = {0x50, 0x4B, 0x03, 0x04};
    if (std::memcmp(p, local_header, 4) != 0) return false;
    if (p[26] != 8 || p[27] != 0) return false;
    const std::uint64_t extra = static_cast<std::uint64_t>(p[28]) | (static_cast<std::uint64_t>(p[29]) << 8);
    if (!starts_with(p + 30, "mimetype")) return false;
    // 30 bytes of header and 8 of name, then the extra field. The text is 26 bytes long: with no
    // extra field it fills 38 to 63, and an extra field of 240 bytes still fits the 304 of
    // header_size.
    const std::uint64_t at = 38 + extra;
    if (at + tile_file_mime.size() > size) return false;
    return starts_with(p + at, tile_file_mime);
}

// Types found only by id, extension or MIME text: their content is never sniffed.
#define MEDIA_DEFINE_NAMED_ONLY_HANDLER(cls, id_, name_, mime_, ext_, header_)                 \
    cls::cls() : mime_handler(id_, name_, mime_, ext_) {}                                    \
    std::uint64_t cls::header_size() const noexcept { return header_; }                      \
    bool cls::check(const void*, std::uint64_t) const noexcept { return false; }

// As check answers false, find_by_content passes these by; unknown content gives an empty
// mime_info, not octet-stream.
MEDIA_DEFINE_NAMED_ONLY_HANDLER(handlermp3, mime_id::mp3, "mp3", "audio/mpeg", ".mp3", 4)
MEDIA_DEFINE_NAMED_ONLY_HANDLER(handlerwav, mime_id::wav, "wav", "audio/x-wav", ".wav", 12)
MEDIA_DEFINE_NAMED_ONLY_HANDLER(handlermid, mime_id::mid, "mid", "audio/midi", ".mid", 4)
MEDIA_DEFINE_NAMED_ONLY_HANDLER(handlerm4a, mime_id::m4a, "m4a", "audio/mp4", ".m4a", 12)
MEDIA_DEFINE_NAMED_ONLY_HANDLER(handleroctet_stream, mime_id::octet_stream, "octet-stream",
                                "application/octet-stream", ".bin", 0)

#undef MEDIA_DEFINE_NAMED_ONLY_HANDLER

// --- table ------------------------------------------------------------------

mime_types::mime_types()
{
    register_handlers();
    // One read must serve every handler, so the longest header counts; XMP's 800 is the largest
    // here.
    for (const auto& h : handlers_) sniff_length_ = std::max(sniff_length_, h->header_size());
}

mime_types::~mime_types() = default;

// The order decides which type a content search answers first.
void mime_types::register_handlers()
{
    handlers_.reserve(16);
    auto add = [this](std::unique_ptr<mime_handler> h) {
        // Must come before the move, which empties h. The raw pointer stays good because moving
        // the unique_ptr does not move the handler.
        by_mime_.emplace(h->mime(), h.get());
        handlers_.push_back(std::move(h));
    };
    add(std::make_unique<handlerjpeg>());
    add(std::make_unique<handlerpng>());
    add(std::make_unique<handlertiff>());
    add(std::make_unique<handlergif>());
    add(std::make_unique<handlerbmp>());
    add(std::make_unique<handlerpdf>());
    add(std::make_unique<handlerpsd>());
    // After the image types and PDF: such a file may carry an XMP packet in its first bytes, and
    // this search would claim it.
    add(std::make_unique<handlerxmp>());
    add(std::make_unique<handlertfz>());
    add(std::make_unique<handlermp3>());
    add(std::make_unique<handlerwav>());
    add(std::make_unique<handlermid>());
    add(std::make_unique<handlerm4a>());
    add(std::make_unique<handleroctet_stream>());
}

void mime_types::create()
{
    auto& held = detail::process_wide<mime_types>::get();
    std::lock_guard lock(held.mutex);
    if (!held.instance) held.instance = std::make_shared<mime_types>();
}

// Null before create and after release. The caller's copy keeps the table alive even when release
// comes meanwhile.
std::shared_ptr<mime_types> mime_types::instance()
{
    auto& held = detail::process_wide<mime_types>::get();
    std::lock_guard lock(held.mutex);
    return held.instance;
}

void mime_types::release()
{
    // Declared outside the block, so that the table, if this was its last owner, is destroyed
    // after the mutex is free.
    std::shared_ptr<mime_types> last;
    {
        auto& held = detail::process_wide<mime_types>::get();
        std::lock_guard lock(held.mutex);
        last.swap(held.instance);
    }
}

mime_info mime_types::find_by_id(std::int32_t id) const
{
    for (const auto& h : handlers_) {
        if (h->id() == id) return h->info();
    }
    return {};
}

mime_info mime_types::find_by_extension(std::string_view extension) const
{
    // ASCII folding only: the answer must not depend on the process locale.
    const std::string folded = ascii_lower(extension);
    for (const auto& h : handlers_) {
        // The extension includes its dot, and each type has one: .JPG is found, while jpg and
        // .jpeg are not.
        if (h->extension() == folded) return h->info();
    }
    return {};
}

mime_info mime_types::find_by_extension(std::u16string_view extension) const
{
    return find_by_extension(cutl::encoding::to_utf8(extension));
}

mime_info mime_types::find_by_mime(std::string_view mime) const
{
    const auto it = by_mime_.find(mime);
    return it == by_mime_.end() ? mime_info{} : it->second->info();
}

mime_info mime_types::find_by_content(const void* data, std::uint64_t size) const
{
    if (!data) return {};
    for (const auto& h : handlers_) {
        if (h->check(data, size)) return h->info();
    }
    return {};
}

mime_info mime_types::find_by_file(const std::string& path) const
{
    if (path.empty()) return {};
    cutl::memory_buffer head;
    // A file that cannot be read gives the same empty answer as one of unknown type.
    if (head.load_from_file(path, sniff_length_).failed()) return {};
    return find_by_content(head.data, head.size);
}

mime_info mime_types::find_by_file(const std::u16string& path) const
{
    if (path.empty()) return {};
    return find_by_file(cutl::encoding::to_utf8(path));
}

}  // namespace media
