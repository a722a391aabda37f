// Hostile input for the header readers: every generated file must end in a
// clean status, and a failed walk must leave an empty record. The sanitizer
// build turns any read outside a buffer into a failure here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cutl/io/file_streams.hpp>
#include <imaging/fast_observers.hpp>

#include "header_builders.hpp"

namespace {

using namespace header_test;
namespace fs = std::filesystem;

// A TIFF structure with every directory the observers read.
std::string full_tiff(bool little_endian)
{
    tiff_builder t(little_endian);
    // The 20 zero bytes alone exceed the 16-byte lower limit for thumbnails, and they count
    // towards the length written into ifd1.
    const std::string thumb = jpeg_builder().frame(16, 12).end().data() + std::string(20, '\0');
    const std::uint32_t blob = t.add_blob(thumb);
    const std::uint32_t gps = t.add_ifd({t.ascii_field(1, "N"), t.rational_field(2, {{43, 1}, {28, 1}, {281, 100}}),
                                         t.ascii_field(3, "E"), t.rational_field(4, {{11, 1}, {53, 1}, {645, 100}}),
                                         t.ascii_field(18, "WGS-84")});
    // The three dates in this file all differ: original 16:28:39, digitized one second later, and
    // DateTime in the main directory in November. The date in the record therefore shows which
    // source was used.
    const std::uint32_t exif = t.add_ifd({t.ascii_field(36867, "2008:10:22 16:28:39"),
                                          t.ascii_field(36868, "2008:10:22 16:28:40")});
    const std::uint32_t ifd1 = t.add_ifd({t.short_field(259, 6), t.long_field(513, blob),
                                          t.long_field(514, static_cast<std::uint32_t>(thumb.size()))});
    t.set_first(t.add_ifd({t.short_field(256, 640), t.short_field(257, 480), t.short_field(274, 6),
                           t.ascii_field(306, "2008:11:01 21:15:07"), t.long_field(media::tiff_tag::exif_ifd, exif),
                           t.long_field(media::tiff_tag::gps_ifd, gps)},
                          ifd1));
    return t.data();
}

std::string full_jpeg()
{
    // The whole TIFF structure becomes the Exif block, so changes to these bytes reach the TIFF
    // directories through the JPEG reader too. The raw bytes after the 0xDA segment contain FF 00,
    // which in JPEG scan data is an escaped FF and not a marker.
    return jpeg_builder()
        .segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14))
        .exif(full_tiff(true))
        .segment(0xDB, std::string(65, '\x01'))
        .frame(640, 480)
        .segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6))
        .raw(std::string("\x12\x34\xFF\x00\x56", 5))
        .end()
        .data();
}

// Names the checked fields one by one. A field added to image_metadata is not covered by the
// hostile tests until it is added here.
bool record_is_empty(const media::image_metadata& m)
{
    return m.width == 0 && m.height == 0 && m.orientation == 0 && m.date.is_not_a_date_time() && !m.has_exif &&
           !m.has_thumbnail && m.gps_latitude.empty() && m.gps_longitude.empty() && m.thumbnail.size == 0;
}

// Walks data with both readers; a failed walk must leave an empty record.
void walk_both(const std::string& data)
{
    // Both readers get the same bytes whatever their format, so each one also meets files of the
    // other kind. Success and failure are both accepted; only the state after a failure is
    // checked.
    media::fast_jpeg_observer jpeg(test_thumbnail_probe);
    if (walk_jpeg(data, jpeg).failed()) {
        EXPECT_TRUE(record_is_empty(jpeg.metadata()));
    }
    media::fast_tiff_observer tiff(test_thumbnail_probe);
    if (walk_tiff(data, tiff).failed()) {
        EXPECT_TRUE(record_is_empty(tiff.metadata()));
    }
}

