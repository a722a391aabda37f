// Damaged input to the decoders: cut files, empty files and random bytes
// give an exception with a clear text, never a crash or a partial success;
// headers that promise more than the file holds are refused before any
// large allocation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/thread_stacks.hpp>
#include <imaging/bmp_codec.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/mupdf_codec.hpp>
#include <imaging/png_codec.hpp>
#include <imaging/raw_codec.hpp>
#include <imaging/tiff_codec.hpp>

#include "codec_fixtures.hpp"
#include "memory_ceiling.hpp"
#include "temp_dir.hpp"
#include "test_cursors.hpp"

namespace {

using codec_test::bytes;

// Decodes the stream; answers the exception's text, or "" when it decoded
// (then `pixels`, when given, holds what the decoder wrote).
std::string decode_error(media::image_decoder& decoder, cutl::io::sequential_stream& input,
                         const media::decode_request& request = {}, bytes* pixels = nullptr)
{
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    try {
        decoder.decode(request, &input, &writer);
    } catch (const std::exception& e) {
        return e.what()[0] ? e.what() : "(empty text)";
    }
    if (pixels) pixels->assign(out.data, out.data + out.size);
    return "";
}

std::string decode_error(media::image_decoder& decoder, const bytes& data, const media::decode_request& request = {},
                         bytes* pixels = nullptr)
{
    // A block of at least one byte, so that even an empty file has an address.
    const bytes block = data.empty() ? bytes(1) : data;
    cutl::io::memory_reader reader(block.data(), data.size());
    return decode_error(decoder, reader, request, pixels);
}

// Cut points from the start to the last byte.
std::vector<std::size_t> cut_points(std::size_t size)
{
    std::vector<std::size_t> cuts{0, 1, 2, 3, 4, 10, 20, 100, size / 4, size / 2, size * 3 / 4, size - 2, size - 1};
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [&](std::size_t c) { return c >= size; }), cuts.end());
    return cuts;
}

bytes random_after(const bytes& prefix, std::size_t size, unsigned seed)
{
    bytes out = codec_test::pattern(size, seed);
    std::copy(prefix.begin(), prefix.begin() + std::min(prefix.size(), size), out.begin());
    return out;
}

struct hostile_type {
    const char* name;
    std::function<bytes()> good_file;
    std::function<std::unique_ptr<media::image_decoder>()> decoder;
    bytes signature;
    // Bytes of the end marker (JPEG) or end chunk (PNG) that close the file.
    std::size_t trailer;
};

class HostileInput : public ::testing::TestWithParam<hostile_type> {};

TEST_P(HostileInput, CutFilesFail)
{
    const hostile_type& t = GetParam();
    const bytes good = t.good_file();
    auto decoder = t.decoder();
    ASSERT_EQ(decode_error(*decoder, good), "") << "the whole file decodes";
    for (const std::size_t cut : cut_points(good.size() - t.trailer)) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(good.size()));
        const bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(decode_error(*decoder, part), "");
        // The same through a reduced-scale decode.
        media::decode_request small;
        small.width = small.height = 8;
        EXPECT_NE(decode_error(*decoder, part, small), "");
    }
}

// Every pixel is there; only the closing marker or chunk, or part of it, is
// missing. Other decoders take such files, and so do we.
TEST_P(HostileInput, FilesLackingOnlyTheirEndDecode)
{
    const hostile_type& t = GetParam();
    const bytes good = t.good_file();
    auto decoder = t.decoder();
    for (const std::uint32_t side : {0u, 8u}) {
        media::decode_request request;
        request.width = request.height = side;
        bytes whole;
        ASSERT_EQ(decode_error(*decoder, good, request, &whole), "");
        for (std::size_t cut = good.size() - t.trailer; cut < good.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(good.size()) + ", request " +
                         std::to_string(side));
            bytes pixels;
            EXPECT_EQ(decode_error(*decoder, bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)),
                                   request, &pixels),
                      "");
            EXPECT_TRUE(pixels == whole) << "the pixels of the whole file";
        }
    }
}

TEST_P(HostileInput, RandomBytesFail)
{
    const hostile_type& t = GetParam();
    auto decoder = t.decoder();
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const std::size_t size = (seed * 977) % 6000 + 1;
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_NE(decode_error(*decoder, codec_test::pattern(size, seed)), "");
        EXPECT_NE(decode_error(*decoder, random_after(t.signature, size + t.signature.size(), seed)), "");
        // The header reader survives them too, with or without an error.
        const bytes data = random_after(t.signature, size + t.signature.size(), seed);
        cutl::io::memory_reader reader(data.data(), data.size());
        try {
            decoder->read_info(&reader);
        } catch (const std::exception&) {
        }
    }
}

bytes jpeg_file()
{
    return codec_test::write_jpeg({64, 48}, codec_test::gradient(64, 48, 3));
}

bytes restart_jpeg_file()
{
    codec_test::jpeg_layout layout{64, 48};
    layout.restart_interval = 2;
    return codec_test::write_jpeg(layout, codec_test::gradient(64, 48, 3));
}

bytes progressive_jpeg_file()
{
    codec_test::jpeg_layout layout{64, 48};
    layout.progressive = true;
    return codec_test::write_jpeg(layout, codec_test::gradient(64, 48, 3));
}

