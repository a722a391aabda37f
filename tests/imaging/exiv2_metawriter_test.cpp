// The Exiv2 metadata writer: camera metadata carried into JPEG, PNG and TIFF
// copies that our encoders made, read back by exiftool (Debian package
// libimage-exiftool-perl); the written image decodes and the encoded input
// stays as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/exiv2_metawriter.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/png_codec.hpp>
#include <imaging/tiff_codec.hpp>

#include "codec_fixtures.hpp"
#include "exiftool_facts.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using codec_test::bytes;

// ZANDOR_CORPUS_DIR has to be defined by the build. Nothing touches the folder here, so a missing
// corpus shows up as a failure inside the test that needs it, with the path in its message.
const fs::path corpus = ZANDOR_CORPUS_DIR;

// The id picks the codec in encoded_copy and decoded_size, the name labels the failing round, and
// the extension, with its dot, is appended to "out" for the file exiftool reads.
const media::mime_info jpeg{media::mime_id::jpeg, "jpeg", "image/jpeg", ".jpg"};
const media::mime_info png{media::mime_id::png, "png", "image/png", ".png"};
const media::mime_info tiff{media::mime_id::tiff, "tiff", "image/tiff", ".tif"};

// What exiftool reads of a file, as numbers where it can.
nlohmann::json exiftool(const std::string& path)
{
    // With -n exiftool prints raw values, so an orientation compares as the number 6 and not as a
    // phrase, and -j answers a JSON array with one object per file.
    const auto out = codec_test::run_tool({"exiftool", "-j", "-n", "-Orientation", "-DateTimeOriginal", "-GPSLatitude",
                                           "-GPSLongitude", "-Make", "-Model", "-Comment", "-PNG:Description", "-ExifImageWidth",
                                           "-ExifImageHeight", path});
    // A run without a result becomes a null JSON value, whose empty() is true; the camera test
    // asserts on that before it compares anything.
    if (!out) return {};
    nlohmann::json facts = nlohmann::json::parse(out->begin(), out->end()).at(0);
    // The path differs between any two files, so it would spoil the comparison of once.tif with
    // twice.tif. Without it, a file that has none of the requested tags leaves an empty object.
    facts.erase("SourceFile");
    return facts;
}

// The encoded copy of a photograph: decoded at a reduced size and written
// by our own encoder of the type.
bytes encoded_copy(const std::string& photo, const media::mime_info& type)
{
    // The copy is smaller than the photograph, so size tags merely carried over from the source
    // would not match the written image.
    media::decode_request request;
    request.width = request.height = 200;
    auto decoded = codec_test::decode_with<media::jpeg_decoder>(codec_test::read_file(photo), request);
    media::encode_options options;
    options.mime = type;
    options.quality = 0.8;
    // Whatever is neither JPEG nor PNG is encoded as TIFF. A further type needs its own branch
    // here and in decoded_size.
    if (type.id == media::mime_id::jpeg) return codec_test::encode_with<media::jpeg_encoder>(options, decoded.output, decoded.pixels);
    if (type.id == media::mime_id::png) return codec_test::encode_with<media::png_encoder>(options, decoded.output, decoded.pixels);
    return codec_test::encode_with<media::tiff_encoder>(options, decoded.output, decoded.pixels);
}

// Writes source's metadata into the encoded image; answers the output.
bytes write_metadata(const bytes& source, const media::mime_info& source_type, const bytes& encoded,
                     const media::mime_info& type)
{
    // Source and target get separate readers, each with its own position, so the same bytes can be
    // passed as both, as the in-place TIFF test does.
    cutl::io::memory_reader from(source.data(), source.size());
    cutl::io::memory_reader to(encoded.data(), encoded.size());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    media::exiv2_metawriter writer_component(nullptr);
    writer_component.write({&from, source_type}, {&to, type}, &writer);
    // Copies the result out, because the buffer ends with this function.
    return bytes(out.data, out.data + out.size);
}

// Runs the full decoder and keeps only the size, so a file whose pixels were damaged by the
// metadata write does not pass on its header alone. The declared type picks the decoder, not the
// content.
media::bitmap_size decoded_size(const bytes& file, const media::mime_info& type)
{
    if (type.id == media::mime_id::jpeg) return codec_test::decode_with<media::jpeg_decoder>(file).output.size();
    if (type.id == media::mime_id::png) return codec_test::decode_with<media::png_decoder>(file).output.size();
    return codec_test::decode_with<media::tiff_decoder>(file).output.size();
}

