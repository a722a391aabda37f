// The Exiv2 metadata reader on small images whose metadata Exiv2 writes.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/exiv2_metareader.hpp>

#include "metareader_fixtures.hpp"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using meta_test::source_bytes;
using meta_test::with_metadata;

// Each reader gets an imaging context of its own, so the tests, and the threads of the last one,
// share none through this helper.
media::exiv2_metareader make_reader() { return media::exiv2_metareader(std::make_shared<media::imaging_context>()); }

// Round trip for one record: Exiv2 writes what edit sets into a tiny JPEG, a fresh reader reads it
// back, and the record is returned by value because the reader ends with this function.
media::image_metadata read_jpeg(const std::function<void(Exiv2::Image&)>& edit, bool thumbnail = false)
{
    source_bytes s(with_metadata(meta_test::tiny_jpeg(), edit), media::mime_id::jpeg);
    auto reader = make_reader();
    media::metadata_options options;
    options.thumbnail = thumbnail;
    reader.read(options, s.source);
    return reader.metadata;
}

// Runs extract into memory and returns the document as a string of its own, since the buffer dies
// here. The reader is passed in by the caller so that a test can also inspect the record that the
// same call filled.
std::string extract(media::exiv2_metareader& reader, const std::string& bytes, std::int32_t id,
                    const std::string& format)
{
    source_bytes s(bytes, id);
    media::metadata_options options;
    options.format = format;
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    reader.extract(options, s.source, &writer);
    return std::string(out.view());
}

TEST(Exiv2Metareader, NameAndTypes)
{
    auto reader = make_reader();
    EXPECT_EQ(reader.name, "exiv2_metareader");
    for (const std::int32_t id : {media::mime_id::jpeg, media::mime_id::tiff, media::mime_id::png}) {
        EXPECT_TRUE(reader.supports(meta_test::mime_of(id))) << id;
    }
    for (const std::int32_t id : {media::mime_id::none, media::mime_id::gif, media::mime_id::bmp, media::mime_id::pdf}) {
        EXPECT_FALSE(reader.supports(meta_test::mime_of(id))) << id;
    }
}

// Runs the same Exif entries through a JPEG and a PNG container. Width and height differ in both
// cases, so swapping them would show, and the sizes are those of the generated images, not of any
// Exif tag.
TEST(Exiv2Metareader, FillsTheRecordForEachType)
{
    struct type_case {
        const char* name;
        std::string bytes;
        std::int32_t id;
        const char* mime;
        std::uint32_t width, height;
    };
    auto exif = [](Exiv2::Image& image) {
        image.exifData()["Exif.Image.Orientation"] = std::uint16_t(6);
        image.exifData()["Exif.Photo.DateTimeOriginal"] = "2015:05:30 08:00:00";
    };
    const type_case cases[] = {
        {"jpeg", with_metadata(meta_test::tiny_jpeg(64, 48), exif), media::mime_id::jpeg, "image/jpeg", 64, 48},
        {"png", with_metadata(meta_test::tiny_png(7, 5), exif), media::mime_id::png, "image/png", 7, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source_bytes s(c.bytes, c.id);
        auto reader = make_reader();
        reader.read({}, s.source);
        const auto& m = reader.metadata;
        EXPECT_TRUE(m.has_exif);
        EXPECT_FALSE(m.has_iptc);
        EXPECT_EQ(m.mime, c.mime);
        EXPECT_EQ(m.width, c.width);
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.orientation, 6);
        EXPECT_EQ(m.date, time_from_string("2015-05-30 08:00:00"));
        // The default options ask for no thumbnail, and these images carry none.
        EXPECT_FALSE(m.has_thumbnail);
    }
}

