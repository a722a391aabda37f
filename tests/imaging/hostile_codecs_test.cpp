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
#include <imaging/jpeg_codec.hpp>
#include <imaging/png_codec.hpp>
#include <imaging/raw_codec.hpp>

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
    codec_test::jpeg_spec spec{64, 48};
    spec.progressive = true;
    return codec_test::write_jpeg(spec, codec_test::gradient(64, 48, 3));
}

bytes png_file(bool interlaced)
{
    codec_test::png_spec spec;
    spec.width = 40;
    spec.height = 30;
    spec.interlaced = interlaced;
    return codec_test::write_png(spec, codec_test::pattern(40 * 30 * 3));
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
                     {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}}),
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

}  // namespace
