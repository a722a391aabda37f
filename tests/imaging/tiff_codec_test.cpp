// TIFF decoding compared with ImageMagick's reading of the same files, the
// layouts that broke earlier readers (separate CMYK planes, RowsPerStrip
// beyond the height, premultiplied RGBA), and the encoder's round trip.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/raster_converter.hpp>
#include <imaging/raster_cursor.hpp>
#include <imaging/tiff_codec.hpp>

#include "codec_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using codec_test::bytes;
namespace pf = media::pixel_formats;

// The macro must expand to something a path can be built from. Only the corpus test reads this
// folder, and it fails rather than skips when the folder is absent.
const fs::path corpus = ZANDOR_CORPUS_DIR;

// Samples for a layout; associated alpha gets colours no larger than their alpha.
bytes samples_for(const codec_test::tiff_layout& l, unsigned seed)
{
    // Rows are rounded up to whole bytes before they are multiplied by the height: 37 one-bit
    // samples take (37 + 7) / 8 = 5 bytes, so 23 rows take 115. Rounding the total instead would
    // come out too short, since a row does not start in the middle of a byte.
    bytes s = codec_test::pattern((std::size_t{l.width} * l.samples * l.bits + 7) / 8 * l.height, seed);
    // Scaling by alpha keeps a colour at or below its alpha, as premultiplied data requires: 200
    // with alpha 128 becomes 200 * 128 / 255 = 100. The loop steps by four bytes, so it relies on
    // associated alpha being used with four samples per pixel.
    if (l.alpha == EXTRASAMPLE_ASSOCALPHA && l.bits == 8)
        for (std::size_t i = 0; i + 3 < s.size(); i += 4)
            for (int c = 0; c < 3; ++c) s[i + c] = static_cast<unsigned char>(s[i + c] * s[i + 3] / 255);
    return s;
}

// Colours of pixels with alpha: what straight colours survive of a
// premultiplied file is worth less the more transparent a pixel is, so the
// differences count scaled by alpha. Alpha itself must be equal.
int rgba_difference(const bytes& ours, const bytes& reference)
{
    // 256 is more than two bytes can differ by, so a size or alpha mismatch fails under whatever
    // tolerance a byte comparison could sensibly allow.
    if (ours.size() != reference.size()) return 256;
    int most = 0;
    for (std::size_t i = 0; i + 3 < ours.size(); i += 4) {
        if (ours[i + 3] != reference[i + 3]) return 256;
        // The division truncates: a difference of 10 at alpha 51 counts as 2, a difference of 1
        // below alpha 255 counts as 0, and under alpha 0 colours do not matter at all.
        for (int c = 0; c < 3; ++c)
            most = std::max(most, std::abs(int(ours[i + c]) - int(reference[i + c])) * ours[i + 3] / 255);
    }
    return most;
}

// 16-bit samples as ImageMagick reduces them to 8.
bytes to_8_bits(const bytes& wide)
{
    // Samples are taken in the byte order of the machine, and memcpy avoids an unaligned 16-bit
    // read. An odd last byte would be dropped.
    bytes out;
    for (std::size_t i = 0; i + 1 < wide.size(); i += 2) {
        std::uint16_t v = 0;
        std::memcpy(&v, &wide[i], 2);
        // 65535 is 255 * 257, so dividing by 257 maps the full range onto 0 to 255, and adding 128
        // first rounds to the nearest value: 128 gives 0, 129 gives 1, 65535 gives 255.
        out.push_back(static_cast<unsigned char>((v + 128) / 257));
    }
    return out;
}

// The pixels of a decode without row padding, 8 bits per sample.
bytes pixels_of(const codec_test::decoded& d)
{
    // This is the length of a row without padding. For 37 pixels of rgb24 it is 111 bytes, while
    // the stride is 112; the spare byte must go, because the reference pixels are packed.
    const std::size_t row = media::row_bytes(d.output.width, d.output.format.bits_per_pixel);
    const bytes rows = codec_test::unpad(d.pixels.data(), d.output.height, d.output.stride, row);
    return d.output.format.depth == 16 ? to_8_bits(rows) : rows;
}

