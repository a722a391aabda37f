// The PNG decoder and encoder. Decoded pixels are compared with
// ImageMagick's reader (Debian package imagemagick) where it is installed.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include <cutl/io/memory_streams.hpp>
#include <imaging/png_codec.hpp>

#include "codec_fixtures.hpp"
#include "temp_dir.hpp"
#include "test_cursors.hpp"

namespace {

using codec_test::bytes;
using codec_test::decoded;

decoded decode(const bytes& file)
{
    return codec_test::decode_with<media::png_decoder>(file);
}

// Sixteen RGB entries, 48 bytes in all, so palette indices must stay below 16. Entry 3, for
// example, is 48, 207, 15.
bytes rgb_palette()
{
    bytes p;
    for (int i = 0; i < 16; ++i) {
        p.push_back(static_cast<unsigned char>(i * 16));
        p.push_back(static_cast<unsigned char>(255 - i * 16));
        p.push_back(static_cast<unsigned char>(i * 5));
    }
    return p;
}

struct png_case {
    const char* name;
    codec_test::png_layout layout;
    media::pixel_format source;
    media::pixel_format output;
};

// The default 10 by 7 size makes rows of 1-bit samples end inside a byte, since 10 bits need 2
// bytes.
codec_test::png_layout layout(int color_type, int depth, std::uint32_t width = 10, std::uint32_t height = 7)
{
    codec_test::png_layout s;
    s.width = width;
    s.height = height;
    s.color_type = color_type;
    s.bit_depth = depth;
    return s;
}

// Rows whose values stay inside the palette for palette images.
bytes rows_for(const codec_test::png_layout& s)
{
    // PNG rows start on a byte boundary, so the bit count is rounded up: 10 one-bit samples take
    // (10 + 7) / 8 = 2 bytes, and 10 RGB pixels of 16 bits take 60.
    const std::size_t row = (std::size_t{s.width} * codec_test::png_channels(s.color_type) * s.bit_depth + 7) / 8;
    // The last argument varies with colour type and depth, for instance 2 * 31 + 8 = 70 for 8-bit
    // RGB, but is the same on every call, so a test can regenerate the rows it needs.
    bytes rows = codec_test::pattern(row * s.height, static_cast<unsigned>(s.color_type * 31 + s.bit_depth));
    // An 8-bit index is brought into the sixteen entries, so 200 becomes 8. One-bit indices can
    // only be 0 or 1, which the two-entry palette covers, and need no change.
    if (s.color_type == 3)
        for (auto& b : rows) b = static_cast<unsigned char>(s.bit_depth == 8 ? b % 16 : b);
    return rows;
}

// The palette is shortened to 6 bytes at depth 1 because a 1-bit index can reach two entries only.
// The transparency list gives alpha 0 and 128 to the first two entries; PNG treats the entries
// beyond the list as opaque, yet the whole image then decodes to RGBA.
png_case with_palette(const char* name, int depth, bool transparency)
{
    png_case c{name, layout(3, depth), {3, 3, static_cast<std::uint32_t>(depth), 1, static_cast<std::uint32_t>(depth)},
               transparency ? media::pixel_formats::rgba32 : media::pixel_formats::rgb24};
    c.layout.palette = rgb_palette();
    if (depth == 1) c.layout.palette.resize(6);
    if (transparency) c.layout.transparency = {0, 128};
    return c;
}

// Neither 13 nor 11 is a multiple of 8, the size of the Adam7 block, so interlace passes end in
// partial blocks. Changing the size this late works because the tests build their rows from the
// finished layout.
png_case interlaced(png_case c)
{
    c.layout.interlaced = true;
    c.layout.width = 13;
    c.layout.height = 11;
    return c;
}

// The first format is what the decoder must report for the file, the second what it must deliver.
// The delivered depth is 8 whatever the file holds, and an alpha channel or palette transparency
// selects rgba32 over rgb24.
const png_case png_cases[] = {
    {"gray1", layout(0, 1), {2, 2, 1, 1, 1}, media::pixel_formats::rgb24},
    {"gray4", layout(0, 4), {4, 4, 4, 1, 4}, media::pixel_formats::rgb24},
    {"gray8", layout(0, 8), {4, 4, 8, 1, 8}, media::pixel_formats::rgb24},
    {"gray16", layout(0, 16), {4, 4, 16, 1, 16}, media::pixel_formats::rgb24},
    {"gray_alpha8", layout(4, 8), {6, 17, 16, 2, 8}, media::pixel_formats::rgba32},
    {"rgb8", layout(2, 8), {5, 11, 24, 3, 8}, media::pixel_formats::rgb24},
    {"rgb16", layout(2, 16), {5, 11, 48, 3, 16}, media::pixel_formats::rgb24},
    {"rgba8", layout(6, 8), {6, 17, 32, 4, 8}, media::pixel_formats::rgba32},
    {"rgba16", layout(6, 16), {6, 17, 64, 4, 16}, media::pixel_formats::rgba32},
    with_palette("palette8", 8, false),
    with_palette("palette8_trns", 8, true),
    with_palette("palette1", 1, false),
    interlaced({"rgb8_interlaced", layout(2, 8), {5, 11, 24, 3, 8}, media::pixel_formats::rgb24}),
    interlaced({"rgba16_interlaced", layout(6, 16), {6, 17, 64, 4, 16}, media::pixel_formats::rgba32}),
};

// Runs both parameterised tests once for each row of png_cases.
class PngDecoding : public ::testing::TestWithParam<png_case> {};

TEST_P(PngDecoding, DescribesTheFileAndDecodesTo8BitRgbOrRgba)
{
    const png_case& c = GetParam();
    const bytes file = codec_test::write_png(c.layout, rows_for(c.layout));
    const decoded d = decode(file);
    EXPECT_EQ(d.source.format, c.source);
    EXPECT_EQ(d.source.size(), (media::bitmap_size{c.layout.width, c.layout.height}));
    EXPECT_EQ(d.output.format, c.output);
    // Rows are padded to four bytes: 10 pixels of rgb24 take 30 bytes and get a stride of 32.
    EXPECT_EQ(d.output.stride % 4, 0u);
    EXPECT_GE(d.output.stride, c.layout.width * c.output.channels);
    EXPECT_EQ(d.source.resolution, media::resolution()) << "no pHYs chunk, no resolution";
}

TEST_P(PngDecoding, PixelsEqualImageMagicksReader)
{
    const std::string convert = codec_test::imagemagick_convert();
    // A missing tool fails the test instead of skipping it, and FAIL returns before convert would
    // be run.
    if (!codec_test::tool_available(convert)) FAIL() << "ImageMagick's convert not installed (Debian package imagemagick)";
    const png_case& c = GetParam();
    zandor_test::temp_dir dir;
    const std::string path = dir / "in.png";
    const bytes file = codec_test::write_png(c.layout, rows_for(c.layout));
    ASSERT_TRUE(codec_test::write_file(path, file));
    const bool alpha = c.output.channels == 4;
    // Sixteen-bit samples are read as such and reduced to their high byte.
    const bool wide = c.layout.bit_depth == 16;
    auto reference = codec_test::run_tool(
        {convert, path, "-depth", wide ? "16" : "8", "-endian", "MSB", alpha ? "rgba:-" : "rgb:-"});
    ASSERT_TRUE(reference) << "convert failed";
    if (wide) {
        bytes high;
        // Big-endian samples have the high byte at even offsets, so 0x12F0 contributes 0x12. The
        // low byte is cut off, not rounded, to match the decoder's own reduction.
        for (std::size_t i = 0; i < reference->size(); i += 2) high.push_back((*reference)[i]);
        reference = high;
    }
    const decoded d = decode(file);
    // ImageMagick writes its rows without gaps, so our row padding has to go before the buffers
    // can be compared.
    const bytes ours = codec_test::unpad(d.pixels.data(), d.output.height, d.output.stride,
                                         std::size_t{d.output.width} * d.output.format.channels);
    EXPECT_TRUE(ours == *reference) << "pixels differ from ImageMagick's at " << codec_test::first_difference(ours, *reference);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngDecoding, ::testing::ValuesIn(png_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngDecoder, SixteenBitSamplesKeepTheirHighByteAndRowsArePadded)
{
    // One 10-pixel row of 16-bit RGB: row size 30, output stride 32.
    codec_test::png_layout s = layout(2, 16, 10, 1);
    bytes row;
    for (int i = 0; i < 30; ++i) {
        // The largest value is 29 * 2000 = 58000, which fits 16 bits. Sample 1 is 2000, or 0x07D0:
        // keeping the high byte gives 7, where scaling to the nearest 8-bit value would give 8.
        const unsigned v = static_cast<unsigned>(i) * 2000;
        row.push_back(static_cast<unsigned char>(v >> 8));
        row.push_back(static_cast<unsigned char>(v & 0xFF));
    }
    const decoded d = decode(codec_test::write_png(s, row));
    EXPECT_EQ(d.output.stride, 32u);
    ASSERT_EQ(d.pixels.size(), 32u);
    // Multiplication binds tighter than the shift, so this is the high byte of i * 2000. The two
    // padding bytes at the end are left unchecked.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(d.pixels[i], static_cast<unsigned char>(i * 2000 >> 8)) << i;
}

TEST(PngDecoder, ReadsThePhysicalPixelSize)
{
    codec_test::png_layout s = layout(2, 8);
    // PNG stores pixels per metre, and the decoder reports them per centimetre: 2835 / 100 =
    // 28.35. Different values on the two axes would expose a swap.
    s.x_per_metre = 2835;
    s.y_per_metre = 3000;
    const bytes file = codec_test::write_png(s, rows_for(s));
    cutl::io::memory_reader reader(file.data(), file.size());
    media::png_decoder decoder(nullptr);
    // The resolution must be known from read_info alone, before pixels are asked for. The last
    // check then expects a full decode to report the same one.
    decoder.read_info(&reader);
    EXPECT_FLOAT_EQ(decoder.source_info.resolution.x, 28.35f);
    EXPECT_FLOAT_EQ(decoder.source_info.resolution.y, 30.0f);
    EXPECT_EQ(decoder.source_info.resolution.unit, media::resolution::unit_centimeter);
    EXPECT_EQ(decode(file).output.resolution, decoder.source_info.resolution);
}

TEST(PngDecoder, FailuresAreClear)
{
    const codec_test::png_layout s = layout(2, 8, 30, 20);
    const bytes good = codec_test::write_png(s, rows_for(s));
    // One decoder serves all the cases below, so a failed call must leave it able to report the
    // next error properly.
    media::png_decoder decoder(nullptr);
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    {
        bytes corrupt = good;
        // The file ends with the 4-byte checksum of the image data and the 12-byte IEND chunk, so
        // 30 bytes from the end falls just before them, in compressed data.
        corrupt[corrupt.size() - 30] ^= 0x55;  // inside the image data: its checksum no longer fits
        cutl::io::memory_reader reader(corrupt.data(), corrupt.size());
        try {
            decoder.decode({}, &reader, &writer);
            ADD_FAILURE() << "a damaged file decoded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "png decoder failed");
        }
    }
    {
        cutl::io::memory_reader reader(good.data(), good.size());
        // The input is good here, so the error can come only from the output side. A writer that
        // refuses data must not pass for a finished decode.
        codec_test::failing_writer refusing(64);
        EXPECT_THROW(decoder.decode({}, &reader, &refusing), std::runtime_error);
    }
    // Missing streams are caller mistakes and raise invalid_argument, kept apart from the
    // runtime_error of a damaged file or failing writer.
    EXPECT_THROW(decoder.read_info(nullptr), std::invalid_argument);
    cutl::io::memory_reader reader(good.data(), good.size());
    EXPECT_THROW(decoder.decode({}, &reader, nullptr), std::invalid_argument);
    EXPECT_TRUE(decoder.supports({media::mime_id::png, "", "", ""}));
    EXPECT_FALSE(decoder.supports({media::mime_id::jpeg, "", "", ""}));
}

// --- encoder ------------------------------------------------------------------

media::encode_options png_options(std::uint32_t width = 0, std::uint32_t height = 0)
{
    media::encode_options o;
    o.mime = {media::mime_id::png, "png", "image/png", ".png"};
    // With both left at 0 the source size is kept; a resize takes effect only when both are set.
    o.width = width;
    o.height = height;
    return o;
}

// Encodes to memory and hands back a copy, since the buffer behind the writer ends with this
// function. The optional result receives the description of the image as written, after conversion
// and resizing.
bytes encode(media::raster_cursor& source, const media::encode_options& options, media::bitmap_info* result = nullptr)
{
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    media::png_encoder encoder(nullptr);
    encoder.encode(options, source, &writer);
    if (result) *result = encoder.result.info;
    EXPECT_EQ(encoder.result.mime.id, media::mime_id::png);
    return bytes(out.data, out.data + out.size);
}

// The first chunk of a type, or nothing.
bytes find_chunk(const bytes& file, const std::string& type)
{
    // Chunks begin after the 8-byte signature, and each has a 4-byte length, a 4-byte type, its
    // data and a 4-byte checksum. Hence the step of 12 + length: IHDR at 8 with 13 data bytes puts
    // the next chunk at 33. The loop condition keeps the length and type fields inside the file.
    for (std::size_t pos = 8; pos + 12 <= file.size();) {
        const std::uint32_t length = (std::uint32_t{file[pos]} << 24) | (file[pos + 1] << 16) | (file[pos + 2] << 8) | file[pos + 3];
        if (std::string(file.begin() + pos + 4, file.begin() + pos + 8) == type)
            return bytes(file.begin() + pos + 8, file.begin() + pos + 8 + length);
        pos += 12 + length;
    }
    // A chunk with no data looks the same as an absent one. The tests ask only for IHDR, sRGB and
    // pHYs, which carry data whenever they are present.
    return {};
}

// Reads a big-endian number. The top byte is widened to unsigned first, because shifting it by 24
// as an int could reach the sign bit.
std::uint32_t be32(const bytes& b, std::size_t at)
{
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

TEST(PngEncoder, RoundTripsRgbAndRgbaExactly)
{
    for (const auto& format : {media::pixel_formats::rgb24, media::pixel_formats::rgba32}) {
        SCOPED_TRACE(media::pixel_format_to_string(format));
        // Ninety rows in bands of 16 make five full bands and a last one of 10, so the encoder has
        // to join bands and accept a short one. Seven rgb24 pixels take 21 bytes, so padded rows
        // must not leak into the file.
        media::test::bitmap source(7, 90, format);  // taller than one band of rows
        source.fill_pattern(5);
        media::test::banded_cursor cursor(source, 16);
        media::bitmap_info info;
        const bytes file = encode(cursor, png_options(), &info);
        EXPECT_EQ(info.format, format);
        const bytes ihdr = find_chunk(file, "IHDR");
        ASSERT_EQ(ihdr.size(), 13u);
        // Byte 9 of IHDR follows the two 4-byte sizes and the bit depth. PNG uses 6 for RGB with
        // alpha and 2 for RGB.
        EXPECT_EQ(ihdr[9], format.channels == 4 ? 6 : 2) << "colour type";
        EXPECT_FALSE(find_chunk(file, "sRGB").empty());
        const decoded d = decode(file);
        const std::size_t row = std::size_t{7} * format.channels;
        EXPECT_EQ(codec_test::unpad(d.pixels.data(), 90, d.output.stride, row),
                  codec_test::unpad(source.pixels.data(), 90, source.info.stride, row));
    }
}

TEST(PngEncoder, ConvertsResizesAndWritesResolutionAsWholeCentimetres)
{
    media::test::bitmap cmyk(40, 20, media::pixel_formats::cmyk32);
    cmyk.info.resolution = media::resolution(300, media::resolution::unit_inch);
    media::raster_data_cursor cursor(cmyk.data());
    media::bitmap_info info;
    // The 40 by 20 source fits a 10 by 10 box at a quarter of its size, which keeps its
    // proportions and gives 10 by 5. Having no alpha, cmyk comes out as rgb24.
    const bytes file = encode(cursor, png_options(10, 10), &info);
    EXPECT_EQ(info.format, media::pixel_formats::rgb24);
    EXPECT_EQ(info.size(), (media::bitmap_size{10, 5})) << "fitted into the box";
    const bytes phys = find_chunk(file, "pHYs");
    ASSERT_EQ(phys.size(), 9u);
    // 300 / 2.54 is about 118.11, cut to 118 per centimetre and then multiplied by 100 for the
    // per-metre field. Converting straight to metres would give 11811.
    EXPECT_EQ(be32(phys, 0), 11800u) << "300 per inch is 118 per centimetre";
    EXPECT_EQ(be32(phys, 4), 11800u);
    // Unit 1 in pHYs means metre; 0 would give only the pixel's aspect ratio.
    EXPECT_EQ(phys[8], 1);

    // A width alone is no size request; no resolution, no pHYs.
    media::test::bitmap plain(12, 6, media::pixel_formats::bgr24);
    media::raster_data_cursor plain_cursor(plain.data());
    const bytes kept = encode(plain_cursor, png_options(100, 0), &info);
    EXPECT_EQ(info.size(), (media::bitmap_size{12, 6}));
    EXPECT_TRUE(find_chunk(kept, "pHYs").empty());
}

TEST(PngEncoder, FailuresAreClear)
{
    media::test::bitmap source(8, 8, media::pixel_formats::rgb24);
    media::png_encoder encoder(nullptr);
    {
        media::raster_data_cursor cursor(source.data());
        codec_test::failing_writer refusing(20);
        try {
            encoder.encode(png_options(), cursor, &refusing);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "png encode image failed");
        }
    }
    {
        // The source promises 8 rows but its cursor stops before them. The encoder must raise an
        // error and not pass off a short image as complete.
        media::test::banded_cursor cursor(source, 2, 5);  // ends early
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        EXPECT_THROW(encoder.encode(png_options(), cursor, &writer), std::runtime_error);
    }
    {
        // A bitmap with no pixels and a depth of 0 is refused as a bad argument with its own
        // message, distinct from the runtime_error for trouble during encoding.
        media::bitmap_data none{media::bitmap_info({8, 8}, media::pixel_formats::rgb24), nullptr};
        none.info.format.depth = 0;
        media::raster_data_cursor cursor(none);
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        try {
            encoder.encode(png_options(), cursor, &writer);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid bitmap");
        }
        EXPECT_THROW(encoder.encode(png_options(), cursor, nullptr), std::invalid_argument);
    }
}

}  // namespace
