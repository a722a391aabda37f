#pragma once

// Per-pixel colour conversions and the band projections that apply them row
// by row. Every projection zeroes the bytes after the last pixel of each
// output row, so row padding never carries stale memory.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <imaging/bitmap_info.hpp>

namespace media::raster::projections {

using byte = unsigned char;

// x·a/255 to the nearest integer: the colour composited onto black.
constexpr byte composite(std::uint32_t x, std::uint32_t a) noexcept
{
    const std::uint32_t d = x * a + 128;
    return static_cast<byte>((d + (d >> 8)) >> 8);
}

// Premultiplied colour back to straight: (x·(65280/a)) >> 8, low 8 bits, 0 for a = 0.
struct unmult {
    constexpr byte operator()(std::uint32_t x, std::uint32_t a) const noexcept
    {
        const std::uint32_t f = a ? 65280u / a : 0u;
        return static_cast<byte>((x * f) >> 8);
    }
};

// RGB to CMYK in double precision, as C, M, Y, K.
void rgb_to_cmyk(std::uint32_t r, std::uint32_t g, std::uint32_t b, byte* out) noexcept;

constexpr byte cmyk_channel(std::uint32_t x, std::uint32_t k) noexcept
{
    return static_cast<byte>((255 - x) * (255 - k) / 255);
}

// --- grey and bilevel sources: a value v per pixel ---------------------------

struct basic_gray8_to_rgb24 {
    void operator()(const byte* in, byte* out) const noexcept { out[0] = out[1] = out[2] = in[0]; }
};
struct basic_gray8_to_rgba32 {
    void operator()(const byte* in, byte* out) const noexcept
    {
        out[0] = out[1] = out[2] = in[0];
        out[3] = 255;
    }
};
struct basic_gray8_to_argb32 {
    void operator()(const byte* in, byte* out) const noexcept
    {
        out[0] = 255;
        out[1] = out[2] = out[3] = in[0];
    }
};
// Grey as ink: white takes no ink, black full K, like an RGB grey would.
struct basic_gray8_to_cmyk32 {
    void operator()(const byte* in, byte* out) const noexcept { rgb_to_cmyk(in[0], in[0], in[0], out); }
};

template <class Gray>
struct basic_bw8 {
    void operator()(const byte* in, byte* out) const noexcept
    {
        const byte v = in[0] ? 255 : 0;
        Gray()(&v, out);
    }
};
using basic_bw8_to_rgb24 = basic_bw8<basic_gray8_to_rgb24>;
using basic_bw8_to_rgba32 = basic_bw8<basic_gray8_to_rgba32>;
using basic_bw8_to_argb32 = basic_bw8<basic_gray8_to_argb32>;
using basic_bw8_to_cmyk32 = basic_bw8<basic_gray8_to_cmyk32>;

// 1-bit sources hand their converters one byte per pixel, 0 or 255.
using basic_bw1_to_rgb24 = basic_gray8_to_rgb24;
using basic_bw1_to_rgba32 = basic_gray8_to_rgba32;
using basic_bw1_to_argb32 = basic_gray8_to_argb32;
using basic_bw1_to_cmyk32 = basic_gray8_to_cmyk32;

// --- byte reorders, alpha added or kept --------------------------------------

// Moves source byte I[k] to output byte k; an index of 4 writes 255.
template <int O0, int O1, int O2, int O3 = -1>
struct basic_reorder {
    void operator()(const byte* in, byte* out) const noexcept
    {
        out[0] = O0 == 4 ? 255 : in[O0];
        out[1] = O1 == 4 ? 255 : in[O1];
        out[2] = O2 == 4 ? 255 : in[O2];
        if constexpr (O3 >= 0) out[3] = O3 == 4 ? 255 : in[O3];
    }
};
using basic_bgr24_to_rgb24 = basic_reorder<2, 1, 0>;
using basic_rgb24_to_rgba32 = basic_reorder<0, 1, 2, 4>;
using basic_bgr24_to_rgba32 = basic_reorder<2, 1, 0, 4>;
using basic_rgb24_to_argb32 = basic_reorder<4, 0, 1, 2>;
using basic_bgr24_to_argb32 = basic_reorder<4, 2, 1, 0>;
using basic_bgra32_to_rgba32 = basic_reorder<2, 1, 0, 3>;
using basic_bgra32_to_argb32 = basic_reorder<3, 2, 1, 0>;
using basic_rgba32_to_argb32 = basic_reorder<3, 0, 1, 2>;
using basic_argb32_to_rgba32 = basic_reorder<1, 2, 3, 0>;
using basic_argb32_to_bgra32 = basic_reorder<3, 2, 1, 0>;

// Premultiplied colours dropped to three channels keep their values.
using basic_rgba32premult_to_rgb24 = basic_reorder<0, 1, 2>;
using basic_rgba32premult_to_bgr24 = basic_reorder<2, 1, 0>;
using basic_bgra32premult_to_rgb24 = basic_reorder<2, 1, 0>;
using basic_bgra32premult_to_bgr24 = basic_reorder<0, 1, 2>;
using basic_argb32premult_to_rgb24 = basic_reorder<1, 2, 3>;
using basic_argb32premult_to_bgr24 = basic_reorder<3, 2, 1>;

// --- straight alpha to three channels: composited onto black -----------------

template <int C0, int C1, int C2, int A>
struct basic_composite {
    void operator()(const byte* in, byte* out) const noexcept
    {
        out[0] = composite(in[C0], in[A]);
        out[1] = composite(in[C1], in[A]);
        out[2] = composite(in[C2], in[A]);
    }
};
using basic_rgba32_to_rgb24 = basic_composite<0, 1, 2, 3>;
using basic_bgra32_to_rgb24 = basic_composite<2, 1, 0, 3>;
using basic_argb32_to_rgb24 = basic_composite<1, 2, 3, 0>;
using basic_argb32_to_bgr24 = basic_composite<3, 2, 1, 0>;

// --- CMYK ------------------------------------------------------------------

// Output positions of R, G, B and alpha (-1: no alpha).
template <int R, int G, int B, int A = -1>
struct basic_cmyk32_to {
    void operator()(const byte* in, byte* out) const noexcept
    {
        out[R] = cmyk_channel(in[0], in[3]);
        out[G] = cmyk_channel(in[1], in[3]);
        out[B] = cmyk_channel(in[2], in[3]);
        if constexpr (A >= 0) out[A] = 255;
    }
};
using basic_cmyk32_to_rgb24 = basic_cmyk32_to<0, 1, 2>;
using basic_cmyk32_to_bgr24 = basic_cmyk32_to<2, 1, 0>;
using basic_cmyk32_to_rgba32 = basic_cmyk32_to<0, 1, 2, 3>;
using basic_cmyk32_to_bgra32 = basic_cmyk32_to<2, 1, 0, 3>;
using basic_cmyk32_to_argb32 = basic_cmyk32_to<1, 2, 3, 0>;

// Source positions of R, G, B and alpha (-1: opaque).
template <int R, int G, int B, int A = -1>
struct basic_to_cmyk32 {
    void operator()(const byte* in, byte* out) const noexcept
    {
        if constexpr (A >= 0)
            rgb_to_cmyk(composite(in[R], in[A]), composite(in[G], in[A]), composite(in[B], in[A]), out);
        else
            rgb_to_cmyk(in[R], in[G], in[B], out);
    }
};
using basic_rgb24_to_cmyk32 = basic_to_cmyk32<0, 1, 2>;
using basic_bgr24_to_cmyk32 = basic_to_cmyk32<2, 1, 0>;
using basic_rgba32_to_cmyk32 = basic_to_cmyk32<0, 1, 2, 3>;
using basic_bgra32_to_cmyk32 = basic_to_cmyk32<2, 1, 0, 3>;
using basic_argb32_to_cmyk32 = basic_to_cmyk32<1, 2, 3, 0>;

// --- premultiplied to straight four channels ----------------------------------

// Source positions of the output's four bytes, the alpha's source position;
// colours go through the operation, alpha is copied.
template <int O0, int O1, int O2, int O3, int A>
struct basic_mult {
    template <class Op>
    void operator()(const byte* in, byte* out, Op op) const noexcept
    {
        const int src[4] = {O0, O1, O2, O3};
        for (int k = 0; k < 4; ++k) out[k] = src[k] == A ? in[A] : op(in[src[k]], in[A]);
    }
};
using mult_bgra32_to_rgba32 = basic_mult<2, 1, 0, 3, 3>;
using mult_bgra32_to_bgra32 = basic_mult<0, 1, 2, 3, 3>;
using mult_bgra32_to_argb32 = basic_mult<3, 2, 1, 0, 3>;
using mult_rgba32_to_rgba32 = basic_mult<0, 1, 2, 3, 3>;
using mult_rgba32_to_bgra32 = basic_mult<2, 1, 0, 3, 3>;
using mult_rgba32_to_argb32 = basic_mult<3, 0, 1, 2, 3>;
using mult_argb32_to_rgba32 = basic_mult<1, 2, 3, 0, 0>;
using mult_argb32_to_bgra32 = basic_mult<3, 2, 1, 0, 0>;
using mult_argb32_to_argb32 = basic_mult<0, 1, 2, 3, 0>;

// --- band projections ---------------------------------------------------------

inline void zero_tail(byte* row, std::uint64_t used, std::uint32_t stride) noexcept
{
    if (used < stride) std::memset(row + used, 0, stride - used);
}

// Rows copied as they are. Only the pixels are copied; the row padding is
// zeroed like every other projection's, whatever the source's padding held.
struct basic_identity {
    std::uint32_t bits_per_pixel = 0;