bytes png_file(bool interlaced)
{
    codec_test::png_layout layout;
    layout.width = 40;
    layout.height = 30;
    layout.interlaced = interlaced;
    return codec_test::write_png(layout, codec_test::pattern(40 * 30 * 3));
}

std::unique_ptr<media::image_decoder> new_tiff_decoder() { return std::make_unique<media::tiff_decoder>(nullptr); }
std::unique_ptr<media::image_decoder> new_bmp_decoder() { return std::make_unique<media::bmp_decoder>(nullptr); }
std::unique_ptr<media::image_decoder> new_pdf_decoder() { return std::make_unique<media::mupdf_decoder>(nullptr); }

bytes tiff_file() { return codec_test::ifd_first_tiff(40, 30, codec_test::pattern(40 * 30 * 3)); }

bytes bmp_file() { return codec_test::write_bmp(40, 30, 24, 0, {}, codec_test::pattern(120 * 30)); }

bytes rle8_file()
{
    bytes runs;
    for (int y = 0; y < 30; ++y) runs.insert(runs.end(), {20, 1, 0, 4, 2, 3, 4, 5, 16, 6, 0, 0});
    // The last row ends with the end of the bitmap (two bytes), not with an end of line.
    runs.back() = 1;
    return codec_test::write_bmp(40, 30, 8, 1, codec_test::palette_of(8), runs);
}

INSTANTIATE_TEST_SUITE_P(
    Types, HostileInput,
    ::testing::Values(
        hostile_type{"jpeg", jpeg_file, [] { return std::make_unique<media::jpeg_decoder>(nullptr); },
                     {0xFF, 0xD8, 0xFF, 0xE0}, 2},
        hostile_type{"restart_jpeg", restart_jpeg_file,
                     [] { return std::make_unique<media::jpeg_decoder>(nullptr); }, {0xFF, 0xD8, 0xFF, 0xE0}, 2},
        hostile_type{"progressive_jpeg", progressive_jpeg_file,
                     [] { return std::make_unique<media::jpeg_decoder>(nullptr); }, {0xFF, 0xD8, 0xFF, 0xDB}, 2},
        hostile_type{"png", [] { return png_file(false); }, [] { return std::make_unique<media::png_decoder>(nullptr); },
                     {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, 12},
        hostile_type{"interlaced_png", [] { return png_file(true); },
                     [] { return std::make_unique<media::png_decoder>(nullptr); },
                     {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 12},
        hostile_type{"tiff", tiff_file, new_tiff_decoder, {'I', 'I', 42, 0, 8, 0, 0, 0}, 0},
        hostile_type{"bmp", bmp_file, new_bmp_decoder, {'B', 'M'}, 0},
        hostile_type{"rle8_bmp", rle8_file, new_bmp_decoder,
                     {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostileRawInput, ShortAndEmptyFilesFail)
{
    media::raw_decoder decoder(nullptr);
    media::decode_request request;
    request.pixel_format = media::pixel_formats::rgb24;
    request.width = 10;
    request.height = 10;
    request.stride = 31;
    const bytes whole = codec_test::pattern(310);
    EXPECT_EQ(decode_error(decoder, whole, request), "");
    for (const std::size_t cut : cut_points(whole.size())) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(decode_error(decoder, bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), request),
                  "raw decoder failed");
    }
}

// --- headers that promise more than the file holds ---------------------------------

// Where the first segment with the given marker starts, or 0.
std::size_t find_segment(const bytes& file, unsigned char marker)
{
    for (std::size_t i = 2; i + 4 <= file.size();) {
        if (file[i] != 0xFF) return 0;
        if (file[i + 1] == marker) return i;
        i += 2 + ((std::size_t{file[i + 2]} << 8) | file[i + 3]);
    }
    return 0;
}

// A small JPEG whose frame header claims another size; the scan data stays
// that of the small image.
bytes jpeg_claiming(std::uint32_t width, std::uint32_t height, bool progressive)
{
    codec_test::jpeg_layout layout{64, 48};
    layout.progressive = progressive;
    bytes file = codec_test::write_jpeg(layout, codec_test::gradient(64, 48, 3));
    const std::size_t frame = find_segment(file, progressive ? 0xC2 : 0xC0);
    EXPECT_NE(frame, 0u);
    // FF Cn, length, precision, then height and width.
    file[frame + 5] = static_cast<unsigned char>(height >> 8);
    file[frame + 6] = static_cast<unsigned char>(height);
    file[frame + 7] = static_cast<unsigned char>(width >> 8);
    file[frame + 8] = static_cast<unsigned char>(width);
    return file;
}

bytes png_signature() { return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}; }

bytes rgb_header(std::uint32_t width, std::uint32_t height)
{
    bytes ihdr;
    codec_test::put32(ihdr, width);
    codec_test::put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    return ihdr;
}

// Compressed rows of zeros with their filter bytes.
bytes zero_rows(std::uint32_t width, std::uint32_t rows)
{
    const bytes raw(std::size_t{rows} * (std::size_t{width} * 3 + 1), 0);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    bytes packed(size);
    compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    packed.resize(size);
    return packed;
}

bytes png_claiming(std::uint32_t width, std::uint32_t height)
{
    bytes file = png_signature();
    codec_test::chunk(file, "IHDR", rgb_header(width, height));
    codec_test::chunk(file, "IDAT", zero_rows(width, 4));
    codec_test::chunk(file, "IEND", {});
    return file;
}

// A 4 x 4 PNG with, after its header, a chunk that announces `length` bytes
// and holds a few.
bytes png_with_chunk_of(const char* type, std::uint32_t length)
{
    bytes file = png_signature();
    codec_test::chunk(file, "IHDR", rgb_header(4, 4));
    codec_test::put32(file, length);
    file.insert(file.end(), type, type + 4);
    const bytes some = codec_test::pattern(64);
    file.insert(file.end(), some.begin(), some.end());
    return file;
}

// An end-of-image marker inside the scan data ends the image there: the rows
// after it come out grey, as libjpeg makes them, and the log says why.
TEST(HostileJpegInput, EndMarkerBeforeTheLastRowLeavesGreyRows)
{
    zandor_test::temp_dir dir;
    auto context = std::make_shared<media::imaging_context>();
    context->owner = cutl::log_channel::create(dir.path(), "jpeg.log", "imaging");
    const bytes good = codec_test::write_jpeg({64, 256}, codec_test::gradient(64, 256, 3));
    const std::size_t scan = find_segment(good, 0xDA);
    ASSERT_NE(scan, 0u);
    const auto middle = static_cast<std::ptrdiff_t>(scan + (good.size() - scan) / 2);
    bytes ended(good.begin(), good.begin() + middle);
    ended.insert(ended.end(), {0xFF, 0xD9});
    bytes followed = ended;
    followed.insert(followed.end(), good.begin() + middle, good.end());
    for (const bytes* file : {&ended, &followed}) {
        SCOPED_TRACE(file->size());
        media::jpeg_decoder decoder(context);
        bytes pixels;
        ASSERT_EQ(decode_error(decoder, *file, {}, &pixels), "");
        ASSERT_EQ(pixels.size(), decoder.output_info.byte_size());
        const std::size_t stride = decoder.output_info.stride;
        const bytes last_row(pixels.end() - static_cast<std::ptrdiff_t>(stride),
                             pixels.end() - static_cast<std::ptrdiff_t>(stride - 64 * 3));
        EXPECT_EQ(last_row, bytes(64 * 3, 0x80));
    }
    std::ifstream log(context->owner->path().string());
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("jpeg: Corrupt JPEG data"), std::string::npos) << text;
}

// A progressive file cut between two scans has every row, but without the
// detail of the scans it lost: that is a cut file too.
TEST(HostileJpegInput, ProgressiveFileCutBetweenScansFails)
{
    const bytes good = progressive_jpeg_file();
    int scans = 0;
    for (std::size_t at = find_segment(good, 0xDA) + 2; at + 1 < good.size(); ++at) {
        if (good[at] != 0xFF || good[at + 1] != 0xDA) continue;
        ++scans;
        SCOPED_TRACE("cut before the scan at " + std::to_string(at));
        media::jpeg_decoder decoder(nullptr);
        EXPECT_EQ(decode_error(decoder, bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at))),
                  "jpeg decoder failed");
    }
    EXPECT_GT(scans, 2);
}

