#pragma once

#include <cstdint>
#include <string>

#include <imaging/bitmap_info.hpp>

namespace media {

// How a box limits an image.
enum class fit_method : std::uint32_t {
    unknown = 0,
    area = 1,   // the pixel area may not exceed box width × box height
    major = 2,  // the longer side may not exceed the box's longer side
    minor = 3,  // the shorter side may not exceed the box's longer side
};

// "area", "major" or "minor" in any case; anything else stores unknown and answers false.
bool fit_method_from_string(const std::string& text, fit_method& out);
// "area", "major", "minor", else "unknown".
std::string fit_method_name(fit_method method);

// The size scaled down to at most `area` pixels, keeping its aspect; unchanged
// when it already fits or a side is 0.
bitmap_size fit_area(const bitmap_size& size, std::uint64_t area);
bitmap_size fit_major(const bitmap_size& size, const bitmap_size& box);
bitmap_size fit_minor(const bitmap_size& size, const bitmap_size& box);
// Scales the size so that `side` (its width or its height) becomes `target`.
// std::invalid_argument "Invalid frame size" for an empty size, "Invalid
// frame side" when `side` is neither side.
bitmap_size scale_to_side(const bitmap_size& size, std::uint32_t side, std::uint32_t target);

inline constexpr std::uint32_t aspect_square = 1;
inline constexpr std::uint32_t aspect_landscape = 2;
inline constexpr std::uint32_t aspect_portrait = 3;
std::uint32_t size_aspect(const bitmap_size& size) noexcept;

// The longer side within the box's longer side and the shorter within its
// shorter: the box's orientation does not matter.
bool size_fits_within(const bitmap_size& size, const bitmap_size& box) noexcept;

struct fit_rectangle {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Fits an object of w × h into the rectangle less the insets, keeping its
// aspect (enlarging only with `always`), and centres it.
fit_rectangle fit_rect(const fit_rectangle& rect, double w, double h, double inset_x, double inset_y, bool always);

// The size fitted into the box, keeping its aspect; a size that fits is kept
// unless `always`. No side of the result is 0.
bitmap_size fit_into(const bitmap_size& box, const bitmap_size& size, bool always);
// The same with the arguments in (size, box) order.
inline bitmap_size fit_into_box(const bitmap_size& size, const bitmap_size& box, bool always)
{
    return fit_into(box, size, always);
}

}  // namespace media