// Names the channels in the order in which the reference pixels are requested, so that they line
// up byte for byte with the decoder's output. CMYK has to be tested first, as its four channels
// would otherwise be taken for RGBA.
const char* map_of(const media::pixel_format& f)
{
    if (f.type == media::pixel_format::type_cmyk) return "cmyk";
    return f.channels == 4 ? "rgba" : "rgb";
}

// Compares a decode of the file with ImageMagick's reading of it.
void expect_like_reference(const std::string& path, const media::decode_request& request,
                           const media::pixel_format& expected, int tolerance,
                           const std::vector<std::string>& operations = {})
{
    // A missing tool is a failure, not a skip, so a machine without it cannot report success. FAIL
    // and the ASSERT macros leave only this helper; a calling loop carries on with its next file.
    if (!codec_test::tool_available(codec_test::imagemagick_convert()))
        FAIL() << "ImageMagick's convert not installed (Debian package imagemagick)";
    const auto d = codec_test::decode_with<media::tiff_decoder>(codec_test::read_file(path), request);
    // The format is checked before any pixels, since map_of and the choice of comparison below
    // both follow from the expected format and would make no sense for another one.
    ASSERT_EQ(d.output.format, expected);
    EXPECT_EQ(d.output.stride, media::default_stride(d.output.width, expected.bits_per_pixel));
    const auto reference = codec_test::reference_pixels(path, map_of(expected), operations);
    ASSERT_TRUE(reference) << "ImageMagick cannot read " << path;
    const bytes ours = pixels_of(d);
    // Only real alpha gets the weighted comparison. The fourth CMYK channel is an ink, and
    // weighting by it would hide differences wherever that ink is light.
    const int difference = expected.channels == 4 && expected.type != media::pixel_format::type_cmyk
                               ? rgba_difference(ours, *reference)
                               : codec_test::max_difference(ours, *reference);
    EXPECT_LE(difference, tolerance) << codec_test::first_difference(ours, *reference);
}

// Everything but the format keeps its default. Cases that pass an empty request instead test which
// format the decoder picks by itself.
media::decode_request asking(const media::pixel_format& format)
{
    media::decode_request r;
    r.pixel_format = format;
    return r;
}

// One generated file and what its decode must look like. The name doubles as the suffix of the
// test's name, so it must be unique and made of letters, digits and underscores only.
struct written_case {
    const char* name;
    codec_test::tiff_layout layout;
    media::decode_request request;
    media::pixel_format expected;
    // Largest accepted difference of a sample on the 0 to 255 scale, after weighting by alpha
    // where the expected format is RGBA.
    int tolerance;
    // Extra ImageMagick operations for the reference side, needed where the decoder does more than
    // read, such as dropping alpha.
    std::vector<std::string> operations;
};

// CTest lists a case by its parameter: its name, not its bytes.
void PrintTo(const written_case& c, std::ostream* out) { *out << c.name; }

// The odd size is deliberate in its effects: 37 pixels of rgb24 need a padding byte, 37 one-bit
// pixels leave 3 bits unused in their fifth byte, and tiles of 32 overhang both the right and the
// bottom edge.
codec_test::tiff_layout layout(std::uint16_t photometric, std::uint16_t samples, std::uint16_t bits)
{
    codec_test::tiff_layout l;
    l.width = 37;
    l.height = 23;
    l.photometric = photometric;
    l.samples = samples;
    l.bits = bits;
    return l;
}

// The layout is taken by value, so the change touches a copy and a variant can be written as a
// single expression inside the table of cases.
template <class F>
codec_test::tiff_layout with(codec_test::tiff_layout l, F change)
{
    change(l);
    return l;
}