// Where the entropy-coded data that starts at `at` ends: at the first marker
// that is neither a stuffed zero nor a restart marker.
std::size_t end_of_scan_data(const bytes& file, std::size_t at)
{
    for (; at + 1 < file.size(); ++at) {
        if (file[at] != 0xFF) continue;
        const unsigned char next = file[at + 1];
        if (next != 0x00 && (next < 0xD0 || next > 0xD7)) return at;
    }
    return file.size();
}

// The progressive file with its last scan (and the tables written before it)
// repeated until the file has `scans` scans. A repeated scan refines nothing,
// as the library warns, but it costs a pass over every block of the image.
bytes jpeg_of_scans(const bytes& progressive, int scans)
{
    std::size_t last_unit = 0;
    std::size_t end = 0;
    int count = 0;
    for (std::size_t at = 2; at + 4 <= progressive.size() && progressive[at + 1] != 0xD9;) {
        EXPECT_EQ(progressive[at], 0xFF) << at;
        const std::size_t segment_end = at + 2 + ((std::size_t{progressive[at + 2]} << 8) | progressive[at + 3]);
        if (progressive[at + 1] != 0xDA) {
            at = segment_end;
            continue;
        }
        ++count;
        last_unit = end == 0 ? at : end;
        end = end_of_scan_data(progressive, segment_end);
        at = end;
    }
    EXPECT_GT(count, 2);
    EXPECT_LE(count, scans);
    bytes out(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(end));
    for (int i = count; i < scans; ++i)
        out.insert(out.end(), progressive.begin() + static_cast<std::ptrdiff_t>(last_unit),
                   progressive.begin() + static_cast<std::ptrdiff_t>(end));
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// The same JPEG as the image of a PDF page, which MuPDF reads with libjpeg.
bytes pdf_of_jpeg(const bytes& jpeg)
{
    return codec_test::write_pdf({{300, 200, "q 300 0 0 200 0 0 cm /Im0 Do Q", "<< /XObject << /Im0 5 0 R >> >>"}},
                                 pdf_test::pdf_jpeg_image(std::string(jpeg.begin(), jpeg.end()), 64, 48));
}

// No real encoder writes hundreds of scans; one that does makes every decode
// cost as many passes over the image, however small the file. So does the
// same JPEG in a PDF.
TEST(HostileJpegInput, FilesOfMoreScansThanEncodersWriteAreRefused)
{
    const bytes good = progressive_jpeg_file();
    const struct {
        int scans;
        const char* error;
    } cases[] = {{500, ""}, {501, "jpeg scans exceed 500"}, {20000, "jpeg scans exceed 500"}};
    for (const auto& c : cases) {
        const bytes file = jpeg_of_scans(good, c.scans);
        for (const std::uint32_t side : {0u, 8u}) {
            SCOPED_TRACE(std::to_string(c.scans) + " scans, request " + std::to_string(side));
            media::decode_request request;
            request.width = request.height = side;
            media::jpeg_decoder decoder(nullptr);
            EXPECT_EQ(decode_error(decoder, file, request), c.error);
            media::mupdf_decoder pages(nullptr);
            EXPECT_EQ(decode_error(pages, pdf_of_jpeg(file), request), c.error) << "in a PDF";
        }
    }
}

// zlib data that inflates to the prefix, `megabytes` MiB of the fill byte and
// the suffix, made in milliseconds: one flushed block of a MiB of the fill
// refers to nothing before it and is repeated.
std::string zlib_inflating_to(const std::string& prefix, char fill, unsigned megabytes, const std::string& suffix)
{
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    std::string out;
    auto deflate_all = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        unsigned char block[65536];
        do {
            z.next_out = block;
            z.avail_out = sizeof block;
            EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
            out.append(reinterpret_cast<char*>(block), sizeof block - z.avail_out);
        } while (z.avail_out == 0);
    };
    const std::string chunk(std::size_t{1} << 20, fill);
    deflate_all(prefix, Z_FULL_FLUSH);
    const std::size_t chunk_start = out.size();
    deflate_all(chunk, Z_FULL_FLUSH);
    const std::string chunk_data = out.substr(chunk_start);
    for (unsigned i = 1; i < megabytes; ++i) out += chunk_data;
    deflate_all(suffix, Z_FINISH);
    deflateEnd(&z);
    // The checksum of what the repeated data inflates to.
    auto adler = [](const std::string& text) {
        return adler32(1, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    };
    uLong sum = adler(prefix);
    const uLong chunk_sum = adler(chunk);
    for (unsigned i = 0; i < megabytes; ++i) sum = adler32_combine(sum, chunk_sum, static_cast<z_off_t>(chunk.size()));
    sum = adler32_combine(sum, adler(suffix), static_cast<z_off_t>(suffix.size()));
    for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<char>(sum >> (24 - 8 * i));
    return out;
}

std::string zlib_of(const std::string& text)
{
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string packed(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                        static_cast<uLong>(text.size()), 9),
              Z_OK);
    packed.resize(size);
    return packed;
}

