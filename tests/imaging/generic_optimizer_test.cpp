// The generic optimizer over the process registry: when it copies and when
// it re-encodes, the sizes it writes, what it does with metadata.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/generic_optimizer.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/png_codec.hpp>

#include "codec_fixtures.hpp"
#include "expect_throw.hpp"
#include "temp_dir.hpp"

namespace {

using codec_test::bytes;

// Gives each test its own log channel in a temporary directory, an initialized imaging environment
// and a factory from the process registry. A test builds its options, calls optimize(), and then
// judges the written bytes, the reported result or the log.
class GenericOptimizer : public ::testing::Test {
protected:
    void SetUp() override
    {
        channel = cutl::log_channel::create(dir.path(), "imaging.log", "imaging");
        // A fatal failure here keeps the test body from running, though TearDown still runs.
        ASSERT_TRUE(media::environment::initialize(channel));
        factory = media::imaging::instance()->create_factory(channel);
        types = media::mime_types::instance();
    }
    void TearDown() override
    {
        // The fixture drops its factory while the environment is still up. Members are destroyed
        // only after TearDown returns, so leaving this to the destructor would reverse the order.
        factory.reset();
        media::environment::shutdown();
    }

    media::mime_info type(std::int32_t id) const { return types->find_by_id(id); }

    struct outcome {
        bytes file;
        media::image_result result;
    };

    // Runs one whole optimization in memory with a newly created optimizer, so the result returned
    // belongs to this run alone. The source type is used twice: to choose the optimizer and to
    // label the input.
    outcome optimize(const bytes& file, std::int32_t source_type, const media::optimize_options& options)
    {
        const auto optimizer = factory->create_optimizer(type(source_type));
        EXPECT_TRUE(optimizer);
        EXPECT_EQ(optimizer->name, "generic_optimizer");
        cutl::io::memory_reader input(file.data(), file.size());
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        optimizer->optimize(options, {&input, type(source_type)}, &writer);
        // The bytes are copied out because the buffer and the optimizer's result end with this
        // call.
        return {bytes(out.data, out.data + out.size), optimizer->result};
    }

    media::optimize_options options(std::int32_t target_type, std::uint32_t width, std::uint32_t height,
                                    bool copy_metadata = true) const
    {
        media::optimize_options o;
        // A target type of 0 leaves the mime unset, which stands for keeping the source's type.
        if (target_type) o.mime = type(target_type);
        o.size_function = media::const_optimize_func{width, height};
        o.quality = 0.9;
        o.copy_metadata = copy_metadata;
        return o;
    }

    // Reads the log from disk on each call and looks for the text as a plain substring, so a
    // message from anywhere in the current test counts.
    bool logged(const std::string& text) const
    {
        const bytes log = codec_test::read_file(channel->path().string());
        return std::string(log.begin(), log.end()).find(text) != std::string::npos;
    }