// Pins the rule for choosing among several dates: one with a time of day is preferred to a bare
// date, and bare dates compete by being earliest. In the third case 2015-06-01 and the IPTC date
// 2015-05-01 both lack a time, so the earlier wins and is given midnight; in the fourth the Exif
// date has a time, so it wins although it is a month later.
TEST(Exiv2Metareader, ChoosesTheCaptureDate)
{
    struct date_case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> exif;
        const char* iptc_date;  // Iptc.Application2.DateCreated, or null
        const char* expected;   // null: no date
    };
    const date_case cases[] = {
        {"original before modification",
         {{"Exif.Image.DateTime", "2015:06:01 12:00:00"}, {"Exif.Photo.DateTimeOriginal", "2015:05:30 08:00:00"}},
         nullptr, "2015-05-30 08:00:00"},
        {"only the modification", {{"Exif.Image.DateTime", "2010:05:12 10:20:30"}}, nullptr, "2010-05-12 10:20:30"},
        {"no time of day anywhere: the earliest date",
         {{"Exif.Image.DateTime", "2015:06:01"}}, "2015-05-01", "2015-05-01 00:00:00"},
        {"a date with its time wins over an earlier bare date",
         {{"Exif.Image.DateTime", "2015:06:01 12:00:00"}}, "2015-05-01", "2015-06-01 12:00:00"},
        {"unreadable dates are passed over",
         {{"Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00"}, {"Exif.Photo.DateTimeDigitized", "2011:01:02 03:04:05"}},
         nullptr, "2011-01-02 03:04:05"},
        {"IPTC alone is not read", {}, "2015-05-01", nullptr},
    };
    // Every case starts from a new image and reader, so no date can carry over from the case
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = read_jpeg([&](Exiv2::Image& image) {
            for (const auto& [key, value] : c.exif) image.exifData()[key] = value;
            if (c.iptc_date) image.iptcData()["Iptc.Application2.DateCreated"] = c.iptc_date;
        });
        // The flags tell which blocks the file has, not which were used for the date: the last
        // case has IPTC and still yields no date.
        EXPECT_EQ(m.has_exif, !c.exif.empty());
        EXPECT_EQ(m.has_iptc, c.iptc_date != nullptr);
        // Boost counts two not_a_date_time values as equal, unlike a floating-point NaN, so one
        // comparison serves the cases without a date too.
        EXPECT_EQ(m.date, c.expected ? time_from_string(c.expected) : ptime(boost::posix_time::not_a_date_time));
    }
}

