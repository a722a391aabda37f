/*
 * Checks that resized bitmaps match what OpenCV gives for the same pixels, byte for byte, and that
 * the adapter picks the right mix of conversion and resizing. A test fills a bitmap, wraps it in a
 * cursor, passes that to setup or attach, and pulls the result with next and band; packed and
 * reference bring both sides to the same form without padding. Size, stride and format can be read
 * from info before any pixel is produced. A resizer or adapter reads from its source during next,
 * so the source must live until then or until another set-up replaces it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/numeric/conversion/converter_policies.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <imaging/raster_adapter.hpp>
#include <imaging/raster_resizer.hpp>

#include "memory_ceiling.hpp"
#include "test_cursors.hpp"

namespace {

using media::bitmap_band;
using media::pixel_format;
using media::resize_request;
using media::test::banded_cursor;
using media::test::bitmap;
namespace pf = media::pixel_formats;

// The pixels of a band without its row padding, one row after another.
std::vector<unsigned char> packed(const bitmap_band& band, std::size_t row_bytes)
{
    // The caller supplies row_bytes because the stride also counts padding: 41 rgb24 pixels use
    // 123 bytes of a 124-byte row.
    std::vector<unsigned char> out;
    for (std::uint32_t y = 0; y < band.rows; ++y)
        out.insert(out.end(), band.data + std::size_t{y} * band.stride,
                   band.data + std::size_t{y} * band.stride + row_bytes);
    return out;
}

// OpenCV's own answer for the same pixels, from a continuous matrix.
std::vector<unsigned char> reference(const bitmap& source, int type, cv::Size size, int flag)
{
    // The row length comes from the OpenCV type, so type must describe the same pixel size as the
    // source format. Rows are copied one at a time to leave the source's padding behind.
    const std::size_t row_bytes = CV_ELEM_SIZE(type) * std::size_t{source.info.width};
    cv::Mat in(static_cast<int>(source.info.height), static_cast<int>(source.info.width), type);
    for (std::uint32_t y = 0; y < source.info.height; ++y)
        std::memcpy(in.ptr(static_cast<int>(y)), source.row(y), row_bytes);
    cv::Mat out;
    // Scale factors of 0 make OpenCV derive them from size. It allocates out itself as one
    // continuous block, which is why the bytes can be returned in one run.
    cv::resize(in, out, size, 0, 0, flag);
    return std::vector<unsigned char>(out.data, out.data + out.total() * out.elemSize());
}

// Smooth and detailed content so that each interpolation gives its own answer.
void fill_image(bitmap& b)
{
    std::uint32_t bytes = 0, per_byte = 0;
    // ASSERT_TRUE returns from the enclosing function, which must therefore be void. On failure
    // only fill_image stops; the calling test goes on.
    ASSERT_TRUE(b.info.format.packing(bytes, per_byte));
    // The channel width is also the loop step below, so the format needs a depth of at least 8
    // bits; a smaller one would give a step of 0.
    const std::uint32_t channel_bytes = b.info.format.depth / 8;
    for (std::uint32_t y = 0; y < b.info.height; ++y)
        for (std::uint32_t x = 0; x < b.info.width * bytes; x += channel_bytes) {
            // x counts bytes, not pixels, so the channels of one pixel differ. The exclusive-or
            // term adds jumps to the ramp. For x = 7, y = 0 the sum is 259 + 35 = 294, which an
            // 8-bit sample stores as 38.
            const unsigned v = (x * 37 + y * 11 + ((x ^ y) & 0x1F) * 5) & 0xFFFF;
            if (channel_bytes == 2) {
                // Multiplying by 97 spreads the values over the 16-bit range, wrapping at 65536,
                // so both bytes of a sample carry content.
                const std::uint16_t w = static_cast<std::uint16_t>(v * 97);
                std::memcpy(b.row(y) + x, &w, 2);
            } else {
                b.row(y)[x] = static_cast<unsigned char>(v);
            }
        }
}

TEST(RasterResizer, AgreesWithOpenCvForEveryMethod)
{
    struct method_case {
        std::int32_t method;
        int flag;
        const char* name;
    };
    // Request numbers are not OpenCV's flag values: method 2 means area, while 2 is cubic in
    // OpenCV. Nearest and area each have two numbers, and both must give the same result.
    const std::vector<method_case> methods{
        {1, cv::INTER_NEAREST, "nearest"}, {3, cv::INTER_NEAREST, "nearest (3)"}, {2, cv::INTER_AREA, "area"},
        {7, cv::INTER_AREA, "area (7)"},   {4, cv::INTER_LANCZOS4, "lanczos"},    {5, cv::INTER_LINEAR, "linear"},
        {6, cv::INTER_CUBIC, "cubic"},
    };
    struct format_case {
        pixel_format format;
        int type;
    };
    // OpenCV sees only the number of channels and their width, not their meaning, so cmyk32 and
    // bgra32 share a type. The last entry has no named constant: 64 bits, 4 channels of 16.
    const std::vector<format_case> formats{
        {pf::gray8, CV_8UC1},  {pf::bw8, CV_8UC1},    {pf::rgb24, CV_8UC3},    {pf::bgra32, CV_8UC4},
        {pf::bgr32, CV_8UC4},  {pf::gray16, CV_16UC1}, {pf::rgb48, CV_16UC3},  {pf::cmyk32, CV_8UC4},
        {pf::cmyk64, CV_16UC4}, {pixel_format{6, 17, 64, 4, 16}, CV_16UC4},
    };
    struct size_case {
        media::bitmap_size from, to;
    };
    // Down, up and a change of aspect; odd widths leave row padding.
    const std::vector<size_case> sizes{{{61, 47}, {20, 15}}, {{13, 7}, {41, 23}}, {{30, 30}, {17, 45}}};

    for (const auto& f : formats) {
        for (const auto& s : sizes) {
            bitmap source(s.from.width, s.from.height, f.format);
            fill_image(source);
            for (const auto& m : methods) {
                SCOPED_TRACE(media::pixel_format_to_string(f.format) + " " + m.name + " to " +
                             std::to_string(s.to.width) + "x" + std::to_string(s.to.height));
                // A fresh cursor for each method is needed because a cursor over memory yields its
                // band only once between resets.
                media::raster_data_cursor cursor(source.data());
                media::raster_resizer resizer;
                resizer.setup(&cursor, resize_request{s.to.width, s.to.height, m.method, false});
                const media::bitmap_info info = resizer.info();
                ASSERT_EQ(info.width, s.to.width);
                ASSERT_EQ(info.height, s.to.height);
                ASSERT_EQ(info.format, f.format);
                ASSERT_EQ(info.stride, media::default_stride(s.to.width, f.format.bits_per_pixel));
                ASSERT_TRUE(resizer.next());
                const bitmap_band band = resizer.band();
                const std::size_t row_bytes = CV_ELEM_SIZE(f.type) * std::size_t{s.to.width};
                // The comparison is exact, with no tolerance for rounding, so a resizer that takes
                // another route than cv::resize with the same flag would fail here.
                EXPECT_EQ(packed(band, row_bytes),
                          reference(source, f.type, cv::Size(int(s.to.width), int(s.to.height)), m.flag));
                // Padding is checked apart because packed drops it. It must be zero rather than
                // whatever the output memory held before.
                for (std::uint32_t y = 0; y < band.rows; ++y)
                    for (std::size_t i = row_bytes; i < band.stride; ++i)
                        ASSERT_EQ(band.data[y * band.stride + i], 0) << "padding of row " << y;
                EXPECT_FALSE(resizer.next());
            }
        }
    }
}

// OpenCV's threads would run beside the pool's, which already runs an item a
// processor; and under a ceiling on address space one that cannot start ends
// the process. Asked in a child, where no earlier resize has started any.
TEST(RasterResizer, ResizesOnTheCallingThreadAlone)
{
    // Linux lists one entry per thread of the process in this directory. The iterator is
    // single-pass, so it is built anew for each count.
    const auto threads = [] {
        const std::filesystem::directory_iterator tasks("/proc/self/task");
        return std::distance(begin(tasks), end(tasks));
    };
    const std::string started = memory_test::run_with_ceiling(1024, [&] {
        bitmap source(4096, 3072, pf::rgb24);
        fill_image(source);
        // Counted after the image is filled and right before the set-up, so the difference covers
        // the resize alone.
        const auto before = threads();
        media::raster_data_cursor cursor(source.data());
        media::raster_resizer resizer;
        resizer.setup(&cursor, resize_request{1024, 768, 2, false});
        // A failed resize answers with its own text; otherwise it could pass for one that started
        // no threads.
        if (!resizer.next() || resizer.band().rows != 768) return std::string("no band");
        return std::to_string(threads() - before);
    });
    EXPECT_EQ(started, "0");
}

TEST(RasterResizer, Cmyk64ResizesAsSixteenBitSamples)
{
    // One uniform 16-bit ink colour: every resized pixel must be the same
    // colour. Resizing the samples as bytes would mix high and low bytes.
    bitmap source(9, 9, pf::cmyk64);
    // The second and third inks differ only in which byte is set, so swapped or blended bytes
    // would change the colour.
    const std::uint16_t ink[4] = {0x1234, 0xFF00, 0x00FF, 0x8001};
    for (std::uint32_t y = 0; y < 9; ++y)
        for (std::uint32_t x = 0; x < 9; ++x) std::memcpy(source.row(y) + x * 8, ink, 8);
    // A sharp edge in the first row so the 8-bit answer would differ visibly.
    std::memset(source.row(0), 0, 8 * 4);
    // Methods 1 and 3 are left out: they pick pixels without blending, so they would give the same
    // answer for bytes and 16-bit samples. Method 7 is the same area filter as 2.
    for (const std::int32_t method : {2, 4, 5, 6}) {
        SCOPED_TRACE(method);
        media::raster_data_cursor cursor(source.data());
        media::raster_resizer resizer;
        resizer.setup(&cursor, resize_request{4, 4, method, false});
        ASSERT_TRUE(resizer.next());
        // Output row 3, compared with the ink below, is centred near source row 3.5 * 9 / 4 - 0.5
        // = 7.4. Even the eight-row Lanczos kernel reaches up only to row 4, so the zeroed pixels
        // in row 0 cannot affect it.
        const bitmap_band band = resizer.band();
        EXPECT_EQ(band.stride, 32u);
        EXPECT_EQ(packed(band, 32), reference(source, CV_16UC4, cv::Size(4, 4), method == 2   ? cv::INTER_AREA
                                                                               : method == 4 ? cv::INTER_LANCZOS4
                                                                               : method == 5 ? cv::INTER_LINEAR
                                                                                             : cv::INTER_CUBIC));
        // The bottom rows lie away from the edge and keep the ink exactly.
        for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(std::memcmp(band.data + 3 * 32 + x * 8, ink, 8), 0) << x;
    }
}

TEST(RasterResizer, Rgb32MovesItsPaddingByteWithThePixel)
{
    bitmap source(10, 10, pf::rgb32);
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 10; ++x) {
            // With one uniform colour, linear blending must return the same values. If the fourth
            // byte were dropped or shifted, its 0 or a neighbouring channel would land in a colour
            // position. The padding byte itself is not compared.
            const unsigned char px[4] = {10, 20, 30, 0};
            std::memcpy(source.row(y) + x * 4, px, 4);
        }
    media::raster_data_cursor cursor(source.data());
    media::raster_resizer resizer;
    resizer.setup(&cursor, resize_request{7, 3, 5, false});
    ASSERT_TRUE(resizer.next());
    const bitmap_band band = resizer.band();
    for (std::uint32_t y = 0; y < band.rows; ++y)
        for (std::uint32_t x = 0; x < band.width; ++x) {
            const unsigned char* px = band.data + y * band.stride + x * 4;
            EXPECT_EQ(px[0], 10);
            EXPECT_EQ(px[1], 20);
            EXPECT_EQ(px[2], 30);
        }
}

TEST(RasterResizer, SizesFromTheRequest)
{
    struct size_case {
        const char* name;
        media::bitmap_size source;
        resize_request request;
        media::bitmap_size result;
        std::uint32_t stride;
    };
    // Keeping the aspect uses the smaller of the two ratios, capped at 1: 400x200 into 100x100
    // takes 0.25 and gives 100x50, while 40x20 would take 2.5 and so keeps its size. For 1000x2
    // the ratio 0.01 would leave a height of 0.02, which becomes 1. Strides are 3 bytes a pixel
    // rounded up to a multiple of 4, so 30 becomes 32.
    for (const auto& c : std::vector<size_case>{
             {"keep aspect", {400, 200}, {100, 100, 2, true}, {100, 50}, 300},
             {"exact size", {400, 200}, {100, 100, 2, false}, {100, 100}, 300},
             {"never enlarged with keep aspect", {40, 20}, {100, 100, 5, true}, {40, 20}, 120},
             {"enlarged without", {40, 20}, {100, 100, 5, false}, {100, 100}, 300},
             {"thin side stays at least 1", {1000, 2}, {10, 10, 1, true}, {10, 1}, 32},
         }) {
        SCOPED_TRACE(c.name);
        bitmap source(c.source.width, c.source.height, pf::rgb24);
        // Values other than the defaults are set before the cursor is built, so finding them in
        // the result shows they came from the source.
        source.info.resolution = media::resolution(300, 1);
        source.info.orientation = 8;
        media::raster_data_cursor cursor(source.data());
        media::raster_resizer resizer;
        resizer.setup(&cursor, c.request);
        const media::bitmap_info info = resizer.info();
        EXPECT_EQ(info.size(), c.result);
        EXPECT_EQ(info.stride, c.stride);
        EXPECT_EQ(info.resolution, source.info.resolution);
        EXPECT_EQ(info.orientation, 8u);  // travels as data, pixels are not turned
        ASSERT_TRUE(resizer.next());
        EXPECT_EQ(resizer.band().width, c.result.width);
        EXPECT_EQ(resizer.band().rows, c.result.height);
    }
}

TEST(RasterResizer, DetachedSetups)
{
    bitmap source(40, 20, pf::rgb24);
    media::raster_data_cursor cursor(source.data());
    bitmap incomplete(4, 4, pf::rgb24);
    // A depth of 0 leaves the descriptor incomplete, though size and pixels are present.
    incomplete.info.format.depth = 0;
    media::raster_data_cursor incomplete_cursor(incomplete.data());
    struct detached_case {
        const char* name;
        media::raster_cursor* source;
        resize_request request;
    };
    // These set-ups detach quietly: no exception, and info falls back to an empty descriptor.
    // Unknown methods and formats throw instead, as the next test expects.
    for (const auto& c : std::vector<detached_case>{{"zero width", &cursor, {0, 100, 2, true}},
                                                    {"zero height", &cursor, {100, 0, 2, true}},
                                                    {"no source", nullptr, {10, 10, 2, true}},
                                                    {"incomplete source", &incomplete_cursor, {10, 10, 2, true}}}) {
        SCOPED_TRACE(c.name);
        media::raster_resizer resizer;
        resizer.setup(&cursor, {10, 10, 2, true});
        ASSERT_TRUE(resizer.attached());
        resizer.setup(c.source, c.request);  // replaces the earlier set-up
        EXPECT_FALSE(resizer.attached());
        EXPECT_FALSE(resizer.next());
        EXPECT_EQ(resizer.info(), media::bitmap_info());
    }
}

TEST(RasterResizer, RefusedMethodsAndFormats)
{
    struct refused_case {
        const char* name;
        pixel_format format;
        std::int32_t method;
        const char* text;
    };
    // The third case is wrong in both respects and must report the method, which fixes the order
    // of the checks. Filling the pixel exactly is not enough for a format: float rgba has 4
    // channels of 32 bits in 128 and is still refused.
    const std::vector<refused_case> cases{
        {"method 0", pf::rgb24, 0, "unknown interpolation method"},
        {"method 8", pf::rgb24, 8, "unknown interpolation method"},
        {"method before format", pf::bw1, 0, "unknown interpolation method"},
        {"gray depth 32", pixel_format{4, 4, 32, 1, 32}, 2, "unknown pixel format"},
        {"palette", pf::pallete8, 2, "unknown pixel format"},
        {"gray4", pf::gray4, 2, "unknown pixel format"},
        // Packed pixels would be wrapped as whole bytes per channel and read past their rows.
        {"bw1", pf::bw1, 2, "unknown pixel format"},
        {"bgr555", pixel_format{5, 23, 16, 3, 5}, 2, "unknown pixel format"},
        {"bgr565", pixel_format{5, 24, 16, 3, 5}, 2, "unknown pixel format"},
        {"bgra5551", pixel_format{6, 25, 16, 4, 5}, 2, "unknown pixel format"},
        {"float rgba", pixel_format{6, 20, 128, 4, 32}, 2, "unknown pixel format"},
        {"ycbcr of 32 bits", pixel_format{8, 27, 32, 3, 8}, 2, "unknown pixel format"},
    };
    bitmap good(8, 8, pf::rgb24);
    media::raster_data_cursor good_cursor(good.data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bitmap source(33, 9, c.format);
        media::raster_data_cursor cursor(source.data());
        media::raster_resizer resizer;
        // A working set-up comes first, so that a refused one which left the old source in place
        // would show up as still attached.
        resizer.setup(&good_cursor, {4, 4, 2, true});
        ASSERT_TRUE(resizer.attached());
        // Catching by hand allows the message to be compared as well as the type; ADD_FAILURE
        // covers the case where nothing is thrown.
        try {
            resizer.setup(&cursor, {10, 4, c.method, true});
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_FALSE(resizer.attached());
        EXPECT_FALSE(resizer.next());
    }
}

TEST(RasterResizer, StrideBeyondThirtyTwoBitsOverflows)
{
    // No pixels are needed: set-up fails before anything is read.
    media::bitmap_info huge({2'000'000'000u, 1}, pf::cmyk64, 4'000'000'000u);
    // The null pointer does not detach the resizer quietly here, since set-up goes by the
    // descriptor.
    media::raster_data_cursor cursor(media::bitmap_data{huge, nullptr});
    media::raster_resizer resizer;
    // One row of the result needs 1'000'000'000 * 8 = 8'000'000'000 bytes, above the 32-bit limit
    // of 4'294'967'295. The stride must be refused, not wrapped to a small value that later writes
    // would exceed.
    EXPECT_THROW(resizer.setup(&cursor, {1'000'000'000u, 1, 2, false}), boost::numeric::positive_overflow);
}

TEST(RasterInterpolator, GathersBandsYieldsOnceAndAgainAfterReset)
{
    bitmap source(400, 200, pf::rgb24);
    fill_image(source);
    const auto expected = reference(source, CV_8UC3, cv::Size(100, 50), cv::INTER_AREA);

    // 200 rows in bands of 64 make four bands of 64, 64, 64 and 8 rows. All four must be read
    // before the single result band appears.
    banded_cursor bands(source, 64);
    media::raster_resizer resizer;
    resizer.setup(&bands, {100, 100, 2, true});
    ASSERT_TRUE(resizer.next());
    EXPECT_EQ(bands.bands_given, 4);
    EXPECT_EQ(resizer.band().rows, 50u);
    EXPECT_EQ(packed(resizer.band(), 300), expected);
    // The second call ends the pass and also clears the band, so the result has to be used before
    // it.
    EXPECT_FALSE(resizer.next());
    EXPECT_FALSE(resizer.band().is_valid());
    EXPECT_FALSE(resizer.next());

    // The reset is passed on to the source, and the next call gathers and resizes afresh. Equal
    // bytes show that nothing was left over from the first pass.
    resizer.reset();
    EXPECT_EQ(bands.resets, 1);
    ASSERT_TRUE(resizer.next());
    EXPECT_EQ(packed(resizer.band(), 300), expected);
    EXPECT_FALSE(resizer.is_valid());
    EXPECT_FALSE(resizer.whole().is_valid());
}

TEST(RasterInterpolator, SourceThatEndsEarlyOrOverflowsFails)
{
    bitmap source(400, 200, pf::rgb24);
    // Only 150 of the 200 rows arrive. Resizing them anyway would mix in rows that were not
    // filled, so next has to fail.
    banded_cursor short_source(source, 64, 150);
    media::raster_resizer resizer;
    resizer.setup(&short_source, {100, 100, 2, true});
    EXPECT_FALSE(resizer.next());
    EXPECT_FALSE(resizer.band().is_valid());

    // A source that reports 100 rows but yields 200 must not overrun its gather buffer.
    bitmap taller(400, 200, pf::rgb24);
    banded_cursor too_many(taller, 64);
    // Forwards to a real banded cursor but understates the height. It holds a reference, so the
    // inner cursor must outlive it.
    struct short_info : media::raster_cursor {
        banded_cursor& inner;
        explicit short_info(banded_cursor& c) : inner(c) {}
        media::bitmap_info info() override
        {
            auto i = inner.info();
            i.height = 100;
            return i;
        }
        void reset() override { inner.reset(); }
        bool next() override { return inner.next(); }
        bitmap_band band() override { return inner.band(); }
        // Offering no whole bitmap makes the resizer gather bands, which is the path under test.
        bool is_valid() override { return false; }
        bitmap_band whole() override { return {}; }
    } lying(too_many);
    resizer.setup(&lying, {50, 50, 2, true});
    ASSERT_TRUE(resizer.attached());
    // The second band would bring the total to 64 + 64 = 128 rows, 28 more than a buffer for 100
    // can take, so next must fail instead of copying it.
    EXPECT_FALSE(resizer.next());
}

TEST(RasterInterpolator, WholeSourceIsProjectedWithoutCopy)
{
    bitmap source(64, 32, pf::gray8);
    fill_image(source);
    media::raster_data_cursor cursor(source.data());
    media::raster_interpolator interpolator;
    const unsigned char* seen = nullptr;
    // The interpolator is driven directly with a projection that notes where its input lies and
    // then copies it. Source and target share size and format, so byte_size of the input also fits
    // the output.
    interpolator.attach(&cursor, media::bitmap_info({64, 32}, pf::gray8),
                        [&seen](const bitmap_band& in, const bitmap_band& out) {
                            seen = in.data;
                            std::memcpy(out.data, in.data, in.byte_size());
                        });
    ASSERT_TRUE(interpolator.next());
    // The source can give its bitmap whole, so the projection must receive those very pixels and
    // not a gathered copy.
    EXPECT_EQ(seen, source.pixels.data());
    EXPECT_EQ(std::memcmp(interpolator.band().data, source.pixels.data(), source.pixels.size()), 0);

    media::raster_interpolator empty;
    // Source and target are both usable, so the missing projection alone must keep it from
    // attaching.
    empty.attach(&cursor, media::bitmap_info({64, 32}, pf::gray8), nullptr);
    EXPECT_FALSE(empty.attached());
}

TEST(RasterAdapter, ChoosesItsStages)
{
    bitmap source(40, 20, pf::bgr24);
    fill_image(source);

    {  // same format and size: straight from the source
        media::raster_data_cursor cursor(source.data());
        media::raster_adapter adapter;
        adapter.attach(&cursor, media::bitmap_info({40, 20}, pf::bgr24));
        ASSERT_TRUE(adapter.next());
        // The same address means no stage sits in between: the adapter passes on the source's own
        // band.
        EXPECT_EQ(adapter.band().data, source.pixels.data());
        // No whole bitmap is offered even here, although this source could give one; readers of an
        // adapter go through next and band.
        EXPECT_FALSE(adapter.is_valid());
    }
    {  // format only: a converter, same size
        media::raster_data_cursor cursor(source.data());
        media::raster_adapter adapter;
        adapter.attach(&cursor, media::bitmap_info({40, 20}, pf::rgb24));
        EXPECT_EQ(adapter.info().format, pf::rgb24);
        ASSERT_TRUE(adapter.next());
        const bitmap_band band = adapter.band();
        EXPECT_EQ(band.rows, 20u);
        // Going from bgr24 to rgb24 reverses the three bytes of a pixel, so the first output byte
        // is the third source byte and the other way round.
        EXPECT_EQ(band.data[0], source.pixels[2]);
        EXPECT_EQ(band.data[2], source.pixels[0]);
    }
    {  // size only: an area resize keeping the aspect
        media::raster_data_cursor cursor(source.data());
        media::raster_adapter adapter;
        // The requested size is a box to fit into: 40x20 within 20x20 takes the ratio 0.5 and
        // becomes 20x10.
        adapter.attach(&cursor, media::bitmap_info({20, 20}, pf::bgr24));
        EXPECT_EQ(adapter.info().size(), (media::bitmap_size{20, 10}));
        ASSERT_TRUE(adapter.next());
        EXPECT_EQ(packed(adapter.band(), 60), reference(source, CV_8UC3, cv::Size(20, 10), cv::INTER_AREA));
    }
    {  // both: converted, then resized
        media::raster_data_cursor cursor(source.data());
        media::raster_adapter adapter;
        adapter.attach(&cursor, media::bitmap_info({20, 10}, pf::bgra32));
        const media::bitmap_info info = adapter.info();
        EXPECT_EQ(info.format, pf::bgra32);
        EXPECT_EQ(info.size(), (media::bitmap_size{20, 10}));
        ASSERT_TRUE(adapter.next());
        // bgr24 has no alpha, so the conversion must supply an opaque 255, and averaging equal
        // values in the resize keeps it.
        EXPECT_EQ(adapter.band().data[3], 255);
    }
}

TEST(RasterAdapter, NothingToReadFrom)
{
    bitmap source(40, 20, pf::bgr24);
    media::raster_data_cursor cursor(source.data());
    media::bitmap_info no_stride({20, 10}, pf::rgb24);
    no_stride.stride = 0;
    // Each pair lacks something: the source, the target's stride, or the entire target. None of
    // them throws; the adapter just stays empty.
    for (const auto& [src, target] : std::vector<std::pair<media::raster_cursor*, media::bitmap_info>>{
             {nullptr, media::bitmap_info({20, 10}, pf::rgb24)}, {&cursor, no_stride}, {&cursor, {}}}) {
        media::raster_adapter adapter;
        adapter.attach(src, target);
        EXPECT_EQ(adapter.info(), media::bitmap_info());
        EXPECT_FALSE(adapter.next());
        EXPECT_FALSE(adapter.band().is_valid());
    }
}

TEST(RasterAdapter, ReattachingDropsTheEarlierSource)
{
    bitmap first(40, 20, pf::bgr24);
    bitmap second(40, 20, pf::rgb24);
    // Allocated by hand so that the source can be destroyed while the adapter is still attached to
    // it.
    auto* first_cursor = new media::raster_data_cursor(first.data());
    media::raster_adapter adapter;
    // Format and size both differ from the source, so a converter and a resizer are set up, with
    // the converter reading from the first cursor.
    adapter.attach(first_cursor, media::bitmap_info({20, 10}, pf::rgb24));
    delete first_cursor;
    // rgb32 is no converter target: the converter must not keep reading the deleted cursor.
    media::raster_data_cursor second_cursor(second.data());
    adapter.attach(&second_cursor, media::bitmap_info({20, 10}, pf::rgb32));
    // The second source is complete and alive, so failure here comes from the target format.
    // Reading the deleted cursor instead could return true or crash.
    EXPECT_FALSE(adapter.next());
}

}  // namespace