    // Declared first and so destroyed last, after the channel whose log file lies in it.
    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> channel;
    std::shared_ptr<media::imaging_factory> factory;
    std::shared_ptr<media::mime_types> types;
};

bytes gradient_jpeg(std::uint32_t width, std::uint32_t height)
{
    codec_test::jpeg_layout layout;
    layout.width = width;
    layout.height = height;
    return codec_test::write_jpeg(layout, codec_test::gradient(width, height, 3));
}

// The markers of a JPEG up to its first scan.
std::vector<unsigned> jpeg_markers(const bytes& file)
{
    std::vector<unsigned> markers;
    // Starts behind the two bytes of SOI, which has no length field.
    std::size_t pos = 2;
    while (pos + 4 <= file.size() && file[pos] == 0xFF) {
        const unsigned marker = file[pos + 1];
        markers.push_back(marker);
        // Entropy-coded data follows the scan header and has no segment lengths to step over. The
        // 0xDA itself is already in the list.
        if (marker == 0xDA) break;
        // The big-endian length counts its own two bytes but not the two of the marker: a length
        // of 16 moves the position by 18.
        pos += 2 + ((std::size_t{file[pos + 2]} << 8) | file[pos + 3]);
    }
    return markers;
}

// A segment inserted right after SOI.
bytes with_segment(bytes file, unsigned marker, const std::string& payload)
{
    bytes segment{0xFF, static_cast<unsigned char>(marker)};
    // The length field includes itself: the nine characters of "a comment" give 11, written as 00
    // 0B. A payload may have at most 65533 bytes to fit.
    const std::size_t length = payload.size() + 2;
    segment.push_back(static_cast<unsigned char>(length >> 8));
    segment.push_back(static_cast<unsigned char>(length & 0xFF));
    segment.insert(segment.end(), payload.begin(), payload.end());
    // Inserting at offset 2 puts each new segment before those added earlier, so repeated calls
    // build the file in reverse order.
    file.insert(file.begin() + 2, segment.begin(), segment.end());
    return file;
}

TEST_F(GenericOptimizer, CopiesWhatFitsAndReencodesWhatIsSmallerOrOfAnotherType)
{
    const bytes source = gradient_jpeg(64, 48);
    struct sample {
        const char* what;
        std::int32_t target_type;  // 0 keeps the source's
        std::uint32_t box_width, box_height;
        bool copied;
        std::uint32_t width, height;
        std::int32_t written_type;
    };
    // Turning the box neither forces a re-encode nor turns the picture: 48 x 64 still gives 64 x
    // 48. A smaller box is met exactly even when its shape differs, as with 40 x 20, which does
    // not keep the 4:3 ratio.
    const sample samples[] = {
        {"same size", 0, 64, 48, true, 64, 48, media::mime_id::jpeg},
        {"the box turned", 0, 48, 64, true, 64, 48, media::mime_id::jpeg},
        {"a larger box", media::mime_id::jpeg, 640, 480, true, 64, 48, media::mime_id::jpeg},
        {"smaller", 0, 32, 24, false, 32, 24, media::mime_id::jpeg},
        {"to exactly the box", 0, 40, 20, false, 40, 20, media::mime_id::jpeg},
        {"another type alone", media::mime_id::png, 64, 48, false, 64, 48, media::mime_id::png},
        {"another type, the box turned", media::mime_id::png, 48, 64, false, 64, 48, media::mime_id::png},
        {"another type and smaller", media::mime_id::png, 16, 12, false, 16, 12, media::mime_id::png},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.what);
        const auto out = optimize(source, media::mime_id::jpeg, options(s.target_type, s.box_width, s.box_height));
        // A copy is recognized by byte equality with the source, so a re-encode of the same size
        // would not pass for one.
        EXPECT_EQ(out.file == source, s.copied);
        EXPECT_EQ(out.result.info.width, s.width);
        EXPECT_EQ(out.result.info.height, s.height);
        EXPECT_EQ(out.result.mime.id, s.written_type);
        // The type is detected from the written bytes as well, so a result that merely reports the
        // right type is not enough.
        const auto written = types->find_by_content(out.file.data(), out.file.size());
        EXPECT_EQ(written.id, s.written_type);
        codec_test::decoded pixels = s.written_type == media::mime_id::png
                                         ? codec_test::decode_with<media::png_decoder>(out.file)
                                         : codec_test::decode_with<media::jpeg_decoder>(out.file);
        EXPECT_EQ(pixels.source.width, s.width);
        EXPECT_EQ(pixels.source.height, s.height);
    }
}

TEST_F(GenericOptimizer, AReducedScaleDecodeStaysCloseToAFullDecodeResized)
{
    // 1024 x 768 to 256 x 192: the decoder takes a 1/2 scale, the resizer the rest.
    const bytes source = gradient_jpeg(1024, 768);
    // PNG output is lossless, so the difference measured below comes from the scaling path and not
    // from a second JPEG compression.
    const auto out = optimize(source, media::mime_id::jpeg, options(media::mime_id::png, 256, 192));
    const auto small = codec_test::decode_with<media::png_decoder>(out.file);
    const auto full = codec_test::decode_with<media::jpeg_decoder>(source);
    // Fatal on purpose, because the matrix below reads rows of 256 pixels from this buffer.
    ASSERT_EQ(small.output.width, 256u);
    // The matrix wraps the decoded pixels without copying them, so the decoded object must outlive
    // it. The stride is passed because rows may be padded.
    const cv::Mat in(768, 1024, CV_8UC3, const_cast<unsigned char*>(full.pixels.data()), full.output.stride);
    cv::Mat expected;
    cv::resize(in, expected, cv::Size(256, 192), 0, 0, cv::INTER_AREA);
    const cv::Mat got(192, 256, CV_8UC3, const_cast<unsigned char*>(small.pixels.data()), small.output.stride);
    // The L1 norm adds the absolute differences of all 147456 samples (256 x 192 x 3). Dividing by
    // that count gives the mean error per sample, which must stay below one level of 255.
    EXPECT_LT(cv::norm(got, expected, cv::NORM_L1) / (256.0 * 192 * 3), 1.0);
}

