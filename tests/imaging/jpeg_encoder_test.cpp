// The JPEG encoder, and JPEG and PNG files of ours read back by ImageMagick's
// identify (Debian package imagemagick) where it is installed.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/png_codec.hpp>

#include "codec_fixtures.hpp"
#include "temp_dir.hpp"
#include "test_cursors.hpp"

namespace {

using codec_test::bytes;

// The defaults ask for no size box, so the encoder keeps the source's own size. A box that is
// given limits both sides and keeps the proportions: the read-back tests expect 640 x 480 in a 100
// x 100 box to come out as 100 x 75.
media::encode_options options_for(std::int32_t id, std::uint32_t width = 0, std::uint32_t height = 0,
                                  double quality = 0.9)
{
    media::encode_options o;
    o.mime.id = id;
    o.width = width;
    o.height = height;
    o.quality = quality;
    return o;
}

// The encoder is taken by reference so that a test can look at encoder.result afterwards. The
// output is collected in memory and copied into the returned vector before the buffer goes out of
// scope, and an exception from encode() passes straight through to the test.
bytes encode(media::image_encoder& encoder, media::raster_cursor& source, const media::encode_options& options)
{
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    encoder.encode(options, source, &writer);
    return bytes(out.data, out.data + out.size);
}

TEST(JpegEncoder, QualityIsCutTowardZeroAndKeptInRange)
{
    struct quality_case {
        double quality;
        int expected;
    };
    // Scaling by 100 and cutting gives 95 for 0.955, where rounding could give 96. 0.29 gives 28
    // because its product in double is just under 29. NaN must land on 0, and 1e300 has to be
    // limited before it becomes an int, since converting a value that does not fit is undefined.
    for (const auto& c : {quality_case{0.96, 96}, quality_case{0.955, 95}, quality_case{0.29, 28},
                          quality_case{std::numeric_limits<double>::quiet_NaN(), 0}, quality_case{2.0, 100},
                          quality_case{1e300, 100}, quality_case{-3.0, 0}}) {
        SCOPED_TRACE(c.quality);
        EXPECT_EQ(media::jpeg_encoder::library_quality(c.quality), c.expected);
    }
}

// Uses our own decoder, so the tests built on it check encoder and decoder as a pair; the
// ImageMagick tests below give the independent view.
codec_test::decoded read_back(const bytes& file)
{
    return codec_test::decode_with<media::jpeg_decoder>(file);
}

TEST(JpegEncoder, WritesTheResolutionAsJfifDotsPerInch)
{
    struct density_case {
        media::resolution given;
        media::resolution expected;
    };
    // The file holds whole dots per inch, so 118.11 per centimetre becomes 118.11 * 2.54 =
    // 299.9994 and is read back as 300. The last case makes sure that a source without a
    // resolution does not gain one.
    for (const auto& c : {density_case{{300, media::resolution::unit_inch}, {300, media::resolution::unit_inch}},
                          density_case{{118.11f, media::resolution::unit_centimeter}, {300, media::resolution::unit_inch}},
                          density_case{{}, {}}}) {
        SCOPED_TRACE(c.given.x);
        media::test::bitmap source(16, 8, media::pixel_formats::rgb24);
        // The encode options carry no resolution, so the encoder can learn it only from the source
        // behind the cursor.
        source.info.resolution = c.given;
        media::raster_data_cursor cursor(source.data());
        media::jpeg_encoder encoder(nullptr);
        const bytes file = encode(encoder, cursor, options_for(media::mime_id::jpeg));
        EXPECT_EQ(read_back(file).output.resolution, c.expected);
        EXPECT_EQ(encoder.result.mime.mime, "image/jpeg");
        EXPECT_EQ(encoder.result.info.size(), (media::bitmap_size{16, 8}));
    }
}

TEST(JpegEncoder, RoundTripsColourAndInk)
{
    // A smooth picture at quality 1.0 comes back within a few levels.
    media::test::bitmap rgb(48, 40, media::pixel_formats::rgb24);
    const bytes g = codec_test::gradient(48, 40, 3);
    // The gradient is packed at 48 * 3 bytes a row, while the bitmap's rows are reached through
    // row(), so the copy goes row by row and does not depend on the bitmap's stride.
    for (std::uint32_t y = 0; y < 40; ++y) std::memcpy(rgb.row(y), g.data() + y * 48 * 3, 48 * 3);
    media::test::banded_cursor rgb_cursor(rgb, 7);
    // One encoder serves both halves of the test, so the CMYK run also shows that nothing of the
    // RGB run sticks to it.
    media::jpeg_encoder encoder(nullptr);
    const codec_test::decoded rgb_back =
        read_back(encode(encoder, rgb_cursor, options_for(media::mime_id::jpeg, 0, 0, 1.0)));
    // Must hold before the loop below, which counts three bytes for each pixel.
    ASSERT_EQ(rgb_back.output.format, media::pixel_formats::rgb24);
    // Keeps the largest difference over all 48 * 3 * 40 = 5760 samples, so a bad picture gives one
    // failure and not thousands. The decoded rows are found by the decoder's own stride, which may
    // include padding.
    int worst = 0;
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 48 * 3; ++x)
            worst = std::max(worst, std::abs(int{rgb_back.pixels[y * rgb_back.output.stride + x]} - int{rgb.row(y)[x]}));
    // Even at full quality the colour conversion and the rounding of coefficients move samples a
    // little, so exact equality cannot be asked for.
    EXPECT_LE(worst, 6);