// Runs three photographs through three target types, nine rounds in all. Each round encodes a
// small copy, writes the photograph's metadata into it and compares what exiftool reads from the
// result with what it reads from the photograph.
TEST(Exiv2Metawriter, CameraMetadataReadsBackEqualFromEveryType)
{
    // A missing tool or corpus fails this test, as nearly all of it depends on them; the two tests
    // below return early without exiftool, after the checks that do not need it.
    if (!imaging_test::exiftool_facts::available()) FAIL() << "exiftool not installed (libimage-exiftool-perl)";
    const fs::path photos = corpus / "photos";
    if (!fs::is_directory(photos)) FAIL() << "corpus folder missing: " << photos;
    // GPS with make and model; orientation 6; a JPEG comment.
    const std::vector<fs::path> sources{photos / "gps" / "DSCN0010.jpg", photos / "camera" / "canon_hdr_YES.jpg",
                                        photos / "camera" / "Nikon_D70.jpg"};
    // One folder serves all rounds: the next photograph overwrites out.jpg, out.png and out.tif,
    // so each file has to be read within its own round.
    zandor_test::temp_dir dir;
    for (const auto& photo : sources) {
        const nlohmann::json expected = exiftool(photo.string());
        ASSERT_FALSE(expected.empty());
        const bytes source = codec_test::read_file(photo.string());
        for (const auto& type : {jpeg, png, tiff}) {
            SCOPED_TRACE(photo.filename().string() + " into " + type.name);
            const bytes encoded = encoded_copy(photo.string(), type);
            // The writer reads straight from the memory of encoded, so a separate copy is needed
            // to notice a change made there.
            const bytes before = encoded;
            const bytes written = write_metadata(source, jpeg, encoded, type);
            EXPECT_EQ(encoded, before) << "the encoded input is left as it was";
            // Added metadata must make the file larger. The assertion stops here, since decoding
            // an empty output would only hide the cause.
            ASSERT_GT(written.size(), encoded.size());
            const media::bitmap_size size = decoded_size(written, type);
            EXPECT_EQ(size, decoded_size(encoded, type));

            const std::string path = dir / ("out" + type.extension);
            codec_test::write_file(path, written);
            const nlohmann::json got = exiftool(path);
            for (const char* key : {"Orientation", "DateTimeOriginal", "GPSLatitude", "GPSLongitude", "Make", "Model"}) {
                // Not every photograph needs to carry all six tags. A tag the source lacks is
                // passed over, not checked for absence in the copy.
                if (!expected.contains(key)) continue;
                // The null default turns a lost tag into a plain mismatch that names the key,
                // where a direct lookup would not.
                EXPECT_EQ(got.value(key, nlohmann::json()), expected[key]) << key;
            }
            // These two are compared with the decoded copy and not with the photograph, because
            // the writer has to replace the camera's size by the new one. A missing tag reads as 0
            // and fails.
            EXPECT_EQ(got.value("ExifImageWidth", 0u), size.width);
            EXPECT_EQ(got.value("ExifImageHeight", 0u), size.height);
            // A PNG keeps a comment as its description; TIFF has no comment to carry one.
            if (type.id == media::mime_id::tiff) {
                EXPECT_FALSE(got.contains("Comment"));
            } else if (expected.contains("Comment")) {
                // The tag is requested as PNG:Description, but the JSON key comes without the
                // group name.
                const char* key = type.id == media::mime_id::png ? "Description" : "Comment";
                EXPECT_EQ(got.value(key, nlohmann::json()), expected["Comment"]);
            }
        }
    }
}

