// The header readers against real camera files, checked with exiftool
// (Debian package libimage-exiftool-perl) where it is installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cutl/io/file_streams.hpp>
#include <imaging/fast_observers.hpp>
#include <imaging/mime_types.hpp>

#include "exiftool_facts.hpp"
#include "header_builders.hpp"
#include "metareader_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using boost::posix_time::ptime;
using imaging_test::exiftool_facts;

// ok stays false if the file can't be opened or its type is neither JPEG nor TIFF. The metadata
// then has its initial values.
struct read_result {
    std::string mime;
    bool ok = false;
    media::image_metadata metadata;
};

// Identifies the file by content and reads it through a file stream.
read_result read_image(const fs::path& path)
{
    read_result r;
    const media::mime_types table;
    r.mime = table.find_by_file(path.string()).mime;
    cutl::io::windows::unbuffered::file_reader file;
    // The type is already stored at this point, so a caller can still tell what the file was taken
    // for.
    if (file.open(path.string()).failed()) return r;
    // Serves both formats. For a TIFF file the reader drives the TIFF observer inside it, and the
    // result is fetched from the same metadata() call below.
    media::fast_jpeg_observer observer(header_test::test_thumbnail_probe);
    if (r.mime == "image/jpeg") {
        media::jpeg_stream_reader reader;
        r.ok = media::read_jpeg_stream(reader, &file, &observer).ok();
    } else if (r.mime == "image/tiff") {
        media::tiff_stream_reader reader;
        r.ok = media::read_tiff_stream(reader, &file, &observer.tiff_observer()).ok();
    }
    r.metadata = observer.metadata();
    return r;
}

TEST(FastReadersCorpus, OrientationSamplesCarryTheirNumber)
{
    const fs::path dir = fs::path(ZANDOR_CORPUS_DIR) / "photos/orientation";
    // A missing corpus fails the test instead of skipping it, so a run without the samples can't
    // pass unnoticed.
    if (!fs::is_directory(dir)) FAIL() << "test corpus not found at " << dir;
    for (const char* kind : {"landscape", "portrait"}) {
        for (int n = 1; n <= 8; ++n) {
            const fs::path p = dir / (std::string(kind) + "_" + std::to_string(n) + ".jpg");
            SCOPED_TRACE(p.string());
            const read_result r = read_image(p);
            EXPECT_EQ(r.mime, "image/jpeg");
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.metadata.orientation, n);
            // The stored pixels are turned for orientations 5 to 8.
            const bool wide = r.metadata.width > r.metadata.height;
            // For landscape_6 the right side is true == false, so the stored image must not be
            // wide; for portrait_6 it is false == false, so it must be.
            EXPECT_EQ(wide, (std::string(kind) == "landscape") == (n <= 4));
        }
    }
}

TEST(FastReadersCorpus, AgreeWithExiftool)
{
    const fs::path corpus = ZANDOR_CORPUS_DIR;
    if (!fs::is_directory(corpus)) FAIL() << "test corpus not found at " << corpus;
    if (!exiftool_facts::available()) {
        FAIL() << "exiftool is not installed (Debian package libimage-exiftool-perl)";
    }
    const exiftool_facts facts(corpus);
    const auto images = meta_test::jpeg_and_tiff_below(corpus);
    ASSERT_FALSE(images.empty());
    // Count the files that carry each kind of fact. Without them the test could pass on a corpus
    // where both sides merely agree that nothing is there.
    int with_gps = 0, with_date = 0, with_thumbnail = 0;
    for (const auto& path : images) {
        SCOPED_TRACE(path.string());
        const nlohmann::json* x = facts.row(path);
        ASSERT_NE(x, nullptr) << "exiftool gave no row";
        const read_result r = read_image(path);
        // The expected type follows from the exact extension ".jpg"; a listed file with another
        // one must be identified as TIFF.
        const bool jpeg = path.extension() == ".jpg";
        EXPECT_EQ(r.mime, jpeg ? "image/jpeg" : "image/tiff");
        ASSERT_TRUE(r.ok);
        const auto& m = r.metadata;
        imaging_test::expect_size_and_orientation(m, *x, jpeg);

        const std::optional<ptime> date = imaging_test::header_reader_date(*x);
        // No date from exiftool becomes not_a_date_time, so a date that only the header reader
        // finds is an error too.
        EXPECT_EQ(m.date, date.value_or(ptime(boost::posix_time::not_a_date_time)));
        with_date += date.has_value();

        // Also raises with_gps, which is checked after the loop.
        imaging_test::expect_gps(m, *x, with_gps);

        // Zero stands for no expected thumbnail; otherwise the stored size must match this length
        // exactly.
        const std::uint32_t thumb = imaging_test::header_reader_thumbnail_length(*x);
        EXPECT_EQ(m.has_thumbnail, thumb != 0);
        if (thumb != 0) {
            ++with_thumbnail;
            EXPECT_EQ(m.thumbnail.size, thumb);
            EXPECT_GT(m.thumbnail_width, 0u);
        }
    }
    // The comparison must have met every kind of fact at least once.
    EXPECT_GT(with_gps, 0);
    EXPECT_GT(with_date, 0);
    EXPECT_GT(with_thumbnail, 0);
}

}  // namespace
