/*
 * Converts text between UTF-8, Windows-1252, Latin-1 and UTF-16 of either byte order, with native
 * UTF-16 as the middle form. The low-level converters fill a caller's buffer and return the units
 * written, or 0 when the room runs out. basic_text_encoder sizes its buffers for the worst case
 * before calling them, so it treats 0 as a failure. It appends to output and uses scratch for text
 * that must be swapped, aligned or converted twice. dual_string keeps a UTF-8 and a UTF-16 form of
 * one text and derives one from the other.
 */
#include <cutl/encoding.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/numeric/conversion/converter_policies.hpp>

namespace cutl::encoding {

namespace {

constexpr char16_t replacement = 0xFFFD;
constexpr std::uint64_t max_int32 = std::numeric_limits<std::int32_t>::max();

// Windows-1252 bytes 0x80..0x9F. The five bytes that the page leaves
// undefined map to the C1 control of the same value, so every byte round-trips.
constexpr char16_t cp1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

enum class page_kind { utf8, cp1252, latin1, other };

// The ANSI code pages count as UTF-8 here, not as the Windows default page. UTF-16 pages come out
// as other, so callers must handle them before they ask.
page_kind kind_of(std::int32_t code_page) noexcept
{
    switch (code_page) {
    case cp_acp:
    case cp_thread_acp:
    case cp_utf8:
        return page_kind::utf8;
    case cp_windows1252:
        return page_kind::cp1252;
    case cp_latin1:
        return page_kind::latin1;
    default:
        return page_kind::other;
    }
}

bool is_supported(std::int32_t canonical) noexcept
{
    return canonical == cp_utf16le || canonical == cp_utf16be || kind_of(canonical) != page_kind::other;
}

// Gives -1 for a character the page lacks. U+20AC is entry 0 of the table and becomes 0x80; U+0081
// maps to its own value; U+0080 is in neither range nor table and gives -1.
int cp1252_byte(char32_t c) noexcept
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
    for (int i = 0; i < 32; ++i)
        if (cp1252_high[i] == c) return 0x80 + i;
    return -1;
}

// Decodes one UTF-8 sequence at s[i]; invalid input yields U+FFFD for its
// maximal valid prefix, which is then skipped.
inline char32_t decode_utf8(const unsigned char* s, std::size_t n, std::size_t& i) noexcept
{
    const unsigned char b = s[i];
    if (b < 0x80) {
        ++i;
        return b;
    }
    int need;
    char32_t c;
    // These bounds apply to the first continuation byte only. They shut out overlong forms (after
    // E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4); the loop then widens
    // them to 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return replacement;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= n || s[j] < lo || s[j] > hi) {
            // The offending byte is not consumed, since it may begin a character of its own: E2 82
            // 41 gives U+FFFD for the first two bytes, and 41 is decoded next as "A".
            i = j;
            return replacement;
        }
        c = (c << 6) | (s[j] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    i = j;
    return c;
}

inline std::size_t ascii_run(const unsigned char* s, std::size_t n) noexcept
{
    std::size_t i = 0;
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        // The mask tests the top bit of all eight bytes at once, in whatever byte order. On a hit
        // the byte loop below finds the exact place.
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

// Returns the UTF-16 units written; 0 means that room ran out or that the text was empty. Invalid
// input is not an error: it becomes U+FFFD.
std::size_t utf8_to_utf16(const char* text, std::size_t length, char16_t* out, std::size_t room) noexcept
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0, o = 0;
    while (i < length) {
        const unsigned char b = s[i];
        // Whatever comes next needs at least one unit, so this check covers every branch but the
        // surrogate pair, which checks for two.
        if (o == room) return 0;
        if (b < 0x80) {
            out[o++] = b;
            ++i;
            // Long ASCII stretches go eight bytes at a time.
            while (i + 8 <= length && room - o >= 8) {
                std::uint64_t w;
                std::memcpy(&w, s + i, 8);
                if (w & 0x8080808080808080ull) break;
                for (int k = 0; k < 8; ++k) out[o + k] = s[i + k];
                i += 8;
                o += 8;
            }
            continue;
        }
        // Well-formed two- and three-byte sequences take the short road.
        if (b >= 0xC2 && b <= 0xDF && i + 1 < length && (s[i + 1] & 0xC0) == 0x80) {
            out[o++] = static_cast<char16_t>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
            i += 2;
            continue;
        }
        if ((b & 0xF0) == 0xE0 && i + 2 < length && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
            const char32_t c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            // Overlong forms and surrogates fall through to decode_utf8, which rejects them. ED A0
            // 80 would be U+D800; there it yields three U+FFFD, one for each byte.
            if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
                out[o++] = static_cast<char16_t>(c);
                i += 3;
                continue;
            }
        }
        const char32_t c = decode_utf8(s, length, i);
        if (c >= 0x10000) {
            if (room - o < 2) return 0;
            // U+1F600 gives v = 0xF600, whose upper ten bits are 0x3D and lower ten 0x200: the
            // pair D83D DE00.
            const char32_t v = c - 0x10000;
            out[o++] = static_cast<char16_t>(0xD800 + (v >> 10));
            out[o++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out[o++] = static_cast<char16_t>(c);
        }
    }
    return o;
}

// Reads one code point; a lone surrogate gives U+FFFD (or -1 when asked to flag it).
inline char32_t next_code_point(const char16_t* t, std::size_t n, std::size_t& i) noexcept
{
    const char16_t u = t[i++];
    if (u < 0xD800 || u > 0xDFFF) return u;
    // A high surrogate consumes the next unit only if that is a low one; otherwise the next unit
    // is read afresh by the following call.
    if (u <= 0xDBFF && i < n && t[i] >= 0xDC00 && t[i] <= 0xDFFF) {
        const char16_t l = t[i++];
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (l - 0xDC00);
    }
    return replacement;
}

std::size_t utf16_to_utf8(const char16_t* text, std::size_t count, char* out, std::size_t room) noexcept
{
    auto* o = reinterpret_cast<unsigned char*>(out);
    std::size_t i = 0, w = 0;
    while (i < count) {
        if (text[i] < 0x80) {
            if (w == room) return 0;
            o[w++] = static_cast<unsigned char>(text[i++]);
            continue;
        }
        const char32_t c = next_code_point(text, count, i);
        // ASCII was handled above, so two bytes is the least needed here. U+20AC takes the
        // three-byte branch and becomes E2 82 AC.
        if (c < 0x800) {
            if (room - w < 2) return 0;
            o[w++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            o[w++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (room - w < 3) return 0;
            o[w++] = static_cast<unsigned char>(0xE0 | (c >> 12));
            o[w++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            o[w++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            if (room - w < 4) return 0;
            o[w++] = static_cast<unsigned char>(0xF0 | (c >> 18));
            o[w++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            o[w++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            o[w++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return w;
}

// Keeps lengths and buffer room within a signed 32-bit count; anything above 2147483647 throws.
void check_int32(std::uint64_t n)
{
    if (n > max_int32) throw boost::numeric::positive_overflow();
}

[[noreturn]] void cannot_encode() { throw std::runtime_error("Cannot encode."); }
[[noreturn]] void encoding_failed() { throw std::runtime_error("Encoding failed."); }

}  // namespace

std::int32_t canonical_code_page(std::int32_t code_page) noexcept
{
    return code_page == cp_native_wide ? cp_utf16le : code_page;
}

bool is_wide_code_page(std::int32_t code_page) noexcept
{
    code_page = canonical_code_page(code_page);
    return code_page == cp_utf16le || code_page == cp_utf16be;
}

// Turns either byte order into the other, in place. Pass whole units: the count rounds up, so 4
// bytes give (4 + 1) / 2 = 2 swaps. An end at or before begin does nothing.
void swap_utf16_bytes(void* begin, void* end) noexcept
{
    auto* b = static_cast<unsigned char*>(begin);
    auto* e = static_cast<unsigned char*>(end);
    if (e <= b) return;
    const std::size_t units = static_cast<std::size_t>(e - b + 1) / 2;
    for (std::size_t k = 0; k < units; ++k) std::swap(b[2 * k], b[2 * k + 1]);
}

std::size_t multibyte_to_utf16(std::int32_t code_page, const char* text, std::size_t length, char16_t* out,
                               std::size_t room)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    switch (kind_of(canonical_code_page(code_page))) {
    case page_kind::utf8:
        return utf8_to_utf16(text, length, out, room);
    case page_kind::cp1252:
        // One byte makes exactly one unit on this page, so a single check before the loop is
        // enough.
        if (room < length) return 0;
        for (std::size_t i = 0; i < length; ++i)
            out[i] = (s[i] >= 0x80 && s[i] < 0xA0) ? cp1252_high[s[i] - 0x80] : s[i];
        return length;
    case page_kind::latin1:
        if (room < length) return 0;
        for (std::size_t i = 0; i < length; ++i) out[i] = s[i];
        return length;
    default:
        cannot_encode();
    }
}

std::size_t utf16_to_multibyte(std::int32_t code_page, const char16_t* text, std::size_t count, char* out,
                               std::size_t room)
{
    const page_kind kind = kind_of(canonical_code_page(code_page));
    if (kind == page_kind::utf8) return utf16_to_utf8(text, count, out, room);
    if (kind == page_kind::other) cannot_encode();
    std::size_t i = 0, w = 0;
    while (i < count) {
        const char32_t c = next_code_point(text, count, i);
        if (w == room) return 0;
        int b = -1;
        // A character the page cannot hold leaves b at -1 and is written as "?". A surrogate pair
        // is one code point, so it gives one "?", not two.
        if (c != replacement) b = kind == page_kind::cp1252 ? cp1252_byte(c) : (c <= 0xFF ? static_cast<int>(c) : -1);
        out[w++] = static_cast<char>(b < 0 ? '?' : b);
    }
    return w;
}

std::u16string to_utf16(std::string_view utf8)
{
    // One unit per byte is always enough: sequences of one to three bytes make one unit, four
    // bytes make two, and each U+FFFD uses up at least one byte.
    std::u16string out(utf8.size(), u'\0');
    out.resize(utf8.empty() ? 0 : utf8_to_utf16(utf8.data(), utf8.size(), out.data(), out.size()));
    return out;
}

std::string to_utf8(std::u16string_view utf16)
{
    // A single unit takes at most three bytes, and a surrogate pair takes four for its two units,
    // so this never falls short.
    std::string out(utf16.size() * 3, '\0');
    out.resize(utf16.empty() ? 0 : utf16_to_utf8(utf16.data(), utf16.size(), out.data(), out.size()));
    return out;
}

bool is_valid_utf8(std::string_view text) noexcept
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        i += ascii_run(s + i, text.size() - i);
        if (i >= text.size()) break;
        const std::size_t start = i;
        // The decoder returns U+FFFD both for a fault and for that character itself. Length alone
        // cannot tell them apart: F0 90 80 cut short also consumes three bytes, hence the test of
        // the lead byte.
        if (decode_utf8(s, text.size(), i) == replacement) {
            // A real U+FFFD is three bytes EF BF BD; anything else was invalid.
            if (i - start != 3 || s[start] != 0xEF) return false;
        }
    }
    return true;
}

namespace windows {

// An unsupported page is stored as -1 and does not throw here; the error comes when text that is
// not empty is encoded. The pages as passed are kept alongside.
text_encoder_impl::text_encoder_impl(std::int32_t source, std::int32_t target)
    : source_code_page(is_supported(canonical_code_page(source)) ? canonical_code_page(source) : -1),
      target_code_page(is_supported(canonical_code_page(target)) ? canonical_code_page(target) : -1),
      source_code_page_passed(source),
      target_code_page_passed(target)
{
}

}  // namespace windows

// Converts native-order UTF-16 to the narrow target page at the end of output. It leaves scratch
// alone, so callers may pass text that lies there.
void basic_text_encoder::append_narrow(const char16_t* text, std::size_t count)
{
    if (!text || count == 0) {
        output.zero_terminate(8);
        return;
    }
    if (target_code_page == -1 || is_wide_code_page(target_code_page)) cannot_encode();
    check_int32(count);
    // Four bytes a unit exceed the three that UTF-8 can need, and 8 are for the terminator: 10
    // units after 100 bytes need 148. Reserving twice that spares later appends a reallocation.
    const std::uint64_t needed = output.size + 4 * static_cast<std::uint64_t>(count) + 8;
    if (output.capacity < needed) output.reserve(2 * needed, false, 512);
    const std::uint64_t room = output.capacity - output.size;
    check_int32(room);
    const std::size_t produced = utf16_to_multibyte(target_code_page, text, count,
                                                    reinterpret_cast<char*>(output.data + output.size), room);
    if (produced < 1) encoding_failed();
    output.size = std::min<std::uint64_t>(output.size + produced, output.capacity);
    output.zero_terminate(8);
}

void basic_text_encoder::append_swapped(const void* data, std::size_t length)
{
    scratch.size = 0;
    scratch.append(data, length);
    // The mask drops the low bit of the length, so only whole units are swapped: of 5 bytes, 4 are
    // swapped and the last is appended as it is.
    swap_utf16_bytes(scratch.data, scratch.data + (length & ~std::size_t{1}));
    output.append(scratch.data, scratch.size);
}

void basic_text_encoder::encode(const void* text, std::size_t length)
{
    // Tested before the code pages, so empty input succeeds even when a page is unsupported.
    if (!text || length == 0) {
        output.zero_terminate(8);
        return;
    }
    if (source_code_page == -1 || target_code_page == -1) cannot_encode();
    const auto* bytes = static_cast<const char*>(text);
    const std::int32_t src = source_code_page, tgt = target_code_page;

    if (src == cp_utf16le || src == cp_utf16be) {
        // Equal byte orders are copied byte for byte, so lone surrogates pass through unchanged.
        const bool same = src == tgt;
        if (same) {
            output.append(bytes, length);
        } else if (is_wide_code_page(tgt)) {
            append_swapped(bytes, length);
        } else if (src == cp_utf16le && (reinterpret_cast<std::uintptr_t>(bytes) % alignof(char16_t)) == 0) {
            append_narrow(reinterpret_cast<const char16_t*>(bytes), length / 2);
        } else {
            // Big-endian (or unaligned) input goes through the scratch in native order.
            scratch.size = 0;
            scratch.append(bytes, length);
            if (src == cp_utf16be) swap_utf16_bytes(scratch.data, scratch.data + (length & ~std::size_t{1}));
            append_narrow(scratch.get(), length / 2);
        }
        output.zero_terminate(8);
        return;
    }

    check_int32(length);
    // Units are written straight into output only at an even offset. After an odd number of bytes
    // they would be misaligned, so the text is built in scratch and appended as bytes.
    if (tgt == cp_utf16le && output.size % 2 == 0) {
        const std::uint64_t needed = output.size + 4 * (static_cast<std::uint64_t>(length) + 2);
        if (output.capacity < needed) output.reserve(2 * needed, false, 512);
        // Room is counted in units, not bytes. For 3 bytes of input, at least 4 * (3 + 2) = 20
        // bytes are free, which is room for 10 units where 3 suffice.
        const std::uint64_t room = (output.capacity - output.size) / 2;
        check_int32(room);
        const std::size_t produced = multibyte_to_utf16(
            src, bytes, length, reinterpret_cast<char16_t*>(output.data + output.size), room);
        if (produced < 1) encoding_failed();
        output.size += 2 * static_cast<std::uint64_t>(produced);
    } else {
        scratch.allocate(4 * static_cast<std::uint64_t>(length) + 4, false, 512);
        const std::uint64_t room = scratch.capacity / 2;
        check_int32(room);
        const std::size_t produced = multibyte_to_utf16(src, bytes, length, scratch.get(), room);
        if (produced < 1) encoding_failed();
        scratch.size = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(produced), scratch.capacity);
        if (is_wide_code_page(tgt)) {
            if (tgt == cp_utf16be) swap_utf16_bytes(scratch.data, scratch.data + scratch.size);
            output.append(scratch.data, scratch.size);
        } else {
            // Text between narrow pages comes this way even when both are the same, so invalid
            // UTF-8 in a UTF-8 to UTF-8 call leaves as U+FFFD.
            append_narrow(scratch.get(), produced);
        }
    }
    output.zero_terminate(8);
}

// Takes a count of units where encode takes bytes. The units are read in the byte order of the
// source page, which must be a wide one.
void basic_text_encoder::encode_wide(const char16_t* text, std::size_t count)
{
    if (!text || count == 0) {
        output.zero_terminate(8);
        return;
    }
    if (!is_wide_code_page(source_code_page) || target_code_page == -1) cannot_encode();
    encode(text, 2 * count);
}

}  // namespace cutl::encoding

namespace cutl {

void dual_string::assign(const char* text, std::size_t length, std::int32_t code_page)
{
    wide.clear();
    const std::int32_t cp = encoding::canonical_code_page(code_page);
    if (!text || length == 0) {
        narrow.clear();
    } else if (cp == encoding::cp_utf8 || cp == encoding::cp_acp || cp == encoding::cp_thread_acp) {
        // The bytes stay as given, valid UTF-8 or not.
        narrow.assign(text, length);
    } else {
        // Other pages are converted to UTF-8 first, so narrow holds UTF-8 whatever page the text
        // came in, and wide can be derived from it below.
        encoding::utf8_encoder encoder(code_page);
        encoder.encode(text, length);
        narrow.assign(encoder.view());
    }
    if (!narrow.empty()) wide = encoding::to_utf16(narrow);
}

// The wide form is kept exactly as given. A lone surrogate therefore stays in wide but appears as
// U+FFFD in narrow.
void dual_string::assign(const char16_t* text, std::size_t count)
{
    narrow.clear();
    if (!text || count == 0) {
        wide.clear();
        return;
    }
    wide.assign(text, count);
    narrow = encoding::to_utf8(wide);
}

// The text must end in a zero unit; null counts as empty and clears both forms.
void dual_string::assign(const char16_t* text)
{
    assign(text, text ? std::char_traits<char16_t>::length(text) : 0);
}

}  // namespace cutl
