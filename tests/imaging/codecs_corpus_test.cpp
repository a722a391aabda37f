// Real camera files: every one is identified by content, every JPEG and TIFF
// decodes, and at full size a JPEG's pixels equal those of libjpeg-turbo's
// djpeg (Debian package libjpeg-turbo-progs) byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/mime_types.hpp>
#include <imaging/tiff_codec.hpp>

#include "codec_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using codec_test::bytes;

const fs::path corpus = ZANDOR_CORPUS_DIR;

// Directory iteration comes in no fixed order, so the paths are sorted to make runs and their
// failures comparable. Everything but the .md notes is returned, so a stray file still reaches the
// test that reports it. A missing root throws, which is why the tests check their folder before
// calling this.
std::vector<fs::path> images_under(const fs::path& root)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().extension() != ".md") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// What one decode leaves behind. The decoder dies with decode_file, so its output description is
// copied here next to the pixels it describes.
struct decoded {
    media::bitmap_info output;
    cutl::memory_buffer pixels;
};

// Returns nothing and fills d, because gtest's ASSERT macros need a void function. A file that
// fails to open ends this helper alone; the caller goes on with an untouched d.
template <class Decoder = media::jpeg_decoder>
void decode_file(const fs::path& path, const media::decode_request& request, decoded& d)
{
    cutl::io::windows::unbuffered::file_reader file;
    ASSERT_TRUE(file.open(path.string()).ok()) << path;
    cutl::io::memory_writer writer(d.pixels);
    Decoder decoder(nullptr);
    decoder.decode(request, &file, &writer);
    d.output = decoder.output_info;
}

TEST(CodecsCorpus, EveryPhotoIsIdentifiedAndDecodes)
{
    if (!fs::is_directory(corpus / "photos")) FAIL() << "corpus folder missing: " << corpus / "photos";
    const media::mime_types table;
    int jpegs = 0;
    for (const auto& path : images_under(corpus / "photos")) {
        SCOPED_TRACE(path.string());
        const media::mime_info type = table.find_by_file(path.string());
        const std::string ext = path.extension().string();
        if (ext == ".jpg") {
            EXPECT_EQ(type.mime, "image/jpeg");
        } else if (ext == ".tiff" || ext == ".tif") {
            EXPECT_EQ(type.mime, "image/tiff");
            decoded d;
            EXPECT_NO_THROW(decode_file<media::tiff_decoder>(path, {}, d));
            EXPECT_TRUE(d.output.is_complete());
            // The buffer must hold exactly the bytes that the reported format and size call for,
            // neither a short last row nor anything extra.
            EXPECT_EQ(d.pixels.size, d.output.byte_size());
            continue;
        } else {
            ADD_FAILURE() << "unexpected file in the corpus";
            continue;
        }
        ++jpegs;
        for (const std::uint32_t box : {0u, 256u}) {
            media::decode_request request;
            request.width = request.height = box;
            decoded d;
            EXPECT_NO_THROW(decode_file(path, request, d)) << "box " << box;
            EXPECT_EQ(d.output.format, media::pixel_formats::rgb24);
            EXPECT_EQ(d.pixels.size, d.output.byte_size());
        }
    }
    // An empty folder would pass the loop without checking anything, so at least 31 JPEGs must
    // have been seen.
    EXPECT_GT(jpegs, 30);
}

// The 1280 × 720 preview of a 5120 × 2880 photograph is decoded at a
// quarter of its size, which gives it exactly, not at half.
TEST(CodecsCorpus, LargePhotosDecodeAtAQuarterForTheirPreview)
{
    for (const char* name : {"large/safelanding-5120x2880.jpg", "large/volna-5120x2880-progressive.jpg"}) {
        SCOPED_TRACE(name);
        if (!fs::is_regular_file(corpus / name)) FAIL() << "corpus file missing: " << corpus / name;
        media::decode_request request;
        request.width = 1280;
        request.height = 720;
        decoded d;
        decode_file(corpus / name, request, d);
        // 5120 / 4 = 1280 and 2880 / 4 = 720; a decode at half size would report 2560 × 1440 and
        // fail here.
        EXPECT_EQ(d.output.size(), (media::bitmap_size{1280, 720}));
    }
}

TEST(CodecsCorpus, FullSizeJpegPixelsEqualDjpeg)
{
    if (!fs::is_directory(corpus)) FAIL() << "corpus folder missing: " << corpus;
    if (!codec_test::tool_available("djpeg")) FAIL() << "djpeg not installed (Debian package libjpeg-turbo-progs)";
    for (const auto& path : images_under(corpus)) {
        if (path.extension() != ".jpg") continue;
        SCOPED_TRACE(path.string());
        const auto reference = codec_test::run_tool({"djpeg", "-ppm", path.string()});
        ASSERT_TRUE(reference) << "djpeg failed";
        std::uint32_t width = 0, height = 0;
        const auto rgb = codec_test::netpbm_to_rgb(*reference, width, height);
        ASSERT_TRUE(rgb) << "djpeg output not understood";
        decoded d;
        decode_file(path, {}, d);
        // Fatal, because unpad below walks the buffer with djpeg's height and width, which fit it
        // if the sizes agree.
        ASSERT_EQ(d.output.size(), (media::bitmap_size{width, height}));
        // Our rows lie a stride apart and may end in padding, while djpeg's are packed: a
        // 5120-pixel row is 15360 bytes. The padding is dropped before comparing.
        const bytes ours = codec_test::unpad(d.pixels.data, height, d.output.stride, std::size_t{width} * 3);
        // EXPECT_TRUE keeps gtest from printing the buffers; the first differing offset is enough.
        EXPECT_TRUE(ours == *rgb) << "pixels differ from djpeg at " << codec_test::first_difference(ours, *rgb);
    }
}

}  // namespace
