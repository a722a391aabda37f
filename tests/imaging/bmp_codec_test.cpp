// BMP decoding of every kind that cameras, scanners and editors write,
// compared with ImageMagick's reading of the same files, and the encoder's
// round trip through both readers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <imaging/bmp_codec.hpp>

#include "codec_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

using codec_test::bytes;
namespace pf = media::pixel_formats;

// Reads four bytes at `at` as a little-endian number, the order in which BMP stores its fields.
// There is no bounds check, so `at + 3` must lie inside the file.
std::uint32_t u32_at(const bytes& b, std::size_t at)
{
    // The top byte is widened to unsigned first: as a plain int, a byte of 128 or more shifted by
    // 24 would not fit. The lower three bytes fit in an int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// A bottom-up file turned top-down: rows in reverse order, height negated.
bytes top_down(const bytes& file)
{
    bytes out = file;
    // The offsets 10, 18, 22 and 28 are those of a file with an info header of 40 bytes or more,
    // and the height must still be positive here. A core header keeps its width and height as
    // 16-bit fields and would be misread.
    const std::uint32_t offset = u32_at(file, 10);
    const auto width = static_cast<std::int32_t>(u32_at(file, 18));
    const auto height = static_cast<std::int32_t>(u32_at(file, 22));
    const std::uint32_t bits = file[28] | (file[29] << 8);
    // Rows fill whole 32-bit words. For 23 pixels of 24 bits: 552 bits + 31 = 583, / 32 = 18
    // words, * 4 = 72 bytes, of which 69 are pixels.
    const std::size_t row = (std::size_t(width) * bits + 31) / 32 * 4;
    // Reads from `file` and writes to `out`, so no row is overwritten before it has been copied.
    // With a height of 9, row 0 lands in row 8, and the middle row stays in place.
    for (std::int32_t y = 0; y < height; ++y)
        std::copy_n(file.begin() + offset + std::ptrdiff_t(y * row), row, out.begin() + offset + std::ptrdiff_t((height - 1 - y) * row));
    // The conversion to unsigned gives the two's complement bytes that the field needs: -9 becomes
    // 0xFFFFFFF7, stored as F7 FF FF FF.
    const auto negative = static_cast<std::uint32_t>(-height);
    for (int i = 0; i < 4; ++i) out[22 + i] = static_cast<unsigned char>(negative >> (8 * i));
    return out;
}

// Our B, G, R[, A] rows as R, G, B[, A] without padding.
bytes as_rgb(const codec_test::decoded& d)
{
    const std::uint32_t channels = d.output.format.channels;
    // The padding goes first, because the swap below steps from pixel to pixel through the whole
    // vector and would drift out of step at the first padded row.
    bytes rows = codec_test::unpad(d.pixels.data(), d.output.height, d.output.stride, std::size_t{d.output.width} * channels);
    // Swaps the first and third byte of a pixel. A fourth byte, alpha, stays where it is.
    for (std::size_t i = 0; i + channels - 1 < rows.size(); i += channels) std::swap(rows[i], rows[i + 2]);
    return rows;
}

// Compares the high bits of each channel that the file stores: readers
// widen 4-bit and 1-bit channels differently (ImageMagick makes 15 of 4
// bits 240, and a set alpha bit 128), but never their high bits.
void expect_like_reference(const std::string& path, const media::pixel_format& expected, int color_bits = 8,
                           int alpha_bits = 8)
{
    const auto d = codec_test::decode_with<media::bmp_decoder>(codec_test::read_file(path));
    // Checked before the pixels, since the channel count picks the sample order asked of
    // ImageMagick. A failed ASSERT leaves only this helper, so the caller's loop goes on to its
    // next file.
    ASSERT_EQ(d.output.format, expected);
    const std::uint32_t channels = expected.channels;
    const auto reference = codec_test::reference_pixels(path, channels == 4 ? "rgba" : "rgb");
    ASSERT_TRUE(reference) << "ImageMagick cannot read " << path;
    bytes ours = as_rgb(d);
    bytes theirs = *reference;
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // Only a four-channel pixel has an index 3, so `alpha_bits` has no effect on three
        // channels. With 4 stored bits the shift is 4, and 240 and 255 both become 15; with 1
        // alpha bit the shift is 7, and 128 and 255 both become 1.
        const int shift = 8 - (i % channels == 3 ? alpha_bits : color_bits);
        ours[i] = static_cast<unsigned char>(ours[i] >> shift);
        theirs[i] = static_cast<unsigned char>(theirs[i] >> shift);
    }
    // The values in the failure message are already shifted, so they are the stored high bits and
    // not full samples.
    EXPECT_EQ(ours, theirs) << codec_test::first_difference(ours, theirs);
}