void one_strip(codec_test::tiff_layout& l)
{
    l.rows_per_strip = 0xFFFFFFFF;
    l.compression = COMPRESSION_LZW;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<written_case>& written_cases()
{
    using L = codec_test::tiff_layout;
    // Tolerance is 0 where samples should arrive unchanged or by an exact expansion, and 1 where
    // rounding comes in: 16 bits reduced to 8, CMYK turned into RGB, or colours multiplied by
    // alpha. The straight alpha file without a requested format comes out as rgb24 darkened by its
    // alpha, so its reference is flattened onto black.
    static const std::vector<written_case> cases{
        {"rgb8", layout(PHOTOMETRIC_RGB, 3, 8), {}, pf::rgb24, 0, {}},
        {"rgb8_lzw", with(layout(PHOTOMETRIC_RGB, 3, 8), [](L& l) { l.compression = COMPRESSION_LZW; }), {}, pf::rgb24, 0, {}},
        {"rgb16", layout(PHOTOMETRIC_RGB, 3, 16), {}, pf::rgb24, 1, {}},
        {"rgb8_tiles", with(layout(PHOTOMETRIC_RGB, 3, 8), [](L& l) { l.tile = 32; }), {}, pf::rgb24, 0, {}},
        {"rgb8_planar", with(layout(PHOTOMETRIC_RGB, 3, 8), [](L& l) { l.planar = PLANARCONFIG_SEPARATE; }), {}, pf::rgb24, 0, {}},
        {"gray8", layout(PHOTOMETRIC_MINISBLACK, 1, 8), {}, pf::rgb24, 0, {}},
        {"gray8_min_is_white", layout(PHOTOMETRIC_MINISWHITE, 1, 8), {}, pf::rgb24, 0, {}},
        {"gray16", layout(PHOTOMETRIC_MINISBLACK, 1, 16), {}, pf::rgb24, 1, {}},
        {"bilevel", layout(PHOTOMETRIC_MINISBLACK, 1, 1), {}, pf::rgb24, 0, {}},
        {"cmyk8", layout(PHOTOMETRIC_SEPARATED, 4, 8), {}, pf::cmyk32, 0, {}},
        {"cmyk16", layout(PHOTOMETRIC_SEPARATED, 4, 16), {}, pf::cmyk64, 1, {}},
        {"cmyk8_as_rgb", layout(PHOTOMETRIC_SEPARATED, 4, 8), asking(pf::rgb24), pf::rgb24, 1, {}},
        // Each strip of a plane holds one ink: copied as if it held four,
        // it was read four times past its end.
        {"cmyk8_planar", with(layout(PHOTOMETRIC_SEPARATED, 4, 8), [](L& l) { l.planar = PLANARCONFIG_SEPARATE; }), {},
         pf::rgb24, 1, {}},
        // RowsPerStrip beyond the height (2^32 - 1 is its default): one
        // strip, neither refused nor multiplied into a huge buffer. Compressed,
        // because libtiff cuts a single uncompressed strip into smaller ones.
        {"rgb8_one_strip", with(layout(PHOTOMETRIC_RGB, 3, 8), one_strip), {}, pf::rgb24, 0, {}},
        {"cmyk8_one_strip", with(layout(PHOTOMETRIC_SEPARATED, 4, 8), one_strip), {}, pf::cmyk32, 0, {}},
        {"rgba8_associated", with(layout(PHOTOMETRIC_RGB, 4, 8), [](L& l) { l.alpha = EXTRASAMPLE_ASSOCALPHA; }), {},
         pf::rgba32, 1, {}},
        {"rgba8_straight_as_rgba", with(layout(PHOTOMETRIC_RGB, 4, 8), [](L& l) { l.alpha = EXTRASAMPLE_UNASSALPHA; }),
         asking(pf::rgba32), pf::rgba32, 1, {}},
        {"rgba8_straight", with(layout(PHOTOMETRIC_RGB, 4, 8), [](L& l) { l.alpha = EXTRASAMPLE_UNASSALPHA; }), {},
         pf::rgb24, 1, {"-background", "black", "-alpha", "remove"}},
    };
    return cases;
}

class TiffWritten : public ::testing::TestWithParam<written_case> {};

// Each case writes its file, then has both the decoder and ImageMagick read that same file, so the
// fixture's samples are never themselves the expected values.
TEST_P(TiffWritten, DecodesLikeImageMagick)
{
    const written_case& c = GetParam();
    zandor_test::temp_dir dir;
    const std::string path = dir / "case.tif";
    codec_test::write_tiff(path, c.layout, samples_for(c.layout, 7));
    // If the writer had replaced an oversized RowsPerStrip with a normal one, the decode would
    // pass without meeting the layout under test. The value is therefore read back from the file.
    // Tiled files are left out, as they have no strips.
    if (c.layout.rows_per_strip > c.layout.height && !c.layout.tile) {
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_TRUE(tif);
        std::uint32_t stored = 0;
        TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &stored);
        TIFFClose(tif);
        ASSERT_EQ(stored, c.layout.rows_per_strip) << "the fixture must keep its RowsPerStrip";
    }
    expect_like_reference(path, c.request, c.expected, c.tolerance, c.operations);
}

