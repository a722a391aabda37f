/*
 * Checks how raster_converter turns rows of one pixel format into another, against results worked
 * out separately in the tests. The table-driven test lays the same logical pixels out in each
 * source format with make_source, runs them through convert, and compares the bytes with
 * expected_rgba. A converter is attached to a source and target first, then info describes the
 * output, and next must succeed before band is read. The other tests cover literal pixels, bit
 * order, tight strides, band sizes, formats without a conversion, and sources whose bands
 * contradict their description.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <imaging/raster_converter.hpp>

#include "test_cursors.hpp"

namespace {

using media::bitmap_band;
using media::pixel_format;
using media::test::bitmap;
namespace pf = media::pixel_formats;

using rgba = std::array<unsigned, 4>;

// Logical pixels of the fixture; some premultiplied values exceed their alpha
// on purpose (the conversion keeps the low 8 bits then).
const std::vector<rgba> samples{
    {10, 20, 30, 128}, {200, 100, 50, 255}, {0, 0, 0, 0},      {255, 255, 255, 255}, {64, 32, 0, 128},
    {255, 0, 0, 255},  {1, 2, 3, 4},        {90, 180, 45, 77}, {0, 0, 0, 255},       {250, 10, 128, 200},
};
constexpr std::uint32_t width = 5;  // not a multiple of four: rows end in padding
// Five by two pixels use each of the ten samples exactly once.
constexpr std::uint32_t height = 2;

// Groups the sources by conversion rule, so formats that differ only in byte order share one
// branch of expected_rgba.
enum class kind { opaque, straight, premultiplied, gray, bw8, bw1, cmyk };

struct source_format {
    const char* name;
    pixel_format format;
    kind k;
    std::array<int, 4> order;  // byte position of R, G, B, A (-1 absent)
};

// An empty order holds four zeros, not -1. That matters to nobody here because make_source reads
// order only for the opaque, straight and premultiplied kinds.
const std::vector<source_format> sources{
    {"bw1", pf::bw1, kind::bw1, {}},
    {"bw8", pf::bw8, kind::bw8, {}},
    {"gray8", pf::gray8, kind::gray, {}},
    {"rgb24", pf::rgb24, kind::opaque, {0, 1, 2, -1}},
    {"bgr24", pf::bgr24, kind::opaque, {2, 1, 0, -1}},
    {"bgra32", pf::bgra32, kind::straight, {2, 1, 0, 3}},
    {"rgba32", pf::rgba32, kind::straight, {0, 1, 2, 3}},
    {"argb32", pf::argb32, kind::straight, {1, 2, 3, 0}},
    {"cmyk32", pf::cmyk32, kind::cmyk, {}},
    {"bgra32 premultiplied", pf::bgra32_premultiplied, kind::premultiplied, {2, 1, 0, 3}},
    {"rgba32 premultiplied", pf::rgba32_premultiplied, kind::premultiplied, {0, 1, 2, 3}},
    {"argb32 premultiplied", pf::argb32_premultiplied, kind::premultiplied, {1, 2, 3, 0}},
};

// The last entry of order also decides the expected colours: -1 means there is no alpha, so
// straight alpha must be composited. For the cmyk target the test does not consult order.
struct target_format {
    const char* name;
    pixel_format format;
    std::array<int, 4> order;  // byte position of R, G, B, A (-1 absent); cmyk: C, M, Y, K
    bool cmyk;
};

const std::vector<target_format> targets{
    {"rgb24", pf::rgb24, {0, 1, 2, -1}, false},   {"bgr24", pf::bgr24, {2, 1, 0, -1}, false},
    {"rgba32", pf::rgba32, {0, 1, 2, 3}, false},  {"bgra32", pf::bgra32, {2, 1, 0, 3}, false},
    {"argb32", pf::argb32, {1, 2, 3, 0}, false},  {"cmyk32", pf::cmyk32, {0, 1, 2, 3}, true},
};

// Row-major lookup: x = 1, y = 1 gives index 6, the pixel {1, 2, 3, 4}.
const rgba& sample(std::uint32_t x, std::uint32_t y) { return samples[(y * width + x) % samples.size()]; }
unsigned gray_of(const rgba& p) { return p[0]; }
// 0x16 is 10110 in binary, so row 0 has pixels 1, 2 and 4 set. Row 1 is the inverse, with 0 and 3
// set.
bool bw1_bit(std::uint32_t x, std::uint32_t y) { return ((0x16u >> x) & 1u) != (y & 1u); }

// Writes the shared samples in the byte layout of one source format. Any change to how a kind is
// written here needs the matching change in expected_rgba, since the two are compared pixel by
// pixel.
bitmap make_source(const source_format& s)
{
    bitmap b(width, height, s.format);
    std::fill(b.pixels.begin(), b.pixels.end(), 0xAB);  // padding that must never show up
    std::uint32_t bytes = 0, per_byte = 0;
    (void)s.format.packing(bytes, per_byte);
    for (std::uint32_t y = 0; y < height; ++y) {
        unsigned char* row = b.row(y);
        if (s.k == kind::bw1) {
            // The 0xAB filler must be cleared first because the bits are ORed in. Pixel x goes to
            // bit x, counted from the least significant, which makes row 0 equal 0x16 and row 1
            // equal 0x09.
            row[0] = 0;
            for (std::uint32_t x = 0; x < width; ++x)
                if (bw1_bit(x, y)) row[0] |= static_cast<unsigned char>(1u << x);
            continue;
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            const rgba& p = sample(x, y);
            unsigned char* px = row + x * bytes;
            switch (s.k) {
            case kind::gray: px[0] = static_cast<unsigned char>(gray_of(p)); break;
            // Column 2 is forced to 0 so that both rows hold a black pixel; in row 1 it replaces
            // 90. expected_rgba repeats the exception.
            case kind::bw8: px[0] = static_cast<unsigned char>(x == 2 ? 0 : gray_of(p)); break;
            case kind::cmyk:
                // The four sample values are taken directly as C, M, Y and K, with no colour
                // conversion.
                for (int i = 0; i < 4; ++i) px[i] = static_cast<unsigned char>(p[i]);
                break;
            default:
                for (int i = 0; i < 4; ++i)
                    if (s.order[i] >= 0) px[s.order[i]] = static_cast<unsigned char>(p[i]);
            }
        }
    }
    return b;
}

// Adding 127 before dividing rounds to nearest: 10 at alpha 200 is 2127 / 255 = 8, where plain
// division of 2000 would give 7.
unsigned composite(unsigned x, unsigned a) { return (x * a + 127) / 255; }  // nearest; no ties at 255
// Divides alpha out with an 8-bit fixed-point factor, 65280 being 255 * 256. For 64 at alpha 128
// the factor is 510 and the result 32640 >> 8 = 127. A colour above its alpha wraps: 180 at alpha
// 77 gives 595, whose low 8 bits are 83. Alpha 0 yields 0 and avoids the division.
unsigned unmult(unsigned x, unsigned a) { return a ? ((x * (65280 / a)) >> 8) & 0xFF : 0; }

// The converter's rule for one source pixel, as straight R, G, B, A: straight alpha is
// composited on black for three channels, premultiplied alpha is divided out for four.
rgba expected_rgba(const source_format& s, std::uint32_t x, std::uint32_t y, bool three_channels)
{
    const rgba& p = sample(x, y);
    switch (s.k) {
    case kind::opaque: return {p[0], p[1], p[2], 255};
    case kind::straight:
        if (three_channels) return {composite(p[0], p[3]), composite(p[1], p[3]), composite(p[2], p[3]), 255};
        return p;
    case kind::premultiplied:
        // Premultiplied colour is already composited on black, so dropping the alpha is all that
        // is left to do.
        if (three_channels) return {p[0], p[1], p[2], 255};
        return {unmult(p[0], p[3]), unmult(p[1], p[3]), unmult(p[2], p[3]), p[3]};
    case kind::gray: return {gray_of(p), gray_of(p), gray_of(p), 255};
    case kind::bw8: {
        // Any non-zero byte counts as white; there is no threshold at mid-grey.
        const unsigned v = (x == 2 || gray_of(p) == 0) ? 0 : 255;
        return {v, v, v, 255};
    }
    case kind::bw1: {
        const unsigned v = bw1_bit(x, y) ? 255 : 0;
        return {v, v, v, 255};
    }
    case kind::cmyk:
        // Each colour is what its ink and the black ink both let through, rounded down: C 10 with
        // K 128 gives 245 * 127 / 255 = 122.
        return {(255 - p[0]) * (255 - p[3]) / 255, (255 - p[1]) * (255 - p[3]) / 255,
                (255 - p[2]) * (255 - p[3]) / 255, 255};
    }
    return {};
}

struct converted {
    media::bitmap_info info;
    std::vector<unsigned char> pixels;
    std::vector<std::uint32_t> band_rows;
};

// Runs a converter to its end and joins the bands. Row padding is copied too, so row y of the
// result starts at y * info.stride. The row count of each band is kept for the test on band sizes.
converted convert(media::raster_cursor& source, const pixel_format& target)
{
    media::raster_converter converter;
    converter.attach(&source, target);
    converted out;
    out.info = converter.info();
    while (converter.next()) {
        const bitmap_band band = converter.band();
        out.band_rows.push_back(band.rows);
        out.pixels.insert(out.pixels.end(), band.data, band.data + band.byte_size());
    }
    return out;
}

// The local copy has to outlive the cursor that points into it; the returned pixels are separate
// storage, so it can go afterwards.
converted convert(const bitmap& source, const pixel_format& target)
{
    bitmap copy = source;
    media::raster_data_cursor cursor(copy.data());
    return convert(cursor, target);
}

TEST(RasterConverter, EveryListedPairFollowsTheConversionRules)
{
    for (const auto& t : targets) {
        for (const auto& s : sources) {
            if (t.cmyk && s.k == kind::premultiplied) continue;  // not a listed pair
            SCOPED_TRACE(std::string(s.name) + " to " + t.name);
            const bitmap src = make_source(s);
            const converted out = convert(src, t.format);
            ASSERT_EQ(out.info.width, width);
            ASSERT_EQ(out.info.height, height);
            ASSERT_EQ(out.info.format, t.format);
            ASSERT_EQ(out.info.stride, media::default_stride(width, t.format.bits_per_pixel));
            ASSERT_EQ(out.pixels.size(), out.info.byte_size());
            const std::uint32_t bytes = t.format.bits_per_pixel / 8;
            for (std::uint32_t y = 0; y < height; ++y) {
                const unsigned char* row = out.pixels.data() + y * out.info.stride;
                // Five rgb24 pixels take 15 of 16 bytes, and the one left over must be 0, not the
                // 0xAB of the source padding. Four-byte targets fill their stride, so the loop
                // does nothing for them.
                for (std::uint32_t i = width * bytes; i < out.info.stride; ++i)
                    EXPECT_EQ(row[i], 0) << "padding byte " << i << " of row " << y;
                for (std::uint32_t x = 0; x < width; ++x) {
                    const unsigned char* px = row + x * bytes;
                    if (t.cmyk) {
                        // Cmyk to cmyk must keep the inks as they are; a detour through RGB would
                        // change them.
                        if (s.k == kind::cmyk) {
                            for (int i = 0; i < 4; ++i) EXPECT_EQ(px[i], sample(x, y)[i]) << x;
                            continue;
                        }
                        // Same ink as the equivalent opaque RGB pixel.
                        const rgba e = expected_rgba(s, x, y, true);
                        bitmap one(1, 1, pf::rgb24);
                        for (int i = 0; i < 3; ++i) one.pixels[i] = static_cast<unsigned char>(e[i]);
                        // The expected ink comes from the converter itself, fed one opaque rgb24
                        // pixel. This proves that the sources agree with each other, while the ink
                        // values themselves are pinned in LiteralPixels.
                        const converted ink = convert(one, pf::cmyk32);
                        EXPECT_EQ(std::memcmp(px, ink.pixels.data(), 4), 0) << "pixel " << x << "," << y;
                        continue;
                    }
                    // A target without alpha asks for the composited colours, one with alpha for
                    // the straight ones.
                    const rgba e = expected_rgba(s, x, y, t.order[3] < 0);
                    for (int i = 0; i < 4; ++i) {
                        if (t.order[i] < 0) continue;
                        EXPECT_EQ(px[t.order[i]], e[i]) << "pixel " << x << "," << y << " channel " << i;
                    }
                }
            }
        }
    }
}

TEST(RasterConverter, LiteralPixels)
{
    struct pixel_case {
        const char* name;
        pixel_format from;
        std::vector<unsigned char> in;
        pixel_format to;
        std::vector<unsigned char> out;
    };
    // Byte lists follow the memory order of their format. In the first case the bgra bytes 10, 20,
    // 30 are blue, green, red, so at alpha 128 red 30 becomes 15 and comes first in the rgb24
    // output.
    const std::vector<pixel_case> cases{
        {"bgra32 to rgb24 composites onto black", pf::bgra32, {10, 20, 30, 128}, pf::rgb24, {15, 10, 5}},
        {"premultiplied rgba unmultiplies", pf::rgba32_premultiplied, {64, 32, 0, 128}, pf::rgba32, {127, 63, 0, 128}},
        {"premultiplied alpha 0", pf::bgra32_premultiplied, {9, 8, 7, 0}, pf::argb32, {0, 0, 0, 0}},
        {"cmyk no ink is white", pf::cmyk32, {0, 0, 0, 0}, pf::rgb24, {255, 255, 255}},
        {"cmyk red", pf::cmyk32, {0, 255, 255, 0}, pf::rgb24, {255, 0, 0}},
        {"cmyk red as bgra", pf::cmyk32, {0, 255, 255, 0}, pf::bgra32, {0, 0, 255, 255}},
        {"rgb white", pf::rgb24, {255, 255, 255}, pf::cmyk32, {0, 0, 0, 0}},
        {"rgb black", pf::rgb24, {0, 0, 0}, pf::cmyk32, {0, 0, 0, 255}},
        {"rgb red", pf::rgb24, {255, 0, 0}, pf::cmyk32, {0, 255, 255, 0}},
        {"bgr red", pf::bgr24, {0, 0, 255}, pf::cmyk32, {0, 255, 255, 0}},
        {"transparent is black ink", pf::rgba32, {255, 255, 255, 0}, pf::cmyk32, {0, 0, 0, 255}},
        {"grey white takes no ink", pf::gray8, {255}, pf::cmyk32, {0, 0, 0, 0}},
        {"grey black is full K", pf::gray8, {0}, pf::cmyk32, {0, 0, 0, 255}},
        {"bw8 non-zero is white", pf::bw8, {1}, pf::argb32, {255, 255, 255, 255}},
        {"argb reorder", pf::argb32, {1, 2, 3, 4}, pf::bgra32, {4, 3, 2, 1}},
        {"rgb adds opaque alpha", pf::rgb24, {1, 2, 3}, pf::argb32, {255, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bitmap b(1, 1, c.from);
        std::copy(c.in.begin(), c.in.end(), b.pixels.begin());
        const converted out = convert(b, c.to);
        // One pixel fills 4 bytes in every target used here, because a 3-byte row is padded to 4.
        // Only the bytes listed in the case are compared.
        ASSERT_EQ(out.pixels.size(), 4u);
        EXPECT_EQ(std::vector<unsigned char>(out.pixels.begin(), out.pixels.begin() + c.out.size()), c.out);
    }
}

TEST(RasterConverter, OneBitRowsStartAtTheLeastSignificantBit)
{
    bitmap b(8, 1, pf::bw1);
    // Only bit 0 is set, so the first pixel must be white. Reading from the other end of the byte
    // would make the eighth one white, at output bytes 21 to 23.
    b.pixels[0] = 0x01;
    const converted out = convert(b, pf::rgb24);
    ASSERT_GE(out.pixels.size(), 24u);
    EXPECT_EQ(out.pixels[0], 255);
    for (int i = 3; i < 24; ++i) EXPECT_EQ(out.pixels[i], 0) << i;
}

TEST(RasterConverter, IdentityCopiesRowsEvenFromATightStride)
{
    // Rows of 3 pixels packed 9 bytes apart: the output stride of 12 must not
    // read beyond the last source row.
    std::vector<unsigned char> tight(9 * 3);
    // Values run from 1 to 27, so no source byte is 0 and a zero in the output padding cannot have
    // been copied from the next row.
    for (std::size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<unsigned char>(i + 1);
    media::bitmap_info info({3, 3}, pf::rgb24, 9);
    media::raster_data_cursor cursor(media::bitmap_data{info, tight.data()});
    const converted out = convert(cursor, pf::rgb24);
    ASSERT_EQ(out.info.stride, 12u);
    ASSERT_EQ(out.pixels.size(), 36u);
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(std::memcmp(out.pixels.data() + y * 12, tight.data() + y * 9, 9), 0) << y;
        EXPECT_EQ(out.pixels[y * 12 + 9], 0);
        EXPECT_EQ(out.pixels[y * 12 + 11], 0);
    }
}

TEST(RasterConverter, BandsKeepTheirRowCounts)
{
    bitmap b(7, 20, pf::bgr24);
    b.fill_pattern();
    media::test::banded_cursor source(b, 8);
    const converted out = convert(source, pf::rgb24);
    // Twenty rows in bands of 8 leave a last band of 4, and the converter passes the split on
    // unchanged. The comparison after it shows that the split does not affect the pixels.
    EXPECT_EQ(out.band_rows, (std::vector<std::uint32_t>{8, 8, 4}));
    const converted whole = convert(b, pf::rgb24);
    EXPECT_EQ(out.pixels, whole.pixels);
}

TEST(RasterConverter, UnconvertibleSourcesAndTargets)
{
    for (const pixel_format& from : {pf::rgb48, pf::gray16, pf::pallete8, pf::cmyk64, pf::rgb32, pf::gray4}) {
        bitmap b(4, 4, from);
        media::raster_data_cursor cursor(b.data());
        media::raster_converter converter;
        // A source format with no conversion is not reported by an exception: the converter simply
        // stays unattached, yields no bands and describes an empty bitmap. Callers have to check
        // attached() or next().
        converter.attach(&cursor, pf::rgb24);
        EXPECT_FALSE(converter.attached()) << media::pixel_format_to_string(from);
        EXPECT_FALSE(converter.next());
        EXPECT_EQ(converter.info(), media::bitmap_info());
    }

    // Premultiplied sources have no cmyk row.
    bitmap premult(2, 2, pf::rgba32_premultiplied);
    media::raster_data_cursor premult_cursor(premult.data());
    media::raster_converter to_cmyk;
    to_cmyk.attach(&premult_cursor, pf::cmyk32);
    EXPECT_FALSE(to_cmyk.next());

    // A target that is none of the six leaves an earlier binding in place.
    bitmap b(4, 4, pf::bgr24);
    media::raster_data_cursor cursor(b.data());
    media::raster_converter converter;
    converter.attach(&cursor, pf::rgb24);
    ASSERT_TRUE(converter.attached());
    // Since the earlier binding survives, attached() does not show that the latest target was
    // accepted; info().format does.
    for (const pixel_format& other : {pf::rgb32, pf::gray8, pf::cmyk64, pixel_format{}}) {
        converter.attach(&cursor, other);
        EXPECT_TRUE(converter.attached());
        EXPECT_EQ(converter.info().format, pf::rgb24);
    }
    // A missing source empties it.
    converter.attach(nullptr, pf::rgb24);
    EXPECT_FALSE(converter.attached());
    EXPECT_FALSE(converter.next());
}

TEST(RasterConverter, PremultipliedTargetTakesTheStraightRows)
{
    bitmap b(2, 1, pf::rgba32);
    const unsigned char px[] = {10, 20, 30, 40, 50, 60, 70, 80};
    std::memcpy(b.pixels.data(), px, 8);
    // The colours are not multiplied by alpha: 10 at alpha 40 stays 10, although the output is
    // described as premultiplied.
    const converted out = convert(b, pf::rgba32_premultiplied);
    EXPECT_EQ(out.info.format, pf::rgba32_premultiplied);
    EXPECT_EQ(std::memcmp(out.pixels.data(), px, 8), 0);
}

TEST(RasterConverter, BandsOfAnotherWidthOrOverlappingRowsEndTheSequence)
{
    // A source that lies about its bands must not make the converter read past them.
    struct lying_cursor : media::raster_cursor {
        media::bitmap_info described;
        bitmap_band given;
        bool done = false;
        media::bitmap_info info() override { return described; }
        void reset() override { done = false; }
        // Returns true once and then false until reset, so the source offers a single band.
        bool next() override { return !std::exchange(done, true); }
        bitmap_band band() override { return given; }
        // Reporting no whole bitmap leaves the bands as the only way to get at the pixels.
        bool is_valid() override { return false; }
        bitmap_band whole() override { return {}; }
    };
    std::vector<unsigned char> rows(64);
    lying_cursor narrow;
    narrow.described = media::bitmap_info({10, 2}, pf::rgb24);
    // The description says 10 pixels per row but the band has 4. Its stride of 12 is right for its
    // own width, so only the comparison with the description can reveal the mismatch.
    narrow.given = {rows.data(), 4, 2, 12};
    lying_cursor overlapping;
    overlapping.described = media::bitmap_info({10, 2}, pf::rgb24);
    // Here the width agrees, but 10 rgb24 pixels need 30 bytes and the stride is 4, so the second
    // row would begin inside the first.
    overlapping.given = {rows.data(), 10, 2, 4};
    for (lying_cursor* c : {&narrow, &overlapping}) {
        media::raster_converter converter;
        converter.attach(c, pf::bgra32);
        // Attaching succeeds because the description itself is sound. The bad band is met only in
        // next, which must end the sequence and leave no valid band behind.
        ASSERT_TRUE(converter.attached());
        EXPECT_FALSE(converter.next());
        EXPECT_FALSE(converter.band().is_valid());
    }
}

}  // namespace