// Given the metadata it already holds, a TIFF's directories change only in
// place: Exiv2 then hands nothing over, and the output used to stay empty.
TEST(Exiv2Metawriter, TiffRewrittenInPlaceStillReachesTheOutput)
{
    const fs::path photo = corpus / "photos" / "gps" / "DSCN0010.jpg";
    if (!fs::exists(photo)) FAIL() << "corpus file missing: " << photo;
    // The first write moves the JPEG's metadata into a TIFF; that result is then both source and
    // target of the second write, which leaves nothing to add.
    const bytes once = write_metadata(codec_test::read_file(photo.string()), jpeg, encoded_copy(photo.string(), tiff), tiff);
    const bytes before = once;
    const bytes twice = write_metadata(once, tiff, once, tiff);
    EXPECT_EQ(once, before);
    // An empty output stops the test here, before the decoder is given nothing to read.
    ASSERT_EQ(twice.size(), once.size());
    EXPECT_EQ(decoded_size(twice, tiff), decoded_size(once, tiff));
    if (!imaging_test::exiftool_facts::available()) return;
    zandor_test::temp_dir dir;
    codec_test::write_file(dir / "once.tif", once);
    codec_test::write_file(dir / "twice.tif", twice);
    EXPECT_EQ(exiftool(dir / "twice.tif"), exiftool(dir / "once.tif"));
}

// The source is a generated gradient from our own encoder, so it has no camera tags to offer; the
// size tags have to come from the target image.
TEST(Exiv2Metawriter, SourceWithoutMetadataStillGetsTheSizeTags)
{
    bytes pixels = codec_test::gradient(64, 48, 3);
    media::encode_options options;
    options.mime = jpeg;
    options.quality = 0.9;
    // The last argument is the row length in bytes: 64 pixels of 3 bytes make 192, without
    // padding.
    const media::bitmap_info info({64, 48}, media::pixel_formats::rgb24, 192);
    const bytes plain = codec_test::encode_with<media::jpeg_encoder>(options, info, pixels);
    options.mime = png;
    const bytes encoded = codec_test::encode_with<media::png_encoder>(options, info, pixels);
    const bytes written = write_metadata(plain, jpeg, encoded, png);
    // The extra parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(decoded_size(written, png), (media::bitmap_size{64, 48}));
    if (!imaging_test::exiftool_facts::available()) return;
    zandor_test::temp_dir dir;
    codec_test::write_file(dir / "out.png", written);
    const nlohmann::json got = exiftool(dir / "out.png");
    EXPECT_EQ(got.value("ExifImageWidth", 0), 64);
    EXPECT_EQ(got.value("ExifImageHeight", 0), 48);
}

// One component and one writer serve all calls but two, and the good call comes last, so it also
// shows that earlier failures leave the component usable.
TEST(Exiv2Metawriter, ArgumentsAndUnreadableImagesFail)
{
    bytes pixels = codec_test::gradient(16, 8, 3);
    media::encode_options options;
    options.mime = jpeg;
    const bytes image = codec_test::encode_with<media::jpeg_encoder>(options, media::bitmap_info({16, 8}, media::pixel_formats::rgb24, 48), pixels);
    const bytes text{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    media::exiv2_metawriter component(nullptr);
    // Makes new readers for each call, so every call starts at the first byte, and turns the
    // outcome into a string: the exception's text, or an empty one for success.
    auto error = [&](const bytes& source, const media::mime_info& source_type, const bytes& target,
                     const media::mime_info& target_type, cutl::io::sequential_stream* output) -> std::string {
        cutl::io::memory_reader from(source.data(), source.size());
        cutl::io::memory_reader to(target.data(), target.size());
        try {
            component.write({&from, source_type}, {&to, target_type}, output);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(error(image, jpeg, image, jpeg, nullptr), "undefined argument");
    EXPECT_EQ(error(image, {}, image, jpeg, &writer), "unknown image format");
    EXPECT_EQ(error(image, jpeg, image, {}, &writer), "unknown image format");
    // Both types claim JPEG here, so it is the content that fails, and the message tells which
    // side was unreadable.
    EXPECT_EQ(error(text, jpeg, image, jpeg, &writer), "cannot open source image");
    EXPECT_EQ(error(image, jpeg, text, jpeg, &writer), "cannot open target image");
    // An output that takes nothing is an error, not a written image.
    codec_test::failing_writer refusing(0);
    EXPECT_NE(error(image, jpeg, image, jpeg, &refusing), "");
    EXPECT_EQ(error(image, jpeg, image, jpeg, &writer), "");
    EXPECT_GT(out.size, image.size());
}

}  // namespace
