// PDF pages through MuPDF: sizes, page counts and rendered pixels of
// documents written by hand, the metadata reader's thumbnail, and documents
// that cannot be rendered.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/mupdf_codec.hpp>
#include <imaging/png_codec.hpp>

#include "codec_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

using codec_test::bytes;
namespace pf = media::pixel_formats;

// An A4 page with a red square from (100, 100) to (300, 300) points.
bytes a4()
{
    // PDF coordinates count from the bottom left, so the square lies in the lower left of the
    // picture. Its middle, (200, 200), is 642 points below the top edge.
    return codec_test::write_pdf({{595, 842, codec_test::pdf_fill(1, 0, 0, 100, 100, 200, 200), ""}});
}

// Ten pages of growing width, page i filled with grey i × 20.
bytes ten_pages()
{
    std::vector<codec_test::pdf_page> pages;
    for (int i = 0; i < 10; ++i) {
        // Turns an 8-bit grey into the 0 to 1 range of PDF colours: page index 3 gives 60 / 255.
        // The 1000 × 1000 fill is larger than the widest page, 290 × 300, so no white margin is
        // left.
        const double grey = i * 20 / 255.0;
        pages.push_back({200.0 + 10 * i, 300, codec_test::pdf_fill(grey, grey, grey, 0, 0, 1000, 1000), ""});
    }
    return codec_test::write_pdf(pages);
}

// The pixel at (x, y) from the top left of a decode.
const unsigned char* pixel(const codec_test::decoded& d, std::uint32_t x, std::uint32_t y)
{
    // The widening to size_t keeps the products from being computed in 32 bits. There is no range
    // check, so x and y must lie inside the decoded size, and the pointer is good only as long as
    // `d` lives.
    return d.pixels.data() + std::size_t{y} * d.output.stride + std::size_t{x} * (d.output.format.bits_per_pixel / 8);
}

// A side of 0 is left open: it follows from the other side, or from the page when both are 0.
// `page` counts from 0.
media::decode_request box(std::uint32_t width, std::uint32_t height, std::uint32_t page = 0)
{
    media::decode_request r;
    r.width = width;
    r.height = height;
    r.page = page;
    return r;
}

// A file that cannot be opened reads as an empty string, so an absent log shows up as a failed
// search in the caller.
std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MupdfDecoder, PageSizeAndCountComeFromTheFirstPage)
{
    // The ten pages grow from 200 to 290 points in width, so a width of 200 proves that the first
    // page was measured and not a later one.
    for (const auto& [name, file, width, height, pages] :
         {std::tuple{"a4", a4(), 595u, 842u, 1u}, std::tuple{"ten_pages", ten_pages(), 200u, 300u, 10u}}) {
        SCOPED_TRACE(name);
        cutl::io::memory_reader reader(file.data(), file.size());
        media::mupdf_decoder decoder(nullptr);
        decoder.read_info(&reader);
        // At 72 pixels per inch one point is one pixel, so A4 comes out as 595 × 842. The stride
        // has no padding: 595 × 4 = 2380 bytes.
        const media::bitmap_info expected({width, height}, pf::rgba32_premultiplied, width * 4,
                                          media::resolution(72, media::resolution::unit_inch));
        EXPECT_EQ(decoder.source_info.size(), expected.size());
        EXPECT_EQ(decoder.source_info.format, expected.format);
        EXPECT_EQ(decoder.source_info.stride, expected.stride);
        EXPECT_EQ(decoder.source_info.resolution, expected.resolution);
        EXPECT_EQ(decoder.source_info.page_count, pages);
        bool open = false;
        EXPECT_TRUE(reader.is_open(open).ok() && open) << "the caller's stream stays open";
    }
}

TEST(MupdfDecoder, RendersThePageFittedIntoTheRequest)
{
    struct size_case {
        const char* name;
        media::decode_request request;
        media::bitmap_size expected;
    };
    // The page keeps its proportions and the open side is rounded up. In the box, 595 × 300 / 842
    // = 211.995 becomes 212; for width 300, 842 × 300 / 595 = 424.5 becomes 425; for height 421,
    // 595 × 421 / 842 = 297.5 becomes 298.
    const std::vector<size_case> cases{
        {"natural", box(0, 0), {595, 842}},
        {"box", box(300, 300), {212, 300}},
        {"width_only", box(300, 0), {300, 425}},
        {"height_only", box(0, 421), {298, 421}},
    };
    const bytes file = a4();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = codec_test::decode_with<media::mupdf_decoder>(file, c.request);
        ASSERT_EQ(d.output.size(), c.expected);
        EXPECT_EQ(d.output.format, pf::rgba32_premultiplied);
        EXPECT_EQ(d.output.stride, c.expected.width * 4);
        EXPECT_EQ(d.source.size(), (media::bitmap_size{595, 842}));
        // The square's middle is red, the corners are opaque white.
        const double scale = double(c.expected.width) / 595;
        // The square's middle in PDF points is turned to rows from the top by 842 - 200, then
        // scaled. In the 300 box the scale is 212 / 595, which gives pixel (71, 228).
        const auto* red = pixel(d, std::uint32_t(200 * scale), std::uint32_t((842 - 200) * scale));
        // Compared as ints so that a failure prints numbers and not characters. With alpha 255,
        // premultiplying leaves the colours as they are.
        EXPECT_EQ(std::vector<int>(red, red + 4), (std::vector<int>{255, 0, 0, 255}));
        const auto* corner = pixel(d, 0, 0);
        EXPECT_EQ(std::vector<int>(corner, corner + 4), (std::vector<int>{255, 255, 255, 255}));
    }
}