TEST(HostileHeaders, GeneratedFilesStartFromValidOnes)
{
    // The truncation and corruption tests mean little unless their starting files are fully
    // readable. If a builder change broke these files, the readers would give up early and the
    // deeper directories would go untested.
    for (bool le : {true, false}) {
        media::fast_tiff_observer t(test_thumbnail_probe);
        ASSERT_TRUE(walk_tiff(full_tiff(le), t).ok());
        EXPECT_EQ(t.metadata().width, 640u);
        EXPECT_EQ(t.metadata().orientation, 6);
        EXPECT_TRUE(t.metadata().has_thumbnail);
        EXPECT_EQ(t.metadata().gps_datum, "WGS-84");
        EXPECT_EQ(t.metadata().date, boost::posix_time::time_from_string("2008-10-22 16:28:39"));
    }
    media::fast_jpeg_observer j(test_thumbnail_probe);
    ASSERT_TRUE(walk_jpeg(full_jpeg(), j).ok());
    EXPECT_EQ(j.metadata().width, 640u);
    EXPECT_EQ(j.metadata().orientation, 6);
    EXPECT_TRUE(j.metadata().has_thumbnail);
    EXPECT_FALSE(j.metadata().gps_latitude.empty());
}

TEST(HostileHeaders, ShortAndRandomFilesFailCleanly)
{
    // The constant seed gives the same sequence on each run, and taking remainders instead of
    // using a library distribution keeps the values the same across standard libraries. An extra
    // draw anywhere changes all the cases after it.
    std::mt19937 random(20240611);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random() & 0xFF);
        return s;
    };
    struct hostile_case {
        std::string what;
        std::string data;
        // True means that the reader must fail. False leaves the result open, because random bytes
        // may happen to be acceptable; the record must still be empty if the walk does fail.
        bool jpeg_fails;
        bool tiff_fails;
    };
    std::vector<hostile_case> cases = {
        {"zero-length", "", true, true},
        {"one byte", "\xFF", true, true},
        {"JPEG start of 15 bytes", std::string("\xFF\xD8\xFF\xE1", 4) + std::string(11, '\0'), true, true},
        {"TIFF header of 15 bytes", std::string("II\x2A\0\x08\0\0\0", 8) + std::string(7, '\0'), true, true},
        {"TIFF with zero directory offset", padded(std::string("MM\0\x2A\0\0\0\0", 8), 64), true, false},
        {"TIFF whose directory is all 0xFF", std::string("II\x2A\0\x08\0\0\0", 8) + std::string(64, '\xFF'), true,
         true},
    };
    for (int i = 0; i < 300; ++i) {
        // Gives 1 to 3000 bytes of noise, so some files end within or just after the header.
        const std::size_t n = 1 + random() % 3000;
        cases.push_back({"random " + std::to_string(i), noise(n), false, false});
        // A valid start takes the noise past the first check of the matching reader, while the
        // other reader must refuse the file. The SOI row below does the same with the roles
        // exchanged.
        cases.push_back({"II header + random " + std::to_string(i), std::string("II\x2A\0", 4) + noise(n), true, false});
        cases.push_back({"MM header + random " + std::to_string(i), std::string("MM\0\x2A", 4) + noise(n), true, false});
        cases.push_back({"SOI + random " + std::to_string(i), std::string("\xFF\xD8", 2) + noise(n), false, true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        media::fast_jpeg_observer jpeg(test_thumbnail_probe);
        const bool jpeg_failed = walk_jpeg(c.data, jpeg).failed();
        if (c.jpeg_fails) {
            EXPECT_TRUE(jpeg_failed);
        }
        // Checked for each failure, including those in rows that did not demand one.
        if (jpeg_failed) {
            EXPECT_TRUE(record_is_empty(jpeg.metadata()));
        }
        media::fast_tiff_observer tiff(test_thumbnail_probe);
        const bool tiff_failed = walk_tiff(c.data, tiff).failed();
        if (c.tiff_fails) {
            EXPECT_TRUE(tiff_failed);
        }
        if (tiff_failed) {
            EXPECT_TRUE(record_is_empty(tiff.metadata()));
        }
    }
}

TEST(HostileHeaders, EveryTruncationOfGeneratedFiles)
{
    // The temporary strings live until the loop ends, so the reference stays valid for all the
    // cuts.
    for (const std::string& whole : {full_jpeg(), full_tiff(true), full_tiff(false)}) {
        // Runs from the empty file up to and including the full size, so a cut falls at each byte
        // boundary of the headers, directories and values.
        for (std::size_t n = 0; n <= whole.size(); ++n) {
            SCOPED_TRACE(n);
            walk_both(whole.substr(0, n));
        }
    }
}

TEST(HostileHeaders, CorruptedGeneratedAndCameraFiles)
{
    std::vector<std::string> sources = {full_jpeg(), full_tiff(true), full_tiff(false)};
    const fs::path corpus = ZANDOR_CORPUS_DIR;
    for (const char* name : {"photos/gps/DSCN0010.jpg", "photos/camera/Canon_40D.jpg", "photos/tiff/BSG1.tiff",
                             "photos/orientation/portrait_6.jpg"}) {
        // Camera files that are absent are left out and the test runs with the rest. The generated
        // sources come first and keep their numbers and mutations; a missing camera file shifts
        // those of the files after it.
        if (fs::is_regular_file(corpus / name)) sources.push_back(read_file((corpus / name).string()));
    }
    std::mt19937 random(7);
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const std::string& original = sources[s];
        // Metadata sits near the start; corrupt there, and cut the file short now and then.
        const std::size_t span = std::min<std::size_t>(original.size(), 8192);
        for (int i = 0; i < 400; ++i) {
            std::string data = original;
            const int flips = 1 + static_cast<int>(random() % 6);
            for (int f = 0; f < flips; ++f) {
                // Positions are below span, which is at most the file size, so the write stays
                // inside the string. A file of 1000 bytes can change anywhere, one of a megabyte
                // only in its first 8192.
                const std::size_t at = random() % span;
                // About a third of the changes write FF, the byte that introduces JPEG markers, so
                // that segment boundaries are hit more often than by plain noise.
                data[at] = (random() % 3 == 0) ? '\xFF' : static_cast<char>(random() & 0xFF);
            }
            // Cuts about one file in four. The new size is below span, so resize only ever
            // shortens the data, possibly to nothing.
            if (random() % 4 == 0) data.resize(random() % span);
            SCOPED_TRACE("source " + std::to_string(s) + " mutation " + std::to_string(i));
            walk_both(data);
        }
    }
}