bool have_imagemagick() { return codec_test::tool_available(codec_test::imagemagick_convert()); }

TEST(BmpDecoder, EveryKindImageMagickWritesDecodesLikeItReadsIt)
{
    // FAIL ends the test at once: without the reference reader there is nothing to compare with.
    if (!have_imagemagick()) FAIL() << "ImageMagick's convert not installed (Debian package imagemagick)";
    const std::string convert = codec_test::imagemagick_convert();
    // `options` act on the generated picture, `prefix` goes before the output path to choose the
    // BMP version, and `expected` is the format after decoding, not the one stored. `color_bits`
    // is the narrowest colour channel: RGB565 uses 5, so the lowest bit of its 6-bit green is not
    // compared.
    struct kind {
        const char* name;
        bool alpha;  // the source gets an alpha ramp
        std::vector<std::string> options;
        std::string prefix;
        media::pixel_format expected;
        int color_bits;
        int alpha_bits;
    };
    const std::vector<kind> kinds{
        {"bilevel", false, {"-colors", "2", "-type", "palette"}, "", pf::bgr24, 8, 8},
        {"palette4", false, {"-colors", "16", "-type", "palette"}, "", pf::bgr24, 8, 8},
        {"palette8", false, {"-colors", "200", "-type", "palette"}, "", pf::bgr24, 8, 8},
        {"rle8", false, {"-colors", "100", "-type", "palette", "-compress", "rle"}, "", pf::bgr24, 8, 8},
        {"rgb555", false, {"-define", "bmp:subtype=RGB555"}, "", pf::bgr24, 5, 8},
        {"rgb565", false, {"-define", "bmp:subtype=RGB565"}, "", pf::bgr24, 5, 8},
        {"argb1555", true, {"-define", "bmp:subtype=ARGB1555"}, "", pf::bgra32, 5, 1},
        {"argb4444", true, {"-define", "bmp:subtype=ARGB4444"}, "", pf::bgra32, 4, 4},
        {"bgr24", false, {"-type", "truecolor"}, "", pf::bgr24, 8, 8},
        {"bgra32_bitfields", true, {}, "", pf::bgra32, 8, 8},
        {"bgr24_version3", false, {}, "BMP3:", pf::bgr24, 8, 8},
        {"bgr24_core_header", false, {}, "BMP2:", pf::bgr24, 8, 8},
    };
    zandor_test::temp_dir dir;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string path = dir / (std::string(k.name) + ".bmp");
        // The seed keeps the plasma the same from run to run. The odd width makes rows need
        // padding: 45 pixels of 24 bits are 135 bytes, stored as 136.
        std::vector<std::string> args{convert, "-seed", "4", "-size", "45x31", "plasma:red-blue", "-depth", "8"};
        // The gradient's brightness becomes the alpha channel. The parentheses are arguments of
        // their own and need no escaping, as no shell reads them.
        if (k.alpha) args.insert(args.end(), {"(", "-size", "45x31", "gradient:", ")", "-alpha", "off", "-compose", "CopyOpacity", "-composite"});
        args.insert(args.end(), k.options.begin(), k.options.end());
        args.push_back(k.prefix + path);
        // Only success is tested: convert writes to the file, and an empty standard output still
        // counts as a result.
        ASSERT_TRUE(codec_test::run_tool(args)) << "convert failed";
        expect_like_reference(path, k.expected, k.color_bits, k.alpha_bits);
    }
}

