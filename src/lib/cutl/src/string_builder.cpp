/*
 * Appends text to a growing byte buffer, converting between UTF-16 and the builder's code page
 * where the two differ. The buffer's size counts bytes even when it holds 16-bit units, so the
 * wide code converts between the two measures throughout. Each append ends by terminating the text
 * again, including those that add nothing.
 */
#include <cutl/string_builder.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/numeric/conversion/converter_policies.hpp>

#include <cutl/encoding.hpp>

namespace cutl::windows {

namespace {
constexpr std::uint64_t max_int32 = std::numeric_limits<std::int32_t>::max();
}

template <class CharT>
basic_string_builder_impl<CharT>::basic_string_builder_impl(std::int32_t cp)
    : code_page(encoding::canonical_code_page(cp))
{
}

template <class CharT>
void basic_string_builder_impl<CharT>::append_slow(const CharT* s, std::size_t length)
{
    // The buffer counts in bytes: 3 char16_t units are passed as 6.
    text.append(s, static_cast<std::uint64_t>(length) * sizeof(CharT));
    text.zero_terminate(8);
}

// The template bodies are defined in this source, so the character types used elsewhere must be
// instantiated here.
template class basic_string_builder_impl<char>;
template class basic_string_builder_impl<char16_t>;

void string_builder_impl::append_wide(const char16_t* s, std::size_t count)
{
    if (!s || count == 0) {
        text.zero_terminate(8);
        return;
    }
    if (count > max_int32) throw boost::numeric::positive_overflow();
    if (4 * static_cast<std::uint64_t>(count) > max_int32) throw boost::numeric::negative_overflow();
    // Allows four bytes for each UTF-16 unit plus eight spare. With 100 bytes present and 50 units
    // to add that is 308, and a smaller buffer is asked to grow to 616.
    const std::uint64_t needed = text.size + 4 * static_cast<std::uint64_t>(count) + 8;
    if (text.capacity < needed) text.reserve(2 * needed, false, 320);
    const std::uint64_t room = text.capacity - text.size;
    if (room > max_int32) throw boost::numeric::positive_overflow();
    const std::size_t produced = encoding::utf16_to_multibyte(
        code_page, s, count, reinterpret_cast<char*>(text.data + text.size), static_cast<std::size_t>(room));
    // The size has not been touched yet, so the earlier text keeps its length when this throws.
    if (produced < 1) throw std::runtime_error("Encoding failed.");
    text.size = std::min<std::uint64_t>(text.size + produced, text.capacity);
    text.zero_terminate(8);
}

void wstring_builder_impl::append_multibyte(const char* s, std::size_t length)
{
    if (!s || length == 0) {
        text.zero_terminate(8);
        return;
    }
    if (length > max_int32) throw boost::numeric::positive_overflow();
    // Counted in 16-bit units, with two for each input byte. With 100 bytes present and 20 to add,
    // 94 units are needed; the reserve call asks for 376 bytes, room for twice as many.
    const std::uint64_t needed = text.size / 2 + 2 * static_cast<std::uint64_t>(length) + 4;
    if (text.capacity / 2 < needed) text.reserve(4 * needed, false, 640);
    // Rounds down to a whole unit so that the output starts on an even offset: a size of 7 gives
    // 6.
    const std::uint64_t start = text.size & ~std::uint64_t{1};
    const std::uint64_t room = (text.capacity - start) / 2;
    const std::size_t produced = encoding::multibyte_to_utf16(
        code_page, s, length, reinterpret_cast<char16_t*>(text.data + start), static_cast<std::size_t>(room));
    if (produced < 1) throw std::runtime_error("Encoding failed.");
    text.size = std::min<std::uint64_t>(start + 2 * static_cast<std::uint64_t>(produced), text.capacity);
    text.zero_terminate(8);
}

}  // namespace cutl::windows
