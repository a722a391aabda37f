/*
 * Exercises the cursors that hand a bitmap out in bands: over pixels in memory, over a stream,
 * through a buffer that gathers another cursor's bands, and through a view that cuts out a
 * rectangle. A test calls next to make a band current and band to look at it, and expects an empty
 * band once next has returned false. Some cursors also offer the bitmap in one piece through
 * whole, with is_valid telling whether they can. Stacked cursors read from the source passed to
 * attach, so each source here is declared before its reader and outlives it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <imaging/raster_cursor.hpp>

#include "memory_ceiling.hpp"
#include "test_cursors.hpp"

namespace {

using media::bitmap_band;
using media::test::banded_cursor;
using media::test::bitmap;
namespace pf = media::pixel_formats;

// Drains the cursor and returns the height of each band, so one comparison checks both the number
// of bands and their sizes. The cursor is left at its end.
std::vector<std::uint32_t> band_rows(media::raster_cursor& cursor)
{
    std::vector<std::uint32_t> rows;
    while (cursor.next()) rows.push_back(cursor.band().rows);
    EXPECT_FALSE(cursor.band().is_valid()) << "band must be empty after the end";
    return rows;
}

TEST(RasterDataCursor, OneBandInPlaceAgainAfterReset)
{
    bitmap b(100, 50, pf::rgb24);
    media::raster_data_cursor cursor(b.data());
    EXPECT_FALSE(cursor.band().is_valid());
    ASSERT_TRUE(cursor.next());
    const bitmap_band band = cursor.band();
    // Comparing pointers rather than pixels proves that nothing was copied. The stride is 100
    // pixels of 3 bytes, 300, with no padding.
    EXPECT_EQ(band.data, b.pixels.data());
    EXPECT_EQ(band.width, 100u);
    EXPECT_EQ(band.rows, 50u);
    EXPECT_EQ(band.stride, 300u);
    EXPECT_FALSE(cursor.next());
    EXPECT_FALSE(cursor.band().is_valid());
    cursor.reset();
    EXPECT_EQ(band_rows(cursor), std::vector<std::uint32_t>{50});
    EXPECT_TRUE(cursor.is_valid());
    EXPECT_EQ(cursor.whole().data, b.pixels.data());
    EXPECT_EQ(cursor.whole().rows, 50u);
}

TEST(RasterDataCursor, NullDataOrIncompleteDescriptorYieldsNothing)
{
    bitmap b(4, 4, pf::rgb24);
    media::raster_data_cursor no_data(media::bitmap_data{b.info, nullptr});
    EXPECT_FALSE(no_data.next());
    EXPECT_FALSE(no_data.is_valid());

    // A stride of 0 makes the descriptor incomplete, which must stop the cursor even though the
    // pixel pointer is good.
    media::bitmap_info no_stride = b.info;
    no_stride.stride = 0;
    media::raster_data_cursor incomplete(media::bitmap_data{no_stride, b.pixels.data()});
    EXPECT_FALSE(incomplete.next());
    EXPECT_FALSE(incomplete.is_valid());
}

TEST(RasterStreamCursor, DataViewIsHandedOutInPlaceFromThePosition)
{
    // A 16-byte header precedes the rows; the rows start where the stream stands.
    bitmap b(10, 6, pf::gray8);
    b.fill_pattern();
    // With the header in front, a cursor that ignored the stream position would return a pointer
    // 16 bytes too low.
    std::vector<unsigned char> file(16, 0xEE);
    file.insert(file.end(), b.pixels.begin(), b.pixels.end());
    cutl::io::memory_reader reader(file.data(), file.size());
    ASSERT_TRUE(reader.seek(16).ok());

    media::raster_stream_cursor cursor(&reader, b.info, 65536);
    ASSERT_TRUE(cursor.next());
    const bitmap_band band = cursor.band();
    EXPECT_EQ(band.data, file.data() + 16);
    EXPECT_EQ(band.rows, 6u);
    EXPECT_FALSE(cursor.next());
    EXPECT_FALSE(cursor.is_valid());
    EXPECT_FALSE(cursor.whole().is_valid());
}

TEST(RasterStreamCursor, DataViewShorterThanTheBitmapFails)
{
    bitmap b(10, 6, pf::gray8);
    // One missing byte costs the entire bitmap, because a data view is handed out as a single band
    // or not at all.
    cutl::io::memory_reader reader(b.pixels.data(), b.pixels.size() - 1);
    media::raster_stream_cursor cursor(&reader, b.info);
    EXPECT_FALSE(cursor.next());
    EXPECT_FALSE(cursor.band().is_valid());
}

TEST(RasterStreamCursor, ReadsBlocksThatFitTheBuffer)
{
    struct block_case {
        const char* name;
        std::uint32_t stride, height;
        std::uint64_t buffer_size, chunk;
        std::vector<std::uint32_t> rows;
    };
    // A block holds as many whole rows as fit: 65536 / 3000 gives 21, so 100 rows arrive as four
    // blocks of 21 and one of 16. With 8192 bytes it is 2 rows, and a 9000-byte row that does not
    // fit still goes out alone.
    const std::vector<block_case> cases{
        {"21 rows per block", 3000, 100, 65536, UINT64_MAX, {21, 21, 21, 21, 16}},
        {"buffer below 8192 counts as 8192", 3000, 7, 10, UINT64_MAX, {2, 2, 2, 1}},
        {"stride above the buffer: one row", 9000, 3, 8192, UINT64_MAX, {1, 1, 1}},
        {"short reads are continued", 3000, 100, 65536, 1000, {21, 21, 21, 21, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bitmap b(c.stride / 3, c.height, pf::rgb24, c.stride);
        b.fill_pattern();
        media::test::chunked_reader reader(b.pixels.data(), b.pixels.size(), c.chunk);
        media::raster_stream_cursor cursor(&reader, b.info, c.buffer_size);
        std::vector<unsigned char> gathered;
        std::vector<std::uint32_t> rows;
        while (cursor.next()) {
            const bitmap_band band = cursor.band();
            rows.push_back(band.rows);
            // The bytes are copied out before next runs again, so the check does not depend on a
            // band outliving that call.
            gathered.insert(gathered.end(), band.data, band.data + band.byte_size());
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(gathered, b.pixels);
    }
}

TEST(RasterStreamCursor, ShortStreamEndsEarlyAndResetEndsIt)
{
    bitmap b(1000, 100, pf::rgb24);
    // The stream holds 30 of the 100 rows. The first block takes 21; the 9 left cannot fill the
    // second block, so they are not handed out at all.
    media::test::chunked_reader reader(b.pixels.data(), 3000 * 30);
    media::raster_stream_cursor cursor(&reader, b.info, 65536);
    EXPECT_EQ(band_rows(cursor), (std::vector<std::uint32_t>{21}));
    EXPECT_FALSE(cursor.next());

    media::test::chunked_reader again(b.pixels.data(), b.pixels.size());
    media::raster_stream_cursor reset_cursor(&again, b.info, 65536);
    ASSERT_TRUE(reset_cursor.next());
    // Unlike a cursor over memory, a stream cursor is finished by reset, although 79 rows have not
    // been handed out yet.
    reset_cursor.reset();
    EXPECT_FALSE(reset_cursor.next());

    media::raster_stream_cursor no_stream(nullptr, b.info);
    EXPECT_FALSE(no_stream.next());
}

TEST(RasterBuffer, GathersBandsIntoOneWholeBitmapOnce)
{
    bitmap b(37, 50, pf::bgr24);
    b.fill_pattern();
    // Bands of 8 rows deliver the 50 rows as six full bands and one of 2, so the buffer must also
    // place a short last band correctly.
    banded_cursor source(b, 8);
    media::raster_buffer buffer;
    buffer.attach(&source);
    EXPECT_TRUE(buffer.is_valid());
    EXPECT_EQ(buffer.info(), b.info);
    ASSERT_TRUE(buffer.next());
    const bitmap_band band = buffer.band();
    ASSERT_EQ(band.rows, 50u);
    EXPECT_EQ(std::memcmp(band.data, b.pixels.data(), b.pixels.size()), 0);
    EXPECT_FALSE(buffer.next());
    EXPECT_EQ(buffer.whole().data, band.data);

    // The reset has to reach the source as well, or the reload would find it already drained.
    buffer.reset();
    EXPECT_EQ(source.resets, 1);
    EXPECT_EQ(buffer.whole().rows, 50u);  // loads again on demand
}

TEST(RasterBuffer, TooFewRowsFailsAndStaysEmpty)
{
    bitmap b(16, 40, pf::gray8);
    // The source stops after 30 of its 40 rows. A partly filled buffer must not be shown as a
    // bitmap, so band and whole stay empty.
    banded_cursor source(b, 8, 30);
    media::raster_buffer buffer;
    buffer.attach(&source);
    EXPECT_FALSE(buffer.next());
    EXPECT_FALSE(buffer.band().is_valid());
    EXPECT_FALSE(buffer.whole().is_valid());
    EXPECT_FALSE(buffer.next());

    media::raster_buffer none;
    none.attach(nullptr);
    EXPECT_FALSE(none.is_valid());
    EXPECT_EQ(none.info(), media::bitmap_info());
    EXPECT_FALSE(none.next());
}

TEST(RasterView, RectangleIsClippedAndCopied)
{
    bitmap b(25, 25, pf::rgb24);
    b.fill_pattern();
    b.info.resolution = media::resolution(72, 1);
    b.info.orientation = 6;
    media::raster_data_cursor source(b.data());
    media::raster_view view;
    // The rectangle is x, y, width, height. From 10 only 25 - 10 = 15 pixels remain each way, and
    // 15 * 3 = 45 bytes round up to a stride of 48.
    view.attach(&source, {10, 10, 20, 20});
    const media::bitmap_info info = view.info();
    EXPECT_EQ(info.width, 15u);
    EXPECT_EQ(info.height, 15u);
    EXPECT_EQ(info.stride, 48u);
    EXPECT_EQ(info.format, pf::rgb24);
    EXPECT_EQ(info.resolution, b.info.resolution);
    EXPECT_EQ(info.orientation, 6u);
    EXPECT_TRUE(view.is_valid());

    ASSERT_TRUE(view.next());
    const bitmap_band band = view.band();
    ASSERT_EQ(band.rows, 15u);
    for (std::uint32_t y = 0; y < 15; ++y) {
        // Column 10 starts at byte 30 of a source row, and 45 bytes cover the 15 pixels. Byte 45
        // of the band row is then the first padding byte.
        EXPECT_EQ(std::memcmp(band.data + y * band.stride, b.row(10 + y) + 30, 45), 0) << y;
        EXPECT_EQ(band.data[y * band.stride + 45], 0) << "padding";
    }
    EXPECT_FALSE(view.next());

    // whole gives the same rectangle and then blocks next until reset.
    const bitmap_band whole = view.whole();
    ASSERT_EQ(whole.rows, 15u);
    EXPECT_EQ(std::memcmp(whole.data + 14 * whole.stride, b.row(24) + 30, 45), 0);
    EXPECT_FALSE(view.next());
    view.reset();
    EXPECT_TRUE(view.next());
}

TEST(RasterView, RectanglesOutsideOrEmptyYieldNothing)
{
    bitmap b(25, 25, pf::rgb24);
    media::raster_data_cursor source(b.data());
    // An edge at 25 lies just past the last column or row, which is index 24. Such rectangles and
    // empty ones attach without an exception but give nothing.
    for (const media::bitmap_rect& rect : {media::bitmap_rect{25, 0, 5, 5}, media::bitmap_rect{0, 25, 5, 5},
                                           media::bitmap_rect{0, 0, 0, 5}, media::bitmap_rect{0, 0, 5, 0}}) {
        media::raster_view view;
        view.attach(&source, rect);
        EXPECT_EQ(view.info(), media::bitmap_info());
        EXPECT_FALSE(view.next());
        EXPECT_FALSE(view.whole().is_valid());
        EXPECT_FALSE(view.is_valid());
    }
    media::raster_view view;
    // 3 + 0xFFFFFFFF does not fit in 32 bits and would wrap to 2, so attach must throw instead of
    // clipping against a wrong right edge.
    EXPECT_THROW(view.attach(&source, {3, 0, 0xFFFFFFFFu, 1}), std::out_of_range);
}

TEST(RasterView, OneBitSourceIsCutAtByteBoundaries)
{
    bitmap b(32, 2, pf::bw1);
    // Each byte gets its own value: row 0 holds 0x11, 0x22, 0x33, 0x44 and row 1 the same plus 1,
    // so a wrong byte offset shows at once.
    for (std::uint32_t y = 0; y < 2; ++y)
        for (int i = 0; i < 4; ++i) b.row(y)[i] = static_cast<unsigned char>(0x11 * (i + 1) + y);
    media::raster_data_cursor source(b.data());
    media::raster_view view;
    // x = 3 starts inside byte 0; 20 pixels take two whole bytes from byte 0.
    view.attach(&source, {3, 0, 20, 2});
    ASSERT_TRUE(view.next());
    const bitmap_band band = view.band();
    EXPECT_EQ(band.width, 20u);
    EXPECT_EQ(band.stride, 4u);
    EXPECT_EQ(band.data[0], 0x11);
    EXPECT_EQ(band.data[1], 0x22);
    EXPECT_EQ(band.data[2], 0);
    // With a stride of 4, byte 4 opens the second row: 0x11 + 1 = 0x12.
    EXPECT_EQ(band.data[4], 0x12);
}

TEST(RasterView, BandedSourceGivesTheRowsOfEachBandInside)
{
    bitmap b(8, 40, pf::gray8);
    b.fill_pattern();
    banded_cursor source(b, 10);
    media::raster_view view;
    // The source bands cover rows 0-9, 10-19, 20-29 and 30-39. The first is skipped, the second
    // gives rows 15-19, the third all 10 and the last rows 30-34.
    view.attach(&source, {2, 15, 4, 20});  // rows 15..34
    std::vector<std::uint32_t> rows;
    std::uint32_t y = 15;
    while (view.next()) {
        const bitmap_band band = view.band();
        rows.push_back(band.rows);
        for (std::uint32_t i = 0; i < band.rows; ++i, ++y)
            EXPECT_EQ(std::memcmp(band.data + i * band.stride, b.row(y) + 2, 4), 0) << y;
    }
    EXPECT_EQ(rows, (std::vector<std::uint32_t>{5, 10, 5}));
    EXPECT_EQ(y, 35u);
    EXPECT_FALSE(view.is_valid());  // a banded source cannot give the whole bitmap
}

// The rows of a large bitmap in bands, made up on the fly so that the
// source itself holds one band only.
class generated_rows : public media::raster_cursor {
public:
    generated_rows(std::uint32_t width, std::uint32_t height, std::uint32_t rows_per_band)
        : info_({width, height}, pf::rgb24), rows_per_band_(rows_per_band)
    {
        // The size is widened before multiplying so the product is not computed in 32 bits. For
        // the test below it is 16 * 36000 = 576000 bytes.
        block_.resize(std::size_t{rows_per_band} * info_.stride);
    }
    media::bitmap_info info() override { return info_; }
    void reset() override
    {
        next_row_ = 0;
        band_.clear();
    }
    bool next() override
    {
        // Clearing first leaves the band empty when the rows have run out.
        band_.clear();
        if (next_row_ >= info_.height) return false;
        const std::uint32_t rows = std::min(rows_per_band_, info_.height - next_row_);
        // Every byte of a row holds the low 8 bits of its row number, so a single byte identifies
        // the row, up to multiples of 256.
        for (std::uint32_t y = 0; y < rows; ++y)
            std::memset(block_.data() + std::size_t{y} * info_.stride, static_cast<int>((next_row_ + y) & 0xFF),
                        info_.stride);
        // The band points into block_, so the next call to next overwrites its pixels.
        band_ = {block_.data(), info_.width, rows, info_.stride};
        next_row_ += rows;
        return true;
    }
    bitmap_band band() override { return band_; }
    // Offering no whole bitmap leaves a reader only the bands to work with.
    bool is_valid() override { return false; }
    bitmap_band whole() override { return {}; }

private:
    media::bitmap_info info_;
    std::uint32_t rows_per_band_;
    std::uint32_t next_row_ = 0;
    std::vector<unsigned char> block_;
    bitmap_band band_;
};

// A view over a 100-megapixel photo that arrives in bands hands out bands of
// the same size: it never needs the memory of the whole rectangle.
TEST(RasterView, BandsOfALargeSourceNeedBandSizedMemory)
{
    const std::string answer = memory_test::run_with_ceiling(64, [] {
        generated_rows source(12000, 8400, 16);  // 302 MB of rgb24
        media::raster_view view;
        // The rectangle alone would take 8000 rows of 30000 bytes, 240 MB.
        view.attach(&source, {1000, 100, 10000, 8000});
        std::uint64_t rows = 0;
        while (view.next()) {
            const bitmap_band band = view.band();
            // Bands may be shorter than 16 rows: the one starting at source row 96 contributes
            // only rows 100-111, and the last contributes 4.
            if (band.width != 10000 || band.rows > 16) return std::string("band of the wrong shape");
            // 100 + rows is the source row expected at the top of this band; the second band
            // starts at row 112.
            if (band.data[0] != static_cast<unsigned char>((100 + rows) & 0xFF)) return std::string("wrong rows");
            rows += band.rows;
        }
        return "rows " + std::to_string(rows);
    });
    EXPECT_EQ(answer, "rows 8000");
}

}  // namespace