// Without this generator the cases would be numbered; with it a test can be picked by name, for
// example Layouts/TiffWritten.DecodesLikeImageMagick/rgb8.
INSTANTIATE_TEST_SUITE_P(Layouts, TiffWritten, ::testing::ValuesIn(written_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers files from a writer other than the fixture's own, including palette and JPEG data that
// the written cases do not have.
TEST(TiffDecoder, FilesMadeByImageMagickDecodeLikeItReadsThem)
{
    const std::string convert = codec_test::imagemagick_convert();
    if (!codec_test::tool_available(convert)) FAIL() << "ImageMagick's convert not installed";
    struct made {
        const char* name;
        std::vector<std::string> options;
        media::pixel_format expected;
        int tolerance;
    };
    // Both sides read the same stored file, so the loss of JPEG compression itself does not count;
    // its tolerance of 2 only covers differences between two decodes of the same data.
    const std::vector<made> cases{
        {"rgb_lzw", {"-compress", "lzw"}, pf::rgb24, 0},
        {"rgb16_lzw", {"-depth", "16", "-compress", "lzw"}, pf::rgb24, 1},
        {"gray_zip", {"-colorspace", "gray", "-compress", "zip"}, pf::rgb24, 0},
        // libtiff takes the high byte of 16-bit palette entries, ImageMagick rounds.
        {"palette", {"-colors", "16", "-type", "palette"}, pf::rgb24, 1},
        {"cmyk", {"-colorspace", "cmyk"}, pf::cmyk32, 0},
        {"tiles", {"-define", "tiff:tile-geometry=32x32"}, pf::rgb24, 0},
        {"jpeg", {"-compress", "jpeg", "-quality", "90"}, pf::rgb24, 2},
    };
    zandor_test::temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".tif");
        // The fixed seed makes the random plasma image repeatable. The default depth of 8 stands
        // before the case's options, so that the later "-depth 16" of rgb16_lzw overrides it. The
        // output path must come last.
        std::vector<std::string> args{convert, "-seed", "3", "-size", "61x45", "plasma:red-blue", "-depth", "8"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(path);
        ASSERT_TRUE(codec_test::run_tool(args)) << "convert failed";
        expect_like_reference(path, {}, c.expected, c.tolerance);
    }
}

TEST(TiffDecoder, CorpusFilesDecodeLikeImageMagickReadsThem)
{
    const fs::path folder = corpus / "photos" / "tiff";
    if (!fs::is_directory(folder)) FAIL() << "corpus folder missing: " << folder;
    int files = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        // The match is exact: files ending in .tif or .TIFF are passed over and not counted.
        if (e.path().extension() != ".tiff") continue;
        SCOPED_TRACE(e.path().string());
        ++files;
        // They carry associated alpha.
        expect_like_reference(e.path().string(), {}, pf::rgba32, 1);
    }
    // Without this count, a folder with no matching file would pass having compared nothing.
    EXPECT_GT(files, 0);
}