TEST(MupdfDecoder, RendersTheRequestedPageInTheRequestedFormat)
{
    const bytes file = ten_pages();
    // Index 3 is the fourth page, 200 + 3 × 10 = 230 points wide. Both the source size and the
    // grey below depend on this page being chosen.
    media::decode_request request = box(0, 0, 3);
    request.pixel_format = pf::rgb24;
    const auto d = codec_test::decode_with<media::mupdf_decoder>(file, request);
    EXPECT_EQ(d.source.size(), (media::bitmap_size{230, 300}));
    EXPECT_EQ(d.source.page_count, 10u);
    ASSERT_EQ(d.output.format, pf::rgb24);
    ASSERT_EQ(d.output.size(), (media::bitmap_size{230, 300}));
    const auto* p = pixel(d, 100, 100);
    // A tolerance of one level allows for rounding on the way from 60 / 255 back to 8 bits.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], 60, 1) << "page 4 is grey 60";
}

// Documents that cannot be rendered fail with the component's text and
// leave MuPDF's reason in the log.
TEST(MupdfDecoder, UnusableDocumentsFailClearly)
{
    zandor_test::temp_dir dir;
    const auto channel = cutl::log_channel::create(dir.path(), "pdf.log", "pdf");
    auto context = std::make_shared<media::imaging_context>();
    // The decoder gets the log channel through its context. The searches at the end of the test
    // depend on this link.
    context->owner = channel;

    // Random /O and /U: the empty password opens it neither as user nor as owner.
    const std::string encrypt = "<< /Filter /Standard /V 1 /R 2 /P -4 /O <" + std::string(64, 'a') + "> /U <" +
                                std::string(64, 'b') + "> >>";
    // A proper PDF header line followed by 3000 bytes of filler: the start looks right, but there
    // is no document behind it.
    bytes garbage{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'};
    const bytes noise = codec_test::pattern(3000, 9);
    garbage.insert(garbage.end(), noise.begin(), noise.end());
    struct bad {
        const char* name;
        bytes file;
        media::decode_request request;
        const char* read_info_error;  // null when read_info succeeds
        // Never null, since each case must fail in decode, including those whose read_info
        // succeeds.
        const char* decode_error;
    };
    // The last page of ten has index 9, so index 10 is the first one out of range. A width of
    // 0xFFFFFFFF is -1 when read as a signed 32-bit number, and it is refused with a message of
    // its own. In both cases the document itself is fine, so read_info must not throw.
    const std::vector<bad> cases{
        {"not_a_pdf", bytes{'n', 'o', 't', ' ', 'p', 'd', 'f'}, {}, "cannot identify pdf doc", "cannot render pdf doc"},
        {"damaged", garbage, {}, "cannot identify pdf doc", "cannot render pdf doc"},
        {"password", codec_test::write_pdf({{}}, encrypt, "/Encrypt 5 0 R /ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>]"),
         {}, "cannot identify pdf doc", "cannot render pdf doc"},
        {"page_beyond_the_last", ten_pages(), box(0, 0, 10), nullptr, "cannot render pdf doc"},
        {"no_pages", codec_test::write_pdf({}), {}, "cannot identify pdf doc", "cannot render pdf doc"},
        {"negative_width", a4(), box(0xFFFFFFFF, 10), nullptr, "invalid bitmap size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media::mupdf_decoder decoder(context);
        cutl::io::memory_reader header(c.file.data(), c.file.size());
        if (c.read_info_error) {
            try {
                decoder.read_info(&header);
                ADD_FAILURE() << "read";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.read_info_error);
            }
        } else {
            EXPECT_NO_THROW(decoder.read_info(&header));
        }
        // Decode gets a reader of its own that stands at the start, because read_info has already
        // used the first one. The decoder object is the same for both calls.
        cutl::io::memory_reader input(c.file.data(), c.file.size());
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        try {
            decoder.decode(c.request, &input, &writer);
            ADD_FAILURE() << "rendered";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.decode_error);
        }
        // After a failed decode the output info must still be the default, so that a caller cannot
        // take it for a finished picture.
        EXPECT_EQ(decoder.output_info, media::bitmap_info());
    }
    const std::string log = read_text(channel->path().string());
    EXPECT_NE(log.find("mupdf: the document needs a password"), std::string::npos) << log;
    // The log counts pages from 1, so the requested index 10 appears as page 11.
    EXPECT_NE(log.find("mupdf: no page 11 in a document of 10"), std::string::npos) << log;
}