TEST(BmpDecoder, HandMadeLayoutsDecodeLikeImageMagickReadsThem)
{
    if (!have_imagemagick()) FAIL() << "ImageMagick's convert not installed (Debian package imagemagick)";
    zandor_test::temp_dir dir;
    const std::string convert = codec_test::imagemagick_convert();
    ASSERT_TRUE(codec_test::run_tool({convert, "-seed", "5", "-size", "23x9", "plasma:", "-depth", "8", "-type", "truecolor", dir / "base.bmp"}));
    ASSERT_TRUE(codec_test::run_tool({convert, "-seed", "5", "-size", "23x9", "plasma:", "-depth", "8", "-alpha", "set", dir / "alpha.bmp"}));
    bytes plain32 = codec_test::read_file(dir / "alpha.bmp");
    // Byte 30 is the low byte of the four-byte compression field. The header size and pixel offset
    // stay as convert wrote them, so the decoder must still follow that offset to the pixels.
    plain32[30] = 0;  // BI_RGB: the fourth byte of a 32-bit pixel is unused

    // RLE4, 7 × 4, bottom row first: a run, literals, an end of line, a
    // jump over pixels (which take palette entry 0), and a literal row.
    // No run passes the right edge: readers differ on where such pixels go.
    const bytes rle4{0x04, 0x12, 0x00, 0x03, 0x34, 0x50, 0x00, 0x00,  //
                     0x00, 0x02, 0x03, 0x01,                          //
                     0x04, 0x67, 0x00, 0x00,                          //
                     0x00, 0x07, 0xAB, 0xCD, 0xEF, 0x10, 0x00, 0x01};
    // RLE8, 5 × 3: a run, literals with their pad byte, a jump within the row.
    const bytes rle8{0x02, 0x09, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00,  //
                     0x00, 0x02, 0x02, 0x00, 0x02, 0x05, 0x00, 0x00,              //
                     0x05, 0x07, 0x00, 0x01};
    struct made {
        const char* name;
        bytes file;
        media::pixel_format expected;
    };
    // The RLE4 data gives row 0 as 1 2 1 2 3 4 5; the jump of 3 right and 1 up then skips row 1
    // and three pixels of row 2, which ends in 6 7 6 7. In RLE8, row 1 leaves columns 0, 1 and 4
    // unset. `palette8_short` has 4 entries instead of 256, so its pixels start at 14 + 40 + 16 =
    // 70.
    const std::vector<made> files{
        {"top_down", top_down(codec_test::read_file(dir / "base.bmp")), pf::bgr24},
        {"bgrx32", plain32, pf::bgr24},
        {"rle4", codec_test::write_bmp(7, 4, 4, 2, codec_test::palette_of(16), rle4), pf::bgr24},
        {"rle8", codec_test::write_bmp(5, 3, 8, 1, codec_test::palette_of(12), rle8), pf::bgr24},
        {"palette8_short", codec_test::write_bmp(3, 2, 8, 0, codec_test::palette_of(4), {0, 1, 2, 0, 3, 3, 1, 0}), pf::bgr24},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir / (std::string(f.name) + ".bmp");
        ASSERT_TRUE(codec_test::write_file(path, f.file));
        expect_like_reference(path, f.expected);
    }
}

