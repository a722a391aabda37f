// The header-only metadata reader as a component: type dispatch, errors,
// the record it hands out and its XMP packet.

#include <gtest/gtest.h>

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/fast_metareader.hpp>

#include "metareader_fixtures.hpp"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using header_test::exif_block;
using header_test::jpeg_builder;
using header_test::tiff_builder;
using meta_test::source_bytes;

// Every reader gets a context of its own, so the tests share no state through it.
media::fast_metareader make_reader() { return media::fast_metareader(std::make_shared<media::imaging_context>()); }

// A camera-like JPEG: Exif block (IFD0 fields, Exif fields, optional
// thumbnail directory), then a frame of the given size.
std::string camera_jpeg(std::uint32_t width, std::uint32_t height, const std::string& date_time,
                        const std::string& original, std::uint16_t orientation, const std::string& thumbnail = "",
                        std::uint32_t claimed_length = 0)
{
    tiff_builder t;
    // The Exif size is fixed at 4000 by 3000 and differs from the frame sizes the tests pass in,
    // so a wrong width tells which source it was taken from.
    std::vector<header_test::tiff_field> ifd0 = {t.long_field(256, 4000), t.long_field(257, 3000)};
    // Zero leaves the orientation field out altogether, as an empty string does for either date.
    if (orientation) ifd0.push_back(t.short_field(274, orientation));
    if (!date_time.empty()) ifd0.push_back(t.ascii_field(306, date_time));
    std::vector<header_test::tiff_field> exif;
    if (!original.empty()) exif.push_back(t.ascii_field(36867, original));
    // Keeps the Exif directory from being empty when no original date is wanted; this field
    // carries no date.
    if (exif.empty()) exif.push_back(t.short_field(41729, 1));
    // Directories are built from the inside out: IFD0 stores the offset of the Exif directory,
    // which is known only once that one has been added. The same holds for IFD0 itself and
    // set_first.
    const std::uint32_t sub = t.add_ifd(exif);
    ifd0.push_back(t.long_field(media::tiff_tag::exif_ifd, sub));
    const std::uint32_t first = t.add_ifd(ifd0);
    t.set_first(first);
    if (!thumbnail.empty()) {
        const std::uint32_t blob = t.add_blob(thumbnail);
        // The thumbnail directory holds the offset of the JPEG bytes in field 513 and their length
        // in 514. A claimed length replaces only the stored number, not the bytes, which is how a
        // test makes a directory promise more than there is.
        const std::uint32_t ifd1 = t.add_ifd({t.short_field(259, 6), t.long_field(513, blob),
                                              t.long_field(514, claimed_length ? claimed_length
                                                                               : static_cast<std::uint32_t>(thumbnail.size()))});
        t.set_next(first, ifd1);
    }
    jpeg_builder b;
    // The Exif block comes before the frame header. Only two bytes of image data follow the scan
    // header, enough for tests that look at headers and never decode the pixels.
    b.exif(t.data()).frame(width, height).segment(0xDA, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10));
    b.raw(std::string("\x12\x34", 2)).end();
    return b.data();
}

