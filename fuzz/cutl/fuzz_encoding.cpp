// Text conversions meet file names and client text of any shape: every byte
// sequence must convert without reading or writing out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include <cutl/encoding.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace cutl::encoding;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = to_utf16(text);
    const std::string back = to_utf8(wide);
    if (is_valid_utf8(text) && back != text) __builtin_trap();
    if (!is_valid_utf8(back)) __builtin_trap();

    static const std::int32_t pages[] = {0, 1200, 1201, 1252, 28591, 65001};
    const std::int32_t from = pages[size % 6], to = pages[(size / 6) % 6];
    basic_text_encoder e(from, to);
    e.encode(data, size);
    if (is_wide_code_page(from)) e.encode_wide(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
    cutl::dual_string d;
    d.assign(text.data(), text.size(), 65001);
    return 0;
}