    template <class Band>
    void operator()(const Band& source, const Band& target) const noexcept
    {
        const std::uint64_t pixels = (std::uint64_t{target.width} * bits_per_pixel + 7) / 8;
        const std::uint64_t n = std::min<std::uint64_t>({pixels, source.stride, target.stride});
        for (std::uint32_t y = 0; y < target.rows; ++y) {
            byte* out = target.data + std::uint64_t{y} * target.stride;
            std::memcpy(out, source.data + std::uint64_t{y} * source.stride, n);
            zero_tail(out, n, target.stride);
        }
    }
};

template <class Band, class Converter, unsigned InBytes, unsigned OutBytes>
struct basic_color_projection {
    void operator()(const Band& source, const Band& target) const noexcept
    {
        const Converter convert{};
        for (std::uint32_t y = 0; y < target.rows; ++y) {
            const byte* in = source.data + std::uint64_t{y} * source.stride;
            byte* out = target.data + std::uint64_t{y} * target.stride;
            zero_tail(out, std::uint64_t{target.width} * OutBytes, target.stride);
            for (std::uint32_t x = 0; x < target.width; ++x, in += InBytes, out += OutBytes) convert(in, out);
        }
    }
};

// Eight pixels per source byte, the first pixel in the least significant bit.
template <class Band, class Converter, unsigned OutBytes>
struct basic_bw_projection {
    void operator()(const Band& source, const Band& target) const noexcept
    {
        const Converter convert{};
        for (std::uint32_t y = 0; y < target.rows; ++y) {
            const byte* in = source.data + std::uint64_t{y} * source.stride;
            byte* out = target.data + std::uint64_t{y} * target.stride;
            zero_tail(out, std::uint64_t{target.width} * OutBytes, target.stride);
            for (std::uint32_t x = 0; x < target.width; ++x, out += OutBytes) {
                const byte v = ((in[x >> 3] >> (x & 7)) & 1) ? 255 : 0;
                convert(&v, out);
            }
        }
    }
};

template <class Band, class Converter, class Op, unsigned InBytes, unsigned OutBytes>
struct basic_color_multiplier {
    void operator()(const Band& source, const Band& target) const noexcept
    {
        const Converter convert{};
        const Op op{};
        for (std::uint32_t y = 0; y < target.rows; ++y) {
            const byte* in = source.data + std::uint64_t{y} * source.stride;
            byte* out = target.data + std::uint64_t{y} * target.stride;
            zero_tail(out, std::uint64_t{target.width} * OutBytes, target.stride);
            for (std::uint32_t x = 0; x < target.width; ++x, in += InBytes, out += OutBytes) convert(in, out, op);
        }
    }
};

}  // namespace media::raster::projections