TEST(HostileHeaders, TruncatedFilesOnDisk)
{
    const fs::path corpus = ZANDOR_CORPUS_DIR;
    const fs::path source = corpus / "photos/gps/DSCN0021.jpg";
    if (!fs::is_regular_file(source)) FAIL() << "test corpus not found at " << corpus;
    char pattern[] = "/tmp/zandor-hostile-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern has to be a writable array, and the
    // directory name may be read from it only after this call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const std::string whole = read_file(source.string());
    // 0 and 10 lie below the 16-byte minimum and must fail. The longer cuts may go either way,
    // depending on how much of the header they keep.
    for (std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{200}, std::size_t{3000}, whole.size() / 2}) {
        SCOPED_TRACE(n);
        const fs::path p = dir / ("cut" + std::to_string(n) + ".jpg");
        // The stream is a temporary, destroyed at the end of this statement. That writes out and
        // closes the file before it is opened for reading.
        std::ofstream(p, std::ios::binary) << whole.substr(0, n);
        cutl::io::windows::unbuffered::file_reader file;
        ASSERT_TRUE(file.open(p.string()).ok());
        media::fast_jpeg_observer o;
        media::jpeg_stream_reader reader;
        const bool ok = media::read_jpeg_stream(reader, &file, &o).ok();
        if (n < 16) {
            EXPECT_FALSE(ok);
        }
        if (!ok) {
            EXPECT_TRUE(record_is_empty(o.metadata()));
        }
    }
    fs::remove_all(dir);
}

}  // namespace