    // Ink stays ink: a cmyk32 source is written as CMYK and read back as the same amounts.
    media::test::bitmap ink(8, 8, media::pixel_formats::cmyk32);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            unsigned char* p = ink.row(y) + x * 4;
            // Four different amounts make a swapped channel visible, and inverted ink as well: 10
            // would come back as 245. As the whole picture has one colour, checking the first
            // pixel is enough.
            p[0] = 10;
            p[1] = 200;
            p[2] = 240;
            p[3] = 30;
        }
    media::raster_data_cursor ink_cursor(ink.data());
    const bytes file = encode(encoder, ink_cursor, options_for(media::mime_id::jpeg, 0, 0, 1.0));
    EXPECT_EQ(encoder.result.info.format, media::pixel_formats::cmyk32);
    const codec_test::decoded ink_back = read_back(file);
    ASSERT_EQ(ink_back.output.format, media::pixel_formats::cmyk32);
    EXPECT_NEAR(ink_back.pixels[0], 10, 2);
    EXPECT_NEAR(ink_back.pixels[1], 200, 2);
    EXPECT_NEAR(ink_back.pixels[2], 240, 2);
    EXPECT_NEAR(ink_back.pixels[3], 30, 2);
}

TEST(JpegEncoder, FailuresAreClear)
{
    media::test::bitmap source(64, 64, media::pixel_formats::rgb24);
    source.fill_pattern(9);
    media::jpeg_encoder encoder(nullptr);
    // Expects a runtime_error with exactly this text. An exception of another type, such as
    // invalid_argument, is not caught here and fails the test by leaving it.
    const auto expect_compress_failed = [&](media::raster_cursor& cursor, cutl::io::sequential_stream* out) {
        try {
            encoder.encode(options_for(media::mime_id::jpeg), cursor, out);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "jpeg compress failed");
        }
    };
    {
        media::raster_data_cursor cursor(source.data());
        // The source is complete here and only the output fails.
        codec_test::failing_writer refusing(0);
        expect_compress_failed(cursor, &refusing);
    }
    {
        // Now the output works and the source falls short, which must raise the same error and not
        // leave a cut picture passing as a finished one.
        media::test::banded_cursor cursor(source, 8, 30);  // ends early
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        expect_compress_failed(cursor, &writer);
    }
    {
        media::raster_data_cursor cursor(source.data());
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        try {
            // Wrong arguments raise invalid_argument, which callers can tell apart from the
            // runtime_error of a failed compression.
            encoder.encode(options_for(media::mime_id::png), cursor, &writer);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "unsupported format");
        }
        EXPECT_THROW(encoder.encode(options_for(media::mime_id::jpeg), cursor, nullptr), std::invalid_argument);
    }
}