// A page box without width or height: scaling it into a request divided by
// zero.
TEST(MupdfDecoder, PageWithoutAreaIsAnError)
{
    // UserUnit sets the size of a page's unit, so 0 leaves a page without area although its
    // MediaBox is a normal 595 × 842.
    for (const std::string& page : {std::string("/UserUnit 0")}) {
        SCOPED_TRACE(page);
        bytes file = codec_test::write_pdf({{595, 842, "", ""}});
        std::string text(file.begin(), file.end());
        // Text put in front of this key lands inside the page's own dictionary, where the new
        // entry has to be.
        const std::size_t at = text.find("/MediaBox");
        ASSERT_NE(at, std::string::npos);
        // The cross-reference offsets after the page move; MuPDF repairs them.
        text.insert(at, page + " ");
        file.assign(text.begin(), text.end());
        // Natural size, a full box and a single side: each kind of request must refuse the page
        // and write no bytes.
        for (const auto& request : {box(0, 0), box(100, 100), box(100, 0)}) {
            cutl::io::memory_reader input(file.data(), file.size());
            cutl::memory_buffer out;
            cutl::io::memory_writer writer(out);
            media::mupdf_decoder decoder(nullptr);
            try {
                decoder.decode(request, &input, &writer);
                ADD_FAILURE() << "rendered " << decoder.output_info.width << " × " << decoder.output_info.height;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "cannot render pdf doc");
            }
            EXPECT_EQ(out.size, 0u);
        }
        cutl::io::memory_reader header(file.data(), file.size());
        media::mupdf_decoder decoder(nullptr);
        // Reading the info alone must fail as well, before a size of zero can reach a caller.
        EXPECT_THROW(decoder.read_info(&header), std::runtime_error);
    }
}

// The rendered rows that the output refused used to count as a decoded page.
TEST(MupdfDecoder, FailedWriteIsAnError)
{
    const bytes file = a4();
    // The 100 × 100 box gives a picture of 71 × 100 pixels, or 28400 bytes, so neither amount of
    // room is enough. With 0 the first write is refused, with 1000 a later one.
    for (const std::uint64_t room : {0ull, 1000ull}) {
        SCOPED_TRACE(room);
        cutl::io::memory_reader input(file.data(), file.size());
        codec_test::failing_writer output(room);
        media::mupdf_decoder decoder(nullptr);
        try {
            decoder.decode(box(100, 100), &input, &output);
            ADD_FAILURE() << "a refused write passed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cannot render pdf doc");
        }
    }
}

// MuPDF reads the JPEG images of a page with libjpeg's standard messages,
// which printed warnings such as "Corrupt JPEG data" to standard error.
TEST(MupdfDecoder, JpegWarningsGoToTheLogNotToStandardError)
{
    zandor_test::temp_dir dir;
    const auto channel = cutl::log_channel::create(dir.path(), "imaging.log", "imaging");
    // No context is passed to the decode below, so the JPEG messages have to reach this channel
    // through the environment.
    ASSERT_TRUE(media::environment::initialize(channel));
    bytes jpeg = codec_test::write_jpeg({16, 16}, codec_test::gradient(16, 16, 3));
    // Two stray bytes before the Huffman tables: libjpeg warns and goes on.
    const unsigned char huffman_tables[] = {0xFF, 0xC4};
    const auto dht = std::search(jpeg.begin(), jpeg.end(), std::begin(huffman_tables), std::end(huffman_tables));
    // Had the marker not been found, the stray bytes would go to the end of the file instead of in
    // front of the tables.
    ASSERT_NE(dht, jpeg.end());
    // Neither byte is 0xFF, so libjpeg cannot take them for a marker. It skips them up to the next
    // one and reports them.
    jpeg.insert(dht, {0x12, 0x34});
    const std::string image = pdf_test::pdf_jpeg_image(std::string(jpeg.begin(), jpeg.end()), 16, 16);
    // The image is object 5, which the page's resources refer to by number, so both have to change
    // together. The matrix stretches the 16 × 16 image over the full 64 × 64 page.
    const bytes file = codec_test::write_pdf({{64, 64, "q 64 0 0 64 0 0 cm /Im1 Do Q", "<< /XObject << /Im1 5 0 R >> >>"}}, image);
    // Capturing surrounds the decode alone, so that output from the setup or the shutdown cannot
    // disturb the comparison.
    testing::internal::CaptureStderr();
    const auto d = codec_test::decode_with<media::mupdf_decoder>(file);
    const std::string printed = testing::internal::GetCapturedStderr();
    media::environment::shutdown();
    // The damage must cost a warning only, and the page is still rendered at full size.
    EXPECT_EQ(d.output.size(), (media::bitmap_size{64, 64}));
    EXPECT_EQ(printed, "");
    const std::string log = read_text(channel->path().string());
    EXPECT_NE(log.find("jpeg: Corrupt JPEG data"), std::string::npos) << log;
}

