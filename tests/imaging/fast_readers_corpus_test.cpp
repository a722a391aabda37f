// The header readers against real camera files, checked with exiftool
// (Debian package libimage-exiftool-perl) where it is installed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cutl/io/file_streams.hpp>
#include <imaging/fast_observers.hpp>
#include <imaging/mime_types.hpp>

#include "gps_text.hpp"
#include "header_builders.hpp"

namespace {

namespace fs = std::filesystem;
using boost::posix_time::ptime;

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
    if (file.open(path.string()).failed()) return r;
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

std::vector<fs::path> corpus_images(const fs::path& root)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".jpg" || ext == ".tiff" || ext == ".tif")) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

using imaging_test::decimal_degrees;

TEST(FastReadersCorpus, OrientationSamplesCarryTheirNumber)
{
    const fs::path dir = fs::path(ZANDOR_CORPUS_DIR) / "photos/orientation";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "test corpus not found at " << dir;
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
            EXPECT_EQ(wide, (std::string(kind) == "landscape") == (n <= 4));
        }
    }
}

// One row of exiftool's tab-separated answer; "-" means absent.
struct exif_row {
    std::map<std::string, std::string> fields;
    std::optional<std::string> get(const std::string& name) const
    {
        const auto it = fields.find(name);
        if (it == fields.end() || it->second == "-") return std::nullopt;
        return it->second;
    }
    std::uint32_t number(const std::string& name) const
    {
        const auto v = get(name);
        return v ? static_cast<std::uint32_t>(std::stoul(*v)) : 0;
    }
};

std::optional<ptime> exif_date(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    int y, mo, d, h, mi, s;
    if (std::sscanf(text->c_str(), "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
    try {
        return ptime(boost::gregorian::date(static_cast<unsigned short>(y), static_cast<unsigned short>(mo),
                                            static_cast<unsigned short>(d)),
                     boost::posix_time::time_duration(h, mi, s));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::map<std::string, exif_row> run_exiftool(const fs::path& root, const std::vector<std::string>& tags)
{
    std::string command = "exiftool -n -T -f -r -q -q -ext jpg -ext tif -ext tiff -Directory -FileName";
    for (const auto& t : tags) command += " -" + t;
    command += " '" + root.string() + "' 2>/dev/null";
    std::map<std::string, exif_row> rows;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return rows;
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream split(line);
        std::string cell;
        while (std::getline(split, cell, '\t')) cells.push_back(cell);
        if (cells.size() != tags.size() + 2) continue;
        exif_row row;
        for (std::size_t i = 0; i < tags.size(); ++i) row.fields[tags[i]] = cells[i + 2];
        rows[fs::weakly_canonical(fs::path(cells[0]) / cells[1]).string()] = row;
    }
    return rows;
}

TEST(FastReadersCorpus, AgreeWithExiftool)
{
    const fs::path corpus = ZANDOR_CORPUS_DIR;
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "test corpus not found at " << corpus;
    if (std::system("command -v exiftool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl); "
                        "the comparison with it is skipped";
    }
    const std::vector<std::string> tags = {
        "IFD0:Orientation",     "ExifIFD:DateTimeOriginal", "ExifIFD:CreateDate",   "IFD0:ModifyDate",
        "Composite:GPSLatitude", "Composite:GPSLongitude",  "GPS:GPSMapDatum",      "File:ImageWidth",
        "File:ImageHeight",      "IFD0:ImageWidth",         "IFD0:ImageHeight",     "IFD1:ThumbnailLength",
        "IFD1:Compression"};
    const auto rows = run_exiftool(corpus, tags);
    const auto images = corpus_images(corpus);
    ASSERT_FALSE(images.empty());
    int with_gps = 0, with_date = 0, with_thumbnail = 0;
    for (const auto& path : images) {
        SCOPED_TRACE(path.string());
        const auto it = rows.find(fs::weakly_canonical(path).string());
        ASSERT_NE(it, rows.end()) << "exiftool gave no row";
        const exif_row& x = it->second;
        const read_result r = read_image(path);
        const bool jpeg = path.extension() == ".jpg";
        EXPECT_EQ(r.mime, jpeg ? "image/jpeg" : "image/tiff");
        ASSERT_TRUE(r.ok);
        const auto& m = r.metadata;

        EXPECT_EQ(m.width, x.number(jpeg ? "File:ImageWidth" : "IFD0:ImageWidth"));
        EXPECT_EQ(m.height, x.number(jpeg ? "File:ImageHeight" : "IFD0:ImageHeight"));
        EXPECT_EQ(m.orientation, static_cast<std::int32_t>(x.number("IFD0:Orientation")));

        std::optional<ptime> date = exif_date(x.get("ExifIFD:DateTimeOriginal"));
        if (!date) date = exif_date(x.get("ExifIFD:CreateDate"));
        if (!date) date = exif_date(x.get("IFD0:ModifyDate"));
        EXPECT_EQ(m.date, date.value_or(ptime(boost::posix_time::not_a_date_time)));
        with_date += date.has_value();

        const auto lat = x.get("Composite:GPSLatitude");
        const auto lon = x.get("Composite:GPSLongitude");
        if (lat && lon) {
            ++with_gps;
            const auto our_lat = decimal_degrees(m.gps_latitude);
            const auto our_lon = decimal_degrees(m.gps_longitude);
            ASSERT_TRUE(our_lat && our_lon) << m.gps_latitude << " / " << m.gps_longitude;
            EXPECT_NEAR(*our_lat, std::stod(*lat), 1e-6) << m.gps_latitude;
            EXPECT_NEAR(*our_lon, std::stod(*lon), 1e-6) << m.gps_longitude;
            EXPECT_EQ(m.gps_datum, x.get("GPS:GPSMapDatum").value_or(""));
        } else {
            EXPECT_TRUE(m.gps_latitude.empty());
            EXPECT_TRUE(m.gps_longitude.empty());
        }

        const std::uint32_t thumb = x.number("IFD1:ThumbnailLength");
        const bool expect_thumb = x.number("IFD1:Compression") == 6 && thumb >= 16 && thumb <= 65536;
        EXPECT_EQ(m.has_thumbnail, expect_thumb);
        if (expect_thumb) {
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
