/*
 * Checks the arithmetic and the limits of the bitmap description types: row strides, byte sizes,
 * resolutions, rectangles, and the copying of bands into a buffer. Most tests compare small worked
 * cases and then step just past a 32-bit or signed limit, where an exception is expected instead
 * of a wrapped value. Messages are compared as exact text, so rewording one in the library breaks
 * a test here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <boost/numeric/conversion/converter_policies.hpp>

#include <cutl/memory_buffer.hpp>
#include <imaging/bitmap_info.hpp>

namespace {

using media::bitmap_info;
namespace pf = media::pixel_formats;

constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();

TEST(BitmapInfo, DefaultStride)
{
    struct stride_case {
        std::uint32_t width;
        media::pixel_format format;
        std::uint32_t stride;
    };
    // Each row is rounded up to whole bytes and then to a multiple of 4: ten rgb24 pixels take 30
    // bytes and become 32, and 33 one-bit pixels take 5 bytes and become 8.
    for (const auto& c : std::vector<stride_case>{{10, pf::rgb24, 32},
                                                  {1, pf::bw1, 4},
                                                  {33, pf::bw1, 8},
                                                  {8, pf::rgba32, 32},
                                                  {1, pf::rgb48, 8},
                                                  {1, pf::rgb24, 4},
                                                  {5, pf::gray8, 8},
                                                  {3, pf::cmyk64, 24}}) {
        SCOPED_TRACE(c.width);
        // The height has no part in the stride; 7 is arbitrary.
        const bitmap_info info({c.width, 7}, c.format);
        EXPECT_EQ(info.stride, c.stride);
        EXPECT_EQ(info.stride, media::row_stride(c.width, c.format.bits_per_pixel, 4));
        EXPECT_EQ(info.resolution, media::resolution());
        EXPECT_EQ(info.orientation, 0u);
        EXPECT_EQ(info.page_count, 0u);
    }
}

TEST(BitmapInfo, DefaultStrideErrors)
{
    try {
        bitmap_info({0, 10}, pf::rgb24);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "width must be greater than zero");
    }
    try {
        // The width is valid here, so the check that fires is the one for the format's 0 bits per
        // pixel.
        bitmap_info({10, 10}, media::pixel_format{5, 11, 0, 3, 8});
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "bpp must be greater than zero");
    }
    // 2^32 - 1 pixels of 64 bits do not fit a 32-bit stride.
    EXPECT_THROW(bitmap_info({max32, 1}, pf::cmyk64), boost::numeric::positive_overflow);
}

TEST(BitmapInfo, RowStride)
{
    struct row_case {
        std::uint32_t width, bpp, alignment, stride;
    };
    // Bits are rounded up to bytes before the alignment applies: nine 1-bit pixels need 2 bytes,
    // and three 24-bit pixels need 9, which alignment 8 makes 16.
    for (const auto& c : std::vector<row_case>{{10, 24, 1, 30},
                                               {10, 24, 4, 32},
                                               {1, 8, 4, 4},
                                               {3, 1, 1, 1},
                                               {9, 1, 1, 2},
                                               {2, 24, 8, 8},
                                               {3, 24, 8, 16},
                                               // largest 32-bit result
                                               {max32, 8, 1, max32}}) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(media::row_stride(c.width, c.bpp, c.alignment), c.stride);
    }
    struct error_case {
        std::uint32_t width, bpp, alignment;
        const char* text;
    };
    // The second case has both bpp and alignment at 0 and expects the alignment message, which
    // fixes the order of the two checks.
    for (const auto& c : std::vector<error_case>{{0, 24, 4, "width must be greater than zero"},
                                                 {10, 0, 0, "alignment must be greater than zero"},
                                                 {10, 0, 4, "bpp must be greater than zero"}}) {
        try {
            (void)media::row_stride(c.width, c.bpp, c.alignment);
            // Unlike FAIL, this does not leave the function, so the remaining cases still run.
            ADD_FAILURE() << c.text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // Rounding up past 2^32 - 1 and bit counts past 32 bits overflow instead of wrapping.
    EXPECT_THROW((void)media::row_stride(max32, 8, 4), boost::numeric::positive_overflow);
    // 2^29 pixels of 64 bits are 2^35 bits, or 2^32 bytes: one more than the largest result.
    EXPECT_THROW((void)media::row_stride(0x20000000u, 64, 1), boost::numeric::positive_overflow);
}

TEST(BitmapInfo, ConstructorsCopyClearAndByteSize)
{
    const media::resolution res(300, 1);
    // The stride is given explicitly, 100 pixels of 3 bytes, with no padding to add.
    const bitmap_info full({100, 50}, pf::bgr24, 300, res, 6);
    EXPECT_EQ(full.width, 100u);
    EXPECT_EQ(full.height, 50u);
    EXPECT_EQ(full.format, pf::bgr24);
    EXPECT_EQ(full.stride, 300u);
    EXPECT_EQ(full.resolution, res);
    EXPECT_EQ(full.orientation, 6u);
    EXPECT_TRUE(full.is_complete());

    bitmap_info copy;
    copy.assign(full);
    // Set before the copy construction, so that the comparison also covers a page count that is
    // not 0.
    copy.page_count = 3;
    bitmap_info other(copy);
    EXPECT_EQ(other, copy);
    other.clear();
    EXPECT_EQ(other, bitmap_info());
    EXPECT_FALSE(other.is_complete());

    EXPECT_EQ(bitmap_info({1, 1}, pf::rgb24, 7).resolution, media::resolution());
    // The byte size does not wrap at 32 bits.
    const bitmap_info huge({100000, 100000}, pf::rgba32);
    // The stride is 400,000 bytes, times 100,000 rows.
    EXPECT_EQ(huge.byte_size(), 40'000'000'000ull);
    EXPECT_EQ((media::bitmap_size{100000, 100000}.area()), 10'000'000'000ull);
}

TEST(Resolution, ConstructionAndConversion)
{
    // A value of 0.5 counts as missing: one bad axis takes the other's value, and with none left
    // the result is the default, whose unit replaces the one passed.
    EXPECT_EQ(media::resolution(0.5f, 1), media::resolution());
    EXPECT_EQ(media::resolution(0.5f, 300, 1), media::resolution(300, 300, 1));
    EXPECT_EQ(media::resolution(300, 0.5f, 2), media::resolution(300, 300, 2));
    EXPECT_EQ(media::resolution(0.5f, 0.5f, 2), media::resolution());
    const media::resolution both(72, 96, 1);
    EXPECT_EQ(both.x, 72.f);
    EXPECT_EQ(both.y, 96.f);
    EXPECT_EQ(both.unit, 1u);

    // Unit 1 is per inch and unit 2 per centimetre. 118 × 2.54 is 299.72 and 300 / 2.54 is 118.11,
    // so both conversions round to whole numbers. A value already in the target unit stays
    // unchanged.
    EXPECT_EQ(media::resolution(118, 2).to_dpi(), media::resolution(300, 300, 1));
    EXPECT_EQ(media::resolution(300, 1).to_dpcm(), media::resolution(118, 118, 2));
    EXPECT_EQ(media::resolution(72, 96, 1).to_dpi(), media::resolution(72, 96, 1));
    EXPECT_EQ(media::resolution(40, 2).to_dpcm(), media::resolution(40, 2));
    EXPECT_EQ(media::resolution().to_dpi(), media::resolution());
    EXPECT_EQ(media::resolution().to_dpcm(), media::resolution());
    // Values must be present for the unit to matter: the default resolution above converts without
    // an error.
    media::resolution bad;
    bad.x = bad.y = 10;
    bad.unit = 3;
    try {
        (void)bad.to_dpi();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Unknown resolution unit");
    }
    EXPECT_THROW((void)bad.to_dpcm(), std::logic_error);
}

TEST(BitmapGeometry, RectEdgesAndSignedSize)
{
    // Edges are inclusive: x 10 with width 5 ends at 14. An empty rectangle gives its own origin,
    // not 9.
    EXPECT_EQ((media::bitmap_rect{10, 4, 0, 0}.right()), 10u);
    EXPECT_EQ((media::bitmap_rect{10, 4, 0, 0}.bottom()), 4u);
    EXPECT_EQ((media::bitmap_rect{10, 4, 5, 6}.right()), 14u);
    EXPECT_EQ((media::bitmap_rect{10, 4, 5, 6}.bottom()), 9u);
    // The last column may be the largest 32-bit value; one more pixel of width, as below, goes out
    // of range.
    EXPECT_EQ((media::bitmap_rect{max32, 0, 1, 1}.right()), max32);
    try {
        (void)media::bitmap_rect{max32, 0, 2, 1}.right();
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Bitmap rect out of range.");
    }
    EXPECT_THROW((void)(media::bitmap_rect{0, max32, 1, 2}.bottom()), std::out_of_range);

    // The largest signed 32-bit value passes; one more, tried below in the height, is refused.
    const auto [w, h] = media::bitmap_size{0x7FFFFFFF, 3}.to_signed();
    EXPECT_EQ(w, 0x7FFFFFFF);
    EXPECT_EQ(h, 3);
    try {
        (void)media::bitmap_size{1, 0x80000000u}.to_signed();
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "bitmap size out of range");
    }
}

TEST(BitmapBand, AppendCopiesWholeRowsAndGrows)
{
    // Three rows of stride 4; the stride bytes are copied whole.
    unsigned char rows[12];
    // Every byte differs, so a shifted or repeated row would show.
    for (int i = 0; i < 12; ++i) rows[i] = static_cast<unsigned char>(i);
    const media::bitmap_band band{rows, 2, 3, 4};
    cutl::memory_buffer buffer;
    // Bytes already in the buffer show that a band is added after them: 2 + 12 + 12 gives the 26
    // expected below.
    buffer.append("ab", 2);
    band.append_to(buffer);
    band.append_to(buffer);
    ASSERT_EQ(buffer.size, 26u);
    EXPECT_EQ(std::memcmp(buffer.data, "ab", 2), 0);
    EXPECT_EQ(std::memcmp(buffer.data + 2, rows, 12), 0);
    EXPECT_EQ(std::memcmp(buffer.data + 14, rows, 12), 0);

    // Incomplete bands add nothing.
    for (const media::bitmap_band& empty : {media::bitmap_band{nullptr, 2, 3, 4}, media::bitmap_band{rows, 0, 3, 4},
                                            media::bitmap_band{rows, 2, 0, 4}, media::bitmap_band{rows, 2, 3, 0}})
        empty.append_to(buffer);
    EXPECT_EQ(buffer.size, 26u);
}

TEST(BitmapBand, RowsInsideTheBufferAreRefusedBeforeItGrows)
{
    cutl::memory_buffer buffer;
    buffer.fill(7, 32);
    const std::uint64_t capacity = buffer.capacity;
    // The copy would need the block to grow; the band would then point into freed memory.
    const media::bitmap_band inside{buffer.data, 4, 8, 4};
    try {
        inside.append_to(buffer);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Memory overlap.");
    }
    // Unchanged capacity shows that the refusal came before any growth, not after it.
    EXPECT_EQ(buffer.capacity, capacity);
    EXPECT_EQ(buffer.size, 32u);
}

}  // namespace
