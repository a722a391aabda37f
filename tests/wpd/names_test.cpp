/*
 * Checks the conversions between what a portable device reports and what the program works with:
 * format and content type guids to mime types and kinds, date texts to times, identities to id
 * texts and back, device names to file names. The tests share no state and open no device. Most
 * run a table of inputs and expected results through one loop, so a new case is one more row. The
 * id tests go both ways and also list spellings that decoding must turn down.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cutl/encoding.hpp>
#include <wpd/names.hpp>
#include <wpd/pdevice.hpp>
#include <wpd/types.hpp>

namespace {

using namespace media::wpd;
using boost::posix_time::time_from_string;

TEST(DeviceTypes, FormatCodesGiveMimeTypesThroughTheirGuids)
{
    const pdevice_types types(nullptr);
    const struct {
        std::uint16_t code;
        const char* mime;
    } cases[] = {
        {format_codes::exif_jpeg, "image/jpeg"}, {format_codes::jfif, "image/jpeg"}, {format_codes::png, "image/png"},
        {format_codes::tiff, "image/tiff"},      {0x380E, "image/tiff"},             {format_codes::mpeg, "video/mp4"},
        {format_codes::mp4, "video/mp4"},        {format_codes::mp3, "audio/mpeg"},  {format_codes::xml, "text/xml"},
        {format_codes::undefined, ""},           {format_codes::association, ""},    {0x3811, ""},
    };
    for (const auto& c : cases) {
        // A miss has to clear the string: for 0x3811 the call returns false and mime must come
        // back empty, not still "stale".
        std::string mime = "stale";
        // The expected return value is taken from the expected text: an empty one starts with the
        // terminating zero, so the row asks for false.
        EXPECT_EQ(types.mime_type(format_guid(c.code), mime), *c.mime != 0) << std::hex << c.code;
        EXPECT_EQ(mime, c.mime) << std::hex << c.code;
    }
    // The three formats that are not code-shaped.
    std::string mime;
    EXPECT_TRUE(types.mime_type({0x077232ED, 0x102C, 0x4638, {0x9C, 0x22, 0x83, 0xF1, 0x42, 0xBF, 0xC8, 0x22}}, mime));
    EXPECT_EQ(mime, "image/x-icon");
    const auto jpeg = format_guid(format_codes::exif_jpeg);
    // The code fills the upper half of data1, 0x3801 becoming 0x38010000. The checks of data2 and
    // the last byte of data4 sample the fixed rest of the guid.
    EXPECT_EQ(jpeg.data1, 0x38010000u);
    EXPECT_EQ(jpeg.data2, 0xAE6C);
    EXPECT_EQ(jpeg.data4[7], 0xE7);
}

TEST(DeviceTypes, ContentTypesGiveKinds)
{
    const pdevice_types types(nullptr);
    const struct {
        api::guid type;
        std::int32_t kind;
        bool listed;
    } cases[] = {
        {content_types::folder, kind_container, true},
        {content_types::functional_object, kind_container, true},
        {content_types::image, kind_content, true},
        {content_types::generic_file, kind_content, true},
        {content_types::unspecified, kind_other, false},
        {api::guid{}, kind_other, false},
    };
    for (const auto& c : cases) {
        // Starts at a value no row expects, because kind must be written even on a miss: an
        // unspecified type returns false and still has to set kind_other.
        std::int32_t kind = 99;
        EXPECT_EQ(types.content_kind(c.type, kind), c.listed);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(DeviceTypes, FormatCodesGiveTheContentTypeADeviceReports)
{
    EXPECT_EQ(content_type_of_format(format_codes::association), content_types::folder);
    EXPECT_EQ(content_type_of_format(format_codes::exif_jpeg), content_types::image);
    // This code has no mime type in the first test and still counts as an image, so an image
    // object can have an empty mime type.
    EXPECT_EQ(content_type_of_format(0x3811), content_types::image);  // any image code
    EXPECT_EQ(content_type_of_format(format_codes::mp4), content_types::video);
    EXPECT_EQ(content_type_of_format(format_codes::mp3), content_types::audio);
    EXPECT_EQ(content_type_of_format(format_codes::text), content_types::document);
    EXPECT_EQ(content_type_of_format(format_codes::undefined), content_types::generic_file);
}

TEST(DeviceDates, DeviceDateTextsAreTheDevicesWallClock)
{
    // The accepted form is YYYYMMDDThhmmss, then an optional point with at least one digit, then
    // an optional Z or signed four-digit offset. The offset is checked for form but not applied,
    // so 12:00:00+0200 stays 12:00:00.
    const struct {
        const char* text;
        const char* expected;  // empty: not a date
    } cases[] = {
        {"20150601T120000", "2015-06-01 12:00:00"},
        {"20150601T120000.5", "2015-06-01 12:00:00.5"},
        {"20150601T120000Z", "2015-06-01 12:00:00"},
        {"20150601T120000+0200", "2015-06-01 12:00:00"},  // no time-zone shift
        {"20150601T120000.3-0800", "2015-06-01 12:00:00.3"},
        {"20160229T235959", "2016-02-29 23:59:59"},
        {"20150229T120000", ""},  // no such day
        {"20151301T120000", ""},
        {"20150601T250000", ""},
        {"20150601 120000", ""},
        {"2015-06-01T12:00:00", ""},
        {"20150601T1200", ""},
        {"20150601T120000+02", ""},
        {"20150601T120000.", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto time = parse_device_date(c.text);
        // A text that is no date must yield not_a_date_time rather than throw, so callers have to
        // test for it before using the time.
        if (*c.expected)
            EXPECT_EQ(time, time_from_string(c.expected)) << c.text;
        else
            EXPECT_TRUE(time.is_not_a_date_time()) << c.text;
    }
}

TEST(DeviceIds, DeviceIdsRoundTripAndRejectOtherSpellings)
{
    // An empty serial must survive the round trip as well. Its id needs the third dash, because
    // "usb-04e8-6860" without one is rejected below.
    const usb_identity cases[] = {
        {0x04e8, 0x6860, "R58M12ABCDE"},
        {0x18d1, 0x4ee1, ""},
        {0x0001, 0xFFFF, "a-b c/%\xC3\xA9"},
    };
    for (const auto& identity : cases) {
        const std::string id = encode_device_id(identity);
        EXPECT_EQ(decode_device_id(id), identity) << id;
        EXPECT_EQ(id.find_first_of("/ \\"), std::string::npos) << id;
    }
    EXPECT_EQ(encode_device_id({0x04e8, 0x6860, "R58M"}), "usb-04e8-6860-R58M");
    // A dash inside the serial becomes %2D, so it can't be mistaken for the dashes between the
    // fields. Escapes use uppercase hex, the two numbers lowercase.
    EXPECT_EQ(encode_device_id({0x0001, 0xffff, "a-b c"}), "usb-0001-ffff-a%2Db%20c");
    // One identity has one text: uppercase digits in the numbers, lowercase ones in an escape, %41
    // for a letter that needs no escape, and a bare dash in the serial are all refused.
    for (const char* bad : {"usb-04E8-6860-x", "usb-04e8-686-x", "usb-04e8-6860", "USB-04e8-6860-x",
                            "usb-04e8-6860-a b", "usb-04e8-6860-%41", "usb-04e8-6860-%2d", "usb-04e8-6860-%2",
                            "usb-04e8-6860-a-b", "1-2.3"})
        EXPECT_FALSE(decode_device_id(bad)) << bad;
}

TEST(DeviceIds, ObjectIdsRoundTripAndRejectOtherSpellings)
{
    using kind = object_handle::kind_type;
    const object_handle cases[] = {
        {kind::device, 0, 0},
        {kind::storage, 0x00010001, 0},
        {kind::object, 0x00010001, 0x2A},
        {kind::object, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& h : cases) EXPECT_EQ(decode_object_id(encode_object_id(h)), h);
    EXPECT_EQ(encode_object_id({kind::object, 0x00010001, 0x2A}), "o00010001-0000002A");
    EXPECT_EQ(encode_object_id({kind::storage, 0x00020001, 0}), "s00020001");
    // Each number takes exactly eight uppercase hex digits: s0001000 is one short, s000100010 one
    // too long, and s0001000a is refused for its lowercase digit.
    for (const char* bad : {"device", "s0001000", "s000100010", "s0001000g", "s0001000a", "o00010001_0000002A",
                            "o00010001-0000002a", "o00010001-2A", "x00010001", ""})
        EXPECT_FALSE(decode_object_id(bad)) << bad;
}

TEST(DeviceNames, NamesBecomeOneSafeFileName)
{
    // Each forbidden character is replaced by one ~, so the length is kept. Dots are replaced only
    // when they are the whole name; in "../../etc/passwd" replacing the slashes is enough. An
    // empty name becomes "~", so the result can be used as a file name.
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"IMG_0001.JPG", u"IMG_0001.JPG"},
        {u"a:b?c", u"a~b~c"},
        {u"a/b", u"a~b"},
        {u"../../etc/passwd", u"..~..~etc~passwd"},
        {u"..", u"~~"},
        {u".", u"~"},
        {u"", u"~"},
        {u"tab\there\nline", u"tab~here~line"},
        {u"\"*<>|\\", u"~~~~~~"},
        {u".hidden", u".hidden"},
        {u"caf\u00e9", u"caf\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << cutl::encoding::to_utf8(c.in);

    // Each assignment below adds a source that outranks the one before: the object id is the last
    // resort, then the name, then the original file name. Whichever is chosen is sanitized too.
    pdevice_object object;
    object.object_id = cutl::dual_string("o00010001-00000002");
    EXPECT_EQ(object.file_name(), u"o00010001-00000002");
    object.name = cutl::dual_string("..");
    EXPECT_EQ(object.file_name(), u"~~");
    object.original_file_name = cutl::dual_string("DCIM/../x.jpg");
    EXPECT_EQ(object.file_name(), u"DCIM~..~x.jpg");
}

TEST(DeviceNames, IdsAreMatchedWithoutCaseOrSlashDifferences)
{
    // Both kinds of slash become # and letters become lowercase, so two spellings of one id
    // compare equal after this step.
    EXPECT_EQ(normalize_id("USB\\VID_04E8/PID"), "usb#vid_04e8#pid");
    EXPECT_EQ(normalize_id("usb-04e8-6860-R58M"), "usb-04e8-6860-r58m");
}

}  // namespace