// A stream object of the given dictionary entries whose data, deflated twice,
// is a few kilobytes and inflates to what zlib_inflating_to describes.
std::string inflating_stream(const std::string& entries, const std::string& prefix, char fill, unsigned megabytes,
                             const std::string& suffix)
{
    const std::string data = zlib_of(zlib_inflating_to(prefix, fill, megabytes, suffix));
    return "<< " + entries + " /Filter [/FlateDecode /FlateDecode] /Length " + std::to_string(data.size()) +
           " >>\nstream\n" + data + "\nendstream";
}

// A 300 x 200 point page that draws the extra object (number 5) as a form or an image.
bytes pdf_drawing(const std::string& kind, const std::string& object)
{
    const std::string name = kind == "Form" ? "/Fm0" : "/Im0";
    return codec_test::write_pdf({{300, 200, "q 300 0 0 200 0 0 cm " + name + " Do Q",
                                   "<< /XObject << " + name + " 5 0 R >> >>"}},
                                 object);
}

struct oversized_case {
    const char* name;
    std::function<bytes()> file;
    std::function<std::unique_ptr<media::image_decoder>()> decoder;
    const char* error;
};

// A small file whose one strip claims 24577 samples of 16 bits per pixel
// over 19 x 65292 pixels, well within the area limit: decoded, the strip
// would take 61 GB.
bytes tiff_of_many_samples()
{
    const bytes strip = codec_test::pattern(64);
    return codec_test::directory_first_tiff(
        {
            {256, 3, 1, 19}, {257, 3, 1, 65292}, {258, 3, 1, 16}, {259, 3, 1, 8}, {262, 3, 1, 1},
            {273, 4, 1, codec_test::tiff_data_offset(9)}, {277, 3, 1, 24577},
            {279, 4, 1, static_cast<std::uint32_t>(strip.size())}, {284, 3, 1, 1},
        },
        strip);
}

class OversizedInput : public ::testing::TestWithParam<oversized_case> {};