TEST(BmpDecoder, HeaderGivesSizeStoredFormatAndResolution)
{
    // Each layout below has rows of exactly 4 bytes, so 12 bytes make three rows.
    const bytes data(12, 0);
    struct header_case {
        const char* name;
        bytes file;
        media::pixel_format format;
        std::uint32_t height;
    };
    // These are stored formats, unlike the decoded ones in the tests above: a 32-bit file without
    // alpha decodes to bgr24 but is reported here with its own layout. A height of -3 is reported
    // as 3.
    const std::vector<header_case> cases{
        {"palette4", codec_test::write_bmp(5, 3, 4, 0, codec_test::palette_of(16), bytes(12, 0)), pf::pallete4, 3},
        {"bgr24_top_down", codec_test::write_bmp(1, -3, 24, 0, {}, data), pf::bgr24, 3},
        {"bgrx32", codec_test::write_bmp(1, 3, 32, 0, {}, data), {5, 9, 32, 3, 8}, 3},
        {"rgb555", codec_test::write_bmp(2, 3, 16, 0, {}, data), {5, 23, 16, 3, 5}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cutl::io::memory_reader reader(c.file.data(), c.file.size());
        media::bmp_decoder decoder(nullptr);
        decoder.read_info(&reader);
        EXPECT_EQ(decoder.source_info.format, c.format);
        EXPECT_EQ(decoder.source_info.height, c.height);
        // `write_bmp` stores 2835 pixels per metre, which is 28.35 per centimetre.
        EXPECT_FLOAT_EQ(decoder.source_info.resolution.x, 28.35f);
        EXPECT_FLOAT_EQ(decoder.source_info.resolution.y, 28.35f);
        EXPECT_EQ(decoder.source_info.resolution.unit, media::resolution::unit_centimeter);
    }
}

TEST(BmpDecoder, DamagedHeadersAndDataFail)
{
    // Two rows of two 24-bit pixels take 8 bytes each with padding, so these 16 bytes are enough
    // for the 2 × 2 cases, and the damage named is what must stop them.
    const bytes pixels(16, 7);
    struct bad {
        const char* name;
        bytes file;
    };
    bytes wrong_header_size = codec_test::write_bmp(2, 2, 24, 0, {}, pixels);
    wrong_header_size[14] = 41;
    bytes offset_past_end = codec_test::write_bmp(2, 2, 24, 0, {}, pixels);
    // The offset goes from 54 to 240 in a file of 70 bytes.
    offset_past_end[10] = 0xF0;
    // `smallest_height` cannot be negated in 32 bits. `missing_masks` ends at byte 54, where the
    // channel masks would start. `rows_missing` needs 4 rows of 12 bytes but has 16 in all.
    // `runs_without_end` stops after one full row, with no end-of-bitmap code.
    const std::vector<bad> cases{
        {"zero_width", codec_test::write_bmp(0, 2, 24, 0, {}, pixels)},
        {"zero_height", codec_test::write_bmp(2, 0, 24, 0, {}, pixels)},
        {"smallest_height", codec_test::write_bmp(2, INT32_MIN, 24, 0, {}, pixels)},
        {"rle8_with_24_bits", codec_test::write_bmp(2, 2, 24, 1, {}, pixels)},
        {"top_down_runs", codec_test::write_bmp(2, -2, 8, 1, codec_test::palette_of(2), pixels)},
        {"embedded_jpeg", codec_test::write_bmp(2, 2, 24, 4, {}, pixels)},
        {"bits_7", codec_test::write_bmp(2, 2, 7, 0, {}, pixels)},
        {"missing_masks", codec_test::write_bmp(2, 2, 16, 3, {}, {})},
        {"header_size_41", wrong_header_size},
        {"offset_past_end", offset_past_end},
        {"rows_missing", codec_test::write_bmp(4, 4, 24, 0, {}, pixels)},
        {"runs_without_end", codec_test::write_bmp(4, 4, 8, 1, codec_test::palette_of(4), {0x04, 0x01, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cutl::io::memory_reader reader(c.file.data(), c.file.size());
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        media::bmp_decoder decoder(nullptr);
        try {
            decoder.decode({}, &reader, &writer);
            ADD_FAILURE() << "decoded";
        } catch (const std::runtime_error& e) {
            // An exception of another type is not caught here and ends the whole test, while a
            // wrong message or a decode that succeeds lets the remaining cases run.
            EXPECT_STREQ(e.what(), "bmp decoder failed");
        }
    }
}

TEST(BmpEncoder, RoundTripsThroughBothReaders)
{
    // `decoded` is expected twice: as the format the encoder reports for its file and as the one
    // our decoder produces from it.
    struct round_trip {
        const char* name;
        media::pixel_format source;
        media::pixel_format decoded;
    };
    const std::vector<round_trip> cases{
        {"rgb24", pf::rgb24, pf::bgr24},
        {"bgr24", pf::bgr24, pf::bgr24},
        {"rgba32", pf::rgba32, pf::bgra32},
        {"gray8", pf::gray8, pf::bgr24},
    };
    zandor_test::temp_dir dir;
    // An odd width again forces padding in 24-bit files: 39 bytes of pixels in a 40-byte row.
    const std::uint32_t width = 13;
    const std::uint32_t height = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t stride = media::default_stride(width, c.source.bits_per_pixel);
        // The pattern covers the full stride, so any source padding holds arbitrary bytes, and an
        // encoder that took them for pixels would fail the comparison.
        bytes pixels = codec_test::pattern(std::size_t{stride} * height, 3);
        const media::bitmap_info info({width, height}, c.source, stride, media::resolution(300, media::resolution::unit_inch));
        media::encode_options options;
        options.mime.id = media::mime_id::bmp;
        media::image_result result;
        const bytes encoded = codec_test::encode_with<media::bmp_encoder>(options, info, pixels, &result);
        EXPECT_EQ(result.info.format, c.decoded);
        EXPECT_EQ(result.mime.id, media::mime_id::bmp);

        const auto d = codec_test::decode_with<media::bmp_decoder>(encoded);
        ASSERT_EQ(d.output.format, c.decoded);
        // BMP stores whole pixels per metre, and 300 per inch is about 11811.02, so the value has
        // to survive rounding to read as 300 again.
        EXPECT_EQ(d.output.resolution.to_dpi(), media::resolution(300, media::resolution::unit_inch));
        const std::size_t row = std::size_t{width} * c.decoded.channels;
        // The expected pixels come from the raster converter, not from the encoder. `converted`
        // takes a single band, so that band must hold all 7 rows for the sizes to match.
        EXPECT_EQ(codec_test::unpad(d.pixels.data(), height, d.output.stride, row), codec_test::converted(info, pixels, c.decoded));

        // Without ImageMagick only this second reading is left out; the checks with our own
        // decoder have already run.
        if (!have_imagemagick()) continue;
        const std::string path = dir / (std::string(c.name) + ".bmp");
        codec_test::write_file(path, encoded);
        const auto reference = codec_test::reference_pixels(path, c.decoded.channels == 4 ? "rgba" : "rgb");
        ASSERT_TRUE(reference) << "ImageMagick cannot read our file";
        // Compared without shifting, as the channels in these files have 8 bits each.
        EXPECT_EQ(as_rgb(d), *reference);
    }
}

}  // namespace
