/*
 * Converts rows between pixel formats by looking up a ready-made projection for the pair of source
 * and target. There is one table for each target layout, keyed by the source format. attach()
 * picks the table through table_for(), searches it for the format of the cursor and passes the
 * projection found to raster_projector, the base that is attached to the source. A pair with no
 * entry leaves the converter detached.
 */
#include <imaging/raster_converter.hpp>

#include <vector>

#include <imaging/raster_projections.hpp>

namespace media {

namespace raster::projections {

// Takes out the part that the three inks share and puts it into black, then rescales what is left.
// For r 0, g 0, b 51 the inks are 1, 1 and 0.8, so k is 0.8 and the output is 255, 255, 0, 204.
// The casts cut fractions off and do not round.
void rgb_to_cmyk(std::uint32_t r, std::uint32_t g, std::uint32_t b, byte* out) noexcept
{
    const double c = (255.0 - r) / 255.0;
    const double m = (255.0 - g) / 255.0;
    const double y = (255.0 - b) / 255.0;
    const double k = std::min(c, std::min(m, y));
    // Pure black, where 1 - k would be zero in the divisions below. The comparison is exact
    // because 255.0 / 255.0 is exactly 1.
    if (k == 1.0) {
        out[0] = out[1] = out[2] = 0;
        out[3] = 255;
        return;
    }
    out[0] = static_cast<byte>((c - k) / (1.0 - k) * 255.0);
    out[1] = static_cast<byte>((m - k) / (1.0 - k) * 255.0);
    out[2] = static_cast<byte>((y - k) / (1.0 - k) * 255.0);
    out[3] = static_cast<byte>(k * 255.0);
}

}  // namespace raster::projections

namespace {

namespace p = raster::projections;
namespace pf = pixel_formats;

// One entry of a table: the source format it accepts and the projection that turns it into the
// format of that table.
struct projection_row {
    pixel_format source;
    band_projection projection;
};
using projection_table = std::vector<projection_row>;

// In and Out are the bytes of one source and one target pixel, and must agree with the formats of
// the entry: gray8 to rgb24 is 1 and 3, rgba32 to cmyk32 is 4 and 4.
template <class Converter, unsigned In, unsigned Out>
band_projection color()
{
    return p::basic_color_projection<bitmap_band, Converter, In, Out>();
}
// For 1-bit sources, where several pixels share a byte, so there is no input size per pixel to
// give.
template <class Converter, unsigned Out>
band_projection bw()
{
    return p::basic_bw_projection<bitmap_band, Converter, Out>();
}
// For premultiplied sources going to a layout that has alpha. Both sizes are fixed at 4, since
// both sides carry four channels.
template <class Converter>
band_projection mult()
{
    return p::basic_color_multiplier<bitmap_band, Converter, p::unmult, 4, 4>();
}
band_projection identity(const pixel_format& f) { return p::basic_identity{f.bits_per_pixel}; }

// The target has no alpha, so premultiplied sources use ordinary colour converters here and not
// mult().
const projection_table to_rgb24{
    {pf::bw1, bw<p::basic_bw1_to_rgb24, 3>()},
    {pf::bw8, color<p::basic_bw8_to_rgb24, 1, 3>()},
    {pf::gray8, color<p::basic_gray8_to_rgb24, 1, 3>()},
    {pf::rgb24, identity(pf::rgb24)},
    {pf::bgr24, color<p::basic_bgr24_to_rgb24, 3, 3>()},
    {pf::bgra32, color<p::basic_bgra32_to_rgb24, 4, 3>()},
    {pf::rgba32, color<p::basic_rgba32_to_rgb24, 4, 3>()},
    {pf::argb32, color<p::basic_argb32_to_rgb24, 4, 3>()},
    {pf::cmyk32, color<p::basic_cmyk32_to_rgb24, 4, 3>()},
    {pf::bgra32_premultiplied, color<p::basic_bgra32premult_to_rgb24, 4, 3>()},
    {pf::rgba32_premultiplied, color<p::basic_rgba32premult_to_rgb24, 4, 3>()},
    {pf::argb32_premultiplied, color<p::basic_argb32premult_to_rgb24, 4, 3>()},
};

// Several entries borrow converters named for RGB. Swapping red and blue on both sides leaves the
// byte moves unchanged: bgra32 to bgr24 keeps the first three bytes just as rgba32 to rgb24 does,
// and rgb24 to bgr24 is the same reversal as the other way round. Gray sources have three equal
// bytes, so order does not matter to them.
const projection_table to_bgr24{
    {pf::bw1, bw<p::basic_bw1_to_rgb24, 3>()},
    {pf::bw8, color<p::basic_bw8_to_rgb24, 1, 3>()},
    {pf::gray8, color<p::basic_gray8_to_rgb24, 1, 3>()},
    {pf::rgb24, color<p::basic_bgr24_to_rgb24, 3, 3>()},
    {pf::bgr24, identity(pf::bgr24)},
    {pf::bgra32, color<p::basic_rgba32_to_rgb24, 4, 3>()},
    {pf::rgba32, color<p::basic_bgra32_to_rgb24, 4, 3>()},
    {pf::argb32, color<p::basic_argb32_to_bgr24, 4, 3>()},
    {pf::cmyk32, color<p::basic_cmyk32_to_bgr24, 4, 3>()},
    {pf::bgra32_premultiplied, color<p::basic_bgra32premult_to_bgr24, 4, 3>()},
    {pf::rgba32_premultiplied, color<p::basic_rgba32premult_to_bgr24, 4, 3>()},
    {pf::argb32_premultiplied, color<p::basic_argb32premult_to_bgr24, 4, 3>()},
};

const projection_table to_rgba32{
    {pf::bw1, bw<p::basic_bw1_to_rgba32, 4>()},
    {pf::bw8, color<p::basic_bw8_to_rgba32, 1, 4>()},
    {pf::gray8, color<p::basic_gray8_to_rgba32, 1, 4>()},
    {pf::rgb24, color<p::basic_rgb24_to_rgba32, 3, 4>()},
    {pf::bgr24, color<p::basic_bgr24_to_rgba32, 3, 4>()},
    {pf::bgra32, color<p::basic_bgra32_to_rgba32, 4, 4>()},
    {pf::rgba32, identity(pf::rgba32)},
    {pf::argb32, color<p::basic_argb32_to_rgba32, 4, 4>()},
    {pf::cmyk32, color<p::basic_cmyk32_to_rgba32, 4, 4>()},
    {pf::bgra32_premultiplied, mult<p::mult_bgra32_to_rgba32>()},
    {pf::rgba32_premultiplied, mult<p::mult_rgba32_to_rgba32>()},
    {pf::argb32_premultiplied, mult<p::mult_argb32_to_rgba32>()},
};

// Borrows RGBA converters in the same way as to_bgr24 does. ARGB and CMYK sources need converters
// of their own, because their bytes do not mirror.
const projection_table to_bgra32{
    {pf::bw1, bw<p::basic_bw1_to_rgba32, 4>()},
    {pf::bw8, color<p::basic_bw8_to_rgba32, 1, 4>()},
    {pf::gray8, color<p::basic_gray8_to_rgba32, 1, 4>()},
    {pf::rgb24, color<p::basic_bgr24_to_rgba32, 3, 4>()},
    {pf::bgr24, color<p::basic_rgb24_to_rgba32, 3, 4>()},
    {pf::bgra32, identity(pf::bgra32)},
    {pf::rgba32, color<p::basic_bgra32_to_rgba32, 4, 4>()},
    {pf::argb32, color<p::basic_argb32_to_bgra32, 4, 4>()},
    {pf::cmyk32, color<p::basic_cmyk32_to_bgra32, 4, 4>()},
    {pf::bgra32_premultiplied, mult<p::mult_bgra32_to_bgra32>()},
    {pf::rgba32_premultiplied, mult<p::mult_rgba32_to_bgra32>()},
    {pf::argb32_premultiplied, mult<p::mult_argb32_to_bgra32>()},
};

const projection_table to_argb32{
    {pf::bw1, bw<p::basic_bw1_to_argb32, 4>()},
    {pf::bw8, color<p::basic_bw8_to_argb32, 1, 4>()},
    {pf::gray8, color<p::basic_gray8_to_argb32, 1, 4>()},
    {pf::rgb24, color<p::basic_rgb24_to_argb32, 3, 4>()},
    {pf::bgr24, color<p::basic_bgr24_to_argb32, 3, 4>()},
    {pf::bgra32, color<p::basic_bgra32_to_argb32, 4, 4>()},
    {pf::rgba32, color<p::basic_rgba32_to_argb32, 4, 4>()},
    {pf::argb32, identity(pf::argb32)},
    {pf::cmyk32, color<p::basic_cmyk32_to_argb32, 4, 4>()},
    {pf::bgra32_premultiplied, mult<p::mult_bgra32_to_argb32>()},
    {pf::rgba32_premultiplied, mult<p::mult_rgba32_to_argb32>()},
    {pf::argb32_premultiplied, mult<p::mult_argb32_to_argb32>()},
};

// Has no entries for premultiplied sources, so attaching one with this target ends in detach().
const projection_table to_cmyk32{
    {pf::bw1, bw<p::basic_bw1_to_cmyk32, 4>()},
    {pf::bw8, color<p::basic_bw8_to_cmyk32, 1, 4>()},
    {pf::gray8, color<p::basic_gray8_to_cmyk32, 1, 4>()},
    {pf::rgb24, color<p::basic_rgb24_to_cmyk32, 3, 4>()},
    {pf::bgr24, color<p::basic_bgr24_to_cmyk32, 3, 4>()},
    {pf::bgra32, color<p::basic_bgra32_to_cmyk32, 4, 4>()},
    {pf::rgba32, color<p::basic_rgba32_to_cmyk32, 4, 4>()},
    {pf::argb32, color<p::basic_argb32_to_cmyk32, 4, 4>()},
    {pf::cmyk32, identity(pf::cmyk32)},
};

bool is_alpha_type(std::uint32_t type)
{
    return type == pixel_format::type_rgba || type == pixel_format::type_rgba_premultiplied;
}

// Compares type, layout, channel count and pixel size together, so a format that matches only in
// part, such as RGB with 16-bit samples, gets no table.
const projection_table* table_for(const pixel_format& t)
{
    if (is_alpha_type(t.type) && t.channels == 4 && t.bits_per_pixel == 32) {
        if (t.layout == pixel_format::layout_rgba) return &to_rgba32;
        if (t.layout == pixel_format::layout_bgra) return &to_bgra32;
        if (t.layout == pixel_format::layout_argb) return &to_argb32;
    }
    if (t.type == pixel_format::type_rgb && t.channels == 3 && t.bits_per_pixel == 24) {
        if (t.layout == pixel_format::layout_rgb) return &to_rgb24;
        if (t.layout == pixel_format::layout_bgr) return &to_bgr24;
    }
    if (t.type == pixel_format::type_cmyk && t.layout == pixel_format::layout_cmyk && t.channels == 4 &&
        t.bits_per_pixel == 32)
        return &to_cmyk32;
    return nullptr;
}

}  // namespace

void raster_converter::attach(raster_cursor* source, const pixel_format& target)
{
    const projection_table* table = table_for(target);
    if (!table) return;
    if (!source || !target.is_complete()) {
        detach();
        return;
    }
    const bitmap_info si = source->info();
    if (!si.is_complete()) {
        detach();
        return;
    }
    // A plain search is enough: a table has at most twelve entries, and it runs once per attach
    // and not per row.
    for (const auto& row : *table) {
        if (row.source == si.format) {
            raster_projector::attach(source, si, target, row.projection);
            return;
        }
    }
    detach();
}

}  // namespace media