// Checks the text made from degree, minute and second rationals, and when a position is refused.
// Latitude and longitude stand or fall together: if either is absent, malformed or out of range,
// both strings stay empty.
TEST(Exiv2Metareader, FormatsGpsPositions)
{
    struct gps_case {
        const char* name;
        const char* latitude;  // a rational triple, or an Exiv2 key's text
        const char* latitude_ref;
        const char* longitude;
        const char* longitude_ref;
        const char* datum;
        const char* want_latitude;  // empty: no position
        const char* want_longitude;
        const char* want_datum;
    };
    // Whole parts print without decimals; a fractional part gets seven for degrees (4346745/100000
    // gives 43.4674500), five for minutes (531/10 gives 53.10000) and three for seconds (1220/100
    // gives 12.200). Zero minutes and seconds are dropped. The limits apply to the sum of the
    // parts: 179° 60' 1" is just over 180 and refused, while 179° 59' 60" is exactly 180 and
    // accepted. An unaccepted reference letter costs the letter but not the position.
    const gps_case cases[] = {
        {"seconds with decimals", "41/1 24/1 1220/100", "N", "2/1 10/1 2640/100", "E", " WGS-84 ",
         "41\u00B0 24' 12.200\" N", "2\u00B0 10' 26.400\" E", "WGS-84"},
        {"zero seconds are left out", "52/1 30/1 0/1", "S", "13/1 0/1 0/1", "W", nullptr, "52\u00B0 30' S",
         "13\u00B0 W", ""},
        {"fractional degrees and minutes", "4346745/100000 0/1 0/1", "N", "11/1 531/10 0/1", "E", nullptr,
         "43.4674500\u00B0 N", "11\u00B0 53.10000' E", ""},
        {"lower-case references are not taken", "1/1 2/1 3/1", "n", "4/1 5/1 6/1", "e", nullptr,
         "1\u00B0 2' 3\"", "4\u00B0 5' 6\"", ""},
        {"a zero denominator: no position", "10/1 5/0 7/1", "N", "20/1 1/1 1/1", "E", nullptr, "", "", ""},
        {"latitude beyond 90 degrees: no position", "90/1 0/1 1/10", "N", "2/1 0/1 0/1", "E", nullptr, "", "", ""},
        {"longitude beyond 180 degrees: no position", "45/1 0/1 0/1", "N", "179/1 60/1 1/1", "E", nullptr, "", "",
         ""},
        {"the poles and the date line are positions", "90/1 0/1 0/1", "S", "179/1 59/1 3600/60", "W", nullptr,
         "90\u00B0 S", "179\u00B0 59' 60\" W", ""},
        {"no longitude, no position", "10/1 0/1 0/1", "N", nullptr, nullptr, nullptr, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = read_jpeg([&](Exiv2::Image& image) {
            auto& exif = image.exifData();
            exif["Exif.GPSInfo.GPSLatitude"] = c.latitude;
            exif["Exif.GPSInfo.GPSLatitudeRef"] = c.latitude_ref;
            // A null member leaves its key out of the file altogether, which is not the same as
            // writing an empty value. The latitude and its reference are set in every case.
            if (c.longitude) exif["Exif.GPSInfo.GPSLongitude"] = c.longitude;
            if (c.longitude_ref) exif["Exif.GPSInfo.GPSLongitudeRef"] = c.longitude_ref;
            if (c.datum) exif["Exif.GPSInfo.GPSMapDatum"] = c.datum;
        });
        // Exact text is compared, so spacing, the number of decimals and the symbols are all part
        // of what is pinned.
        EXPECT_EQ(m.gps_latitude, c.want_latitude);
        EXPECT_EQ(m.gps_longitude, c.want_longitude);
        EXPECT_EQ(m.gps_datum, c.want_datum);
    }
}

// Extreme values in a file must give an empty position or a zero orientation rather than stop the
// process.
TEST(Exiv2Metareader, HostileNumbersDoNotTrap)
{
    // The smallest signed numerator over -1 overflows 32-bit division.
    const auto m = read_jpeg([](Exiv2::Image& image) {
        // The value is built as a signed rational and added whole, because assigning text to the
        // key would create the tag's default type, which is unsigned. Its quotient, 2147483648, is
        // one more than a signed 32-bit integer can hold, and on some processors such a division
        // traps.
        Exiv2::RationalValue latitude;
        latitude.read("-2147483648/-1 -2147483648/-1 -2147483648/-1");
        image.exifData().add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &latitude);
        // The longitude is valid, so the empty strings below are due to the latitude alone.
        image.exifData()["Exif.GPSInfo.GPSLongitude"] = "1/1 0/1 0/1";
        // Exif defines orientations 1 to 8, so 9 is the first value past the range.
        image.exifData()["Exif.Image.Orientation"] = std::uint16_t(9);
    });
    EXPECT_EQ(m.gps_latitude, "") << "far beyond 90 degrees";
    EXPECT_EQ(m.gps_longitude, "");
    EXPECT_EQ(m.orientation, 0) << "9 names no orientation";
}

