/*
 * Does the arithmetic behind bitmap descriptors: signed sizes, inclusive rectangle edges,
 * resolution conversion, row strides and the copying of a band's rows into a buffer. Sums and
 * products that could pass 32 bits are formed in 64 bits first and then range-checked, so an
 * oversized value throws instead of wrapping. The descriptor constructor without a stride goes
 * through `default_stride` to `row_stride`, while the others store the stride they are given.
 */
#include <imaging/bitmap_info.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/numeric/conversion/converter_policies.hpp>

#include <cutl/memory_buffer.hpp>

namespace media {

namespace {

constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t checked_u32(std::uint64_t value)
{
    if (value > max_u32) throw boost::numeric::positive_overflow();
    return static_cast<std::uint32_t>(value);
}

// Half away from zero, in single precision like the products it rounds.
float round_product(float value, float factor) { return std::round(value * factor); }

}  // namespace

std::pair<std::int32_t, std::int32_t> bitmap_size::to_signed() const
{
    // The limit is 2^31, so 2147483647 is the largest side that converts.
    constexpr std::uint32_t limit = std::uint32_t{1} << 31;
    if (width >= limit || height >= limit) throw std::out_of_range("bitmap size out of range");
    return {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

// The edge is inclusive: x 10 with width 5 gives 14. An empty rectangle answers x itself, the same
// as width 1, because subtracting 1 would otherwise land before x.
std::uint32_t bitmap_rect::right() const
{
    if (width == 0) return x;
    const std::uint64_t edge = std::uint64_t{x} + width - 1;
    if (edge > max_u32) throw std::out_of_range("Bitmap rect out of range.");
    return static_cast<std::uint32_t>(edge);
}

std::uint32_t bitmap_rect::bottom() const
{
    if (height == 0) return y;
    const std::uint64_t edge = std::uint64_t{y} + height - 1;
    if (edge > max_u32) throw std::out_of_range("Bitmap rect out of range.");
    return static_cast<std::uint32_t>(edge);
}

resolution::resolution(float value, std::uint32_t u) noexcept
{
    // A value below 1 counts as absent and leaves the members at their defaults, unit included.
    if (value < 1) return;
    x = value;
    y = value;
    unit = u;
}

resolution::resolution(float rx, float ry, std::uint32_t u) noexcept
{
    // One missing axis takes the other's value, so (0, 300) becomes 300 by 300. With both below 1
    // the delegated constructor leaves the defaults.
    if (rx < 1) {
        *this = resolution(ry, u);
    } else if (ry < 1) {
        *this = resolution(rx, u);
    } else {
        x = rx;
        y = ry;
        unit = u;
    }
}

resolution resolution::to_dpi() const
{
    resolution r;
    switch (unit) {
    case unit_none: return r;
    case unit_inch: r.x = x; r.y = y; break;
    // 118 per centimetre gives 299.72 and becomes 300. Only converted values are rounded; those
    // already in inches are copied as they are.
    case unit_centimeter: r.x = round_product(x, 2.54f); r.y = round_product(y, 2.54f); break;
    default: throw std::logic_error("Unknown resolution unit");
    }
    r.unit = unit_inch;
    return r;
}

resolution resolution::to_dpcm() const
{
    resolution r;
    switch (unit) {
    case unit_none: return r;
    // Rounding makes a round trip lossy: 72 per inch becomes 28 here, and `to_dpi` turns that into
    // 71.
    case unit_inch: r.x = round_product(x, 0.393701f); r.y = round_product(y, 0.393701f); break;
    case unit_centimeter: r.x = x; r.y = y; break;
    default: throw std::logic_error("Unknown resolution unit");
    }
    r.unit = unit_centimeter;
    return r;
}

// Rounds the row's bits up to whole bytes, then up to a multiple of the alignment, which need not
// be a power of two. Five pixels of 24 bits take 15 bytes, or 16 with alignment 4. Both early
// returns give the same result as the final rounding.
std::uint32_t row_stride(std::uint32_t width, std::uint32_t bits_per_pixel, std::uint32_t alignment)
{
    if (width == 0) throw std::out_of_range("width must be greater than zero");
    if (alignment == 0) throw std::out_of_range("alignment must be greater than zero");
    if (bits_per_pixel == 0) throw std::out_of_range("bpp must be greater than zero");
    const std::uint64_t bits = std::uint64_t{width} * bits_per_pixel;
    if (bits <= 8) return alignment;
    const std::uint64_t bytes = (bits + 7) / 8;
    if (alignment > 1 && alignment >= bytes) return alignment;
    return checked_u32((bytes + alignment - 1) / alignment * alignment);
}

std::uint32_t default_stride(std::uint32_t width, std::uint32_t bits_per_pixel)
{
    if (width == 0) throw std::out_of_range("width must be greater than zero");
    if (bits_per_pixel == 0) throw std::out_of_range("bpp must be greater than zero");
    return row_stride(width, bits_per_pixel, 4);
}

// Throws std::out_of_range for a zero width or zero bits per pixel, and positive_overflow for a
// stride beyond 32 bits; a zero height is accepted.
bitmap_info::bitmap_info(const bitmap_size& size, const media::pixel_format& f)
    : width(size.width), height(size.height), format(f), stride(default_stride(size.width, f.bits_per_pixel))
{
}

// Nothing is checked here, so the caller answers for a stride that suits the width and format.
bitmap_info::bitmap_info(const bitmap_size& size, const media::pixel_format& f, std::uint32_t s) noexcept
    : width(size.width), height(size.height), format(f), stride(s)
{
}

bitmap_info::bitmap_info(const bitmap_size& size, const media::pixel_format& f, std::uint32_t s,
                         const media::resolution& res) noexcept
    : width(size.width), height(size.height), format(f), stride(s), resolution(res)
{
}

bitmap_info::bitmap_info(const bitmap_size& size, const media::pixel_format& f, std::uint32_t s,
                         const media::resolution& res, media::orientation orient) noexcept
    : width(size.width), height(size.height), format(f), stride(s), resolution(res), orientation(orient)
{
}

void bitmap_band::append_to(cutl::memory_buffer& buffer) const
{
    if (!data || width == 0 || rows == 0 || stride == 0) return;
    const std::uint64_t total = byte_size();
    // Growing the buffer may move its block, so rows inside it would be read
    // after they were freed; refuse them before anything moves.
    if (buffer.data) {
        const auto s = reinterpret_cast<std::uintptr_t>(data);
        const auto b = reinterpret_cast<std::uintptr_t>(buffer.data);
        // Compares half-open ranges against the full capacity, not just the used size; ranges that
        // merely touch pass.
        if (s < b + buffer.capacity && b < s + total) throw std::runtime_error("Memory overlap.");
    }
    // Reserving once up front covers all rows. With capacity 100, size 90 and 40 bytes to add, 240
    // are requested.
    if (buffer.capacity - buffer.size < total)
        buffer.reserve(2 * buffer.capacity + total, false, cutl::memory_buffer::min_granularity);
    // Copies whole strides, so row padding goes along; the 64-bit offset keeps large bands from
    // wrapping.
    for (std::uint32_t i = 0; i < rows; ++i) buffer.append(data + std::uint64_t{i} * stride, stride);
}

bool size_cast(std::uint64_t value, std::size_t& out) noexcept
{
    // The assertion stops a build with a narrower size type, which is why the cast below cannot
    // truncate and the answer is always true.
    static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "byte counts must fit the size type");
    out = static_cast<std::size_t>(value);
    return true;
}

}  // namespace media
