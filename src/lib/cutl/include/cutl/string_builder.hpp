/*
 * Collects text of one character width in a memory_buffer, for narrow and UTF-16 text alike. The
 * basic_string_builder templates sit on top and return themselves, so calls can be chained; they
 * turn strings, single characters and integers into a pointer and a length for the append of their
 * base. That append copies straight into the block when it can and otherwise goes through
 * append_slow. Text of the other width enters through append_wide or append_multibyte, which
 * convert by the code page.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <cutl/memory_buffer.hpp>

namespace cutl {

namespace windows {

// Text buffer bound to a code page; the code page only decides how text of
// the other width is converted on append.
template <class CharT>
class basic_string_builder_impl {
public:
    using char_type = CharT;

    explicit basic_string_builder_impl(std::int32_t code_page);
    basic_string_builder_impl(const basic_string_builder_impl&) = delete;
    basic_string_builder_impl& operator=(const basic_string_builder_impl&) = delete;

    std::int32_t code_page;
    basic_memory_buffer<CharT> text;

    // Appends length characters and zero-terminates.
    void append(const CharT* s, std::size_t length)
    {
        const std::uint64_t bytes = static_cast<std::uint64_t>(length) * sizeof(CharT);
        // Short road when the block has room and the source lies outside it.
        if (text.data && s && text.capacity - text.size >= bytes + 8 &&
            (reinterpret_cast<const unsigned char*>(s) + bytes <= text.data ||
             reinterpret_cast<const unsigned char*>(s) >= text.data + text.capacity)) {
            std::memcpy(text.data + text.size, s, static_cast<std::size_t>(bytes));
            text.size += bytes;
            // The zeros are not counted in size, so the next append overwrites them.
            std::memset(text.data + text.size, 0, 8);
            return;
        }
        append_slow(s, length);
    }
    void clear() noexcept { text.size = 0; }

private:
    // Takes what the short road turns down: too little room, a null source, or a source inside the
    // block.
    void append_slow(const CharT* s, std::size_t length);

public:
    // The buffer counts bytes, hence the factor. The eight closing zeros are not included in the
    // request.
    void reserve(std::size_t characters) { text.reserve(characters * sizeof(CharT)); }

    // The text; empty when the builder never received any.
    const CharT* c_str() const noexcept
    {
        // Static, so the pointer stays valid after the return and callers never get null.
        static constexpr CharT empty_text[1] = {};
        return text.data ? text.get() : empty_text;
    }
    std::size_t length() const noexcept { return text.count(); }
    bool empty() const noexcept { return text.size == 0; }
    // Points into the block, so it must not be used after an append that moves the block; str()
    // makes a copy.
    std::basic_string_view<CharT> view() const noexcept { return text.text(); }
    std::basic_string<CharT> str() const { return std::basic_string<CharT>(view()); }
};

class string_builder_impl : public basic_string_builder_impl<char> {
public:
    explicit string_builder_impl(std::int32_t code_page) : basic_string_builder_impl<char>(code_page) {}

    basic_memory_buffer<char16_t> scratch;

    // Converts count UTF-16 units to the builder's code page and appends them.
    void append_wide(const char16_t* s, std::size_t count);
};

class wstring_builder_impl : public basic_string_builder_impl<char16_t> {
public:
    explicit wstring_builder_impl(std::int32_t code_page) : basic_string_builder_impl<char16_t>(code_page) {}

    // Converts length bytes of text in the builder's code page to UTF-16 and appends them.
    void append_multibyte(const char* s, std::size_t length);
};

}  // namespace windows

template <class CharT, class Impl>
class basic_string_builder : public Impl {
public:
    explicit basic_string_builder(std::int32_t code_page = 0) : Impl(code_page), code_page_passed(code_page) {}

    std::int32_t code_page_passed;

    using Impl::append;

    basic_string_builder& append(const CharT* s)
    {
        // Null and empty texts stop here and leave the block untouched.
        if (s && *s) Impl::append(s, std::char_traits<CharT>::length(s));
        return *this;
    }
    basic_string_builder& append(const std::basic_string<CharT>& s)
    {
        if (!s.empty()) Impl::append(s.data(), s.size());
        return *this;
    }
    basic_string_builder& append(std::basic_string_view<CharT> s)
    {
        if (!s.empty()) Impl::append(s.data(), s.size());
        return *this;
    }
    basic_string_builder& append(CharT c)
    {
        // The address is that of the parameter, a copy, so appending a character read from this
        // same builder is no overlap.
        Impl::append(&c, 1);
        return *this;
    }

    basic_string_builder& append_int(std::int32_t v) { return append_decimal(static_cast<std::int64_t>(v)); }
    basic_string_builder& append_int64(std::int64_t v) { return append_decimal(v); }
    basic_string_builder& append_uint(std::uint32_t v) { return append_unsigned(v); }
    basic_string_builder& append_uint64(std::uint64_t v) { return append_unsigned(v); }

private:
    basic_string_builder& append_decimal(std::int64_t v)
    {
        const bool negative = v < 0;
        // Work in unsigned so that the smallest value negates without overflow.
        std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        return append_digits(magnitude, negative);
    }
    basic_string_builder& append_unsigned(std::uint64_t v) { return append_digits(v, false); }
    basic_string_builder& append_digits(std::uint64_t v, bool negative)
    {
        // Enough for the longest case, the 20 digits of 18446744073709551615; a negative number
        // has at most 19 digits and a sign.
        CharT digits[24];
        std::size_t n = sizeof(digits) / sizeof(CharT);
        std::size_t i = n;
        // Fills from the end, lowest digit first: 305 lands in places 21 to 23 and leaves i at 21,
        // so three characters are appended. Testing after the step makes 0 come out as "0".
        do {
            digits[--i] = static_cast<CharT>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (negative) digits[--i] = static_cast<CharT>('-');
        Impl::append(digits + i, n - i);
        return *this;
    }
};

using string_builder = basic_string_builder<char, windows::string_builder_impl>;
using wstring_builder = basic_string_builder<char16_t, windows::wstring_builder_impl>;

}  // namespace cutl