// Covers the whole JSON document in one image: trimming, invalid text, small and large binary
// values, the order of blocks and members, and when the raw form is given beside the readable one.
TEST(Exiv2Metareader, JsonDocumentListsEveryEntryInOrder)
{
    const std::string image = with_metadata(meta_test::tiny_jpeg(), [](Exiv2::Image& img) {
        auto& exif = img.exifData();
        // The trailing spaces are there to be trimmed. The raw form is left out when it says
        // nothing beyond the value, and padding alone does not count as a difference.
        exif["Exif.Image.Make"] = "Maker  ";
        exif["Exif.Image.Orientation"] = std::uint16_t(3);
        exif["Exif.Image.Artist"] = std::string("caf\xE9");  // Latin-1, not UTF-8
        // The charset prefix tells Exiv2 how to encode the comment and is no part of its text;
        // neither it nor the trailing spaces may reach the document.
        exif["Exif.Photo.UserComment"] = "charset=Ascii A comment   ";
        Exiv2::DataValue small(Exiv2::undefined);
        // The length is passed explicitly because the data ends in a zero byte, which belongs to
        // the value.
        small.read(reinterpret_cast<const Exiv2::byte*>("\x01\x02\x03\x00"), 4, Exiv2::littleEndian);
        exif.add(Exiv2::ExifKey("Exif.Photo.ComponentsConfiguration"), &small);
        // This binary value is long enough to be replaced by a placeholder, where the four bytes
        // above are still listed as numbers.
        const std::string blob(81, 'x');
        Exiv2::DataValue large(Exiv2::undefined);
        large.read(reinterpret_cast<const Exiv2::byte*>(blob.data()), 81, Exiv2::littleEndian);
        exif.add(Exiv2::ExifKey("Exif.Photo.DeviceSettingDescription"), &large);
        img.iptcData()["Iptc.Application2.City"] = "Oslo";
        img.xmpData()["Xmp.dc.format"] = "image/jpeg";
    });
    auto reader = make_reader();
    const std::string text = extract(reader, image, media::mime_id::jpeg, "json");
    EXPECT_TRUE(reader.metadata.has_exif && reader.metadata.has_iptc && reader.metadata.has_xmp);
    EXPECT_EQ(reader.metadata.orientation, 3) << "extract fills the record as read does";
    EXPECT_NE(text.find("caf\xEF\xBF\xBD"), std::string::npos) << "invalid UTF-8 becomes U+FFFD";

    // ordered_json keeps members as they stand in the text; plain nlohmann::json would sort them
    // by name and hide a wrong order.
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> blocks;
    for (const auto& [name, value] : doc.items()) blocks.push_back(name);
    EXPECT_EQ(blocks, (std::vector<std::string>{"Exif", "Iptc", "Xmp"}));

    // Looks an entry up by its key within a block and returns a copy. A missing key is reported by
    // name and gives a null value.
    auto entry = [&](const char* block, const std::string& key) -> nlohmann::ordered_json {
        for (const auto& e : doc[block])
            if (e["key"] == key) return e;
        ADD_FAILURE() << key << " missing";
        return {};
    };
    // Collects member names in document order, so the comparisons below check both which members
    // exist and how they are arranged.
    auto members = [](const nlohmann::ordered_json& e) {
        std::vector<std::string> names;
        for (const auto& [name, value] : e.items()) names.push_back(name);
        return names;
    };
    const auto orientation = entry("Exif", "Exif.Image.Orientation");
    EXPECT_EQ(members(orientation), (std::vector<std::string>{"key", "tag", "label", "type", "raw", "value"}));
    // 274 is 0x0112, the number of the TIFF orientation tag.
    EXPECT_EQ(orientation["tag"], 274);
    EXPECT_EQ(orientation["label"], "Orientation");
    EXPECT_EQ(orientation["type"], "Short");
    // Raw and readable forms differ here, the stored 3 against its meaning, so the entry has both.
    EXPECT_EQ(orientation["raw"], "3");
    EXPECT_EQ(orientation["value"], "bottom, right");

    const auto make = entry("Exif", "Exif.Image.Make");
    EXPECT_EQ(members(make), (std::vector<std::string>{"key", "tag", "label", "type", "value"})) << "no raw when equal";
    EXPECT_EQ(make["value"], "Maker");

    const auto comment = entry("Exif", "Exif.Photo.UserComment");
    EXPECT_EQ(comment["value"], "A comment");
    EXPECT_FALSE(comment.contains("raw"));

    const auto small = entry("Exif", "Exif.Photo.ComponentsConfiguration");
    EXPECT_EQ(small["type"], "Undefined");
    // Each byte is printed as a decimal number; the readable form names the components 1, 2 and 3
    // and leaves out the final 0.
    EXPECT_EQ(small["raw"], "1 2 3 0");
    EXPECT_EQ(small["value"], "YCbCr");
    const auto large = entry("Exif", "Exif.Photo.DeviceSettingDescription");
    // The placeholder stands alone: a raw member would bring back the bulk it replaces.
    EXPECT_EQ(large["value"], "[blob]");
    EXPECT_FALSE(large.contains("raw"));

    EXPECT_EQ(entry("Iptc", "Iptc.Application2.City")["value"], "Oslo");
    EXPECT_EQ(entry("Xmp", "Xmp.dc.format")["value"], "image/jpeg");
}

