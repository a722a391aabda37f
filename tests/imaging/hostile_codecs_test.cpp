// Damaged input to the decoders: cut files, empty files and random bytes
// give an exception with a clear text, never a crash or a partial success.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <imaging/bmp_codec.hpp>
#include <imaging/image_limits.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/png_codec.hpp>
#include <imaging/raw_codec.hpp>
#include <imaging/tiff_codec.hpp>

#include "codec_fixtures.hpp"

namespace {

using codec_test::bytes;

// Decodes the bytes; answers the exception's text, or "" when it decoded.
std::string decode_error(media::image_decoder& decoder, const bytes& data, const media::decode_request& request = {})
{
    // A block of at least one byte, so that even an empty file has an address.
    const bytes block = data.empty() ? bytes(1) : data;
    cutl::io::memory_reader reader(block.data(), data.size());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    try {
        decoder.decode(request, &reader, &writer);
    } catch (const std::exception& e) {
        return e.what()[0] ? e.what() : "(empty text)";
    }
    return "";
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
};

class HostileInput : public ::testing::TestWithParam<hostile_type> {};

TEST_P(HostileInput, CutFilesFail)
{
    const hostile_type& t = GetParam();
    const bytes good = t.good_file();
    auto decoder = t.decoder();
    ASSERT_EQ(decode_error(*decoder, good), "") << "the whole file decodes";
    for (const std::size_t cut : cut_points(good.size())) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(good.size()));
        const bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_NE(decode_error(*decoder, part), "");
        // The same through a reduced-scale decode.
        media::decode_request small;
        small.width = small.height = 8;
        EXPECT_NE(decode_error(*decoder, part, small), "");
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

bytes tiff_file() { return codec_test::ifd_first_tiff(40, 30, codec_test::pattern(40 * 30 * 3)); }

bytes bmp_file() { return codec_test::write_bmp(40, 30, 24, 0, {}, codec_test::pattern(120 * 30)); }

bytes rle8_file()
{
    bytes runs;
    for (int y = 0; y < 30; ++y) runs.insert(runs.end(), {20, 1, 0, 4, 2, 3, 4, 5, 16, 6, 0, 0});
    // The last row ends with the end of the bitmap, not with an end of line.
    runs.back() = 1;
    return codec_test::write_bmp(40, 30, 8, 1, codec_test::palette_of(8), runs);
}

INSTANTIATE_TEST_SUITE_P(
    Types, HostileInput,
    ::testing::Values(
        hostile_type{"jpeg", jpeg_file, [] { return std::make_unique<media::jpeg_decoder>(nullptr); }, {0xFF, 0xD8, 0xFF, 0xE0}},
        hostile_type{"progressive_jpeg", progressive_jpeg_file,
                     [] { return std::make_unique<media::jpeg_decoder>(nullptr); }, {0xFF, 0xD8, 0xFF, 0xDB}},
        hostile_type{"png", [] { return png_file(false); }, [] { return std::make_unique<media::png_decoder>(nullptr); },
                     {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}},
        hostile_type{"interlaced_png", [] { return png_file(true); },
                     [] { return std::make_unique<media::png_decoder>(nullptr); },
                     {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}},
        hostile_type{"tiff", tiff_file, [] { return std::make_unique<media::tiff_decoder>(nullptr); }, {'I', 'I', 42, 0, 8, 0, 0, 0}},
        hostile_type{"bmp", bmp_file, [] { return std::make_unique<media::bmp_decoder>(nullptr); }, {'B', 'M'}},
        hostile_type{"rle8_bmp", rle8_file, [] { return std::make_unique<media::bmp_decoder>(nullptr); },
                     {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The process-wide area limit for the duration of a test.
class area_limit {
public:
    explicit area_limit(std::uint64_t pixels) : saved_(media::max_image_area()) { media::set_max_image_area(pixels); }
    ~area_limit() { media::set_max_image_area(saved_); }
    area_limit(const area_limit&) = delete;
    area_limit& operator=(const area_limit&) = delete;

private:
    std::uint64_t saved_;
};

// A few bytes that claim 100000 × 100000 pixels must not make a decoder ask
// for 30 GB: the limit is checked before anything is allocated.
TEST(HostileDimensions, DecodersRefuseImagesOverTheAreaLimit)
{
    const bytes few = codec_test::pattern(64);
    struct claim {
        const char* name;
        bytes file;
        std::function<std::unique_ptr<media::image_decoder>()> decoder;
    };
    const std::vector<claim> claims{
        {"tiff", codec_test::ifd_first_tiff(100000, 100000, few), [] { return std::make_unique<media::tiff_decoder>(nullptr); }},
        {"bmp", codec_test::write_bmp(100000, 100000, 24, 0, {}, few), [] { return std::make_unique<media::bmp_decoder>(nullptr); }},
        {"bmp_top_down", codec_test::write_bmp(100000, -100000, 32, 0, {}, few),
         [] { return std::make_unique<media::bmp_decoder>(nullptr); }},
        {"bmp_rle8", codec_test::write_bmp(100000, 100000, 8, 1, codec_test::palette_of(2), few),
         [] { return std::make_unique<media::bmp_decoder>(nullptr); }},
    };
    for (const auto& c : claims) {
        SCOPED_TRACE(c.name);
        auto decoder = c.decoder();
        EXPECT_EQ(decode_error(*decoder, c.file), "image too large");
    }
    // The limit is the process's: a smaller one refuses smaller images.
    const area_limit small(40 * 30 - 1);
    auto tiff = std::make_unique<media::tiff_decoder>(nullptr);
    EXPECT_EQ(decode_error(*tiff, tiff_file()), "image too large");
    auto bmp = std::make_unique<media::bmp_decoder>(nullptr);
    EXPECT_EQ(decode_error(*bmp, bmp_file()), "image too large");
    media::set_max_image_area(40 * 30);
    EXPECT_EQ(decode_error(*tiff, tiff_file()), "");
}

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

}  // namespace
