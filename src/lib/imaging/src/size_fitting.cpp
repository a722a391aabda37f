/*
 * Computes sizes and rectangles that respect a limit while keeping the aspect ratio. The functions
 * hold no state: they calculate in double and truncate to whole pixels through to_side().
 * fit_area(), fit_major() and fit_minor() only ever shrink, while fit_rect() and fit_into() also
 * enlarge when asked to with always.
 */
#include <imaging/size_fitting.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <stdexcept>

namespace media {

namespace {

// ASCII letters only: under a Turkish locale the upper case of i is not I.
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the first argument is folded, so the second must already be in lower case.
bool equal_ascii_case(std::string_view a, std::string_view lower)
{
    return a.size() == lower.size() &&
           std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) { return ascii_lower(x) == y; });
}

// A non-negative double as a 32-bit side, truncated and saturated.
std::uint32_t to_side(double value)
{
    // Written as a negation so that NaN also gives 0; converting NaN or an out-of-range double to
    // an integer is undefined.
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

// Limits one chosen side of the image by the longer side of the box, whichever way the box is
// turned.
bitmap_size fit_to_longer_box_side(const bitmap_size& size, const bitmap_size& box, std::uint32_t side)
{
    const std::uint32_t longer_box = std::max(box.width, box.height);
    return longer_box < side ? scale_to_side(size, side, longer_box) : size;
}

}  // namespace

bool fit_method_from_string(const std::string& text, fit_method& out)
{
    if (equal_ascii_case(text, "area"))
        out = fit_method::area;
    else if (equal_ascii_case(text, "major"))
        out = fit_method::major;
    else if (equal_ascii_case(text, "minor"))
        out = fit_method::minor;
    else {
        // The output is written on failure too, so a caller's earlier value does not survive.
        out = fit_method::unknown;
        return false;
    }
    return true;
}

std::string fit_method_name(fit_method method)
{
    switch (method) {
    case fit_method::area: return "area";
    case fit_method::major: return "major";
    case fit_method::minor: return "minor";
    default: return "unknown";
    }
}

// With r = width / height, the height is sqrt(area / r) and the width r times that. 4000x3000
// under 1000000 gives 866 and 1154, or 999364 pixels; rounding both down keeps the product under
// the limit.
bitmap_size fit_area(const bitmap_size& size, std::uint64_t area)
{
    if (size.width == 0 || size.height == 0 || size.area() <= area) return size;
    const double r = static_cast<double>(size.width) / size.height;
    const double h = std::floor(std::sqrt(static_cast<double>(area) / r));
    const double w = std::floor(r * h);
    return {to_side(w), to_side(h)};
}

bitmap_size fit_major(const bitmap_size& size, const bitmap_size& box)
{
    if (size.width == 0 || size.height == 0 || box.width == 0 || box.height == 0) return size;
    return fit_to_longer_box_side(size, box, std::max(size.width, size.height));
}

// Limits the shorter side, so the longer one may exceed the box: 4000x3000 in 1000x800 becomes
// 1333x1000, where fit_major() gives 1000x750.
bitmap_size fit_minor(const bitmap_size& size, const bitmap_size& box)
{
    if (size.width == 0 || size.height == 0 || box.width == 0 || box.height == 0) return size;
    return fit_to_longer_box_side(size, box, std::min(size.width, size.height));
}

// The side must equal the width or the height, as it selects which of them becomes target; the
// other follows in proportion. Anything else throws.
bitmap_size scale_to_side(const bitmap_size& size, std::uint32_t side, std::uint32_t target)
{
    if (size.width == 0 || size.height == 0) throw std::invalid_argument("Invalid frame size");
    // In double precision: target × side needs more than 32 bits for large images.
    const double t = target;
    if (side == size.width) return {target, to_side(std::trunc(t * size.height / size.width))};
    if (side == size.height) return {to_side(std::trunc(t * size.width / size.height)), target};
    throw std::invalid_argument("Invalid frame side");
}

std::uint32_t size_aspect(const bitmap_size& size) noexcept
{
    if (size.width == size.height) return aspect_square;
    return size.height > size.width ? aspect_portrait : aspect_landscape;
}

// Orientation is ignored: 3000x4000 fits within 4000x3000.
bool size_fits_within(const bitmap_size& a, const bitmap_size& b) noexcept
{
    return std::max(a.width, a.height) <= std::max(b.width, b.height) &&
           std::min(a.width, a.height) <= std::min(b.width, b.height);
}

// Shrinks the rectangle by the insets, scales w and h by one common factor if needed, and centres
// the result. 200x100 in a 100x100 rectangle at the origin scales by 0.5 to 100x50 at (0, 25).
// Without always, a size that already fits is only centred.
fit_rectangle fit_rect(const fit_rectangle& rect, double w, double h, double inset_x, double inset_y, bool always)
{
    fit_rectangle r = rect;
    r.width = std::max(r.width, 0.0);
    r.height = std::max(r.height, 0.0);
    w = std::max(w, 0.0);
    h = std::max(h, 0.0);
    if (inset_x > 0 || inset_y > 0) {
        r.x += inset_x;
        r.y += inset_y;
        r.width = std::max(r.width - 2 * inset_x, 0.0);
        r.height = std::max(r.height - 2 * inset_y, 0.0);
    }
    if (always || w > r.width || h > r.height) {
        // A zero side puts no limit on the scale; with both zero there is nothing to scale.
        const double scale = std::min(h > 0 ? r.height / h : HUGE_VAL, w > 0 ? r.width / w : HUGE_VAL);
        if (std::isfinite(scale)) {
            w = std::max(w * scale, 0.0);
            h = std::max(h * scale, 0.0);
        }
    }
    return {r.x + (r.width - w) / 2, r.y + (r.height - h) / 2, w, h};
}

bitmap_size fit_into(const bitmap_size& box, const bitmap_size& size, bool always)
{
    const fit_rectangle fitted =
        fit_rect({0, 0, static_cast<double>(box.width), static_cast<double>(box.height)}, size.width, size.height, 0, 0,
                 always);
    // Very thin images would truncate to nothing: 1000x1 in 100x100 scales to 100x0.1, and the
    // height is raised to 1.
    return {std::max(to_side(std::trunc(fitted.width)), 1u), std::max(to_side(std::trunc(fitted.height)), 1u)};
}

}  // namespace media
