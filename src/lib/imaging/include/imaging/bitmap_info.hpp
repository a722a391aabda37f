#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <imaging/pixel_format.hpp>

namespace cutl {
class memory_buffer;
}

namespace media {

struct bitmap_size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Both values as signed 32-bit; std::out_of_range for 2^31 or more.
    std::pair<std::int32_t, std::int32_t> to_signed() const;
    // Pixel count, in 64 bits so that no pair of sides can wrap.
    constexpr std::uint64_t area() const noexcept { return std::uint64_t{width} * height; }

    friend constexpr bool operator==(const bitmap_size&, const bitmap_size&) noexcept = default;
};

struct bitmap_rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Last column and row inside the rectangle (x and y for an empty side);
    // std::out_of_range when the edge is not a 32-bit value.
    std::uint32_t right() const;
    std::uint32_t bottom() const;

    friend constexpr bool operator==(const bitmap_rect&, const bitmap_rect&) noexcept = default;
};

struct resolution {
    static constexpr std::uint32_t unit_none = 0;
    static constexpr std::uint32_t unit_inch = 1;
    static constexpr std::uint32_t unit_centimeter = 2;

    float x = 0;
    float y = 0;
    std::uint32_t unit = unit_none;

    constexpr resolution() noexcept = default;
    // A value below 1 means "no resolution": (0, 0, 0).
    resolution(float value, std::uint32_t unit) noexcept;
    // A side below 1 takes the other side's value.
    resolution(float x, float y, std::uint32_t unit) noexcept;

    // Conversions to per inch and per centimetre; std::logic_error for an unknown unit.
    resolution to_dpi() const;
    resolution to_dpcm() const;

    friend constexpr bool operator==(const resolution&, const resolution&) noexcept = default;
};

// Bytes per row for width pixels of bits_per_pixel bits, rounded up to a
// multiple of alignment (rows of at most 8 bits take the alignment itself).
// std::out_of_range for a zero width, alignment or bpp (tested in that order),
// boost::numeric::positive_overflow when the result exceeds 32 bits.
std::uint32_t row_stride(std::uint32_t width, std::uint32_t bits_per_pixel, std::uint32_t alignment);

// The descriptor of every bitmap. Copied as a plain value.
struct bitmap_info {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    media::pixel_format format;
    std::uint32_t stride = 0;
    media::resolution resolution;
    media::orientation orientation = 0;
    // Pages reported by the source; only the PDF header reading sets it.
    std::uint32_t page_count = 0;

    constexpr bitmap_info() noexcept = default;
    // Rows padded to a multiple of four bytes (the default stride).
    bitmap_info(const bitmap_size& size, const media::pixel_format& format);
    bitmap_info(const bitmap_size& size, const media::pixel_format& format, std::uint32_t stride) noexcept;
    bitmap_info(const bitmap_size& size, const media::pixel_format& format, std::uint32_t stride,
                const media::resolution& res) noexcept;
    bitmap_info(const bitmap_size& size, const media::pixel_format& format, std::uint32_t stride,
                const media::resolution& res, media::orientation orient) noexcept;

    void assign(const bitmap_info& other) noexcept { *this = other; }
    void clear() noexcept { *this = bitmap_info(); }

    bitmap_size size() const noexcept { return {width, height}; }
    // stride × height in 64 bits.
    std::uint64_t byte_size() const noexcept { return std::uint64_t{stride} * height; }
    // Width, height, the five format fields and the stride all non-zero.
    bool is_complete() const noexcept { return width != 0 && height != 0 && format.is_complete() && stride != 0; }

    friend bool operator==(const bitmap_info&, const bitmap_info&) noexcept = default;
};

// Default stride for width pixels of bits_per_pixel bits: at least 4, a multiple of 4.
std::uint32_t default_stride(std::uint32_t width, std::uint32_t bits_per_pixel);

// A run of rows in memory that a cursor hands out. The data is not owned.
struct bitmap_band {
    unsigned char* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    std::uint32_t stride = 0;

    bool is_valid() const noexcept { return data != nullptr && width != 0 && rows != 0 && stride != 0; }
    void clear() noexcept { *this = bitmap_band(); }
    // rows × stride in 64 bits.
    std::uint64_t byte_size() const noexcept { return std::uint64_t{rows} * stride; }

    // Appends every row, stride bytes each, to the buffer. Rows that lie in the
    // buffer's own block are refused with "Memory overlap.".
    void append_to(cutl::memory_buffer& buffer) const;
};

// A byte count as the platform's size type; always fits on a 64-bit platform.
bool size_cast(std::uint64_t value, std::size_t& out) noexcept;

}  // namespace media