TEST_F(GenericOptimizer, InterpolationNamesReachTheResizer)
{
    // A 4 x 4 checker of black and white to 2 x 2: nearest keeps pure black
    // or white, area averages to grey; an unknown name is area.
    bytes rows;
    // Three equal bytes make one pixel, black where x + y is even. Each 2 x 2 block holds two of
    // either colour, so its average is about 127, strictly between the limits tested below.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) rows.insert(rows.end(), 3, (x + y) % 2 ? 255 : 0);
    codec_test::png_layout layout;
    const bytes source = codec_test::write_png(layout, rows);
    const struct {
        const char* name;
        bool grey;
    } samples[] = {{"nearest", false}, {"fastest", false}, {"best", true}, {"area", true}, {"", true}, {"fant", true}};
    for (const auto& s : samples) {
        SCOPED_TRACE(s.name);
        // Without a target type the output stays PNG, so a pure 0 or 255 survives encoding
        // unchanged.
        auto o = options(0, 2, 2);
        o.interpolation = s.name;
        const auto out = optimize(source, media::mime_id::png, o);
        const auto pixels = codec_test::decode_with<media::png_decoder>(out.file);
        ASSERT_EQ(pixels.output.width, 2u);
        const unsigned char first = pixels.pixels[0];
        // One sample is enough, since all four blocks hold the same mix. The braces print it as a
        // number and not as a character.
        EXPECT_EQ(first > 0 && first < 255, s.grey) << int{first};
    }
}

TEST_F(GenericOptimizer, WithoutCopyMetadataAnUnchangedJpegLosesItsMetadataSegmentsOnly)
{
    const bytes plain = gradient_jpeg(64, 48);
    bytes source = with_segment(plain, 0xFE, "a comment");
    // The explicit length keeps the NUL inside the identifier; a plain literal would end before
    // it.
    source = with_segment(source, 0xED, std::string("Photoshop 3.0\0", 14) + "8BIM");
    source = with_segment(source, 0xE2, std::string("ICC_PROFILE\0", 12) + "\x01\x01profile");
    // This segment shares marker 0xE2 with the colour profile, so telling them apart takes the
    // identifier in the payload, not the marker alone.
    source = with_segment(source, 0xE2, std::string("MPF\0", 4) + "MM");
    source = with_segment(source, 0xE1, std::string("Exif\0\0", 6) + "MM positions");
    source = with_segment(source, 0xE0, std::string("JFXX\0", 5) + "\x10thumb");
    // Bytes after the end marker, as some phones append a second picture.
    source.insert(source.end(), {0xFF, 0xD8, 0xFF, 0xD9});

    const auto out = optimize(source, media::mime_id::jpeg, options(0, 64, 48, false));
    // The plain file's own segments must all remain, even where a dropped segment used the same
    // marker.
    auto expected = jpeg_markers(plain);
    expected.insert(expected.begin(), 0xE2);  // the colour profile stays where it was
    EXPECT_EQ(jpeg_markers(out.file), expected);
    // The profile adds 4 bytes of marker and length, 12 of identifier and 9 of data. Nothing else
    // may remain, so the four bytes appended after the end marker are gone too.
    EXPECT_EQ(out.file.size(), plain.size() + 4 + 12 + 9);
    EXPECT_EQ(out.result.info.width, 64u);
    EXPECT_EQ(out.result.mime.id, media::mime_id::jpeg);
    // The coded picture itself is unchanged.
    EXPECT_EQ(codec_test::decode_with<media::jpeg_decoder>(out.file).pixels,
              codec_test::decode_with<media::jpeg_decoder>(plain).pixels);
    // With copy-metadata the same file is copied as it is.
    EXPECT_EQ(optimize(source, media::mime_id::jpeg, options(0, 64, 48, true)).file, source);
}

