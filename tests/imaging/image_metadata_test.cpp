/*
 * Checks the metadata record and the text helpers around it: parsing date text, emptying, copying
 * and moving a record, and writing GPS positions as text. The record tests start from one filled
 * record whose fields all differ from the cleared state, so a field that clearing or copying
 * forgets shows up as a failed expectation. Two tests walk tables of cases and put a text from the
 * case into the failure trace. Each test builds its own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <imaging/image_metadata.hpp>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(ParseDateTime, ExifAndIsoTexts)
{
    struct date_case {
        const char* text;
        bool ok;
        const char* value;  // ISO-ish text for time_from_string, or nullptr
        bool has_time;
    };
    const std::vector<date_case> cases{
        {"2016:02:29 23:59:59", true, "2016-02-29 23:59:59", true},
        {"2010-05-12 10:20:30", true, "2010-05-12 10:20:30", true},
        {"2010:05:12 10:20:30.25", true, "2010-05-12 10:20:30.250", true},
        {"2010:05:12", true, "2010-05-12 00:00:00", false},  // ten characters never carry a time
        {"2015:02:29 10:00:00", false, nullptr, false},      // no 29 February in 2015
        {"", false, nullptr, false},
        {"not a date", false, nullptr, false},
        {"0000:00:00 00:00:00", false, nullptr, false},
    };
    const std::locale locale = media::date_locale();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Stale values must not survive a failed parse.
        media::parsed_date out{time_from_string("2000-01-01 01:01:01"), true};
        EXPECT_EQ(media::parse_date_time(c.text, locale, out), c.ok);
        // A null value marks a refused text: the date must end as not_a_date_time, not as the
        // 2000-01-01 placed in the record above.
        if (c.value)
            EXPECT_EQ(out.value, time_from_string(c.value));
        else
            EXPECT_TRUE(out.value.is_not_a_date_time());
        // The flag starts out true, so the date-only case proves that a successful parse writes it
        // too, and does not just leave it alone.
        EXPECT_EQ(out.has_time, c.has_time);
    }
}

// A field added to the record needs a non-default value here and a check in the clear test, or
// nothing notices when clear() leaves it behind.
media::image_metadata filled()
{
    media::image_metadata m;
    m.has_exif = m.has_iptc = m.has_xmp = m.has_thumbnail = true;
    m.orientation = 6;
    m.page_count = 2;
    m.mime = "image/jpeg";
    m.width = 4000;
    m.height = 3000;
    m.resolution = media::resolution(300, 1);
    m.date = time_from_string("2010-05-12 10:20:30");
    m.gps_latitude = "47.1";
    m.gps_longitude = "8.5";
    m.gps_datum = "WGS-84";
    m.thumbnail_width = 160;
    m.thumbnail_height = 120;
    m.thumbnail_mime = "image/jpeg";
    m.thumbnail_extension = ".jpg";
    // The length is given because these are raw bytes, not text that ends at a terminator.
    m.thumbnail.append("\xFF\xD8\xFF\xE0", 4);
    return m;
}

TEST(ImageMetadata, ClearEmptiesEverythingButKeepsThumbnailMemory)
{
    media::image_metadata m = filled();
    // Remembered before clear(), so that the last checks can tell a kept buffer of size 0 from one
    // freed and allocated again.
    const auto* block = m.thumbnail.data;
    m.clear();
    EXPECT_FALSE(m.has_exif || m.has_iptc || m.has_xmp || m.has_thumbnail);
    EXPECT_EQ(m.orientation, 0);
    EXPECT_EQ(m.page_count, 0);
    EXPECT_TRUE(m.mime.empty());
    EXPECT_EQ(m.width, 0u);
    EXPECT_EQ(m.height, 0u);
    EXPECT_EQ(m.resolution, media::resolution());
    EXPECT_TRUE(m.date.is_not_a_date_time());  // not the epoch
    EXPECT_TRUE(m.gps_latitude.empty() && m.gps_longitude.empty() && m.gps_datum.empty());
    EXPECT_EQ(m.thumbnail_width, 0u);
    EXPECT_EQ(m.thumbnail_height, 0u);
    EXPECT_TRUE(m.thumbnail_mime.empty() && m.thumbnail_extension.empty());
    EXPECT_EQ(m.thumbnail.size, 0u);
    EXPECT_EQ(m.thumbnail.data, block);
    EXPECT_TRUE(media::image_metadata().date.is_not_a_date_time());
}

TEST(ImageMetadata, CopyDuplicatesThumbnailMoveTakesIt)
{
    media::image_metadata source = filled();
    media::image_metadata copy(source);
    ASSERT_EQ(copy.thumbnail.size, 4u);
    // Different addresses with equal bytes mean a deep copy. With a shared block, a change to one
    // record's thumbnail would show in the other.
    EXPECT_NE(copy.thumbnail.data, source.thumbnail.data);
    EXPECT_EQ(std::memcmp(copy.thumbnail.data, source.thumbnail.data, 4), 0);
    EXPECT_EQ(copy.date, source.date);
    EXPECT_EQ(copy.gps_datum, "WGS-84");

    media::image_metadata assigned;
    // The target starts with ten bytes of its own, so assignment has to replace them: the size
    // must become 4, not 14 or 10.
    assigned.thumbnail.append("0123456789", 10);
    assigned = source;
    EXPECT_EQ(assigned.thumbnail.size, 4u);
    EXPECT_EQ(std::memcmp(assigned.thumbnail.data, "\xFF\xD8\xFF\xE0", 4), 0);

    // Taken before the move. The same address afterwards shows that the block was handed over and
    // not copied; source is not read again.
    const auto* block = source.thumbnail.data;
    media::image_metadata moved(std::move(source));
    EXPECT_EQ(moved.thumbnail.data, block);
    EXPECT_EQ(moved.mime, "image/jpeg");
}

TEST(ImageMetadata, GpsText)
{
    media::image_metadata m = filled();
    std::string text = "stale";
    EXPECT_TRUE(m.gps_text(text));
    EXPECT_EQ(text, "47.1,8.5,WGS-84");
    // The datum is optional and its comma goes with it, while a missing latitude or longitude
    // fails the call and also empties the caller's text.
    m.gps_datum.clear();
    EXPECT_TRUE(m.gps_text(text));
    EXPECT_EQ(text, "47.1,8.5");
    m.gps_longitude.clear();
    EXPECT_FALSE(m.gps_text(text));
    EXPECT_TRUE(text.empty());
    m.gps_longitude = "8.5";
    m.gps_latitude.clear();
    EXPECT_FALSE(m.gps_text(text));
}

// The range rule both metadata readers share; signed values (SRATIONAL)
// count by their size.
TEST(GpsCoordinateText, AnglesBeyondTheAxisAreDropped)
{
    struct angle_case {
        // Degrees, minutes and seconds, each as numerator over denominator: {-90, 0, 1} over {1,
        // 1, 1000} is 90 degrees and a thousandth of a second.
        std::int64_t numerators[3];
        std::int64_t denominators[3];
        bool latitude;
        const char* text;
    };
    // The limits themselves, 90 and 180, still give text, and the smallest step beyond gives none.
    // -2147483648 over -1 is 2147483648, which 32 signed bits cannot hold, so the division needs
    // the wider type before the range check can drop it. In the last case the zero denominator of
    // the minutes drops the whole angle, although 12 degrees alone would be in range.
    const angle_case cases[] = {
        {{-90, 0, 0}, {1, 1, 1}, true, "-90\u00B0 S"},
        {{-90, 0, 1}, {1, 1, 1000}, true, ""},
        {{-180, 0, 0}, {1, 1, 1}, false, "-180\u00B0 W"},
        {{180, 0, 1}, {1, 1, 1000}, false, ""},
        {{-2147483648LL, 0, 0}, {-1, 1, 1}, false, ""},
        {{12, 0, 0}, {1, 0, 1}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto& axis = c.latitude ? media::gps_latitude_axis : media::gps_longitude_axis;
        EXPECT_EQ(media::gps_coordinate_text(c.numerators, c.denominators, c.latitude ? "S" : "W", axis), c.text);
    }
}

}  // namespace
