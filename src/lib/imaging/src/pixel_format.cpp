/*
 * Converts pixel formats and image orientations to and from text, and works out how a format's
 * pixels pack into bytes. Parsing walks constant tables and compares whole strings, case included.
 * Formatting a pixel format instead tests its fields one by one, so a new format has to be added
 * to both the table and those tests. Input that can't be matched yields a default or unknown value
 * rather than an exception.
 */
#include <imaging/pixel_format.hpp>

#include <array>
#include <utility>

namespace media {

namespace {

// Parse order; the names all differ, so the order only fixes the cost.
const std::array<std::pair<const char*, pixel_format>, 21> named_formats{{
    {"rgba32", pixel_formats::rgba32},
    {"rgb24", pixel_formats::rgb24},
    {"argb32", pixel_formats::argb32},
    {"bgra32", pixel_formats::bgra32},
    {"rgb48", pixel_formats::rgb48},
    {"rgb32", pixel_formats::rgb32},
    {"bgr24", pixel_formats::bgr24},
    {"bgr32", pixel_formats::bgr32},
    {"bgr48", pixel_formats::bgr48},
    {"cmyk32", pixel_formats::cmyk32},
    {"cmyk64", pixel_formats::cmyk64},
    {"bw1", pixel_formats::bw1},
    {"bw8", pixel_formats::bw8},
    {"gray2", pixel_formats::gray2},
    {"gray4", pixel_formats::gray4},
    {"gray8", pixel_formats::gray8},
    {"gray16", pixel_formats::gray16},
    {"pallete1", pixel_formats::pallete1},
    {"pallete2", pixel_formats::pallete2},
    {"pallete4", pixel_formats::pallete4},
    {"pallete8", pixel_formats::pallete8},
}};

// The index is the numeric orientation value, so reordering entries changes what both orientation
// functions return. Slot 0 is an empty placeholder that keeps the real names at 1 to 8.
const std::array<const char*, 9> orientation_names{
    "", "top_left", "top_right", "bottom_right", "bottom_left", "left_top", "right_top", "right_bottom", "left_bottom"};

}  // namespace

// One of the two outputs is always 1 on success: 24 bits gives 3 bytes per pixel and 1 pixel per
// byte, while 2 bits gives 1 and 4. At exactly 8 bits both are 1.
bool pixel_format::packing(std::uint32_t& bytes_per_pixel, std::uint32_t& pixels_per_byte) const noexcept
{
    // Guards the division below; both outputs are still written, so the caller never reads stale
    // values.
    if (bits_per_pixel == 0) {
        bytes_per_pixel = 0;
        pixels_per_byte = 0;
        return false;
    }
    if (bits_per_pixel > 8) {
        bytes_per_pixel = bits_per_pixel / 8;
        pixels_per_byte = 1;
    } else {
        bytes_per_pixel = 1;
        pixels_per_byte = 8 / bits_per_pixel;
    }
    return true;
}

pixel_format pixel_format_from_string(const std::string& name)
{
    if (name.empty()) return {};
    for (const auto& [text, format] : named_formats)
        if (name == text) return format;
    // An unknown name gives the same default-constructed format as an empty one, so callers can't
    // tell the two apart.
    return {};
}

std::string pixel_format_to_string(const pixel_format& f)
{
    if (!f.is_complete()) return {};
    const auto bpp = f.bits_per_pixel;
    // Premultiplied and plain alpha share these names, so the text doesn't keep that difference.
    if ((f.type == pixel_format::type_rgba || f.type == pixel_format::type_rgba_premultiplied) && f.channels == 4 &&
        bpp == 32) {
        if (f.layout == pixel_format::layout_rgba) return "rgba32";
        if (f.layout == pixel_format::layout_argb) return "argb32";
        if (f.layout == pixel_format::layout_bgra) return "bgra32";
    }
    if (f.type == pixel_format::type_rgb && f.channels == 3) {
        if (f.layout == pixel_format::layout_rgb && bpp == 24) return "rgb24";
        if (f.layout == pixel_format::layout_rgb && bpp == 48) return "rgb48";
        if (f.layout == pixel_format::layout_bgr && bpp == 24) return "bgr24";
        // Three channels in 32 bits: the name follows the bits per pixel, not the channel count.
        if (f.layout == pixel_format::layout_bgr && bpp == 32) return "bgr32";
        if (f.layout == pixel_format::layout_bgr && bpp == 48) return "bgr48";
    }
    if (f.type == pixel_format::type_cmyk && f.layout == pixel_format::layout_cmyk && f.channels == 4) {
        if (bpp == 32) return "cmyk32";
        if (bpp == 64) return "cmyk64";
    }
    if (f.type == pixel_format::type_gray && f.layout == pixel_format::layout_gray && f.channels == 1) {
        if (bpp == 2) return "gray2";
        if (bpp == 4) return "gray4";
        if (bpp == 8) return "gray8";
        if (bpp == 16) return "gray16";
    }
    if (f.type == pixel_format::type_palette && f.layout == pixel_format::layout_palette && f.channels == 1) {
        if (bpp == 1) return "pallete1";
        if (bpp == 2) return "pallete2";
        if (bpp == 4) return "pallete4";
        if (bpp == 8) return "pallete8";
    }
    if (f.type == pixel_format::type_bilevel && f.layout == pixel_format::layout_bilevel && f.channels == 1 &&
        f.depth == 1)
        return "bw";
    // Complete formats that matched no name above get a description, which isn't in the parse
    // table and so doesn't parse back.
    return "channels:" + std::to_string(f.channels) + " depth:" + std::to_string(f.depth) +
           " bits_per_pixel:" + std::to_string(bpp);
}

orientation orientation_from_string(const std::string& name)
{
    if (name.empty()) return orientations::unknown;
    // Starts at 1 to skip the placeholder.
    for (orientation i = 1; i < orientation_names.size(); ++i)
        if (name == orientation_names[i]) return i;
    return orientations::unknown;
}

std::string orientation_to_string(orientation value)
{
    // The upper bound keeps values of 9 and above from reading past the table.
    if (value == 0 || value >= orientation_names.size()) return {};
    return orientation_names[value];
}

}  // namespace media