TEST_F(GenericOptimizer, WithoutCopyMetadataAnUnchangedPngLosesItsTextExifAndTimeChunks)
{
    codec_test::png_layout layout;
    // A resolution makes the writer emit a pHYs chunk: 9 bytes of data plus 12 of length, type and
    // checksum, the 21 used in the offsets below.
    layout.x_per_metre = layout.y_per_metre = 3780;
    const bytes rows = codec_test::pattern(4 * 4 * 3);
    const bytes plain = codec_test::write_png(layout, rows);
    // IHDR (8 + 25 bytes) and pHYs come first; the extra chunks go after them.
    bytes source(plain.begin(), plain.begin() + 33 + 21);
    const bytes after(plain.begin() + 33 + 21, plain.end());
    codec_test::chunk(source, "tEXt", bytes{'G', 'P', 'S', 0, '4', '5'});
    codec_test::chunk(source, "eXIf", bytes{'M', 'M', 0, 42});
    codec_test::chunk(source, "tIME", bytes(7, 1));
    codec_test::chunk(source, "gAMA", bytes{0, 0, 0xB1, 0x8F});
    // An unknown ancillary chunk. It is missing from the expected file, so it is dropped along
    // with the text, Exif and time chunks.
    codec_test::chunk(source, "zzZz", bytes{1, 2, 3});
    source.insert(source.end(), after.begin(), after.end());
    // Bytes after IEND are expected to be dropped as well.
    source.insert(source.end(), {'t', 'a', 'i', 'l'});

    const auto out = optimize(source, media::mime_id::png, options(0, 4, 4, false));
    // Of the five inserted chunks only gAMA is expected back, at its old place between pHYs and
    // the image data.
    bytes expected(plain.begin(), plain.begin() + 33 + 21);
    codec_test::chunk(expected, "gAMA", bytes{0, 0, 0xB1, 0x8F});
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(out.file, expected) << codec_test::first_difference(out.file, expected);
}

TEST_F(GenericOptimizer, CopyMetadataAcrossTypesWritesTheImageAndWarns)
{
    // The size stays the same, so the change of type alone causes the re-encode; copy_metadata is
    // on by default.
    const auto out = optimize(gradient_jpeg(64, 48), media::mime_id::jpeg, options(media::mime_id::png, 64, 48));
    EXPECT_EQ(out.result.mime.id, media::mime_id::png);
    EXPECT_TRUE(logged("cannot copy metadata between different formats from: image/jpeg to: image/png"));
}

TEST_F(GenericOptimizer, CopyMetadataWithoutAWriterForTheTypeWritesTheImageAndWarns)
{
    // The registry's writers are set aside for this test.
    auto registry = media::imaging::instance();
    auto writers = std::move(registry->metadata_writers);
    // A moved-from container has unspecified contents, so it is emptied explicitly.
    registry->metadata_writers.clear();
    // The smaller box forces a re-encode; at 64 x 48 the file would be copied whole.
    const auto out = optimize(gradient_jpeg(64, 48), media::mime_id::jpeg, options(0, 32, 24));
    // The registry is shared by the process, so later tests need its writers back.
    registry->metadata_writers = std::move(writers);
    EXPECT_EQ(out.result.info.width, 32u);
    EXPECT_EQ(codec_test::decode_with<media::jpeg_decoder>(out.file).source.width, 32u);
    EXPECT_TRUE(logged("cannot create metadata writer"));
}

TEST_F(GenericOptimizer, RefusesMissingArgumentsAndTypesWithoutCodecs)
{
    const bytes source = gradient_jpeg(16, 16);
    // Built directly instead of through the factory, and reused for every call below so that the
    // last check covers them all.
    media::generic_optimizer optimizer(factory->context);
    cutl::io::memory_reader input(source.data(), source.size());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    const auto jpeg = type(media::mime_id::jpeg);
    using zandor_test::expect_throw_text;
    expect_throw_text<std::invalid_argument>([&] { optimizer.optimize(options(0, 8, 8), {&input, jpeg}, nullptr); },
                                             "undefined argument");
    expect_throw_text<std::invalid_argument>([&] { optimizer.optimize(options(0, 8, 8), {nullptr, jpeg}, &writer); },
                                             "undefined argument");
    // Here the stream is present but its type is left empty.
    expect_throw_text<std::invalid_argument>([&] { optimizer.optimize(options(0, 8, 8), {&input, {}}, &writer); },
                                             "undefined argument");
    // The bytes are still a JPEG: the declared type, not the content, decides which decoder is
    // asked for.
    expect_throw_text(
        [&] { optimizer.optimize(options(0, 8, 8), {&input, type(media::mime_id::gif)}, &writer); },
        "cannot create decoder");
    expect_throw_text([&] { optimizer.optimize(options(media::mime_id::gif, 8, 8), {&input, jpeg}, &writer); },
                      "cannot create encoder");
    // An unchanged file that the output does not take.
    codec_test::failing_writer refusing(10);
    // The box equals the source's 16 x 16, so this takes the copy path and not the encoder.
    expect_throw_text([&] { optimizer.optimize(options(0, 16, 16), {&input, jpeg}, &refusing); },
                      "cannot copy stream");
    EXPECT_EQ(optimizer.result.mime.id, media::mime_id::none) << "the result is filled only on success";
}

}  // namespace