// An empty format also selects JSON. Without metadata the document is still valid JSON, and the
// record still takes its size from the image itself.
TEST(Exiv2Metareader, JsonOfAnImageWithoutMetadataIsAnEmptyObject)
{
    auto reader = make_reader();
    const std::string text = extract(reader, meta_test::tiny_jpeg(), media::mime_id::jpeg, "");
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::object());
    EXPECT_EQ(reader.metadata.width, 64u);
    EXPECT_FALSE(reader.metadata.has_exif);
}

// The XMP document is more than a copy of the file's XMP: this image has none, and its Exif and
// IPTC entries are converted into XMP properties.
TEST(Exiv2Metareader, XmpPacketCarriesExifAndIptc)
{
    const std::string image = with_metadata(meta_test::tiny_jpeg(), [](Exiv2::Image& img) {
        img.exifData()["Exif.Image.Make"] = "Maker";
        img.exifData()["Exif.Photo.DateTimeOriginal"] = "2015:05:30 08:00:00";
        img.iptcData()["Iptc.Application2.City"] = "Oslo";
    });
    auto reader = make_reader();
    const std::string text = extract(reader, image, media::mime_id::jpeg, "xmp");
    // rfind with position 0 tests for a prefix, since it can match nowhere but at the start.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<x:xmpmeta", 0), 0u) << text;
    EXPECT_EQ(text.find("<?xpacket"), std::string::npos) << "no packet wrapper";
    // The Exif date changes form on the way, from 2015:05:30 08:00:00 to the ISO
    // 2015-05-30T08:00:00, and it comes out under the photoshop prefix as the IPTC city does.
    for (const char* part : {"tiff:Make=\"Maker\"", "photoshop:DateCreated=\"2015-05-30T08:00:00\"",
                             "photoshop:City=\"Oslo\""}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    }
    // Only "xmp" exactly selects XMP.
    EXPECT_EQ(extract(reader, image, media::mime_id::jpeg, "XMP").front(), '{');
    // Without any metadata the packet is empty and nothing is written.
    EXPECT_EQ(extract(reader, meta_test::tiny_jpeg(), media::mime_id::jpeg, "xmp"), "");
}