// libtiff's reader hands out colours multiplied by alpha. Labelled as
// straight alpha they were multiplied again on the way to rgb24.
TEST(TiffDecoder, AlphaIsStraightSoThatRgbConversionDarkensOnce)
{
    zandor_test::temp_dir dir;
    // Two pixels are enough: one about half transparent, which shows how often alpha was applied,
    // and one opaque, which must not change.
    codec_test::tiff_layout l = layout(PHOTOMETRIC_RGB, 4, 8);
    l.width = 2;
    l.height = 1;
    l.alpha = EXTRASAMPLE_UNASSALPHA;
    const bytes file = codec_test::write_tiff(dir / "a.tif", l, {200, 100, 50, 128, 10, 20, 30, 255});
    const auto d = codec_test::decode_with<media::tiff_decoder>(file, asking(pf::rgba32));
    ASSERT_EQ(d.output.format, pf::rgba32);
    // Going through premultiplied values loses a little: 200 at alpha 128 is held as 100 and comes
    // back as about 199. Weighted by alpha, that stays within 1.
    EXPECT_LE(rgba_difference(pixels_of(d), {200, 100, 50, 128, 10, 20, 30, 255}), 1);

    // The decode result is const, so the cursor gets a modifiable copy of its pixels.
    bytes pixels = d.pixels;
    media::raster_data_cursor source({d.output, pixels.data()});
    media::raster_converter rgb;
    rgb.attach(&source, pf::rgb24);
    // The converter has to be advanced once before band() has rows to give.
    ASSERT_TRUE(rgb.next());
    const media::bitmap_band band = rgb.band();
    // 200 × 128 / 255 = 100.4, not 50.
    EXPECT_NEAR(band.data[0], 100, 1);
    // The other two colours follow the same sum: 100 × 128 / 255 = 50.2 and 50 × 128 / 255 = 25.1.
    EXPECT_NEAR(band.data[1], 50, 1);
    EXPECT_NEAR(band.data[2], 25, 1);
    // Byte 3 is the red of the second pixel, as rgb24 has three bytes per pixel. Its alpha is 255,
    // so the value must be exact.
    EXPECT_EQ(band.data[3], 10);
}

