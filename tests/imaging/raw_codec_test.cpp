// Bare pixel rows: the raw decoder and the raw encoder.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <imaging/raw_codec.hpp>

#include "codec_fixtures.hpp"
#include "test_cursors.hpp"

namespace {

using codec_test::bytes;

// One decode layout. stride is the byte length of an input row and expected_stride that of an
// output row. The latter is the packed pixel row rounded up to four: 5 rgb24 pixels take 15 bytes
// and give 16, while 20 bw1 pixels take 20 bits, so 3 bytes, and give 4.
struct raw_case {
    const char* name;
    media::pixel_format format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;
    std::uint32_t expected_stride;
};

class RawDecoderLayouts : public ::testing::TestWithParam<raw_case> {};

// Each output row is the row's pixels followed by zeros up to the output
// stride; bytes of the input row past the output stride are dropped.
TEST_P(RawDecoderLayouts, PadsOrTrimsEveryRowToAMultipleOfFour)
{
    const raw_case& c = GetParam();
    // The widening to std::size_t comes before the multiplication, so the product is not formed in
    // 32 bits.
    const bytes input = codec_test::pattern(std::size_t{c.stride} * c.height);
    for (const bool in_memory : {true, false}) {
        SCOPED_TRACE(in_memory ? "memory reader" : "stream without a data view");
        cutl::io::memory_reader memory(input.data(), input.size());
        media::test::chunked_reader chunked(input.data(), input.size(), 7);
        // Casting one branch to the base pointer gives the conditional expression a common type;
        // the other branch converts implicitly.
        cutl::io::sequential_stream* source = in_memory ? static_cast<cutl::io::sequential_stream*>(&memory) : &chunked;
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        media::raw_decoder decoder(nullptr);
        media::decode_request request;
        request.pixel_format = c.format;
        request.width = c.width;
        request.height = c.height;
        request.stride = c.stride;
        // Resolution and orientation do not affect the pixel bytes checked here. They are set so
        // that the test can see them carried from the request into output_info.
        request.resolution = media::resolution(300, media::resolution::unit_inch);
        request.orientation = 6;
        decoder.decode(request, source, &writer);

        EXPECT_EQ(decoder.output_info.stride, c.expected_stride);
        EXPECT_EQ(decoder.output_info.size(), (media::bitmap_size{c.width, c.height}));
        EXPECT_EQ(decoder.output_info.format, c.format);
        EXPECT_EQ(decoder.output_info.resolution, request.resolution);
        EXPECT_EQ(decoder.output_info.orientation, 6u);
        EXPECT_EQ(decoder.source_info.stride, c.stride);
        // This has to be an ASSERT: the loops below index out.data up to this size, and a shorter
        // output would be read past its end.
        ASSERT_EQ(out.size, std::uint64_t{c.expected_stride} * c.height);
        // Bytes taken over from each input row. With strides 13 and 12 it is 12 and the last input
        // byte is dropped; with 15 and 16 it is 15 and one zero must follow. For gray8_w3_s7 it is
        // 4, so the fourth output byte is a copied input padding byte, not a zero.
        const std::uint32_t kept = std::min(c.stride, c.expected_stride);
        for (std::uint32_t y = 0; y < c.height; ++y) {
            const unsigned char* row = out.data + std::size_t{y} * c.expected_stride;
            EXPECT_EQ(0, std::memcmp(row, input.data() + std::size_t{y} * c.stride, kept)) << "row " << y;
            for (std::uint32_t x = kept; x < c.expected_stride; ++x) EXPECT_EQ(row[x], 0) << "row " << y << " byte " << x;
        }
    }
}

// The last argument turns each case name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawDecoderLayouts,
    ::testing::Values(raw_case{"rgb24_w5_s15", media::pixel_formats::rgb24, 5, 3, 15, 16},
                      raw_case{"rgb24_w4_s12", media::pixel_formats::rgb24, 4, 3, 12, 12},
                      // One padding byte per input row, longer than the output row.
                      raw_case{"rgb24_w4_s13", media::pixel_formats::rgb24, 4, 5, 13, 12},
                      raw_case{"bw1_w20_s3", media::pixel_formats::bw1, 20, 2, 3, 4},
                      raw_case{"gray8_w3_s7", media::pixel_formats::gray8, 3, 2, 7, 4},
                      raw_case{"rgba32_w2_s16", media::pixel_formats::rgba32, 2, 2, 16, 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawDecoder, RefusesBadRequests)
{
    // A good request needs 2 rows of 12 bytes, 24 in all. With 64 available, a refusal cannot be
    // blamed on short input.
    const bytes input(64, 1);
    cutl::io::memory_reader reader(input.data(), input.size());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    media::raw_decoder decoder(nullptr);
    // Each check starts from this valid request and spoils a single field, so the refusal can be
    // traced to that field. Four rgb24 pixels fill exactly 12 bytes, the smallest stride that
    // holds the row.
    const auto good = [] {
        media::decode_request r;
        r.pixel_format = media::pixel_formats::rgb24;
        r.width = 4;
        r.height = 2;
        r.stride = 12;
        return r;
    };
    // The request is taken by value, so later edits to r do not matter. An exception of another
    // type is not caught here and fails the test by itself.
    const auto expect_invalid = [&](media::decode_request r, const char* what) {
        try {
            decoder.decode(r, &reader, &writer);
            ADD_FAILURE() << what << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid argument") << what;
        }
    };
    auto r = good();
    r.stride = 0;
    expect_invalid(r, "stride 0");
    r = good();
    r.stride = 11;  // shorter than one row of four rgb24 pixels
    expect_invalid(r, "stride shorter than a row");
    r = good();
    r.width = 0;
    expect_invalid(r, "width 0");
    r = good();
    // The other format fields stay those of rgb24; a zero depth alone must be enough for a
    // refusal.
    r.pixel_format.depth = 0;
    expect_invalid(r, "incomplete format");
    // The writer is shared by the four refused requests, so an empty buffer shows that each was
    // turned down before any output was written.
    EXPECT_EQ(out.size, 0u);

    // The request is valid here and only the writer is missing. That case has its own message,
    // which tells it apart from a bad request.
    try {
        decoder.decode(good(), &reader, nullptr);
        ADD_FAILURE() << "no output accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "undefined argument");
    }
}

TEST(RawDecoder, ShortInputAndFailedWritesAreErrors)
{
    media::raw_decoder decoder(nullptr);
    media::decode_request r;
    r.pixel_format = media::pixel_formats::rgb24;
    r.width = 5;
    r.height = 4;
    r.stride = 15;
    // A full image needs 4 rows of 15 bytes, 60 in all. The sizes cover no data, exactly one whole
    // row, and one byte too few in the last row.
    for (const std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{59}}) {
        SCOPED_TRACE(size);
        const bytes input(size + 1, 9);  // never an empty block: the reader copies from it
        // The reader is given size, not input.size(), so the extra byte in the block stays outside
        // the stream.
        media::test::chunked_reader reader(input.data(), size, 4);
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        // std::invalid_argument derives from std::logic_error, so it would not satisfy this check:
        // short data must be reported as a runtime failure, not as a bad request.
        EXPECT_THROW(decoder.decode(r, &reader, &writer), std::runtime_error);
    }
    // All 60 bytes are present this time, which leaves the writer as the cause of the error.
    const bytes input(60, 9);
    cutl::io::memory_reader reader(input.data(), input.size());
    codec_test::failing_writer writer(16);
    try {
        decoder.decode(r, &reader, &writer);
        ADD_FAILURE() << "a failed write passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "raw decoder failed");
    }
}

TEST(RawDecoder, IsReachedOnlyByName)
{
    media::raw_decoder decoder(nullptr);
    EXPECT_EQ(decoder.name, "raw_decoder");
    // The decoder declines even the octet-stream type that the encoder tests below use, so a
    // lookup by type would not select it.
    EXPECT_FALSE(decoder.supports({media::mime_id::octet_stream, "octet-stream", "application/octet-stream", ".bin"}));
    // A non-default value is planted first; otherwise a read_info that did nothing would pass the
    // comparison with an empty bitmap_info.
    decoder.source_info.width = 3;
    decoder.read_info(nullptr);
    EXPECT_EQ(decoder.source_info, media::bitmap_info());
    EXPECT_EQ(decoder.output_info, media::bitmap_info());
}

// Options with the type the raw encoder accepts. Without an argument the pixel format is left at
// its default value.
media::encode_options raw_options(const media::pixel_format& format = {})
{
    media::encode_options o;
    o.mime = {media::mime_id::octet_stream, "octet-stream", "application/octet-stream", ".bin"};
    o.pixel_format = format;
    return o;
}

TEST(RawEncoder, UnchangedSourceKeepsItsOwnStride)
{
    // Five rgb24 pixels are 15 bytes, padded to a stride of 16. The whole buffer is compared, so
    // the padding must reach the output too.
    media::test::bitmap source(5, 3, media::pixel_formats::rgb24);
    source.fill_pattern();
    media::raster_data_cursor cursor(source.data());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    media::raw_encoder encoder(nullptr);
    encoder.encode(raw_options(media::pixel_formats::rgb24), cursor, &writer);
    EXPECT_EQ(encoder.result.info.stride, 16u);
    EXPECT_EQ(encoder.result.mime.id, media::mime_id::octet_stream);
    ASSERT_EQ(out.size, source.pixels.size());
    EXPECT_EQ(0, std::memcmp(out.data, source.pixels.data(), source.pixels.size()));
}

TEST(RawEncoder, ConvertsToTheRequestedFormatOrFallsBack)
{
    media::test::bitmap source(3, 2, media::pixel_formats::rgb24);
    source.fill_pattern(3);
    struct format_case {
        media::pixel_format requested;
        media::pixel_format expected;
    };
    media::pixel_format four_fields = media::pixel_formats::rgba32;
    // Only depth is cleared and the rest still describes rgba32. The encoder must treat such a
    // partly filled format as no request and keep the source's rgb24.
    four_fields.depth = 0;
    for (const auto& c : {format_case{media::pixel_formats::rgba32, media::pixel_formats::rgba32},
                          format_case{four_fields, media::pixel_formats::rgb24},
                          format_case{media::pixel_formats::bgr24, media::pixel_formats::bgr24}}) {
        SCOPED_TRACE(media::pixel_format_to_string(c.expected));
        // Cursor, buffer and encoder are made anew for each format, so no case depends on what an
        // earlier one left behind.
        media::raster_data_cursor cursor(source.data());
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        media::raw_encoder encoder(nullptr);
        encoder.encode(raw_options(c.requested), cursor, &writer);
        EXPECT_EQ(encoder.result.info.format, c.expected);
        ASSERT_EQ(out.size, encoder.result.info.byte_size());
        // The first pixel, whatever its byte order, still holds the source's red.
        const unsigned char red = source.pixels[0];
        // In bgr24 red is the third byte, hence index 2; in rgb24 and rgba32 it is the first.
        const bool bgr = c.expected == media::pixel_formats::bgr24;
        EXPECT_EQ(out.data[bgr ? 2 : 0], red);
        if (c.expected == media::pixel_formats::rgba32) {
            // The rgb24 source has no alpha, so the conversion has to supply an opaque 255.
            EXPECT_EQ(out.data[3], 255);
        }
    }
}

TEST(RawEncoder, FailuresAreReported)
{
    media::test::bitmap source(4, 40, media::pixel_formats::rgb24);
    // One encoder serves all three blocks, so a failed encode must leave it usable for the next.
    media::raw_encoder encoder(nullptr);
    {
        media::test::banded_cursor cursor(source, 8);
        // The image comes to 480 bytes, 40 rows of 12, against the 100 given to this writer.
        codec_test::failing_writer writer(100);
        try {
            encoder.encode(raw_options(), cursor, &writer);
            ADD_FAILURE() << "a refused write passed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "raw encoder failed");
        }
    }
    {
        // A source that gives up halfway through.
        media::test::banded_cursor cursor(source, 8, 20);
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        // The output is a plain memory writer, so the error has to come from the cursor, which is
        // given 20 of the 40 rows as its third argument.
        EXPECT_THROW(encoder.encode(raw_options(), cursor, &writer), std::runtime_error);
    }
    {
        media::raster_data_cursor cursor(source.data());
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        // A wrong type is a caller's mistake and is reported as std::invalid_argument, unlike the
        // two runtime failures above.
        media::encode_options png = raw_options();
        png.mime = {media::mime_id::png, "png", "image/png", ".png"};
        try {
            encoder.encode(png, cursor, &writer);
            ADD_FAILURE() << "another type accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "unsupported format");
        }
    }
}

}  // namespace