// Reads one camera file twice through the same stream and reader. Nothing here rewinds the stream
// in between, so the second read must find the start of the file by itself.
TEST(Exiv2Metareader, ReadsThePreviewOnlyWhenAsked)
{
    const auto file = meta_test::corpus() / "photos/gps/DSCN0010.jpg";
    if (!std::filesystem::is_regular_file(file)) FAIL() << "test corpus not found at " << file;
    cutl::io::windows::unbuffered::file_reader stream;
    ASSERT_TRUE(stream.open(file.string()).ok());
    media::image_source source{&stream, meta_test::mime_of(media::mime_id::jpeg)};
    auto reader = make_reader();
    reader.read({}, source);
    // The photo does have a preview, as the second read shows, so these checks prove that it is
    // left out unless requested.
    EXPECT_FALSE(reader.metadata.has_thumbnail);
    EXPECT_EQ(reader.metadata.thumbnail.size, 0u);

    media::metadata_options options;
    options.thumbnail = true;
    reader.read(options, source);
    const auto& m = reader.metadata;
    ASSERT_TRUE(m.has_thumbnail);
    EXPECT_EQ(m.thumbnail_width, 160u);
    EXPECT_EQ(m.thumbnail_height, 120u);
    EXPECT_EQ(m.thumbnail_mime, "image/jpeg");
    EXPECT_EQ(m.thumbnail_extension, ".jpg");
    // Fatal, because the two checks below index into the buffer.
    ASSERT_EQ(m.thumbnail.size, 6702u);
    // FF D8 is the marker that opens every JPEG stream, so the preview is a complete file from its
    // first byte, not a slice from somewhere inside one.
    EXPECT_EQ(m.thumbnail.data[0], 0xFF);
    EXPECT_EQ(m.thumbnail.data[1], 0xD8);
}

// Both results matter: the orientation comes from the Exif block and the width from the frame
// header, so the reader has to get at both without seeking.
TEST(Exiv2Metareader, StreamsThatCannotSeekAreReadToo)
{
    const std::string image = with_metadata(meta_test::tiny_jpeg(), [](Exiv2::Image& img) {
        img.exifData()["Exif.Image.Orientation"] = std::uint16_t(8);
    });
    meta_test::forward_reader stream(image);
    auto reader = make_reader();
    reader.read({}, media::image_source{&stream, meta_test::mime_of(media::mime_id::jpeg)});
    EXPECT_EQ(reader.metadata.orientation, 8);
    EXPECT_EQ(reader.metadata.width, 64u);
}

// Separates two kinds of failure. A source lacking its stream or type is a caller's mistake and
// throws invalid_argument; a missing output or an unusable image throws runtime_error with a fixed
// text. The first derives from logic_error, so neither can pass for the other.
TEST(Exiv2Metareader, Errors)
{
    auto reader = make_reader();
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    const std::string jpeg = meta_test::tiny_jpeg();
    cutl::io::memory_reader stream(jpeg.data(), jpeg.size());
    const media::image_source no_stream{nullptr, meta_test::mime_of(media::mime_id::jpeg)};
    const media::image_source no_type{&stream, {}};
    const media::image_source good{&stream, meta_test::mime_of(media::mime_id::jpeg)};

    for (const auto* source : {&no_stream, &no_type}) {
        EXPECT_THROW(reader.read({}, *source), std::invalid_argument);
        EXPECT_THROW(reader.extract({}, *source, &writer), std::invalid_argument);
    }
    // Caught by hand instead of with EXPECT_THROW so that the message can be compared. An
    // exception of another type escapes and fails the test.
    try {
        reader.extract({}, good, nullptr);
        ADD_FAILURE() << "no output";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot extract image metadata");
    }

    // A frame header without a size: Exiv2 knows no pixel size.
    meta_test::source_bytes sizeless(meta_test::tiny_jpeg(0, 0), media::mime_id::jpeg);
    // The data is otherwise a JPEG of the declared type, so the source is accepted and the failure
    // arises from reading it, hence the other message.
    try {
        reader.read({}, sizeless.source);
        ADD_FAILURE() << "no pixel size";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot read image metadata");
    }
}