TEST(TiffDecoder, HeaderGivesSizeTypeAndResolution)
{
    zandor_test::temp_dir dir;
    const std::string path = dir / "r.tif";
    codec_test::tiff_layout l = layout(PHOTOMETRIC_RGB, 3, 8);
    codec_test::write_tiff(path, l, samples_for(l, 1));
    // The file is reopened for update to add the resolution. Setting the fields only changes the
    // directory in memory; it reaches the file through the rewrite and close, which is why the
    // file is read back only further down. Different values for the two axes would reveal a swap.
    TIFF* tif = TIFFOpen(path.c_str(), "r+");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 150.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFRewriteDirectory(tif);
    TIFFClose(tif);

    struct header_case {
        const char* name;
        bytes file;
        media::bitmap_info expected;
    };
    codec_test::tiff_layout cmyk = layout(PHOTOMETRIC_SEPARATED, 4, 8);
    codec_test::tiff_layout rgba = layout(PHOTOMETRIC_RGB, 4, 8);
    rgba.alpha = EXTRASAMPLE_ASSOCALPHA;
    // A copy that differs only in the kind of alpha, so a different header result can come from
    // nothing else.
    codec_test::tiff_layout straight = rgba;
    straight.alpha = EXTRASAMPLE_UNASSALPHA;
    codec_test::tiff_layout gray = layout(PHOTOMETRIC_MINISBLACK, 1, 16);
    // The strides are rows rounded up to four bytes: 37 × 3 = 111 gives 112, 37 × 4 = 148 stays,
    // 37 × 2 = 74 gives 76. The header reports gray16 as stored, although a decode of such a file
    // without a requested format yields rgb24.
    const std::vector<header_case> cases{
        {"rgb_300x150dpi", codec_test::read_file(path),
         media::bitmap_info({37, 23}, pf::rgb24, 112, media::resolution(300, 150, media::resolution::unit_inch))},
        {"cmyk", codec_test::write_tiff(dir / "c.tif", cmyk, samples_for(cmyk, 1)), media::bitmap_info({37, 23}, pf::cmyk32, 148)},
        {"associated_alpha", codec_test::write_tiff(dir / "a.tif", rgba, samples_for(rgba, 1)),
         media::bitmap_info({37, 23}, pf::rgba32, 148)},
        {"straight_alpha", codec_test::write_tiff(dir / "s.tif", straight, samples_for(straight, 1)),
         media::bitmap_info({37, 23}, {5, 11, 32, 4, 8}, 148)},
        {"gray16", codec_test::write_tiff(dir / "g.tif", gray, samples_for(gray, 1)), media::bitmap_info({37, 23}, pf::gray16, 76)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cutl::io::memory_reader reader(c.file.data(), c.file.size());
        media::tiff_decoder decoder(nullptr);
        decoder.read_info(&reader);
        // The whole structure is compared, so the cases built without a resolution also check that
        // none is made up.
        EXPECT_EQ(decoder.source_info, c.expected);
    }
}

TEST(TiffDecoder, FailuresHaveTheirOwnTexts)
{
    zandor_test::temp_dir dir;
    const codec_test::tiff_layout l = layout(PHOTOMETRIC_RGB, 3, 8);
    const bytes file = codec_test::write_tiff(dir / "f.tif", l, samples_for(l, 1));
    // The same decoder goes through all the failures below, one after another.
    media::tiff_decoder decoder(nullptr);
    cutl::io::memory_reader reader(file.data(), file.size());
    // The decoded image needs 112 × 23 = 2576 bytes, far more than the 100 given here.
    codec_test::failing_writer full(100);
    try {
        decoder.decode({}, &reader, &full);
        ADD_FAILURE() << "a failed write passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tiff decoder failed");
    }
    const bytes text{'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'};
    cutl::io::memory_reader garbage(text.data(), text.size());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    EXPECT_THROW(decoder.decode({}, &garbage, &writer), std::runtime_error);
    // A missing input is a mistake of the caller and has its own exception type.
    // std::invalid_argument is not a std::runtime_error, so handlers for bad files do not catch
    // it.
    EXPECT_THROW(decoder.decode({}, nullptr, &writer), std::invalid_argument);
    try {
        // A new reader is used because the failed decode may have moved the position of the first
        // one.
        cutl::io::memory_reader again(text.data(), text.size());
        decoder.read_info(&again);
        ADD_FAILURE() << "text read as a header";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tiff decoder failed");
    }
}

// libtiff's RGBA reader goes on after a strip it cannot read unless told
// to stop: a cut file then passed for a whole image.
TEST(TiffDecoder, CutPixelsFail)
{
    const bytes pixels = codec_test::pattern(40 * 30 * 3, 4);
    // The cuts below count on the pixels being the last 3600 bytes of the file, so that the
    // directory stays intact and only pixel data is lost.
    const bytes whole = codec_test::ifd_first_tiff(40, 30, pixels);
    const auto d = codec_test::decode_with<media::tiff_decoder>(whole);
    // The whole file must decode first; otherwise the failures below could have a cause other than
    // the cut.
    EXPECT_EQ(pixels_of(d), pixels);
    // The cuts remove one byte, one row of 120 bytes, half of the pixels, and all of them but one
    // byte.
    for (const std::size_t cut : {whole.size() - 1, whole.size() - 40 * 3, whole.size() - pixels.size() / 2, whole.size() - pixels.size() + 1}) {
        SCOPED_TRACE(cut);
        const bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        cutl::io::memory_reader reader(part.data(), part.size());
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        media::tiff_decoder decoder(nullptr);
        EXPECT_THROW(decoder.decode({}, &reader, &writer), std::runtime_error);
    }
}