// Expects the call to throw Error, or a type derived from it, with exactly this text. An exception
// of another kind is not caught here and ends the test as a failure in GoogleTest.
template <class Error>
void expect_error(const std::function<void()>& call, const char* text)
{
    try {
        call();
        // Records the failure without leaving the test, so the remaining calls are still checked.
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

TEST(FastMetareader, NameAndTypes)
{
    auto reader = make_reader();
    EXPECT_EQ(reader.name, "fast_metareader");
    EXPECT_TRUE(reader.supports(meta_test::mime_of(media::mime_id::jpeg)));
    EXPECT_TRUE(reader.supports(meta_test::mime_of(media::mime_id::tiff)));
    for (const std::int32_t id : {media::mime_id::none, media::mime_id::png, media::mime_id::bmp, media::mime_id::pdf}) {
        EXPECT_FALSE(reader.supports(meta_test::mime_of(id))) << id;
    }
}

// One reader goes through all three blocks on purpose: a value left over from an earlier image
// would show up in a later one.
TEST(FastMetareader, ReadsJpegAndTiffHeaders)
{
    auto reader = make_reader();
    {
        // The frame header's size wins over the Exif one; the original date
        // over the modification date; the MIME text is the source's.
        source_bytes s(camera_jpeg(640, 480, "2015:06:01 12:00:00", "2015:05:30 08:00:00", 6), media::mime_id::jpeg);
        reader.read({}, s.source);
        // This refers to the reader's own record, which the next read overwrites, so each block
        // takes its values before reading again.
        const auto& m = reader.metadata;
        EXPECT_EQ(m.mime, "image/jpeg");
        EXPECT_TRUE(m.has_exif);
        EXPECT_EQ(m.width, 640u);
        EXPECT_EQ(m.height, 480u);
        EXPECT_EQ(m.orientation, 6);
        EXPECT_EQ(m.date, time_from_string("2015-05-30 08:00:00"));
        EXPECT_FALSE(m.has_thumbnail);
    }
    {
        // The next read starts from a cleared record.
        source_bytes s(meta_test::tiny_jpeg(), media::mime_id::jpeg);
        reader.read({}, s.source);
        const auto& m = reader.metadata;
        EXPECT_FALSE(m.has_exif);
        EXPECT_EQ(m.width, 64u);
        // Without Exif the orientation is 0, meaning not given, and not 1; the 6 and the date of
        // the image before must both be gone.
        EXPECT_EQ(m.orientation, 0);
        EXPECT_TRUE(m.date.is_not_a_date_time());
    }
    {
        tiff_builder t(false);
        // A TIFF has no frame header, so the size comes from fields 256 and 257, here stored as
        // short values where the JPEG tests use long ones. With no original date, the modification
        // date in field 306 is taken.
        t.set_first(t.add_ifd({t.short_field(256, 300), t.short_field(257, 200), t.short_field(274, 3),
                               t.ascii_field(306, "2010:05:12 10:20:30")}));
        source_bytes s(t.data(), media::mime_id::tiff);
        reader.read({}, s.source);
        const auto& m = reader.metadata;
        EXPECT_EQ(m.mime, "image/tiff");
        EXPECT_EQ(m.width, 300u);
        EXPECT_EQ(m.height, 200u);
        EXPECT_EQ(m.orientation, 3);
        EXPECT_EQ(m.date, time_from_string("2010-05-12 10:20:30"));
    }
}

// A JPEG whose Exif block comes without a frame header (cut short, or a
// marker stream of metadata only) still has the Exif values; the size only
// when the Exif block names it.
TEST(FastMetareader, ExifWithoutAFrameHeader)
{
    struct exif_case {
        const char* name;
        std::vector<header_test::tiff_field> ifd0;
        std::uint32_t width;
        std::uint32_t height;
    };
    // This builder only makes the fields; exif_block puts them into a block for each case.
    const tiff_builder t;
    const exif_case cases[] = {
        {"orientation and date", {t.short_field(274, 6), t.ascii_field(306, "2011:02:03 04:05:06")}, 0, 0},
        {"with a size", {t.long_field(256, 4000), t.long_field(257, 3000), t.short_field(274, 6),
                         t.ascii_field(306, "2011:02:03 04:05:06")}, 4000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jpeg_builder b;
        // No frame is added between the Exif block and the end, so a width of 0 in the first case
        // means that no size was found, and that is not an error for a JPEG.
        b.exif(exif_block(c.ifd0)).end();
        source_bytes s(b.data(), media::mime_id::jpeg);
        auto reader = make_reader();
        reader.read({}, s.source);
        const auto& m = reader.metadata;
        EXPECT_EQ(m.mime, "image/jpeg");
        EXPECT_EQ(m.orientation, 6);
        EXPECT_EQ(m.date, time_from_string("2011-02-03 04:05:06"));
        EXPECT_EQ(m.width, c.width);
        EXPECT_EQ(m.height, c.height);

        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        // The stream has already been through read and is not rewound here, so extract has to cope
        // with wherever that left it.
        reader.extract({}, s.source, &writer);
        EXPECT_NE(out.view().find("tiff:Orientation=\"6\""), std::string::npos) << out.view();
    }
}

TEST(FastMetareader, EmbeddedThumbnails)
{
    // The preview is 32 by 24 and the picture 640 by 480, so the two sizes cannot be confused.
    const std::string preview = meta_test::tiny_jpeg(32, 24);
    struct thumb_case {
        const char* name;
        std::string bytes;
        std::uint32_t claimed_length;  // 0: the real one
        bool taken;
    };
    // The limit is 64 KiB, or 65536 bytes, so 65537 is the first length above it. 5000 is well
    // within the limit but more than the Exif block holds, which makes it a separate check.
    const thumb_case cases[] = {
        {"a small JPEG", preview, 0, true},
        {"not a JPEG", std::string(100, 'x'), 0, false},
        {"longer than 64 KiB", preview, 65537, false},
        {"running past the block", preview, 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source_bytes s(camera_jpeg(640, 480, "", "2015:05:30 08:00:00", 1, c.bytes, c.claimed_length), media::mime_id::jpeg);
        auto reader = make_reader();
        reader.read({}, s.source);  // a damaged thumbnail never fails the read
        const auto& m = reader.metadata;
        EXPECT_EQ(m.has_thumbnail, c.taken);
        // The picture's own size is still reported when its thumbnail is refused.
        EXPECT_EQ(m.width, 640u);
        if (c.taken) {
            EXPECT_EQ(m.thumbnail_width, 32u);
            EXPECT_EQ(m.thumbnail_height, 24u);
            EXPECT_EQ(m.thumbnail_mime, "image/jpeg");
            EXPECT_EQ(m.thumbnail_extension, ".jpg");
            EXPECT_EQ(m.thumbnail.view(), preview);
        } else {
            // A refused thumbnail must leave no bytes behind, not just a cleared flag.
            EXPECT_EQ(m.thumbnail.size, 0u);
        }
    }
}

TEST(FastMetareader, ExtractWritesTheFactsAsXmp)
{
    // The packet is searched for pieces and not compared as a whole, so the order of its
    // attributes stays free.
    struct packet_case {
        const char* name;
        std::string image;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // The first image has only the original date, yet the packet names it tiff:DateTime and
    // rewrites it from 2015:05:30 08:00:00 to 2015-05-30T08:00:00. Facts the image lacks are left
    // out, not written as zero or as empty text.
    const packet_case cases[] = {
        {"size, orientation and date", camera_jpeg(64, 48, "", "2015:05:30 08:00:00", 6),
         {"tiff:ImageWidth=\"64\"", "tiff:ImageLength=\"48\"", "tiff:Orientation=\"6\"",
          "tiff:DateTime=\"2015-05-30T08:00:00\""},
         {}},
        {"no date", camera_jpeg(64, 48, "", "", 8),
         {"tiff:ImageWidth=\"64\"", "tiff:Orientation=\"8\""},
         {"tiff:DateTime"}},
        {"no Exif", meta_test::tiny_jpeg(), {"tiff:ImageWidth=\"64\""}, {"tiff:Orientation", "tiff:DateTime"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source_bytes s(c.image, media::mime_id::jpeg);
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        auto reader = make_reader();
        reader.extract({}, s.source, &writer);
        const std::string text(out.view());
        // A reverse search from position 0 can only match at the very start, so this checks that
        // the packet begins with the XML declaration.
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n", 0), 0u) << text;
        for (const char* part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
        for (const char* part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << " in\n" << text;
    }
}

// Mistakes of the caller raise invalid_argument, while images that cannot be read and outputs that
// cannot be written raise runtime_error. The second kind has one text for read and another for
// extract.
TEST(FastMetareader, Errors)
{
    auto reader = make_reader();
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    source_bytes jpeg(meta_test::tiny_jpeg(), media::mime_id::jpeg);
    const media::image_source no_stream{nullptr, meta_test::mime_of(media::mime_id::jpeg)};
    // This one has a good stream and lacks only the type, the reverse of no_stream, so each is
    // refused for one reason. It points into jpeg, which has to stay alive as long.
    const media::image_source no_type{&jpeg.stream, {}};

    for (const auto* source : {&no_stream, &no_type}) {
        expect_error<std::invalid_argument>([&] { reader.read({}, *source); }, "undefined argument");
        expect_error<std::invalid_argument>([&] { reader.extract({}, *source, &writer); }, "undefined argument");
    }
    expect_error<std::invalid_argument>([&] { reader.extract({}, jpeg.source, nullptr); }, "undefined argument");

    // Types it does not read, and headers that end before they say anything.
    jpeg_builder bare;
    // The length 14 has to be given, because the text contains zero bytes and would otherwise end
    // at the first. With neither a frame nor an Exif block, the file has nothing to report.
    bare.segment(0xE0, std::string("JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 14)).end();
    tiff_builder sizeless;
    // An orientation without a size is an error for a TIFF, though a JPEG with Exif values and no
    // size is accepted.
    sizeless.set_first(sizeless.add_ifd({sizeless.short_field(274, 6)}));
    source_bytes png(meta_test::tiny_png(4, 4), media::mime_id::png);
    source_bytes cut(bare.data(), media::mime_id::jpeg);
    source_bytes tiff(sizeless.data(), media::mime_id::tiff);
    for (const auto* s : {&png, &cut, &tiff}) {
        SCOPED_TRACE(s->data.size());
        expect_error<std::runtime_error>([&] { reader.read({}, s->source); }, "cannot read image metadata");
        expect_error<std::runtime_error>([&] { reader.extract({}, s->source, &writer); },
                                         "cannot extract image metadata");
    }
    // All extract calls so far share this buffer, so its zero size covers every one of them.
    EXPECT_EQ(out.size, 0u) << "nothing is written for a failed extract";

    // The source is good and only the output breaks, yet the message is the same as for an
    // unreadable image.
    meta_test::failing_writer failing(10);
    expect_error<std::runtime_error>([&] { reader.extract({}, jpeg.source, &failing); },
                                     "cannot extract image metadata");
}

// The stream type stands in for input that can only be read forwards. Both facts checked here lie
// in the headers, the orientation in the Exif block and the width in the frame header after it.
TEST(FastMetareader, StreamsThatCannotSeekAreReadToo)
{
    meta_test::forward_reader stream(camera_jpeg(640, 480, "", "2015:05:30 08:00:00", 5));
    auto reader = make_reader();
    reader.read({}, media::image_source{&stream, meta_test::mime_of(media::mime_id::jpeg)});
    EXPECT_EQ(reader.metadata.width, 640u);
    EXPECT_EQ(reader.metadata.orientation, 5);
}

}  // namespace