// A writer that stops accepting data must make extract throw, in both formats and wherever the cut
// falls.
TEST(Exiv2Metareader, FailedWritesFailTheExtract)
{
    const std::string image = with_metadata(meta_test::tiny_jpeg(), [](Exiv2::Image& img) {
        img.exifData()["Exif.Image.Make"] = "Maker";
        // The 6000-character description makes both documents longer than the largest limit, so
        // each limit really cuts the output short.
        img.exifData()["Exif.Image.ImageDescription"] = std::string(6000, 'd');
    });
    for (const char* format : {"json", "xmp"}) {
        // 0 fails at the very first byte, 10 within the opening of the document, and 5000 after
        // much of it has been written.
        for (const std::uint64_t limit : {0u, 10u, 5000u}) {
            SCOPED_TRACE(std::string(format) + " cut at " + std::to_string(limit));
            meta_test::failing_writer writer(limit);
            meta_test::source_bytes s(image, media::mime_id::jpeg);
            media::metadata_options options;
            options.format = format;
            // A new reader for each cut keeps one failure from influencing the next.
            auto reader = make_reader();
            try {
                reader.extract(options, s.source, &writer);
                ADD_FAILURE() << "a document cut short was reported as written";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "cannot extract image metadata");
            }
        }
    }
}

// Several readers at once share Exiv2's tables and the XMP toolkit. (The XMP
// text itself is not compared: the toolkit's prefix for a namespace follows
// the packets it has seen, which differs with the order of the files.)
TEST(Exiv2Metareader, ReadersOnManyThreadsAgree)
{
    const auto photos = meta_test::corpus_photos();
    if (photos.empty()) FAIL() << "test corpus not found at " << meta_test::corpus();
    // Reads every photo with one reader and appends exactly one string per photo, whatever
    // happens, so that equal indexes in two lists mean the same photo.
    auto run = [&](std::vector<std::string>& out) {
        auto reader = make_reader();
        for (const auto& path : photos) {
            cutl::io::windows::unbuffered::file_reader file;
            if (file.open(path.string()).failed()) {
                out.push_back("unopened");
                continue;
            }
            const std::int32_t id = path.extension() == ".jpg" ? media::mime_id::jpeg : media::mime_id::tiff;
            cutl::memory_buffer text;
            cutl::io::memory_writer writer(text);
            media::metadata_options options;
            options.thumbnail = true;
            options.format = "json";
            try {
                reader.extract(options, media::image_source{&file, meta_test::mime_of(id)}, &writer);
                const auto& m = reader.metadata;
                // The record's date, orientation, latitude and thumbnail size are appended to the
                // document, so that a difference in the record shows even where the JSON agrees.
                out.push_back(std::string(text.view()) + boost::posix_time::to_simple_string(m.date) +
                              std::to_string(m.orientation) + m.gps_latitude + std::to_string(m.thumbnail.size));
            } catch (const std::exception& e) {
                // A failure is part of the result: a photo that cannot be read must fail with the
                // same message on every thread. Catching it here also matters because an exception
                // that leaves a thread's function ends the process.
                out.push_back(std::string("error: ") + e.what());
            }
        }
    };
    std::vector<std::string> expected;
    // The reference run finishes on this thread before any other starts, so it is made without
    // competition.
    run(expected);
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    // Each thread writes to its own list and needs no lock. The references stay valid because
    // results has its four elements from the start and is never resized.
    for (auto& r : results) threads.emplace_back([&run, &r] { run(r); });
    // All threads must be done before their lists are read, and before the locals they refer to go
    // out of scope.
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), expected.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (r[i] == expected[i]) continue;
            // The documents are long, so the first differing position is found and at most 300
            // characters from there are shown. The position never exceeds either length, which
            // substr requires; if one text is a prefix of the other, its excerpt is empty.
            std::size_t at = 0;
            while (at < r[i].size() && at < expected[i].size() && r[i][at] == expected[i][at]) ++at;
            ADD_FAILURE() << photos[std::min(i, photos.size() - 1)] << " differs at " << at << ":\n"
                          << expected[i].substr(at, 300) << "\n---\n"
                          << r[i].substr(at, 300);
        }
    }
}

}  // namespace