// Tiles are read as one image; without stopping at the first error a
// damaged tile left whatever was in the buffer.
TEST(TiffDecoder, DamagedTileFails)
{
    zandor_test::temp_dir dir;
    codec_test::tiff_layout l = layout(PHOTOMETRIC_RGB, 3, 8);
    // A 64 × 64 image in tiles of 32 has four tiles, which makes offsets[3] the last one.
    l.width = l.height = 64;
    l.tile = 32;
    l.compression = COMPRESSION_LZW;
    bytes file = codec_test::write_tiff(dir / "t.tif", l, samples_for(l, 2));
    EXPECT_NO_THROW(codec_test::decode_with<media::tiff_decoder>(file));
    TIFF* tif = TIFFOpen((dir / "t.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    std::uint64_t* offsets = nullptr;
    ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_TILEOFFSETS, &offsets));
    // The array belongs to libtiff and is gone after TIFFClose, so the offset is copied out before
    // that.
    const std::uint64_t last = offsets[3];
    TIFFClose(tif);
    // The damage is done to the bytes in memory, not to the file on disk. LZW codes start at 9
    // bits, and nine set bits make 511, a code that is not in the table at the start of a tile.
    for (std::uint64_t i = last; i < last + 16; ++i) file[i] = 0xFF;
    cutl::io::memory_reader reader(file.data(), file.size());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    media::tiff_decoder decoder(nullptr);
    EXPECT_THROW(decoder.decode({}, &reader, &writer), std::runtime_error);
}

