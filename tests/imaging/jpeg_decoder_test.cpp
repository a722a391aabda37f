// The JPEG decoder on files written by libjpeg itself, and the embedded
// thumbnail probe.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <cutl/heap.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/memory_buffer.hpp>
#include <imaging/jpeg_codec.hpp>

#include "codec_fixtures.hpp"
#include "keeping_large_blocks.hpp"

namespace {

using codec_test::bytes;
using codec_test::decoded;

// Without a request the decoder gets a default one, which means full size and the output format
// that it picks for the file's colour model.
decoded decode(const bytes& file, const media::decode_request& request = {})
{
    return codec_test::decode_with<media::jpeg_decoder>(file, request);
}

// Sets just the two sides; everything else in the request keeps its default, so the scale cases do
// not also ask for a pixel format.
media::decode_request sized(std::uint32_t width, std::uint32_t height)
{
    media::decode_request r;
    r.width = width;
    r.height = height;
    return r;
}

// The first two members are the request, the last two the size that must come out.
struct scale_case {
    std::uint32_t want_width;
    std::uint32_t want_height;
    std::uint32_t width;
    std::uint32_t height;
};

class JpegScale : public ::testing::TestWithParam<scale_case> {};

// A 400 × 300 image: the smallest reduction whose result is still at least
// the request on both sides, at most 1/8.
TEST_P(JpegScale, PicksTheReductionFromTheRequestedSize)
{
    // Static, so the file is encoded once and reused by all cases that run in the same process.
    static const bytes file = codec_test::write_jpeg({400, 300}, codec_test::gradient(400, 300, 3));
    const scale_case& c = GetParam();
    const decoded d = decode(file, sized(c.want_width, c.want_height));
    EXPECT_EQ(d.output.width, c.width);
    EXPECT_EQ(d.output.height, c.height);
    // The source descriptor keeps the file's own size, whatever reduction the output got.
    EXPECT_EQ(d.source.size(), (media::bitmap_size{400, 300}));
}

// The steps are 1, 1/2, 1/4 and 1/8, and a side that does not divide evenly is rounded up: 300 / 8
// = 37.5 becomes 38. For a request of 60 × 40, 1/8 gives 50 × 38, which is too small on both
// sides, so 1/4 with 100 × 75 is taken. For 300 × 20 the height would allow 1/8, but the width
// needs the full size, and the side that needs more decides.
INSTANTIATE_TEST_SUITE_P(Cases, JpegScale,
                         ::testing::Values(scale_case{0, 0, 400, 300},        // no request: full size
                                           scale_case{100, 0, 400, 300},      // one side alone is no request
                                           scale_case{30, 20, 50, 38},        // 1/16 asked, 1/8 delivered
                                           scale_case{24, 18, 50, 38},        // below 1/16 on both sides
                                           scale_case{50, 37, 50, 38},        // exactly 1/8 (37 of 37.5)
                                           scale_case{60, 40, 100, 75},       // not within 400/8
                                           scale_case{100, 75, 100, 75},      // exactly 1/4, as 1280 of 5120
                                           scale_case{199, 149, 200, 150},    // just below half
                                           scale_case{200, 150, 200, 150},    // exactly half
                                           scale_case{201, 150, 400, 300},    // one pixel more than half
                                           scale_case{300, 20, 400, 300}));   // one side too large

// components and stored tell the test's writer how to build the file. source is the format the
// decoder must report for it, output the one it must deliver, and stride the bytes per output row,
// padding included.
struct model_case {
    const char* name;
    int components;
    J_COLOR_SPACE stored;
    std::uint32_t width;
    media::pixel_format source;
    media::pixel_format output;
    std::uint32_t stride;
};

class JpegColourModels : public ::testing::TestWithParam<model_case> {};

TEST_P(JpegColourModels, DescribeSourceAndOutput)
{
    const model_case& c = GetParam();
    codec_test::jpeg_layout layout{c.width, 6, c.components, c.stored};
    const bytes file = codec_test::write_jpeg(layout, codec_test::gradient(c.width, 6, c.components));
    const decoded d = decode(file);
    EXPECT_EQ(d.source.format, c.source);
    EXPECT_EQ(d.output.format, c.output);
    // Rows are padded to a multiple of 8 bytes in these cases: 5 RGB pixels take 15 bytes and get
    // 16, 3 CMYK pixels take 12 and get 16, while 8 RGB pixels fill their 24 exactly.
    EXPECT_EQ(d.output.stride, c.stride);
    // The padding after each row's pixels reads 255.
    const std::size_t pixel_bytes = std::size_t{c.width} * c.output.channels;
    // Where the pixels fill the stride, the inner loop has nothing to visit. The five-pixel case
    // checks byte 15 of each row, the CMYK case bytes 12 to 15.
    for (std::uint32_t y = 0; y < d.output.height; ++y)
        for (std::size_t x = pixel_bytes; x < c.stride; ++x) EXPECT_EQ(d.pixels[y * c.stride + x], 255);
}

// Without a requested format, gray, YCbCr and YCCK files all come out as RGB. Plain CMYK is the
// exception and keeps its four channels.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegColourModels,
    ::testing::Values(model_case{"gray", 1, JCS_UNKNOWN, 8, {4, 4, 8, 1, 8}, media::pixel_formats::rgb24, 24},
                      model_case{"ycbcr_w5", 3, JCS_UNKNOWN, 5, {8, 27, 24, 3, 8}, media::pixel_formats::rgb24, 16},
                      model_case{"rgb", 3, JCS_RGB, 8, {5, 11, 24, 3, 8}, media::pixel_formats::rgb24, 24},
                      model_case{"cmyk", 4, JCS_UNKNOWN, 3, {9, 26, 32, 4, 8}, media::pixel_formats::cmyk32, 16},
                      model_case{"ycck", 4, JCS_YCCK, 8, {10, 28, 32, 4, 8}, media::pixel_formats::rgb24, 24}),
    [](const auto& info) { return std::string(info.param.name); });

