/*
 * Drives the TIFF and JPEG header walkers over byte strings built in memory and checks what they
 * report to an observer. Each walk takes a reader, a stream and an observer; recorders defined
 * here keep the callbacks in order so that a test can compare them afterwards. The TIFF part
 * covers value decoding, directory order, loops, bad offsets, stopping and re-entry. The JPEG part
 * covers which segments are recognised, what is skipped, and where truncated data ends a walk or
 * fails it. Between them, a stream with a false size checks the limits both readers share.
 */
#include <imaging/stream_readers.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "header_builders.hpp"

namespace {

using namespace header_test;
using media::tiff_entry;

// Keeps what a TIFF walk reports, in order. The counters tell apart a walk that ended, failed or
// was stopped.
struct tiff_recorder : media::tiff_stream_observer {
    int begins = 0, ends = 0, errors = 0;
    std::vector<tiff_entry> entries;
    std::vector<std::string> texts;  // read_value of each ASCII entry ("<fail>" when refused)
    // Optional action run for each entry, used to stop a walk or to start another one from inside
    // it.
    std::function<void(media::tiff_stream_context&, const tiff_entry&)> hook;

    void on_begin() override { ++begins; }
    void on_end() override { ++ends; }
    void on_error() override { ++errors; }
    void on_tag(media::tiff_stream_context& context, const tiff_entry& entry) override
    {
        entries.push_back(entry);
        if (entry.type == media::tiff_type::ascii) {
            cutl::memory_buffer value;
            // A refused value is noted as text and the walk goes on, so texts keeps one item for
            // each ASCII entry.
            texts.push_back(context.read_value(entry, value).ok() ? std::string(value.chars()) : "<fail>");
        }
        // Runs after the entry is stored, so an entry whose hook stops the walk is still counted.
        // Calling an empty std::function would throw, hence the test.
        if (hook) hook(context, entry);
    }
    int reports_of(std::uint32_t tag) const
    {
        int n = 0;
        for (const auto& e : entries) n += e.tag == tag;
        return n;
    }
};

bool same_entry(const tiff_entry& a, const tiff_entry& b)
{
    return a.ifd == b.ifd && a.entries == b.entries && a.tag == b.tag && a.count == b.count && a.type == b.type &&
           a.value == b.value && a.pointer_tag == b.pointer_tag;
}

// The parameter is the byte order: true builds a little-endian file, false a big-endian one.
class TiffWalk : public ::testing::TestWithParam<bool> {};

TEST_P(TiffWalk, ReportsEveryEntryWithItsDirectoryAndDecodedValue)
{
    tiff_builder t(GetParam());
    // Subdirectories are built first because IFD0 needs their offsets. This two-byte text fits in
    // the entry's value word, whose byte order would depend on the parameter. The replace further
    // down therefore writes the letter directly, at 2 bytes of entry count plus 8 bytes of tag,
    // type and count.
    const std::uint32_t gps = t.add_ifd({t.raw_field(1, media::tiff_type::ascii, 2, 0x4E000000u)});
    const std::uint32_t exif = t.add_ifd({t.ascii_field(36867, "2012:05:06 10:11:12")});
    const std::uint32_t ifd1 = t.add_ifd({t.short_field(259, 6)});
    // One field for each way of decoding the value word. Four BYTEs give the first one, 5; SSHORT
    // -2 is sign-extended to 0xFFFFFFFE, while SBYTE 0xFE stays 0xFE; a RATIONAL gives its offset
    // as stored. The text "abc" counts 4 because its closing zero is included.
    std::vector<header_test::tiff_field> f0 = {
        {256, media::tiff_type::byte, 4, "\x05\x06\x07\x08"},
        t.short_field(257, 0xBEEF),
        t.sshort_field(258, -2),
        t.long_field(273, 0x12345678),
        t.raw_field(282, media::tiff_type::rational, 1, 0x20),
        {283, media::tiff_type::sbyte, 1, "\xFE\0\0\0"},
        t.ascii_field(305, "abc"),
        t.long_field(media::tiff_tag::exif_ifd, exif),
        t.long_field(media::tiff_tag::gps_ifd, gps),
    };
    const std::uint32_t ifd0 = t.add_ifd(f0, ifd1);
    t.set_first(ifd0);
    // A GPS reference stored in the entry itself: its text is the value word's bytes.
    t.data().replace(gps + 2 + 8, 4, std::string("N\0\0\0", 4));

    tiff_recorder r;
    ASSERT_TRUE(walk_tiff(t.data(), r).ok());
    EXPECT_EQ(r.begins, 1);
    EXPECT_EQ(r.ends, 1);
    EXPECT_EQ(r.errors, 0);
    // The columns are ifd, entries, tag, count, type, value and pointer_tag. The order shows the
    // walk: the main chain of IFD0 and IFD1 first, then the Exif and GPS directories found on the
    // way. Entries of those two keep ifd 0 and name the tag that led to them. ASCII offsets depend
    // on the builder's layout, so they are copied from the result, with a size test against a
    // short list; the texts below check what they point to.
    const std::vector<tiff_entry> expected = {
        {0, 9, 256, 4, 1, 5, 0},
        {0, 9, 257, 1, 3, 0xBEEF, 0},
        {0, 9, 258, 1, 8, 0xFFFFFFFE, 0},
        {0, 9, 273, 1, 4, 0x12345678, 0},
        {0, 9, 282, 1, 5, 0x20, 0},
        {0, 9, 283, 1, 6, 0xFE, 0},
        {0, 9, 305, 4, 2, r.entries.size() > 6 ? r.entries[6].value : 0, 0},
        {0, 9, media::tiff_tag::exif_ifd, 1, 4, exif, 0},
        {0, 9, media::tiff_tag::gps_ifd, 1, 4, gps, 0},
        {1, 1, 259, 1, 3, 6, 0},
        {0, 1, 36867, 20, 2, r.entries.size() > 10 ? r.entries[10].value : 0, media::tiff_tag::exif_ifd},
        {0, 1, 1, 2, 2, r.entries.size() > 11 ? r.entries[11].value : 0, media::tiff_tag::gps_ifd},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(r.entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(same_entry(r.entries[i], expected[i])) << "entry " << i << " tag " << r.entries[i].tag;
    }
    EXPECT_EQ(r.texts, (std::vector<std::string>{"abc", "2012:05:06 10:11:12", "N"}));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TiffWalk, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LittleEndian" : "BigEndian"; });

TEST(TiffWalkStructure, LoopsBrokenLinksAndBounds)
{
    // Each case builds its own bytes when it runs. reports counts entries up to the point where
    // the walk ends or fails, so it also shows how far a failing walk got.
    struct structure_case {
        const char* what;
        std::function<std::string()> make;
        bool ok;
        int reports;  // entries reported in all
    };
    const std::vector<structure_case> cases = {
        {"directory that links to itself",
         [] {
             tiff_builder t;
             const auto a = t.add_ifd({t.short_field(256, 1)});
             // The link is set afterwards because the directory's offset is known only once it has
             // been added. A directory already visited ends the chain quietly and is not an error.
             t.set_next(a, a);
             t.set_first(a);
             return t.data();
         },
         true, 1},
        {"chain that links back to its first directory",
         [] {
             tiff_builder t;
             const auto a = t.add_ifd({t.short_field(256, 1)});
             const auto b = t.add_ifd({t.short_field(257, 1)});
             t.set_next(a, b);
             t.set_next(b, a);
             t.set_first(a);
             return t.data();
         },
         true, 2},
        {"Exif pointer given in IFD0 and IFD1 is walked once",
         [] {
             tiff_builder t;
             const auto e = t.add_ifd({t.short_field(40961, 1)});
             const auto b = t.add_ifd({t.long_field(media::tiff_tag::exif_ifd, e)});
             // Three reports: one pointer entry in each main directory, and the single entry of
             // the shared Exif directory once.
             t.set_first(t.add_ifd({t.long_field(media::tiff_tag::exif_ifd, e)}, b));
             return t.data();
         },
         true, 3},
        {"Exif directory pointing back at IFD0",
         [] {
             tiff_builder t;
             // The pointer is written as 0 at first, since IFD0 does not exist yet. The replace
             // below patches it, skipping 2 bytes of count, one 12-byte entry, and the 8 bytes
             // before the second entry's value. IFD0 is not walked again, so its one entry and the
             // two here make three.
             const auto e = t.add_ifd({t.short_field(40961, 1), t.long_field(media::tiff_tag::exif_ifd, 0)});
             const auto a = t.add_ifd({t.long_field(media::tiff_tag::exif_ifd, e)});
             t.data().replace(e + 2 + 12 + 8, 4, t.u32(a));
             t.set_first(a);
             return t.data();
         },
         true, 3},
        {"Exif pointer past the end fails the walk",
         [] {
             tiff_builder t;
             // The pointer entry itself is reported before its target is tried, which is why a
             // failed walk still has one report.
             t.set_first(t.add_ifd({t.long_field(media::tiff_tag::exif_ifd, 0xFFFFFF00u)}));
             return t.data();
         },
         false, 1},
        {"GPS pointer as SSHORT -1 (a huge offset) fails the walk",
         [] {
             tiff_builder t;
             // Sign extension turns -1 into 0xFFFFFFFF, an offset far past the end.
             t.set_first(t.add_ifd({t.sshort_field(static_cast<std::uint16_t>(media::tiff_tag::gps_ifd), -1)}));
             return t.data();
         },
         false, 1},
        {"a RATIONAL pointer is not followed",
         [] {
             tiff_builder t;
             // The same offset fails the walk when stored as a LONG, two cases up; success here
             // shows that the type is checked before the pointer is followed.
             t.set_first(t.add_ifd({t.raw_field(media::tiff_tag::exif_ifd, media::tiff_type::rational, 1, 0xFFFFFF00u)}));
             return t.data();
         },
         true, 1},
        {"first directory past the end",
         [] {
             tiff_builder t;
             t.add_ifd({t.short_field(256, 1)});
             t.set_first(0x7FFFFFF0u);
             return t.data();
         },
         false, 0},
        {"first directory inside the header",
         [] {
             tiff_builder t;
             t.add_ifd({t.short_field(256, 1)});
             // The first 8 bytes are the header, so a directory at offset 4 would overlap it.
             t.set_first(4);
             return t.data();
         },
         false, 0},
        {"entry count larger than the file",
         [] {
             tiff_builder t;
             const auto a = t.add_ifd({t.short_field(256, 1)});
             // 65535 entries of 12 bytes would need 786,420 bytes. The count is checked against
             // the file before any entry is reported, hence zero reports.
             t.data().replace(a, 2, t.u16(0xFFFF));
             t.set_first(a);
             return t.data();
         },
         false, 0},
        {"next directory past the end",
         [] {
             tiff_builder t;
             // The directory's own entry is reported first, and the bad link fails the walk only
             // afterwards.
             t.set_first(t.add_ifd({t.short_field(256, 1)}, 0xFFFFFFF0u));
             return t.data();
         },
         false, 1},
        {"file ends inside the next-directory offset",
         [] {
             tiff_builder t;
             const auto a = t.add_ifd({t.short_field(256, 1)});
             t.set_first(a);
             std::string d = t.data();
             // Keeps the 2-byte count, the 12-byte entry and half of the 4-byte link to the next
             // directory.
             d.resize(a + 2 + 12 + 2);
             return padded(d);
         },
         false, 1},
        {"ASCII value with a huge count is refused, the walk goes on",
         [] {
             tiff_builder t;
             // The first count is close to 4 GiB; the second is modest but its offset lies outside
             // the data. Both reads must fail without ending the walk.
             t.set_first(t.add_ifd({t.raw_field(305, media::tiff_type::ascii, 0xFFFFFFFFu, 8),
                                    t.raw_field(306, media::tiff_type::ascii, 60000, 0x7FFFFFF0u)}));
             return t.data();
         },
         true, 2},
        {"big-endian magic after II", [] { return padded(std::string("II\0\x2A\x08\0\0\0", 8), 32); }, false, 0},
        {"15 bytes", [] { return std::string("II\x2A\0\x08\0\0\0\0\0\0\0\0\0\0", 15); }, false, 0},
        {"empty", [] { return std::string(); }, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tiff_recorder r;
        const cutl::status_code s = walk_tiff(c.make(), r);
        EXPECT_EQ(s.ok(), c.ok);
        EXPECT_EQ(static_cast<int>(r.entries.size()), c.reports);
        // on_begin comes once even for empty input, and after it exactly one of on_end and
        // on_error.
        EXPECT_EQ(r.begins, 1);
        EXPECT_EQ(r.ends, c.ok ? 1 : 0);
        EXPECT_EQ(r.errors, c.ok ? 0 : 1);
        // The only ASCII entries in this table are the two with unreadable values, so every
        // recorded text has to be the failure mark.
        for (const auto& t : r.texts) EXPECT_EQ(t, "<fail>");
    }
}

TEST(TiffWalkStructure, LongChainsStopAtTheDirectoryLimit)
{
    tiff_builder t;
    std::uint32_t previous = 0;
    // Goes past the limit by 100 directories with one entry each, so the number of reports equals
    // the number of directories walked. Reaching the limit ends the walk with success, not with an
    // error.
    const std::size_t n = media::tiff_stream_reader::max_directories + 100;
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = t.add_ifd({t.short_field(256, static_cast<std::uint32_t>(i))});
        // Zero can stand for "no directory yet", because offset 0 belongs to the file header.
        if (previous) {
            t.set_next(previous, at);
        } else {
            t.set_first(at);
        }
        previous = at;
    }
    tiff_recorder r;
    EXPECT_TRUE(walk_tiff(t.data(), r).ok());
    EXPECT_EQ(r.entries.size(), media::tiff_stream_reader::max_directories);
}

TEST(TiffWalkControl, StopReentryAndReuse)
{
    tiff_builder t;
    const auto b = t.add_ifd({t.short_field(259, 6)});
    // Two entries here and one in the next directory, so a full walk gives three reports.
    t.set_first(t.add_ifd({t.short_field(256, 10), t.short_field(257, 20)}, b));
    const std::string data = t.data();

    media::tiff_stream_reader reader;
    cutl::io::memory_reader stream(data.data(), data.size());

    // Stopping ends the walk after the current report, without on_end.
    tiff_recorder stopper;
    // Stopping from a callback is a normal result: the status stays ok, but on_end is left out so
    // that an observer can tell the walk was cut short.
    stopper.hook = [](media::tiff_stream_context& c, const tiff_entry&) {
        c.stop();
        EXPECT_TRUE(c.stopped());
    };
    EXPECT_TRUE(media::read_tiff_stream(reader, &stream, &stopper).ok());
    EXPECT_EQ(stopper.entries.size(), 1u);
    EXPECT_EQ(stopper.ends, 0);

    // A second walk on the same reader while one runs is refused.
    tiff_recorder nested;
    // Starts as success, so the check below passes only if the inner call really returned a
    // failure.
    cutl::status_code inner = cutl::status_success;
    nested.hook = [&](media::tiff_stream_context&, const tiff_entry&) {
        tiff_recorder other;
        inner = media::read_tiff_stream(reader, &stream, &other);
    };
    // The outer walk must still deliver its three entries, so a refused inner call may not disturb
    // the reader's state or the stream they share.
    EXPECT_TRUE(media::read_tiff_stream(reader, &stream, &nested).ok());
    EXPECT_TRUE(inner.failed());
    EXPECT_EQ(nested.entries.size(), 3u);

    // The reader is free again and walks the whole structure.
    tiff_recorder again;
    // The stream has been used by the earlier walks and is not rewound here, so the reader has to
    // set the position itself.
    EXPECT_TRUE(media::read_tiff_stream(reader, &stream, &again).ok());
    EXPECT_EQ(again.entries.size(), 3u);
    EXPECT_EQ(again.ends, 1);

    // A missing stream or observer is answered with a failed status.
    EXPECT_TRUE(media::read_tiff_stream(reader, nullptr, &again).failed());
    EXPECT_TRUE(media::read_tiff_stream(reader, &stream, nullptr).failed());
}

// A stream that claims a size without holding the bytes, and records the
// largest read asked of it.
class sized_stream : public cutl::io::memory_reader {
public:
    sized_stream(const std::string& head, std::uint64_t claimed)
        : cutl::io::memory_reader(head.data(), head.size()), claimed_(claimed)
    {
    }
    using cutl::io::memory_reader::seek;
    // Only a seek from the end is answered with the claimed size, which is how a caller learns the
    // length. Other seeks go to the real data. The using declaration above keeps any other base
    // overloads of seek visible, which this override would hide.
    cutl::status_code seek(std::int64_t offset, std::int32_t origin, std::uint64_t& position) override
    {
        if (origin == cutl::io::seek_end) {
            position = claimed_;
            return cutl::status_success;
        }
        return cutl::io::memory_reader::seek(offset, origin, position);
    }
    cutl::status_code read(void* target, std::uint64_t length, std::uint64_t& done) override
    {
        // Notes the length asked for, not the length delivered, since the few real bytes would
        // hide an oversized request.
        largest_read = std::max(largest_read, length);
        return cutl::io::memory_reader::read(target, length, done);
    }
    std::uint64_t largest_read = 0;

private:
    std::uint64_t claimed_;
};

TEST(HeaderWalkers, RefuseStreamsOutsideTheAcceptedSizes)
{
    tiff_builder t;
    // Both files are well formed, so only the claimed size can decide the result.
    t.set_first(t.add_ifd({t.short_field(256, 1)}));
    const std::string jpeg = padded(jpeg_builder().frame(10, 10).data(), 64);
    struct size_case {
        std::uint64_t claimed;
        bool ok;
    };
    // The limit itself is still accepted and one byte more is refused. The shift by 40 needs the
    // 64-bit operand.
    for (const auto& c : std::vector<size_case>{{media::max_header_stream_size, true},
                                                {media::max_header_stream_size + 1, false},
                                                {std::uint64_t{1} << 40, false}}) {
        SCOPED_TRACE(c.claimed);
        tiff_recorder tr;
        media::tiff_stream_reader treader;
        sized_stream ts(t.data(), c.claimed);
        EXPECT_EQ(media::read_tiff_stream(treader, &ts, &tr).ok(), c.ok);
        // Checked for accepted streams as well: the reader must work in blocks of at most 64 KiB
        // and not ask for the whole claimed size at once.
        EXPECT_LE(ts.largest_read, 65536u);

        media::fast_jpeg_observer jo;
        media::jpeg_stream_reader jreader;
        sized_stream js(jpeg, c.claimed);
        EXPECT_EQ(media::read_jpeg_stream(jreader, &js, &jo).ok(), c.ok);
        EXPECT_LE(js.largest_read, 65536u);
    }
}

// Turns each callback into a short text, so a whole walk can be compared as one list, order
// included.
struct jpeg_recorder : media::jpeg_stream_observer {
    std::vector<std::string> events;
    bool stop_at_frame = false;

    void on_begin() override { events.push_back("begin"); }
    void on_end() override { events.push_back("end"); }
    void on_error() override { events.push_back("error"); }
    void on_jfif(media::jpeg_stream_context&) override { events.push_back("jfif"); }
    void on_jfxx(media::jpeg_stream_context&) override { events.push_back("jfxx"); }
    void on_exif(media::jpeg_stream_context& c) override
    {
        cutl::memory_buffer payload;
        // The size is that of the segment without its two length bytes but with the 6-byte
        // signature: 40 bytes of data give "exif:46".
        events.push_back(c.read_segment(payload).ok() ? "exif:" + std::to_string(payload.size) : "exif:fail");
    }
    void on_photoshop(media::jpeg_stream_context&) override { events.push_back("photoshop"); }
    void on_xmp(media::jpeg_stream_context&) override { events.push_back("xmp"); }
    void on_frame(media::jpeg_stream_context& c) override
    {
        // A frame header holds the precision, then the height, then the width, so the reads must
        // keep this order; the text puts the width first. The low four bits of the marker give the
        // frame type: 0xC0 becomes 0 and 0xC2 becomes 2.
        std::uint8_t precision = 0;
        bool got = false;
        std::uint16_t h = 0, w = 0;
        (void)c.read_byte(precision, got);
        (void)c.read_word(h);
        (void)c.read_word(w);
        events.push_back("frame" + std::to_string(c.marker() & 0x0F) + ":" + std::to_string(w) + "x" +
                         std::to_string(h));
        // The event is stored before the stop, so the frame is the last one in the list.
        if (stop_at_frame) c.stop();
    }
};

TEST(JpegWalk, ReportsSegmentsAndSkipsEverythingElse)
{
    // The explicit length keeps the closing zero, which is part of the signature; without it the
    // string would end before that byte. The other literals with zeros inside are built this way
    // for the same reason.
    const std::string xmp_sig("http://ns.adobe.com/xap/1.0/\0", 29);
    // Mixes segments that have a callback with ones that must pass silently. Exif is accepted with
    // either 0 or 0xFF as the last signature byte but not with 1. Stuffed zeros and the restart
    // marker inside the scan data must not be taken for segments.
    jpeg_builder j;
    j.segment(0xE0, std::string("JFIF\0\x01\x02", 7))
        .segment(0xE0, std::string("JFXX\0\x10", 6))
        .segment(0xE0, std::string("JFIF", 4))          // no terminating zero: not JFIF
        .exif(std::string(40, 'x'))
        .segment(0xE1, std::string("Exif\0\xFF", 6) + "abc")
        .segment(0xE1, std::string("Exif\0\x01", 6))   // wrong signature ending
        .segment(0xE1, xmp_sig + "<x:xmpmeta/>")
        .segment(0xE1, std::string("http://ns.example.org/xap/1.0/\0", 31))
        .segment(0xED, std::string("Photoshop 3.0\0", 14) + "8BIM")
        .segment(0xE2, "ICC_PROFILE")
        .segment(0xDB, std::string(65, '\0'))
        .segment(0xC4, std::string(20, '\0'))           // DHT is not a frame
        .raw(std::string("\xFF\xFF\xFF", 3))            // fill bytes before a marker
        .raw(std::string("\xFF\xE5\x00\x01", 4))        // length below 2: skipped
        .frame(640, 480)
        .segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6))
        .raw(std::string("\x12\xFF\x00\x34\xFF\xD0\x56\xFF\x00", 9))  // scan data, stuffing, restart
        .end()
        .frame(32, 16, 8, 0xC2);                        // after an end of image the walk goes on
    jpeg_recorder r;
    EXPECT_TRUE(walk_jpeg(j.data(), r).ok());
    // The second Exif event is 6 signature bytes plus "abc", so 9. The frame behind the
    // end-of-image marker is still reported, before the single "end".
    EXPECT_EQ(r.events, (std::vector<std::string>{"begin", "jfif", "jfxx", "exif:46", "exif:9", "xmp", "photoshop",
                                                  "frame0:640x480", "frame2:32x16", "end"}));

    jpeg_recorder stopper;
    stopper.stop_at_frame = true;
    EXPECT_TRUE(walk_jpeg(j.data(), stopper).ok());
    // Neither the later frame nor "end" follows, so stopping skips on_end here as it does in the
    // TIFF walk.
    EXPECT_EQ(stopper.events.back(), "frame0:640x480");
}

TEST(JpegWalk, StartAndTruncation)
{
    // A complete small file; its first 15 bytes are used below to show that a good start alone is
    // not enough.
    const std::string good = jpeg_builder().segment(0xE0, std::string("JFIF\0", 5)).frame(8, 8).end().data();
    struct walk_case {
        const char* what;
        std::string data;
        bool ok;
        std::vector<std::string> events;
    };
    // Separates two kinds of truncation. Data that ends inside a segment's length field fails the
    // walk. A segment whose stated length, here 64, runs past the end is still reported if its
    // signature is there, and the walk ends normally. A signature that is itself cut off gives no
    // event but no error either.
    const std::vector<walk_case> cases = {
        {"15 bytes", good.substr(0, 15), false, {"begin", "error"}},
        {"empty", "", false, {"begin", "error"}},
        {"starts with an end of image", padded(std::string("\xFF\xD9\xFF\xD8", 4), 32), false, {"begin", "error"}},
        {"starts with FF D8 only as a second pair", padded(std::string("\x00\xFF\xD8\xFF", 4), 32), false,
         {"begin", "error"}},
        {"ends inside a segment length", padded(std::string("\xFF\xD8", 2), 14) + "\xFF\xE1\x01", false,
         {"begin", "error"}},
        {"segment runs past the end", std::string("\xFF\xD8\xFF\xE0\x00\x40JFIF\0", 11) + std::string(10, 'z'), true,
         {"begin", "jfif", "end"}},
        {"APP1 cut inside its signature", std::string("\xFF\xD8", 2) + std::string(11, '\0') + std::string("\xFF\xE1\x00\x20" "Ex", 6),
         true, {"begin", "end"}},
        {"no markers at all", padded(std::string("\xFF\xD8", 2), 5000), true, {"begin", "end"}},
        {"fill bytes up to the end", std::string("\xFF\xD8", 2) + std::string(100, '\xFF'), true, {"begin", "end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        jpeg_recorder r;
        // The status and the last event must agree: "end" for success and "error" for failure.
        EXPECT_EQ(walk_jpeg(c.data, r).ok(), c.ok);
        EXPECT_EQ(r.events, c.events);
    }
}

}  // namespace