TEST(TiffDecoder, LibraryMessagesGoToTheComponentsChannel)
{
    zandor_test::temp_dir dir;
    const auto channel = cutl::log_channel::create(dir.path(), "tiff.log", "tiff");
    auto context = std::make_shared<media::imaging_context>();
    context->owner = channel;
    // A header that points its directory past the end of the file.
    const bytes file{'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0};
    // The directory offset above reads 0xFFF0 = 65520 in little-endian order, while the file has 8
    // bytes.
    cutl::io::memory_reader reader(file.data(), file.size());
    media::tiff_decoder decoder(context);
    EXPECT_THROW(decoder.read_info(&reader), std::runtime_error);
    // The log is read while the channel is still alive, so the message must already have reached
    // the file by the time read_info throws.
    std::ifstream in(channel->path().string());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the prefix is looked for, which keeps the test independent of how libtiff words its
    // message.
    EXPECT_NE(log.find("tiff: "), std::string::npos) << log;
}

// --- encoder ----------------------------------------------------------------------

struct round_trip_case {
    const char* name;
    media::pixel_format source;
    bool compress;
    media::pixel_format decoded;
    // First entry expected in the file's ExtraSamples tag, or 0 where the file should have no
    // extra sample.
    std::uint16_t extra_sample;
};

TEST(TiffEncoder, RoundTripsThroughTheDecoder)
{
    const std::vector<round_trip_case> cases{
        {"rgb24", pf::rgb24, false, pf::rgb24, 0},
        {"rgb24_lzw", pf::rgb24, true, pf::rgb24, 0},
        {"bgr24", pf::bgr24, true, pf::rgb24, 0},
        {"rgba32", pf::rgba32, true, pf::rgba32, EXTRASAMPLE_ASSOCALPHA},
        {"cmyk32", pf::cmyk32, false, pf::cmyk32, 0},
    };
    const std::uint32_t width = 29;
    const std::uint32_t height = 17;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t stride = media::default_stride(width, c.source.bits_per_pixel);
        // The pattern fills the padding too, such as the 88th byte of a 29-pixel rgb24 row, so
        // padding that slipped into the image would show up as wrong pixels.
        bytes pixels = codec_test::pattern(std::size_t{stride} * height, 5);
        const media::bitmap_info info({width, height}, c.source, stride, media::resolution(240, media::resolution::unit_inch));
        media::encode_options options;
        options.mime.id = media::mime_id::tiff;
        options.compress = c.compress;
        media::raster_data_cursor cursor({info, pixels.data()});
        cutl::memory_buffer file;
        cutl::io::memory_writer writer(file);
        media::tiff_encoder encoder(nullptr);
        encoder.encode(options, cursor, &writer);
        EXPECT_EQ(encoder.result.mime.id, media::mime_id::tiff);
        EXPECT_EQ(encoder.result.info.size(), (media::bitmap_size{width, height}));
        // Starts at 1 so that the 0 expected below must really come from tell().
        std::uint64_t position = 1;
        std::uint64_t size = 0;
        ASSERT_TRUE(writer.tell(position).ok());
        ASSERT_TRUE(writer.size(size).ok());
        EXPECT_EQ(position, 0u) << "libtiff's close rewinds";
        // The rewind must not cut the stream short: its size still has to cover the whole file.
        EXPECT_EQ(size, file.size);

        const bytes encoded(file.data, file.data + file.size);
        zandor_test::temp_dir dir;
        codec_test::write_file(dir / "e.tif", encoded);
        TIFF* tif = TIFFOpen((dir / "e.tif").c_str(), "r");
        ASSERT_TRUE(tif);
        std::uint16_t compression = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        EXPECT_EQ(compression, c.compress ? COMPRESSION_LZW : COMPRESSION_NONE);
        std::uint16_t extra_count = 0;
        std::uint16_t* extra = nullptr;
        // The defaulted getter reports a count of 0 when the tag is absent, so extra is read only
        // when there is an entry. The array is libtiff's, hence the check before TIFFClose.
        TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
        EXPECT_EQ(extra_count ? extra[0] : 0, c.extra_sample);
        TIFFClose(tif);

        media::decode_request request;
        const auto d = codec_test::decode_with<media::tiff_decoder>(encoded, request);
        ASSERT_EQ(d.output.format, c.decoded);
        EXPECT_EQ(d.source.resolution, media::resolution(240, media::resolution::unit_inch));
        // The same pixels as the converter makes of the source.
        const bytes want = codec_test::converted(info, pixels, c.decoded);
        const bytes got = pixels_of(d);
        // Associated alpha stores colours multiplied by alpha, and dividing them back cannot
        // restore each value, so RGBA is compared by weight. The other formats must return byte
        // for byte.
        if (c.decoded == pf::rgba32)
            EXPECT_LE(rgba_difference(got, want), 1);
        else
            EXPECT_EQ(got, want) << codec_test::first_difference(got, want);
    }
}

TEST(TiffEncoder, NeedsAnOutputThatCanSeek)
{
    bytes pixels(16 * 4 * 3, 7);
    media::raster_data_cursor cursor({media::bitmap_info({16, 4}, pf::rgb24, 48), pixels.data()});
    media::encode_options options;
    options.mime.id = media::mime_id::tiff;
    // The limit of 1048576 bytes is far above the 192 bytes of pixels, so running out of room
    // cannot be what makes the encoder fail.
    codec_test::failing_writer sequential(1 << 20);
    media::tiff_encoder encoder(nullptr);
    try {
        encoder.encode(options, cursor, &sequential);
        ADD_FAILURE() << "wrote to a stream that cannot seek";
    } catch (const std::runtime_error& e) {
        // The text is that of opening, not of writing: the stream has to be turned down before any
        // pixels are encoded.
        EXPECT_STREQ(e.what(), "tiff open failed");
    }
}

}  // namespace