// 256 MB is far above what these small files need and far below what their
// headers claim.
TEST_P(OversizedInput, FailsWithoutLargeAllocations)
{
    const oversized_case& t = GetParam();
    const bytes file = t.file();
    const std::string answer = memory_test::run_with_ceiling(256, [&] {
        auto decoder = t.decoder();
        media::decode_request small;
        small.width = small.height = 16;
        const std::string full = decode_error(*decoder, file);
        const std::string reduced = decode_error(*decoder, file, small);
        return full == reduced ? full : full + " / " + reduced;
    });
    EXPECT_EQ(answer, t.error) << file.size() << " bytes";
}

std::unique_ptr<media::image_decoder> new_jpeg_decoder() { return std::make_unique<media::jpeg_decoder>(nullptr); }
std::unique_ptr<media::image_decoder> new_png_decoder() { return std::make_unique<media::png_decoder>(nullptr); }

INSTANTIATE_TEST_SUITE_P(
    Files, OversizedInput,
    ::testing::Values(
        oversized_case{"jpeg_65500_square", [] { return jpeg_claiming(65500, 65500, false); }, new_jpeg_decoder,
                       "jpeg decoder failed"},
        oversized_case{"progressive_jpeg_65500_square", [] { return jpeg_claiming(65500, 65500, true); },
                       new_jpeg_decoder, "jpeg decoder failed"},
        oversized_case{"jpeg_65500_by_1600", [] { return jpeg_claiming(65500, 1600, false); }, new_jpeg_decoder,
                       "jpeg decoder failed"},
        oversized_case{"png_100000_square", [] { return png_claiming(100000, 100000); }, new_png_decoder,
                       "png decoder failed"},
        oversized_case{"png_text_of_1_7_gb", [] { return png_with_chunk_of("tEXt", 0x65000000); }, new_png_decoder,
                       "png decoder failed"},
        oversized_case{"png_compressed_text_of_1_7_gb", [] { return png_with_chunk_of("zTXt", 0x65000000); },
                       new_png_decoder, "png decoder failed"},
        oversized_case{"png_profile_of_1_7_gb", [] { return png_with_chunk_of("iCCP", 0x65000000); },
                       new_png_decoder, "png decoder failed"},
        oversized_case{"png_private_chunk_of_1_7_gb", [] { return png_with_chunk_of("prVt", 0x65000000); },
                       new_png_decoder, "png decoder failed"},
        oversized_case{"tiff_100000_square", [] { return codec_test::ifd_first_tiff(100000, 100000, codec_test::pattern(64)); },
                       new_tiff_decoder, "tiff decoder failed"},
        oversized_case{"tiff_strip_of_24577_samples_a_pixel", tiff_of_many_samples, new_tiff_decoder,
                       "tiff decoder failed"},
        oversized_case{"bmp_100000_square", [] { return codec_test::write_bmp(100000, 100000, 24, 0, {}, codec_test::pattern(64)); },
                       new_bmp_decoder, "bmp decoder failed"},
        oversized_case{"bmp_top_down_100000_square",
                       [] { return codec_test::write_bmp(100000, -100000, 32, 0, {}, codec_test::pattern(64)); },
                       new_bmp_decoder, "bmp decoder failed"},
        oversized_case{"bmp_rle8_100000_square",
                       [] { return codec_test::write_bmp(100000, 100000, 8, 1, codec_test::palette_of(2), codec_test::pattern(64)); },
                       new_bmp_decoder, "bmp decoder failed"},
        // 14400 points square: rendered at its size, 800 MB; fitted into the
        // box of 16 pixels it renders.
        oversized_case{"pdf_page_of_200_inches", [] { return codec_test::write_pdf({{14400, 14400, "", ""}}); },
                       new_pdf_decoder, "cannot render pdf doc / "}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets the process's image area limit for one scope.
class area_limit {
public:
    explicit area_limit(std::int64_t limit) : saved_(media::decode_limits::max_image_area)
    {
        media::decode_limits::max_image_area = limit;
    }
    ~area_limit() { media::decode_limits::max_image_area = saved_; }
    area_limit(const area_limit&) = delete;
    area_limit& operator=(const area_limit&) = delete;

private:
    std::int64_t saved_;
};

struct limited_case {
    const char* name;
    std::function<bytes()> file;
    std::function<std::unique_ptr<media::image_decoder>()> decoder;
    media::decode_request request;
    std::int64_t area;
    const char* error;
};

class AreaLimit : public ::testing::TestWithParam<limited_case> {};

// The limit counts the file's pixels, also when a smaller size is asked for.
TEST_P(AreaLimit, ImagesUpToTheLimitDecodeLargerOnesAreRefused)
{
    const limited_case& t = GetParam();
    const bytes file = t.file();
    auto decoder = t.decoder();
    {
        const area_limit limit(t.area);
        EXPECT_EQ(decode_error(*decoder, file, t.request), "");
    }
    {
        const area_limit limit(t.area - 1);
        EXPECT_EQ(decode_error(*decoder, file, t.request), t.error);
    }
}

media::decode_request reduced(std::uint32_t side)
{
    media::decode_request r;
    r.width = r.height = side;
    return r;
}

media::decode_request raw_rows(std::uint32_t width, std::uint32_t height)
{
    media::decode_request r;
    r.pixel_format = media::pixel_formats::rgb24;
    r.width = width;
    r.height = height;
    r.stride = width * 3;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Types, AreaLimit,
    ::testing::Values(limited_case{"jpeg", jpeg_file, new_jpeg_decoder, {}, 64 * 48, "jpeg decoder failed"},
                      limited_case{"jpeg_reduced", jpeg_file, new_jpeg_decoder, reduced(8), 64 * 48,
                                   "jpeg decoder failed"},
                      limited_case{"png", [] { return png_file(false); }, new_png_decoder, {}, 40 * 30,
                                   "png decoder failed"},
                      limited_case{"raw", [] { return codec_test::pattern(10 * 7 * 3); },
                                   [] { return std::make_unique<media::raw_decoder>(nullptr); }, raw_rows(10, 7),
                                   10 * 7, "raw decoder failed"},
                      limited_case{"tiff", tiff_file, new_tiff_decoder, {}, 40 * 30, "tiff decoder failed"},
                      limited_case{"bmp", bmp_file, new_bmp_decoder, {}, 40 * 30, "bmp decoder failed"},
                      limited_case{"rle8_bmp", rle8_file, new_bmp_decoder, {}, 40 * 30, "bmp decoder failed"},
                      // What a PDF page costs is the size it is rendered at.
                      limited_case{"pdf", [] { return codec_test::write_pdf({{300, 200, "", ""}}); }, new_pdf_decoder, {},
                                   300 * 200, "cannot render pdf doc"},
                      limited_case{"pdf_in_a_box", [] { return codec_test::write_pdf({{300, 200, "", ""}}); },
                                   new_pdf_decoder, reduced(30), 30 * 20, "cannot render pdf doc"}),
    [](const auto& info) { return std::string(info.param.name); });

const std::string form_entries = "/Type /XObject /Subtype /Form /BBox [0 0 1 1]";

// Pages of 3 KB whose data, deflated twice, inflates to half a GiB or more.
// With the area limit at 16 million pixels a document may hold 64 MB besides
// its page's pixels and decode 128 MB; under a ceiling of 256 MB the refusal
// names the limit met, rather than whatever allocation happened to fail
// first. Before the limits the string took 1.2 GB, and each of the others
// seconds for every GiB.
TEST(HostilePdfInput, DocumentsThatInflateBeyondTheirLimitsAreRefused)
{
    const struct {
        const char* name;
        bytes file;
        const char* error;
    } cases[] = {
        // MuPDF gathers a string whole before it shows it.
        {"one string", pdf_drawing("Form", inflating_stream(form_entries, "BT (", 'A', 512, ") Tj ET")),
         "pdf memory exceeds 64 mb"},
        // Nothing is kept of these: they cost the time to inflate and read.
        {"white space", pdf_drawing("Form", inflating_stream(form_entries, "", ' ', 1024, "")),
         "pdf data exceeds 128 mb"},
        {"an image", pdf_drawing("Image", inflating_stream("/Type /XObject /Subtype /Image /Width 32768 /Height 32768 "
                                                          "/ColorSpace /DeviceGray /BitsPerComponent 8",
                                                          "", '\0', 1024, "")),
         "pdf data exceeds 128 mb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.file.size(), 8192u);
        const std::string answer = memory_test::run_with_ceiling(256, [&] {
            const area_limit limit(16000000);
            media::mupdf_decoder decoder(nullptr);
            const std::string full = decode_error(decoder, c.file);
            const std::string boxed = decode_error(decoder, c.file, reduced(16));
            return full == boxed ? full : full + " / " + boxed;
        });
        EXPECT_EQ(answer, c.error);
    }
}

// Six images of 12 MiB, each drawn over the whole page at its own size:
// together they exceed what the document may hold besides the page's pixels
// (64 MB), but each is needed only while it is drawn, so the page renders.
TEST(HostilePdfInput, ImagesThatTogetherExceedTheLimitStillRender)
{
    const unsigned width = 2048;
    const unsigned height = 2048;
    const char fills[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    std::string content;
    std::string names;
    std::vector<std::string> images;
    for (std::size_t i = 0; i < std::size(fills); ++i) {
        const std::string name = "/Im" + std::to_string(i);
        content += "q " + std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0 cm " + name + " Do Q ";
        names += name + " " + std::to_string(5 + i) + " 0 R ";
        images.push_back(inflating_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                                              " /Height " + std::to_string(height) +
                                              " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                                          "", fills[i], width * height * 3 >> 20, ""));
    }
    const std::string text =
        pdf_test::pdf_text({{width, height, content, "<< /XObject << " + names + ">> >>"}}, images);
    const bytes file(text.begin(), text.end());
    const std::string answer = memory_test::run_with_ceiling(256, [&] {
        const area_limit limit(16000000);
        media::mupdf_decoder decoder(nullptr);
        bytes pixels;
        const std::string error = decode_error(decoder, file, {}, &pixels);
        if (!error.empty()) return error;
        // The last image covers the page.
        const bool last = pixels.size() == std::size_t{width} * height * 4 && pixels[0] == 0x60 &&
                          pixels[pixels.size() - 2] == 0x60;
        return last ? std::string() : "not the last image's pixels";
    });
    EXPECT_EQ(answer, "");
}

// --- nested forms -----------------------------------------------------------------

// A 30 x 20 point page of nodes, forms or tiling patterns, numbered from
// object 5: the page names node 0 (and draws it unless an annotation shows
// it), node i fills the page red and names the nodes uses[i] in its
// resources, drawing them too when `draws`. With `patterns` the odd nodes
// are patterns; with `annotation` node 0 is the appearance of an annotation
// instead of the page's content.
struct forms_page {
    std::vector<std::vector<int>> uses;
    bool draws = true;
    bool patterns = false;
    bool annotation = false;
};

struct forms_case {
    const char* name;
    forms_page page;
};

bytes write_forms_page(const forms_page& page)
{
    const auto is_pattern = [&](int i) { return page.patterns && i % 2 == 1; };
    const auto named = [](int i) { return "/N" + std::to_string(i) + " " + std::to_string(5 + i) + " 0 R "; };
    const std::string red = "1 0 0 rg 0 0 30 20 re f ";
    std::vector<std::string> objects;
    for (std::size_t i = 0; i < page.uses.size(); ++i) {
        std::string content = red;
        std::string forms;
        std::string patterns;
        for (const int j : page.uses[i]) {
            (is_pattern(j) ? patterns : forms) += named(j);
            if (page.draws)
                content += is_pattern(j) ? "/Pattern cs /N" + std::to_string(j) + " scn 0 0 30 20 re f "
                                         : "/N" + std::to_string(j) + " Do ";
        }
        const std::string kind = is_pattern(static_cast<int>(i))
                                     ? "/Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /XStep 30 /YStep 20"
                                     : "/Type /XObject /Subtype /Form";
        objects.push_back("<< " + kind + " /BBox [0 0 30 20] /Resources << /XObject << " + forms + ">> /Pattern << " +
                          patterns + ">> >> /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    std::string content = "/N0 Do";
    // The writer puts the page's resources among its entries: the
    // annotations ride along.
    std::string resources = "<< /XObject << " + named(0) + ">> >>";
    if (page.annotation) {
        objects.push_back("<< /Type /Annot /Subtype /Square /Rect [0 0 30 20] /AP << /N 5 0 R >> >>");
        content = "";
        resources = "<< >> /Annots [" + std::to_string(4 + objects.size()) + " 0 R]";
    }
    const std::string text = pdf_test::pdf_text({{30, 20, content, resources}}, objects);
    return bytes(text.begin(), text.end());
}

// Node i names node i + 1, `depth` nodes in all.
std::vector<std::vector<int>> chain(int depth, int first = 0)
{
    std::vector<std::vector<int>> uses(static_cast<std::size_t>(first + depth));
    for (int i = first; i + 1 < first + depth; ++i) uses[static_cast<std::size_t>(i)] = {i + 1};
    return uses;
}

// A chain whose last node names the first.
std::vector<std::vector<int>> loop(int length)
{
    std::vector<std::vector<int>> uses = chain(length);
    uses.back() = {0};
    return uses;
}

// Runs the body on a thread with the stack the service gives its workers
// (1 MiB, 4 MiB under sanitizers): MuPDF's recursions meet that stack, not
// the test's main thread of 8 MiB.
std::string on_worker_stack(const std::function<std::string()>& body)
{
    struct job {
        const std::function<std::string()>& body;
        std::string answer;
    } work{body, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, cutl::thread_stack_size);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            auto& w = *static_cast<job*>(p);
            try {
                w.answer = w.body();
            } catch (const std::exception& e) {
                w.answer = std::string("thrown: ") + e.what();
            }
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attributes);
    if (made != 0) return "no thread";
    pthread_join(thread, nullptr);
    return work.answer;
}

std::string info_error(const bytes& file)
{
    media::mupdf_decoder decoder(nullptr);
    cutl::io::memory_reader reader(file.data(), file.size());
    try {
        decoder.read_info(&reader);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// "red" when the 30 x 20 page decodes with red in its middle, else what went wrong.
std::string drawn_red(const bytes& file)
{
    media::mupdf_decoder decoder(nullptr);
    bytes pixels;
    const std::string error = decode_error(decoder, file, {}, &pixels);
    if (!error.empty()) return error;
    if (pixels.size() != 30 * 20 * 4) return "not 30 x 20 pixels";
    const std::size_t middle = (10 * 30 + 15) * 4;
    return std::vector<int>(pixels.begin() + middle, pixels.begin() + middle + 4) == std::vector<int>{255, 0, 0, 255}
               ? "red"
               : "not red";
}

const char* const too_deep = "pdf forms nested deeper than 500";

// MuPDF's scan of a page for transparency, as it loads the page, follows
// the resources of every form and pattern without a bound: a chain of
// 50000 forms overflowed a worker's stack and ended the service. Chains
// longer than the bound are refused before that, whichever way they nest.
TEST(HostilePdfInput, FormsNestedDeeperThanTheBoundAreRefused)
{
    // Nodes 0 and 2 name node 1, and node 2 comes later than node 1: the
    // longest chain, 0 2 1 3 ..., passes node 1 a second time.
    std::vector<std::vector<int>> again = chain(498, 3);
    again[0] = {1, 2};
    again[1] = {3};
    again[2] = {1};
    const forms_case cases[] = {
        {"drawn_50000_deep", {chain(50000)}},
        {"named_501_deep", {chain(501), false}},
        {"forms_and_patterns_501_deep", {chain(501), false, true}},
        {"annotation_501_deep", {chain(501), false, false, true}},
        {"longest_chain_through_a_form_met_before", {again, false}},
        // Round the loop and into its first form again: 501 levels.
        {"loop_of_500", {loop(500), false}},
    };
    const media::mime_info pdf{media::mime_id::pdf, "pdf", "application/pdf", ".pdf"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = write_forms_page(c.page);
        EXPECT_EQ(on_worker_stack([&] {
                      media::mupdf_decoder decoder(nullptr);
                      return decode_error(decoder, file) + " / " + info_error(file);
                  }),
                  std::string(too_deep) + " / " + too_deep);
        // The metadata reader leaves its metadata empty.
        EXPECT_EQ(on_worker_stack([&] {
                      media::mupdf_metareader reader(nullptr);
                      cutl::io::memory_reader source(file.data(), file.size());
                      reader.read({}, {&source, pdf});
                      return std::to_string(reader.metadata.page_count);
                  }),
                  "0");
    }
}

// Pages of forms up to the bound render. A form that many name, or a
// ladder of diamonds with 2^400 ways down, counts as deep as its longest
// chain and is looked at once; a loop of forms MuPDF draws once round.
TEST(HostilePdfInput, FormsNestedUpToTheBoundRender)
{
    std::vector<std::vector<int>> shared = chain(10, 1001);
    for (int i = 1; i <= 1000; ++i) {
        shared[0].push_back(i);
        shared[static_cast<std::size_t>(i)] = {1001};
    }
    // Layer k is nodes 2k + 1 and 2k + 2; both name both of the next layer.
    std::vector<std::vector<int>> ladder(801);
    ladder[0] = {1, 2};
    for (std::size_t i = 1; i + 2 < ladder.size(); i += 2)
        ladder[i] = ladder[i + 1] = {static_cast<int>(i) + 2, static_cast<int>(i) + 3};
    const forms_case cases[] = {
        {"drawn_80_deep", {chain(80)}},
        {"named_500_deep", {chain(500), false}},
        {"forms_and_patterns_500_deep", {chain(500), false, true}},
        {"annotation_500_deep", {chain(500), false, false, true}},
        {"form_shared_by_1000", {shared}},
        {"ladder_of_400_diamonds", {ladder, false}},
        {"form_drawing_itself", {{{0}}}},
        {"two_forms_drawing_each_other", {{{1}, {0}}}},
        {"loop_of_499", {loop(499), false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = write_forms_page(c.page);
        EXPECT_EQ(on_worker_stack([&] { return drawn_red(file); }), "red");
    }
}

// A page with a link to a named destination, and a tree of names under
// the catalog that is a chain `depth` nodes deep, holding the name or not.
bytes linked_page(int depth, bool named)
{
    const std::string red = "1 0 0 rg 0 0 30 20 re f";
    // Objects 1 to 4 are the catalog, the page tree, the page and its
    // content; the link is 5 and the tree's nodes follow it.
    std::vector<std::string> objects{"<< /Type /Annot /Subtype /Link /Rect [0 0 30 20] /Dest (target) >>"};
    for (int i = 0; i + 1 < depth; ++i)
        objects.push_back("<< /Kids [" + std::to_string(7 + i) + " 0 R] /Limits [(a) (z)] >>");
    objects.push_back(std::string("<< /Names [(") + (named ? "target" : "other") + ") [3 0 R /Fit]] /Limits [(a) (z)] >>");
    const std::string text =
        pdf_test::pdf_text({{30, 20, red, "<< >> /Annots [5 0 R]"}}, objects, {}, "/Names << /Dests 6 0 R >>");
    return bytes(text.begin(), text.end());
}

// Loading a page, MuPDF looks up each link's named destination in the
// document's tree of names, by a recursion without a bound that, when the
// name is not there, tries each branch twice: a chain of 100,000 nodes
// overflowed a worker's stack, and one of 40 (a few kB) ran for days. The
// decoder follows no links, so neither may stop it from drawing the page.
TEST(HostilePdfInput, LinksToNamedDestinationsNeitherOverflowNorStall)
{
    const struct {
        const char* name;
        int depth;
        bool named;
    } cases[] = {
        {"named_100000_deep", 100000, true},
        {"absent_40_deep", 40, false},
        {"named_3_deep", 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = linked_page(c.depth, c.named);
        EXPECT_EQ(on_worker_stack([&] { return drawn_red(file) + " / " + info_error(file); }), "red / ");
    }
}

TEST(HostileRawInput, StrideBeyondTheInputAllocatesNothingLarge)
{
    const bytes input = codec_test::pattern(4096);
    const std::string answer = memory_test::run_with_ceiling(256, [&] {
        media::raw_decoder decoder(nullptr);
        media::decode_request request;
        request.pixel_format = media::pixel_formats::rgb24;
        request.width = 4;
        request.height = 2;
        request.stride = 0xFFFFFF00u;
        media::test::chunked_reader stream(input.data(), input.size());
        return decode_error(decoder, stream, request);
    });
    EXPECT_EQ(answer, "raw decoder failed");
}

}  // namespace
