#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <cutl/memory_buffer.hpp>

namespace cutl::encoding {

// Code page numbers. The system and thread ANSI pages (0 and 3) are UTF-8.
inline constexpr std::int32_t cp_acp = 0;
inline constexpr std::int32_t cp_thread_acp = 3;
inline constexpr std::int32_t cp_utf16le = 1200;
inline constexpr std::int32_t cp_utf16be = 1201;
inline constexpr std::int32_t cp_windows1252 = 1252;
inline constexpr std::int32_t cp_latin1 = 28591;
inline constexpr std::int32_t cp_utf8 = 65001;
inline constexpr std::int32_t cp_native_wide = 65010;

std::int32_t canonical_code_page(std::int32_t code_page) noexcept;
bool is_wide_code_page(std::int32_t code_page) noexcept;

// Swaps the two bytes of every 16-bit unit in [begin, end).
void swap_utf16_bytes(void* begin, void* end) noexcept;

// Low-level conversions; invalid input becomes U+FFFD (UTF-8 source, lone
// surrogates) or "?" (characters a single-byte page cannot hold). Each writes
// at most `room` units and returns the count written; an output of
// `max_units_*` for the input length always suffices.
std::size_t multibyte_to_utf16(std::int32_t code_page, const char* text, std::size_t length, char16_t* out,
                               std::size_t room);
std::size_t utf16_to_multibyte(std::int32_t code_page, const char16_t* text, std::size_t count, char* out,
                               std::size_t room);

// Whole-string conveniences over the same conversions.
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);
// True when text is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

namespace windows {

class text_encoder_impl {
public:
    text_encoder_impl(std::int32_t source, std::int32_t target);
    text_encoder_impl(const text_encoder_impl&) = delete;
    text_encoder_impl& operator=(const text_encoder_impl&) = delete;
    virtual ~text_encoder_impl() = default;

    std::int32_t source_code_page;  // canonical; -1 when not supported
    std::int32_t target_code_page;
    basic_memory_buffer<char16_t> scratch;
    // The converted text; callers read it directly and reset its size to reuse the encoder.
    basic_memory_buffer<char> output;
    std::int32_t source_code_page_passed;
    std::int32_t target_code_page_passed;
};

}  // namespace windows

class basic_text_encoder : public windows::text_encoder_impl {
public:
    basic_text_encoder(std::int32_t source, std::int32_t target) : text_encoder_impl(source, target) {}

    // Appends text (length bytes in the source page) to the output in the target page.
    void encode(const void* text, std::size_t length);
    // The same for UTF-16 input; the source page must be 1200 or 1201.
    void encode_wide(const char16_t* text, std::size_t count);
    void append_narrow(const char16_t* text, std::size_t count);
    void append_swapped(const void* data, std::size_t length);

    std::string_view view() const noexcept { return output.text(); }
    std::u16string_view wide_view() const noexcept
    {
        return output.data ? std::u16string_view(reinterpret_cast<const char16_t*>(output.data), output.size / 2)
                           : std::u16string_view();
    }
    void reset() noexcept { output.size = 0; }
};

class utf8_encoder : public basic_text_encoder {
public:
    explicit utf8_encoder(std::int32_t source = cp_utf16le) : basic_text_encoder(source, cp_utf8) {}
};

}  // namespace cutl::encoding

namespace cutl {

// One text held as UTF-8 and as UTF-16 together. A narrow text that is not
// valid UTF-8 keeps its bytes (so a file of that name can still be opened)
// while the wide text shows U+FFFD.
class dual_string {
public:
    std::string narrow;
    std::u16string wide;

    dual_string() = default;
    dual_string(const char* text, std::int32_t code_page = encoding::cp_utf8) { assign(text, text ? std::char_traits<char>::length(text) : 0, code_page); }
    dual_string(const std::string& text, std::int32_t code_page = encoding::cp_utf8) { assign(text.data(), text.size(), code_page); }
    explicit dual_string(const std::u16string& text) { assign(text.data(), text.size()); }

    void assign(const char* text, std::size_t length, std::int32_t code_page);
    void assign(const char16_t* text, std::size_t count);
    void assign(const char16_t* text);
    void clear() noexcept
    {
        narrow.clear();
        wide.clear();
    }
    bool empty() const noexcept { return narrow.empty() && wide.empty(); }

    friend bool operator==(const dual_string& a, const dual_string& b) { return a.narrow == b.narrow; }
};

}  // namespace cutl
