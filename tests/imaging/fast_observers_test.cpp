/*
 * Builds small TIFF and JPEG files in memory, walks them with the fast observers and compares the
 * resulting metadata record with expected values. Most tests are tables: a row holds a label, the
 * content and the expected result, and a loop builds the file, walks it with a fresh observer and
 * checks the record. TIFF rows hold callbacks instead of finished fields, because the fields come
 * from the row's own builder and so follow its byte order. Directories are built from the leaves
 * up: add_ifd gives the offset that the parent's pointer field needs, and set_first must come
 * before data().
 */
#include <imaging/fast_observers.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "header_builders.hpp"

namespace {

using namespace header_test;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Default of expected_facts::date, so a row that names no date demands that none was found. Two
// not_a_date_time values compare equal, which lets a plain EXPECT_EQ cover that case.
const ptime no_date(boost::posix_time::not_a_date_time);

// A small valid JPEG to embed as a thumbnail.
std::string thumbnail_jpeg(std::uint32_t width = 160, std::uint32_t height = 120)
{
    // The 65-byte payload alone lifts the blob above the 16-byte lower limit tested below, so a
    // rejected thumbnail is rejected for the reason its row names and not for its size.
    return jpeg_builder().segment(0xDB, std::string(65, '\1')).frame(width, height).end().data();
}

// Rows fill this by position, so the member order matters: {0, 0, 6} means orientation 6 and
// nothing else, and {} means an empty record. Add new members at the end, or the existing rows
// shift their meaning.
struct expected_facts {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t orientation = 0;
    ptime date = no_date;
    bool has_exif = false;
};

// Uses EXPECT and not ASSERT, so one run shows all the fields that differ. GPS and thumbnail
// fields are not compared here; the tests for them check those directly.
void expect_facts(const media::image_metadata& m, const expected_facts& e)
{
    EXPECT_EQ(m.width, e.width);
    EXPECT_EQ(m.height, e.height);
    EXPECT_EQ(m.orientation, e.orientation);
    EXPECT_EQ(m.date, e.date);
    EXPECT_EQ(m.has_exif, e.has_exif);
}

TEST(FastTiffObserver, CollectsSizeOrientationAndDates)
{
    // Being constexpr, these can be read inside the lambdas below without a capture. Ordinary
    // variables would have to be captured.
    constexpr std::uint16_t dt = 306, dto = 36867, dtd = 36868;
    struct tiff_case {
        const char* what;
        bool little_endian;
        std::function<std::vector<tiff_field>(const tiff_builder&)> ifd0;
        // Null when the row has no Exif directory. The loop then writes no pointer to one, and the
        // row expects has_exif to stay false.
        std::function<std::vector<tiff_field>(const tiff_builder&)> exif;
        expected_facts expected;
    };
    using fields = std::vector<tiff_field>;
    // The rows also fix the less obvious outcomes. An SSHORT of -5 counts as 0 while 7 in the same
    // type is kept, giving {0, 7}. The Exif dates replace DateTime even when they are older: 2014
    // digitized wins over 2015. In the blank date row no date results, yet has_exif is true,
    // because the directory itself was present.
    const std::vector<tiff_case> cases = {
        {"big-endian, width SHORT and height LONG", false,
         [](const auto& t) { return fields{t.short_field(256, 640), t.long_field(257, 480)}; }, nullptr,
         {640, 480}},
        {"RATIONAL width is ignored", true,
         [](const auto& t) { return fields{t.rational_field(256, {{640, 1}}), t.short_field(257, 480)}; }, nullptr,
         {0, 480}},
        {"negative SSHORT width counts as 0", true,
         [](const auto& t) { return fields{t.sshort_field(256, -5), t.sshort_field(257, 7)}; }, nullptr, {0, 7}},
        {"orientation 6", false, [](const auto& t) { return fields{t.short_field(274, 6)}; }, nullptr,
         {0, 0, 6}},
        {"orientation as RATIONAL is ignored", true,
         [](const auto& t) { return fields{t.rational_field(274, {{6, 1}})}; }, nullptr, {}},
        {"orientation as ASCII is ignored", true, [](const auto& t) { return fields{t.ascii_field(274, "6")}; },
         nullptr, {}},
        {"orientation outside 1..8 is not kept", true, [](const auto& t) { return fields{t.short_field(274, 9)}; },
         nullptr, {}},
        {"the first orientation stays", true,
         [](const auto& t) { return fields{t.short_field(274, 3), t.short_field(274, 5)}; }, nullptr,
         {0, 0, 3}},
        {"DateTime only", true, [](const auto& t) { return fields{t.ascii_field(dt, "2010:05:12 10:20:30")}; },
         nullptr, {0, 0, 0, time_from_string("2010-05-12 10:20:30")}},
        {"DateTimeOriginal wins over DateTime", true,
         [](const auto& t) { return fields{t.ascii_field(dt, "2015:06:01 12:00:00")}; },
         [](const auto& t) { return fields{t.ascii_field(dto, "2015:05:30 08:00:00")}; },
         {0, 0, 0, time_from_string("2015-05-30 08:00:00"), true}},
        {"DateTimeDigitized wins over DateTime", true,
         [](const auto& t) { return fields{t.ascii_field(dt, "2015:06:01 12:00:00")}; },
         [](const auto& t) { return fields{t.ascii_field(dtd, "2014:01:02 03:04:05")}; },
         {0, 0, 0, time_from_string("2014-01-02 03:04:05"), true}},
        {"ISO dashes read as well", true, [](const auto& t) { return fields{t.ascii_field(dt, "2010-05-12 10:20:30")}; },
         nullptr, {0, 0, 0, time_from_string("2010-05-12 10:20:30")}},
        {"blank and zero dates give no date", true,
         [](const auto& t) { return fields{t.ascii_field(dt, "    :  :     :  :  ")}; },
         [](const auto& t) { return fields{t.ascii_field(dto, "0000:00:00 00:00:00")}; }, {0, 0, 0, no_date, true}},
        {"a date that is no ASCII entry is ignored", true,
         [](const auto& t) { return fields{t.long_field(dt, 12345)}; }, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tiff_builder t(c.little_endian);
        std::vector<tiff_field> f0 = c.ifd0(t);
        // The inner add_ifd runs first and returns the offset that goes into the pointer field.
        // The pointer has to be in f0 before f0 itself is added on the next line, or the main
        // directory would not lead to the Exif one.
        if (c.exif) f0.push_back(t.long_field(media::tiff_tag::exif_ifd, t.add_ifd(c.exif(t))));
        t.set_first(t.add_ifd(f0));
        media::fast_tiff_observer o;
        // A failed walk leaves a cleared record, so comparing fields after it would only add
        // noise. ASSERT ends the whole test at this row, and the label from SCOPED_TRACE tells
        // which one it was.
        ASSERT_TRUE(walk_tiff(t.data(), o).ok());
        expect_facts(o.metadata(), c.expected);
    }
}

TEST(FastTiffObserver, EmbeddedThumbnail)
{
    const std::string thumb = thumbnail_jpeg(160, 120);
    struct thumb_case {
        const char* what;
        std::uint32_t compression;
        std::optional<std::uint32_t> offset;  // unset: the blob's offset
        std::optional<std::uint32_t> length;  // unset: the blob's length
        std::string blob;
        bool expected;
    };
    // Each rejected row breaks one condition and keeps the others. 60000 lies inside the allowed
    // range of 16 to 65536, so only the end of the file can reject it. The 65537-byte row really
    // stores that many bytes, so only the limit can reject it. The 200 bytes of 'x' have a good
    // size and compression, which leaves the refusal to the probe.
    const std::vector<thumb_case> cases = {
        {"JPEG compression", 6, {}, {}, thumb, true},
        {"uncompressed", 1, {}, {}, thumb, false},
        {"offset past the end", 6, 0x7FFFFF00u, {}, thumb, false},
        {"length past the end", 6, {}, 60000, thumb, false},
        {"huge length is never read", 6, {}, 0xFFFFFFFFu, thumb, false},
        {"longer than 64 KiB", 6, {}, 65537, thumbnail_jpeg() + std::string(65537, '\0'), false},
        {"shorter than 16 bytes", 6, {}, 15, thumb, false},
        {"not a JPEG", 6, {}, {}, std::string(200, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tiff_builder t;
        const std::uint32_t at = t.add_blob(c.blob);
        // An unset offset or length falls back to the blob's true position or size, so a row needs
        // to state only the value it falsifies.
        const std::uint32_t ifd1 = t.add_ifd({t.short_field(259, c.compression), t.long_field(513, c.offset.value_or(at)),
                                              t.long_field(514, c.length.value_or(static_cast<std::uint32_t>(c.blob.size())))});
        // The second argument links ifd1 as the directory after this one. The main size of 100x80
        // differs from the thumbnail's 160x120 on purpose, so that a mix-up of the two directories
        // shows in the width check below.
        t.set_first(t.add_ifd({t.short_field(256, 100), t.short_field(257, 80)}, ifd1));
        int probes = 0;
        // Wraps the shared test probe to count its calls. The lambda holds a reference to probes,
        // so the counter has to live as long as the observer.
        media::fast_tiff_observer o([&](media::image_metadata& m, const cutl::memory_buffer& b) {
            ++probes;
            test_thumbnail_probe(m, b);
        });
        // Holds for the rejected rows too: an unusable thumbnail is dropped without making the
        // walk fail.
        ASSERT_TRUE(walk_tiff(t.data(), o).ok());
        const auto& m = o.metadata();
        EXPECT_EQ(m.has_thumbnail, c.expected);
        EXPECT_EQ(m.width, 100u);
        if (c.expected) {
            EXPECT_EQ(m.thumbnail_width, 160u);
            EXPECT_EQ(m.thumbnail_height, 120u);
            EXPECT_EQ(m.thumbnail_mime, "image/jpeg");
            EXPECT_EQ(m.thumbnail.view(), thumb);
        } else {
            EXPECT_EQ(m.thumbnail.size, 0u);
        }
        // Out-of-range lengths never reach the probe.
        if (c.length && (*c.length > 65536 || *c.length < 16)) {
            EXPECT_EQ(probes, 0);
        }
    }

    // Without a probe the thumbnail is left alone.
    tiff_builder t;
    const std::uint32_t at = t.add_blob(thumb);
    t.set_first(t.add_ifd({}, t.add_ifd({t.short_field(259, 6), t.long_field(513, at),
                                         t.long_field(514, static_cast<std::uint32_t>(thumb.size()))})));
    media::fast_tiff_observer plain;
    ASSERT_TRUE(walk_tiff(t.data(), plain).ok());
    EXPECT_FALSE(plain.metadata().has_thumbnail);
}

TEST(FastTiffObserver, StopsOnceEveryFactIsKnown)
{
    // IFD0 already holds the original date; after the thumbnail directory
    // nothing is missing, so the broken Exif pointer is never followed.
    const std::string thumb = thumbnail_jpeg();
    // Both variants carry size, date, thumbnail and the broken pointer. They differ in orientation
    // alone, so a different outcome can come only from that one missing fact.
    auto build = [&](bool with_orientation) {
        tiff_builder t;
        const std::uint32_t at = t.add_blob(thumb);
        const std::uint32_t ifd1 = t.add_ifd({t.short_field(259, 6), t.long_field(513, at),
                                              t.long_field(514, static_cast<std::uint32_t>(thumb.size()))});
        std::vector<tiff_field> f0 = {t.short_field(256, 64), t.short_field(257, 48)};
        if (with_orientation) f0.push_back(t.short_field(274, 8));
        f0.push_back(t.ascii_field(36867, "2001:02:03 04:05:06"));
        // The offset lies far past the end of this small file, so following it must fail. A walk
        // that ends well therefore proves that the pointer was not followed.
        f0.push_back(t.long_field(media::tiff_tag::exif_ifd, 0x7FFFFF00u));
        t.set_first(t.add_ifd(f0, ifd1));
        return t.data();
    };
    media::fast_tiff_observer complete(test_thumbnail_probe);
    ASSERT_TRUE(walk_tiff(build(true), complete).ok());
    EXPECT_TRUE(complete.metadata().has_thumbnail);
    EXPECT_EQ(complete.metadata().orientation, 8);
    EXPECT_EQ(complete.metadata().date, time_from_string("2001-02-03 04:05:06"));

    // One fact missing: the walk goes on, meets the broken pointer and fails.
    media::fast_tiff_observer incomplete(test_thumbnail_probe);
    EXPECT_TRUE(walk_tiff(build(false), incomplete).failed());
    // IFD0 holds width 64, so a 0 here shows that values already collected are dropped as well.
    EXPECT_EQ(incomplete.metadata().width, 0u) << "a failed walk leaves the record cleared";
}

TEST(FastTiffObserver, GpsPosition)
{
    struct gps_case {
        const char* what;
        bool little_endian;
        std::function<std::vector<tiff_field>(const tiff_builder&)> gps;
        // Expected text exactly as the record stores it. An empty string means that the value must
        // be absent.
        std::string latitude, longitude, datum;
    };
    using fields = std::vector<tiff_field>;
    const std::vector<gps_case> cases = {
        {"degrees, minutes and fractional seconds", true,
         [](const auto& t) {
             // 1220/100 is 12.2 and 2650/100 is 26.5. Fractional seconds are expected with three
             // decimals, hence 12.200 and 26.500.
             return fields{t.ascii_field(1, "N"), t.rational_field(2, {{41, 1}, {24, 1}, {1220, 100}}),
                           t.ascii_field(3, "E"), t.rational_field(4, {{2, 1}, {10, 1}, {2650, 100}}),
                           t.ascii_field(18, "WGS-84")};
         },
         "41\u00B0 24' 12.200\" N", "2\u00B0 10' 26.500\" E", "WGS-84"},
        {"zero seconds are left out; fractional minutes", false,
         [](const auto& t) {
             // 2412345/100000 gives 24.12345 minutes. The fraction stays with the minutes and is
             // not turned into 7.407 seconds, and a seconds part of zero is left out of the text.
             return fields{t.ascii_field(1, "S"), t.rational_field(2, {{52, 1}, {30, 1}, {0, 1}}),
                           t.ascii_field(3, "W"), t.rational_field(4, {{13, 1}, {2412345, 100000}, {0, 1}})};
         },
         "52\u00B0 30' S", "13\u00B0 24.12345' W", ""},
        {"fractional degrees, lower-case and padded references", true,
         [](const auto& t) {
             // 434674483/10000000 gives 43.4674483 degrees, and the zero minutes and seconds
             // disappear. The lower-case "n" adds no letter to the latitude, while the padded " E
             // " and " WGS-84 " are trimmed and kept.
             return fields{t.ascii_field(1, "n"), t.rational_field(2, {{434674483, 10000000}, {0, 1}, {0, 1}}),
                           t.ascii_field(3, " E "), t.rational_field(4, {{11, 1}, {0, 1}, {0, 1}}),
                           t.ascii_field(18, " WGS-84 ")};
         },
         "43.4674483\u00B0", "11\u00B0 E", "WGS-84"},
        {"two components only: no position", true,
         [](const auto& t) {
             // The longitude is complete here, but the latitude has only two of its three parts.
             // One unusable coordinate empties both strings.
             return fields{t.rational_field(2, {{41, 1}, {24, 1}}), t.rational_field(4, {{2, 1}, {10, 1}, {0, 1}})};
         },
         "", "", ""},
        {"latitude without longitude: no position", true,
         [](const auto& t) { return fields{t.ascii_field(1, "N"), t.rational_field(2, {{41, 1}, {24, 1}, {0, 1}})}; },
         "", "", ""},
        {"zero denominator of degrees: no position", true,
         [](const auto& t) {
             return fields{t.rational_field(2, {{41, 0}, {24, 1}, {0, 1}}), t.rational_field(4, {{2, 1}, {0, 1}, {0, 1}})};
         },
         "", "", ""},
        {"zero denominator of seconds: no position", true,
         [](const auto& t) {
             // 7/0 is not treated as zero seconds, which would merely be left out of the text; it
             // invalidates the whole position.
             return fields{t.rational_field(2, {{41, 1}, {24, 1}, {7, 0}}), t.rational_field(4, {{2, 1}, {0, 1}, {0, 1}})};
         },
         "", "", ""},
        {"latitude beyond 90 degrees: no position", true,
         [](const auto& t) {
             // 90 degrees and a tenth of a second: the limit applies to the sum of the parts,
             // since the degrees alone would still pass.
             return fields{t.ascii_field(1, "N"), t.rational_field(2, {{90, 1}, {0, 1}, {1, 10}}),
                           t.rational_field(4, {{2, 1}, {0, 1}, {0, 1}})};
         },
         "", "", ""},
        {"longitude beyond 180 degrees: no position", true,
         [](const auto& t) {
             // 179 degrees, 60 minutes and 1 second add up to 180 degrees and 1 second, although
             // no degree value above 179 is stored.
             return fields{t.rational_field(2, {{45, 1}, {0, 1}, {0, 1}}), t.rational_field(4, {{179, 1}, {60, 1}, {1, 1}})};
         },
         "", "", ""},
        {"the poles and the date line are positions", true,
         [](const auto& t) {
             // 3600/60 is 60 seconds, so the longitude is exactly 180 degrees and the limits are
             // inclusive. The text keeps the stored parts and does not carry them over into 180.
             return fields{t.ascii_field(1, "S"), t.rational_field(2, {{90, 1}, {0, 1}, {0, 1}}), t.ascii_field(3, "W"),
                           t.rational_field(4, {{179, 1}, {59, 1}, {3600, 60}})};
         },
         "90\u00B0 S", "179\u00B0 59' 60\" W", ""},
        {"coordinate stored past the end: no position", true,
         [](const auto& t) {
             // Claims three rationals at an offset past the end of the file. Unlike a broken Exif
             // pointer, this must not fail the walk; only the position is lost.
             return fields{t.raw_field(2, media::tiff_type::rational, 3, 0x7FFFFFF0u),
                           t.rational_field(4, {{2, 1}, {0, 1}, {0, 1}})};
         },
         "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tiff_builder t(c.little_endian);
        const std::uint32_t gps = t.add_ifd(c.gps(t));
        // Width 10 comes from the main directory. The GPS directory reuses low tag numbers, so the
        // two must be kept apart by directory and not by tag alone.
        t.set_first(t.add_ifd({t.short_field(256, 10), t.long_field(media::tiff_tag::gps_ifd, gps)}));
        media::fast_tiff_observer o;
        ASSERT_TRUE(walk_tiff(t.data(), o).ok());
        const auto& m = o.metadata();
        EXPECT_EQ(m.gps_latitude, c.latitude);
        EXPECT_EQ(m.gps_longitude, c.longitude);
        EXPECT_EQ(m.gps_datum, c.datum);
        // GPS tags never count as main tags (GPS tag 1 is no width).
        EXPECT_EQ(m.width, 10u);
    }
}

TEST(FastJpegObserver, FactsFromExifAndFrame)
{
    struct jpeg_case {
        const char* what;
        std::string data;
        // Expected status of the walk. Rows with false also expect {}, because a failed walk must
        // leave nothing behind.
        bool ok;
        expected_facts expected;
    };
    // Used only to make fields for the blocks below. Fields and block must share one byte order,
    // which is why the big-endian row passes false both to its own builder and to exif_block.
    tiff_builder le;
    // Binary literals are given with their length, since a std::string built from the bare literal
    // would end at the first zero byte. The row with the broken Exif pointer expects orientation 0
    // although 6 was stored, yet the walk succeeds and the frame still gives 30x40. The ignored
    // small block has 18 bytes, below the 32 its label names.
    const std::vector<jpeg_case> cases = {
        {"Exif with orientation and original date, 4000x3000 frame",
         jpeg_builder()
             .exif(exif_block({le.short_field(274, 6)}, {le.ascii_field(36867, "2012:05:06 10:11:12")}))
             .frame(4000, 3000)
             .end()
             .data(),
         true, {4000, 3000, 6, time_from_string("2012-05-06 10:11:12"), true}},
        {"only DateTime (big-endian Exif)",
         jpeg_builder()
             .exif(exif_block({tiff_builder(false).ascii_field(306, "2009:09:26 01:11:52")}, {}, false))
             .frame(10, 20)
             .data(),
         true, {10, 20, 0, time_from_string("2009-09-26 01:11:52")}},
        {"without Exif", jpeg_builder().segment(0xE0, std::string("JFIF\0", 5)).frame(322, 466).end().data(), true,
         {322, 466}},
        {"Exif size differs from the frame: the frame wins",
         jpeg_builder().exif(exif_block({le.long_field(256, 4134), le.long_field(257, 5906)})).frame(322, 466).data(),
         true, {322, 466}},
        {"no frame: the Exif values at the end of data",
         padded(jpeg_builder().exif(exif_block({le.short_field(256, 77), le.short_field(257, 66),
                                                 le.short_field(274, 3)})).data(), 200),
         true, {77, 66, 3}},
        {"precision 255 is skipped for the next frame",
         jpeg_builder().frame(1, 1, 255).frame(640, 480, 8, 0xC2).data(), true, {640, 480}},
        {"the last of two Exif blocks counts",
         jpeg_builder()
             .exif(exif_block({le.short_field(274, 2)}))
             .exif(exif_block({le.short_field(274, 7)}))
             .frame(5, 5)
             .data(),
         true, {5, 5, 7}},
        {"a broken Exif block clears its facts, the frame still counts",
         jpeg_builder()
             .exif(exif_block({le.short_field(274, 6), le.long_field(media::tiff_tag::exif_ifd, 0x00FFFFFFu)}))
             .frame(30, 40)
             .data(),
         true, {30, 40}},
        {"an Exif block under 32 bytes is ignored",
         jpeg_builder().exif(std::string("II\x2A\0\x08\0\0\0", 8) + std::string(10, '\0')).frame(8, 9).data(), true,
         {8, 9}},
        {"15 bytes", std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x22\x00", 15), false, {}},
        {"begins with an end of image", padded(std::string("\xFF\xD9", 2), 64), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        media::fast_jpeg_observer o;
        // EXPECT lets the loop go on to the record, which has to be compared after a failed walk
        // too.
        EXPECT_EQ(walk_jpeg(c.data, o).ok(), c.ok);
        expect_facts(o.metadata(), c.expected);
    }
}

TEST(FastJpegObserver, ReuseStartsFromAClearedRecord)
{
    tiff_builder le;
    const std::string with = jpeg_builder()
                                 .exif(exif_block({le.short_field(274, 6)}, {le.ascii_field(36867, "2012:05:06 10:11:12")}))
                                 .frame(40, 30)
                                 .data();
    const std::string without = jpeg_builder().frame(20, 10).data();
    // One observer and one reader serve both files. The stream function is called directly because
    // the walk_jpeg helper takes no reader that could be shared.
    media::fast_jpeg_observer o;
    media::jpeg_stream_reader reader;
    cutl::io::memory_reader a(with.data(), with.size());
    cutl::io::memory_reader b(without.data(), without.size());
    ASSERT_TRUE(media::read_jpeg_stream(reader, &a, &o).ok());
    EXPECT_EQ(o.metadata().orientation, 6);
    ASSERT_TRUE(media::read_jpeg_stream(reader, &b, &o).ok());
    // The second file has no Exif, so orientation 0, no date and has_exif false are expected.
    // Anything kept from the first file would break one of these.
    expect_facts(o.metadata(), {20, 10});
}

}  // namespace