// --- read back by ImageMagick ---------------------------------------------------

std::string identify(const std::string& path, const std::string& format)
{
    // When the tool fails, the returned text matches no expected value, so the comparison itself
    // reports it.
    const auto out = codec_test::run_tool({"identify", "-format", format, path});
    return out ? std::string(out->begin(), out->end()) : std::string("identify failed");
}

TEST(EncodersReadBack, JpegHasTheRequestedSizeQualityAndDensity)
{
    // A missing tool fails the test instead of skipping it, so the check cannot drop out
    // unnoticed.
    if (!codec_test::tool_available("identify")) FAIL() << "identify not installed (Debian package imagemagick)";
    zandor_test::temp_dir dir;
    struct jpeg_case {
        std::uint32_t box_width, box_height;
        double quality;
        media::resolution resolution;
        const char* expected;
    };
    // The 100 x 100 box scales by 100 / 640 = 0.15625, and 480 * 0.15625 = 75. The quality shows
    // up as the whole percentage, 0.85 as 85.
    for (const auto& c : {jpeg_case{320, 240, 0.85, {300, media::resolution::unit_inch}, "320 240 85 300x300 PixelsPerInch"},
                          jpeg_case{100, 100, 0.5, {72, media::resolution::unit_inch}, "100 75 50 72x72 PixelsPerInch"},
                          jpeg_case{0, 0, 0.96, {118.11f, media::resolution::unit_centimeter}, "640 480 96 300x300 PixelsPerInch"}}) {
        SCOPED_TRACE(c.expected);
        media::test::bitmap source(640, 480, media::pixel_formats::rgb24);
        source.fill_pattern(2);
        source.info.resolution = c.resolution;
        media::raster_data_cursor cursor(source.data());
        media::jpeg_encoder encoder(nullptr);
        const std::string path = dir / "out.jpg";
        ASSERT_TRUE(codec_test::write_file(path, encode(encoder, cursor, options_for(media::mime_id::jpeg, c.box_width, c.box_height, c.quality))));
        EXPECT_EQ(identify(path, "%w %h %Q %xx%y %U"), c.expected);
    }
}

TEST(EncodersReadBack, PngHasTheRequestedSizeAndDensity)
{
    if (!codec_test::tool_available("identify")) FAIL() << "identify not installed (Debian package imagemagick)";
    zandor_test::temp_dir dir;
    struct png_case {
        media::pixel_format format;
        std::uint32_t box_width, box_height;
        media::resolution resolution;
        const char* expected;
    };
    // The 200 x 200 box gives 640 x 480 scaled by 0.3125, that is 200 x 150. PNG stores its
    // density in metric units, so 300 per inch is reported as 300 / 2.54, about 118 per
    // centimetre. The channel list shows that alpha is kept for rgba32 and not added to rgb24.
    for (const auto& c : {png_case{media::pixel_formats::rgba32, 200, 200, {40, media::resolution::unit_centimeter}, "200 150 40x40 PixelsPerCentimeter srgba"},
                          png_case{media::pixel_formats::rgb24, 0, 0, {300, media::resolution::unit_inch}, "640 480 118x118 PixelsPerCentimeter srgb"}}) {
        SCOPED_TRACE(c.expected);
        media::test::bitmap source(640, 480, c.format);
        source.fill_pattern(4);
        source.info.resolution = c.resolution;
        media::raster_data_cursor cursor(source.data());
        media::png_encoder encoder(nullptr);
        const std::string path = dir / "out.png";
        ASSERT_TRUE(codec_test::write_file(path, encode(encoder, cursor, options_for(media::mime_id::png, c.box_width, c.box_height))));
        EXPECT_EQ(identify(path, "%w %h %xx%y %U %[channels]"), c.expected);
    }
}

}  // namespace
