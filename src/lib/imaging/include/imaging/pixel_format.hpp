#pragma once

#include <cstdint>
#include <string>

namespace media {

// Pixel layout by colour model, channel order and sizes. A format with any
// field 0 is incomplete; the all-zero value means "no format".
struct pixel_format {
    // colour model
    static constexpr std::uint32_t type_unknown = 0;
    static constexpr std::uint32_t type_nchannel = 1;
    static constexpr std::uint32_t type_bilevel = 2;
    static constexpr std::uint32_t type_palette = 3;
    static constexpr std::uint32_t type_gray = 4;
    static constexpr std::uint32_t type_rgb = 5;
    static constexpr std::uint32_t type_rgba = 6;
    static constexpr std::uint32_t type_rgba_premultiplied = 7;
    static constexpr std::uint32_t type_ycbcr = 8;
    static constexpr std::uint32_t type_cmyk = 9;
    static constexpr std::uint32_t type_ycck = 10;

    // channel order
    static constexpr std::uint32_t layout_nchannel = 1;
    static constexpr std::uint32_t layout_bilevel = 2;
    static constexpr std::uint32_t layout_palette = 3;
    static constexpr std::uint32_t layout_gray = 4;
    static constexpr std::uint32_t layout_bgr = 8;
    static constexpr std::uint32_t layout_bgra = 9;
    static constexpr std::uint32_t layout_rgb = 11;
    static constexpr std::uint32_t layout_rgba = 17;
    static constexpr std::uint32_t layout_argb = 22;
    static constexpr std::uint32_t layout_bgr555 = 23;
    static constexpr std::uint32_t layout_bgr565 = 24;
    static constexpr std::uint32_t layout_cmyk = 26;
    static constexpr std::uint32_t layout_ycbcr = 27;
    static constexpr std::uint32_t layout_ycck = 28;

    std::uint32_t type = 0;
    std::uint32_t layout = 0;
    std::uint32_t bits_per_pixel = 0;
    std::uint32_t channels = 0;
    std::uint32_t depth = 0;

    constexpr bool is_complete() const noexcept
    {
        return type != 0 && layout != 0 && bits_per_pixel != 0 && channels != 0 && depth != 0;
    }
    constexpr bool empty() const noexcept
    {
        return type == 0 && layout == 0 && bits_per_pixel == 0 && channels == 0 && depth == 0;
    }

    // Bytes per pixel and pixels per byte: (bpp / 8, 1) above 8 bits, (1, 8 / bpp)
    // from 1 to 8 bits; false with both 0 when bits_per_pixel is 0.
    bool packing(std::uint32_t& bytes_per_pixel, std::uint32_t& pixels_per_byte) const noexcept;

    // RGB in R, G, B order with three channels, whatever the sizes.
    constexpr bool has_alpha() const noexcept { return type == type_rgba || type == type_rgba_premultiplied; }
    constexpr bool is_rgb24() const noexcept { return type == type_rgb && layout == layout_rgb && channels == 3; }

    friend constexpr bool operator==(const pixel_format&, const pixel_format&) noexcept = default;
};

// The named formats; their text names travel in RPC parameters.
namespace pixel_formats {
inline constexpr pixel_format rgb24{5, 11, 24, 3, 8};
inline constexpr pixel_format rgb32{5, 11, 32, 3, 8};
inline constexpr pixel_format rgb48{5, 11, 48, 3, 16};
inline constexpr pixel_format bgr24{5, 8, 24, 3, 8};
inline constexpr pixel_format bgr32{5, 8, 32, 3, 8};
inline constexpr pixel_format bgr48{5, 8, 48, 3, 16};
inline constexpr pixel_format rgba32{6, 17, 32, 4, 8};
inline constexpr pixel_format argb32{6, 22, 32, 4, 8};
inline constexpr pixel_format bgra32{6, 9, 32, 4, 8};
inline constexpr pixel_format rgba32_premultiplied{7, 17, 32, 4, 8};
inline constexpr pixel_format argb32_premultiplied{7, 22, 32, 4, 8};
inline constexpr pixel_format bgra32_premultiplied{7, 9, 32, 4, 8};
inline constexpr pixel_format cmyk32{9, 26, 32, 4, 8};
inline constexpr pixel_format cmyk64{9, 26, 64, 4, 16};
inline constexpr pixel_format bw1{2, 2, 1, 1, 1};
inline constexpr pixel_format bw8{2, 2, 8, 1, 8};
inline constexpr pixel_format gray2{4, 4, 2, 1, 2};
inline constexpr pixel_format gray4{4, 4, 4, 1, 4};
inline constexpr pixel_format gray8{4, 4, 8, 1, 8};
inline constexpr pixel_format gray16{4, 4, 16, 1, 16};
inline constexpr pixel_format pallete1{3, 3, 1, 1, 1};
inline constexpr pixel_format pallete2{3, 3, 2, 1, 2};
inline constexpr pixel_format pallete4{3, 3, 4, 1, 4};
inline constexpr pixel_format pallete8{3, 3, 8, 1, 8};
}  // namespace pixel_formats

// Exact, case-sensitive name lookup; unknown or empty text gives the all-zero format.
pixel_format pixel_format_from_string(const std::string& name);
// The name of a format, "bw" for any 1-bit-deep bilevel format, a descriptive
// "channels:.. depth:.. bits_per_pixel:.." text for unnamed formats, and the
// empty text for an incomplete one.
std::string pixel_format_to_string(const pixel_format& format);

// Exif orientation 1 to 8; 0 is unknown. Pixels are never rotated: the value
// travels with the bitmap as data.
using orientation = std::uint32_t;

namespace orientations {
inline constexpr orientation unknown = 0;
inline constexpr orientation top_left = 1;
inline constexpr orientation top_right = 2;
inline constexpr orientation bottom_right = 3;
inline constexpr orientation bottom_left = 4;
inline constexpr orientation left_top = 5;
inline constexpr orientation right_top = 6;
inline constexpr orientation right_bottom = 7;
inline constexpr orientation left_bottom = 8;
}  // namespace orientations

// Exact, case-sensitive; anything else gives 0.
orientation orientation_from_string(const std::string& name);
// Empty for 0 and for values above 8.
std::string orientation_to_string(orientation value);

}  // namespace media