TEST(MupdfMetareader, ReadsSizeAndCountAndRendersAPngThumbnail)
{
    const media::mime_info pdf{media::mime_id::pdf, "pdf", "application/pdf", ".pdf"};
    const bytes file = a4();
    media::mupdf_metareader reader(nullptr);
    cutl::io::memory_reader source(file.data(), file.size());
    // Default options ask for no thumbnail, which is why has_thumbnail must stay false after this
    // call.
    reader.read({}, {&source, pdf});
    EXPECT_EQ(reader.metadata.mime, "application/pdf");
    EXPECT_EQ(reader.metadata.width, 595u);
    EXPECT_EQ(reader.metadata.height, 842u);
    EXPECT_EQ(reader.metadata.page_count, 1);
    EXPECT_EQ(reader.metadata.resolution, media::resolution(72, media::resolution::unit_inch));
    EXPECT_FALSE(reader.metadata.has_thumbnail);

    // A single side is not enough to define a box: 300 × 0 gives the same 114 × 160 as no size at
    // all. The 60 × 60 box is honoured: 595 × 60 / 842 = 42.4 becomes 43.
    struct thumbnail_case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        media::bitmap_size expected;
    };
    // Rounded outward: 595 × 160 / 842 = 113.1 becomes 114.
    for (const auto& c : {thumbnail_case{"default_box", 0, 0, {114, 160}}, thumbnail_case{"one_side_only", 300, 0, {114, 160}},
                          thumbnail_case{"own_box", 60, 60, {43, 60}}}) {
        SCOPED_TRACE(c.name);
        media::metadata_options options;
        options.thumbnail = true;
        options.thumbnail_width = c.width;
        options.thumbnail_height = c.height;
        // Each round reads from a new stream, while the same metareader is used again and has to
        // fill its metadata anew.
        cutl::io::memory_reader again(file.data(), file.size());
        cutl::memory_buffer unused;
        cutl::io::memory_writer output(unused);
        reader.extract(options, {&again, pdf}, &output);
        // The thumbnail is handed over in the metadata. The output stream stays untouched although
        // one is passed in.
        EXPECT_EQ(unused.size, 0u);
        EXPECT_EQ(reader.metadata.page_count, 1);
        ASSERT_TRUE(reader.metadata.has_thumbnail);
        EXPECT_EQ(reader.metadata.thumbnail_mime, "image/png");
        EXPECT_EQ(reader.metadata.thumbnail_extension, ".png");
        EXPECT_EQ((media::bitmap_size{reader.metadata.thumbnail_width, reader.metadata.thumbnail_height}), c.expected);
        // The thumbnail is decoded again to prove that it is a real PNG whose size agrees with the
        // one stated in the metadata.
        const bytes png(reader.metadata.thumbnail.data, reader.metadata.thumbnail.data + reader.metadata.thumbnail.size);
        const auto d = codec_test::decode_with<media::png_decoder>(png);
        EXPECT_EQ(d.output.size(), c.expected);
        EXPECT_EQ(d.output.format, pf::rgb24) << "RGB, without alpha";
    }
}

// Two kinds of failure are kept apart. Bad content is swallowed and leaves the metadata at its
// defaults, while a wrong call, with a type that is not PDF or a null stream, throws
// invalid_argument.
TEST(MupdfMetareader, UnreadableDocumentLeavesTheMetadataEmpty)
{
    const media::mime_info pdf{media::mime_id::pdf, "pdf", "application/pdf", ".pdf"};
    const bytes text{'n', 'o', 't', ' ', 'p', 'd', 'f'};
    media::mupdf_metareader reader(nullptr);
    cutl::io::memory_reader source(text.data(), text.size());
    EXPECT_NO_THROW(reader.read({}, {&source, pdf}));
    EXPECT_EQ(reader.metadata.mime, "");
    EXPECT_EQ(reader.metadata.width, 0u);
    EXPECT_EQ(reader.metadata.page_count, 0);
    EXPECT_THROW(reader.read({}, {&source, media::mime_info{}}), std::invalid_argument);
    EXPECT_THROW(reader.read({}, {nullptr, pdf}), std::invalid_argument);
}

}  // namespace