struct ink_case {
    const char* name;
    J_COLOR_SPACE stored;
    bool adobe;  // stored inverted, as Adobe's files do
};

class JpegInk : public ::testing::TestWithParam<ink_case> {};

// Pure red in ink is cyan 0, magenta and yellow full, black 0.
TEST_P(JpegInk, DecodesToTheColoursViewersShow)
{
    const ink_case& c = GetParam();
    // The sample values for "no ink" and "full ink" as this file stores them. An inverted file
    // holds 255 for no ink, so the same red is written as 255, 0, 0, 255 there and as 0, 255, 255,
    // 0 in a plain one.
    const unsigned char none = c.adobe ? 255 : 0;
    const unsigned char full = c.adobe ? 0 : 255;
    codec_test::jpeg_layout layout{16, 16, 4, c.stored, c.adobe, 95};
    // A single flat colour lets every pixel stand for the image, so checking the first one is
    // enough. JPEG is lossy, hence the tolerance of 3 in the comparisons.
    const bytes file = codec_test::write_jpeg(layout, codec_test::solid(16, 16, {none, full, full, none}));

    media::decode_request rgb;
    // Asked for explicitly, because a CMYK file would otherwise stay in ink values.
    rgb.pixel_format = media::pixel_formats::rgb24;
    const decoded red = decode(file, rgb);
    // ASSERT, because the indexes below mean red, green and blue only in this format.
    ASSERT_EQ(red.output.format, media::pixel_formats::rgb24);
    EXPECT_NEAR(red.pixels[0], 255, 3);
    EXPECT_NEAR(red.pixels[1], 0, 3);
    EXPECT_NEAR(red.pixels[2], 0, 3);

    // A YCCK file decodes to RGB by default, as the colour model table shows, so there are no ink
    // amounts to compare.
    if (c.stored == JCS_YCCK) return;
    // Ink amounts come out as amounts, 0 for none, whatever the file stores.
    const decoded ink = decode(file);
    ASSERT_EQ(ink.output.format, media::pixel_formats::cmyk32);
    EXPECT_NEAR(ink.pixels[0], 0, 3);
    EXPECT_NEAR(ink.pixels[1], 255, 3);
    EXPECT_NEAR(ink.pixels[2], 255, 3);
    EXPECT_NEAR(ink.pixels[3], 0, 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegInk,
                         ::testing::Values(ink_case{"adobe_cmyk", JCS_CMYK, true}, ink_case{"plain_cmyk", JCS_CMYK, false},
                                           ink_case{"adobe_ycck", JCS_YCCK, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegDecoder, ReadsTheJfifDensity)
{
    // The density unit of the JFIF header: 1 is per inch, 2 per centimetre, 0 means that the
    // numbers give no real density.
    struct density_case {
        int unit;
        media::resolution expected;
    };
    // With unit 0 the file still carries 300 × 300, but the result must be an empty resolution:
    // without a unit the numbers describe just an aspect ratio.
    for (const auto& c : {density_case{1, {300, 300, media::resolution::unit_inch}},
                          density_case{2, {118, 120, media::resolution::unit_centimeter}},
                          density_case{0, {}}}) {
        SCOPED_TRACE(c.unit);
        codec_test::jpeg_layout layout;
        layout.density_unit = c.unit;
        // The centimetre case uses two different values, 118 and 120, so that swapped axes would
        // be noticed.
        layout.x_density = c.unit == 2 ? 118 : 300;
        layout.y_density = c.unit == 2 ? 120 : 300;
        const bytes file = codec_test::write_jpeg(layout, codec_test::gradient(8, 8, 3));
        cutl::io::memory_reader reader(file.data(), file.size());
        media::jpeg_decoder decoder(nullptr);
        decoder.read_info(&reader);
        EXPECT_EQ(decoder.source_info.resolution, c.expected);
        // read_info does not decode, so it leaves the output descriptor empty. The full decode
        // below has to carry the same density through to its output.
        EXPECT_EQ(decoder.output_info, media::bitmap_info());
        EXPECT_EQ(decode(file).output.resolution, c.expected);
    }
}

TEST(JpegDecoder, FailuresAreClearAndStartFromClearedDescriptors)
{
    // One decoder serves all the steps below, so each failure also has to leave it usable for the
    // next call.
    media::jpeg_decoder decoder(nullptr);
    const bytes good = codec_test::write_jpeg({8, 8}, codec_test::gradient(8, 8, 3));
    const bytes not_jpeg = codec_test::pattern(300);
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    {
        // A successful decode comes first to fill the descriptors. Without it, the later checks
        // for empty ones would hold even if a failed decode cleared nothing.
        cutl::io::memory_reader reader(good.data(), good.size());
        decoder.decode({}, &reader, &writer);
        ASSERT_NE(decoder.source_info.width, 0u);
    }
    {
        cutl::io::memory_reader reader(not_jpeg.data(), not_jpeg.size());
        // try and catch instead of EXPECT_THROW, because the message is checked as well as the
        // type.
        try {
            decoder.decode({}, &reader, &writer);
            ADD_FAILURE() << "random bytes decoded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "jpeg decoder failed");
        }
        EXPECT_EQ(decoder.source_info, media::bitmap_info());
        EXPECT_EQ(decoder.output_info, media::bitmap_info());
    }
    {
        cutl::io::memory_reader reader(not_jpeg.data(), not_jpeg.size());
        EXPECT_THROW(decoder.read_info(&reader), std::runtime_error);
    }
    {
        cutl::io::memory_reader reader(good.data(), good.size());
        // The input is good here, so the error can come only from the output side: a writer that
        // fails must end the decode with an exception, not with a silently incomplete image.
        codec_test::failing_writer refusing(10);
        EXPECT_THROW(decoder.decode({}, &reader, &refusing), std::runtime_error);
    }
    // A missing stream is a caller's mistake and raises std::invalid_argument, while bad data
    // raises std::runtime_error. Neither type derives from the other, so a handler for one does
    // not catch the other.
    try {
        decoder.read_info(nullptr);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "undefined argument");
    }
    cutl::io::memory_reader reader(good.data(), good.size());
    EXPECT_THROW(decoder.decode({}, &reader, nullptr), std::invalid_argument);
    // The texts are left blank to show that the id alone decides.
    EXPECT_TRUE(decoder.supports({media::mime_id::jpeg, "", "", ""}));
    EXPECT_FALSE(decoder.supports({media::mime_id::png, "png", "image/png", ".png"}));
}

TEST(JpegDecoder, ProgressiveFilesDecodeLikeBaselineOnes)
{
    // Neither 33 nor 17 is a multiple of 8, so the right and bottom edges end in partly filled
    // blocks, which both file kinds must crop alike.
    const bytes samples = codec_test::gradient(33, 17, 3);
    codec_test::jpeg_layout layout{33, 17};
    const decoded baseline = decode(codec_test::write_jpeg(layout, samples));
    // The same layout and samples are used again with just this flag changed. Progressive coding
    // splits the same coefficients over several scans, so the pixels must match exactly, with no
    // tolerance.
    layout.progressive = true;
    const decoded progressive = decode(codec_test::write_jpeg(layout, samples));
    EXPECT_EQ(progressive.output, baseline.output);
    EXPECT_EQ(progressive.pixels, baseline.pixels);
}

// What a job reserves for the decode before it starts: a progressive file
// holds every coefficient (4:2:0 colour: the chroma at a quarter), a
// baseline file only a band of rows.
TEST(JpegDecoder, ReadInfoTellsTheCoefficientMemoryOfAFileOfSeveralScans)
{
    struct shape {
        int components;
        bool progressive;
        std::uint64_t bytes;
    };
    // 64 × 48 pixels make 8 × 6 = 48 luma blocks, and chroma at half size on each side makes 4 × 3
    // = 12 blocks for each of its two components. A block is 64 coefficients of 2 bytes, 128
    // bytes. Colour thus needs (48 + 24) × 128 = 9216 bytes and gray 48 × 128 = 6144, while a
    // baseline file reports 0.
    for (const shape& c : {shape{3, true, (48 + 2 * 12) * 128}, shape{1, true, 48 * 128}, shape{3, false, 0}}) {
        codec_test::jpeg_layout layout{64, 48};
        layout.components = c.components;
        layout.progressive = c.progressive;
        const bytes file = codec_test::write_jpeg(layout, codec_test::gradient(64, 48, c.components));
        media::jpeg_decoder decoder(nullptr);
        cutl::io::memory_reader reader(file.data(), file.size());
        decoder.read_info(&reader);
        EXPECT_EQ(decoder.working_bytes, c.bytes) << c.components << " components, progressive " << c.progressive;
        // clear_info() must reset this number too, or a reused decoder would report the previous
        // file's memory.
        decoder.clear_info();
        EXPECT_EQ(decoder.working_bytes, 0u);
    }
}

// libjpeg's large objects come from the process's large blocks: a progressive
// file's coefficients are back among the kept blocks once the decode ends.
TEST(JpegDecoder, TakesTheCoefficientsOfAFileOfSeveralScansFromTheLargeBlocks)
{
    if (!cutl::is_large_block(cutl::large_block_min)) GTEST_SKIP() << "large blocks are the sanitizer's heap here";
    // A named object, so that it lasts until the test ends; an unnamed temporary would be gone
    // again at the end of this line.
    const zandor_test::keeping_large_blocks keeping;
    for (const bool progressive : {true, false}) {
        codec_test::jpeg_layout layout{1024, 768};
        layout.progressive = progressive;
        const bytes file = codec_test::write_jpeg(layout, codec_test::gradient(1024, 768, 3));
        cutl::memory_buffer pixels;
        // The output gets its full 1024 × 768 × 3 bytes before the count starts. If it had to grow
        // during the decode, the blocks it gives back could be mistaken for the decoder's.
        pixels.allocate(1024 * 768 * 3);
        // Empties the store of kept blocks, which may hold leftovers from writing the file or from
        // the previous round. Without this the baseline round could not expect exactly 0.
        cutl::trim_heap();
        media::jpeg_decoder decoder(nullptr);
        cutl::io::memory_reader reader(file.data(), file.size());
        cutl::io::memory_writer writer(pixels);
        decoder.decode({}, &reader, &writer);
        ASSERT_EQ(pixels.size, 1024u * 768 * 3);
        if (progressive) {
            // One 2-byte coefficient for each luma sample: 1024 × 768 × 2 = 1572864 bytes. The
            // chroma comes on top, so this is a lower bound.
            EXPECT_GE(cutl::kept_large_blocks(), 1024u * 768 * 2);  // the luma's, at least
        } else {
            EXPECT_EQ(cutl::kept_large_blocks(), 0u);
        }
    }
    // Gives the kept blocks back, so that the next test does not start with them.
    cutl::trim_heap();
}

// --- thumbnail probe ----------------------------------------------------------

TEST(JpegThumbnailProbe, TakesValidThumbnailsOfUpTo64KiB)
{
    const bytes small = codec_test::write_jpeg({40, 30}, codec_test::gradient(40, 30, 3));
    media::image_metadata record;
    media::probe_jpeg_thumbnail(record, nullptr, small.data(), small.size());
    EXPECT_TRUE(record.has_thumbnail);
    EXPECT_EQ(record.thumbnail_width, 40u);
    EXPECT_EQ(record.thumbnail_height, 30u);
    EXPECT_EQ(record.thumbnail_mime, "image/jpeg");
    EXPECT_EQ(record.thumbnail_extension, ".jpg");
    // The record keeps the whole input byte for byte, not a re-encoded image.
    EXPECT_EQ(bytes(record.thumbnail.data, record.thumbnail.data + record.thumbnail.size), small);

    // Bytes after the image do not matter; the size limit does.
    bytes padded = small;
    // 65536 bytes is the largest accepted size and one more is refused. The padding reaches the
    // limit without needing a larger image.
    padded.resize(65536, 0);
    EXPECT_NO_THROW(media::probe_jpeg_thumbnail(record, nullptr, padded.data(), padded.size()));
    padded.push_back(0);
    try {
        media::probe_jpeg_thumbnail(record, nullptr, padded.data(), padded.size());
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "byte count out of range");
    }
    // The earlier calls had filled this record, so the refused size must have removed the old
    // thumbnail. A caller never finds the last image's thumbnail after an error.
    EXPECT_FALSE(record.has_thumbnail);
    EXPECT_EQ(record.thumbnail.size, 0u);
    // There is a lower limit too: 15 bytes are refused by their count before the content matters.
    // A null pointer is refused in the same way, even with a plausible count.
    EXPECT_THROW(media::probe_jpeg_thumbnail(record, nullptr, small.data(), 15), std::invalid_argument);
    EXPECT_THROW(media::probe_jpeg_thumbnail(record, nullptr, nullptr, 100), std::invalid_argument);
}

TEST(JpegThumbnailProbe, RefusesBadHeadersAndLeavesNoThumbnail)
{
    media::image_metadata record;
    const bytes good = codec_test::write_jpeg({40, 30}, codec_test::gradient(40, 30, 3));
    // Fills the record with a valid thumbnail first, so the checks after each failure prove that
    // it was cleared and not merely never set.
    media::probe_jpeg_thumbnail(record, nullptr, good.data(), good.size());
    ASSERT_TRUE(record.has_thumbnail);

    bytes bad_marker = good;
    // A JPEG file begins FF D8 FF, and the fourth byte names the first marker. FF is not a marker
    // code, so the header check fails before any decoding starts.
    bad_marker[3] = 0xFF;
    try {
        media::probe_jpeg_thumbnail(record, nullptr, bad_marker.data(), bad_marker.size());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid Jpeg header");
    }
    EXPECT_FALSE(record.has_thumbnail);
    EXPECT_EQ(record.thumbnail_width, 0u);

    // A good start but no image behind it: the decoder's error, no bytes kept.
    bytes broken(good.begin(), good.begin() + 20);
    // 20 bytes pass both the size limits and the header check, so this error comes from the
    // decoder. It is a std::runtime_error and not the std::invalid_argument that a bad count
    // gives.
    EXPECT_THROW(media::probe_jpeg_thumbnail(record, nullptr, broken.data(), broken.size()), std::runtime_error);
    EXPECT_FALSE(record.has_thumbnail);
    EXPECT_EQ(record.thumbnail.size, 0u);
}

}  // namespace
