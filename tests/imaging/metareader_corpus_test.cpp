// The metadata readers on the corpus's camera files, checked against
// exiftool (Debian package libimage-exiftool-perl) where it is installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include <cutl/io/file_streams.hpp>
#include <imaging/exiv2_metareader.hpp>
#include <imaging/fast_metareader.hpp>

#include "gps_text.hpp"
#include "metareader_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using boost::posix_time::ptime;

struct read_result {
    bool ok = false;
    std::string error;
    media::image_metadata metadata;
    nlohmann::json document;  // the JSON extract, when the reader writes one
};

read_result read_file(media::metadata_reader& reader, const fs::path& path, bool with_document)
{
    read_result r;
    cutl::io::windows::unbuffered::file_reader file;
    if (file.open(path.string()).failed()) {
        r.error = "cannot open";
        return r;
    }
    const std::int32_t id = path.extension() == ".jpg" ? media::mime_id::jpeg : media::mime_id::tiff;
    const media::image_source source{&file, meta_test::mime_of(id)};
    try {
        media::metadata_options options;
        options.thumbnail = true;
        if (with_document) {
            cutl::memory_buffer text;
            cutl::io::memory_writer writer(text);
            options.format = "json";
            reader.extract(options, source, &writer);
            r.document = nlohmann::json::parse(text.view());
        } else {
            reader.read(options, source);
        }
        r.ok = true;
        r.metadata = reader.metadata;
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

using imaging_test::decimal_degrees;

// An Exif "2008:10:22 16:28:39" or IPTC "2008:10:22" date; the flag tells
// whether it carried a time of day.
std::optional<std::pair<ptime, bool>> exif_date(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    int y, mo, d, h = 0, mi = 0, s = 0;
    const int n = std::sscanf(text->c_str(), "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (n != 3 && n != 6) return std::nullopt;
    try {
        const ptime t(boost::gregorian::date(static_cast<unsigned short>(y), static_cast<unsigned short>(mo),
                                             static_cast<unsigned short>(d)),
                      boost::posix_time::time_duration(h, mi, s));
        return std::make_pair(t, n == 6);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What exiftool says of each file, by canonical path.
class exiftool_facts {
public:
    static constexpr const char* tags[] = {
        "IFD0:Make",          "IFD0:Model",          "IFD0:ModifyDate",     "ExifIFD:DateTimeOriginal",
        "ExifIFD:CreateDate", "IPTC:DateCreated",    "IFD0:Orientation",    "Composite:GPSLatitude",
        "Composite:GPSLongitude", "GPS:GPSMapDatum", "File:ImageWidth",     "File:ImageHeight",
        "IFD0:ImageWidth",    "IFD0:ImageHeight",    "IFD1:ThumbnailLength", "IFD1:Compression"};

    static bool available() { return std::system("command -v exiftool >/dev/null 2>&1") == 0; }

    explicit exiftool_facts(const fs::path& root)
    {
        std::string command = "exiftool -j -n -G1 -r -q -q -ext jpg -ext tif -ext tiff";
        for (const char* t : tags) command += std::string(" -") + t;
        command += " '" + root.string() + "' 2>/dev/null";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        if (!pipe) return;
        std::string output;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
        for (const auto& row : nlohmann::json::parse(output, nullptr, false)) {
            if (row.is_object() && row.contains("SourceFile")) {
                rows_[fs::weakly_canonical(row["SourceFile"].get<std::string>()).string()] = row;
            }
        }
    }

    const nlohmann::json* row(const fs::path& path) const
    {
        const auto it = rows_.find(fs::weakly_canonical(path).string());
        return it == rows_.end() ? nullptr : &it->second;
    }

    // A value as text (exiftool writes number-like texts as numbers).
    static std::optional<std::string> text(const nlohmann::json& row, const char* tag)
    {
        if (!row.contains(tag)) return std::nullopt;
        const auto& v = row[tag];
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    static std::uint32_t number(const nlohmann::json& row, const char* tag)
    {
        const auto t = text(row, tag);
        return t ? static_cast<std::uint32_t>(std::stoul(*t)) : 0;
    }

private:
    std::map<std::string, nlohmann::json> rows_;
};

std::optional<std::string> document_value(const nlohmann::json& doc, const std::string& key)
{
    if (!doc.contains("Exif")) return std::nullopt;
    for (const auto& e : doc["Exif"])
        if (e["key"] == key) return e["value"].get<std::string>();
    return std::nullopt;
}

TEST(MetareaderCorpus, OrientationSamplesCarryTheirNumber)
{
    const fs::path dir = meta_test::corpus() / "photos/orientation";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "test corpus not found at " << dir;
    const auto context = std::make_shared<media::imaging_context>();
    media::exiv2_metareader exiv2(context);
    media::fast_metareader fast(context);
    for (media::metadata_reader* reader : {static_cast<media::metadata_reader*>(&exiv2),
                                           static_cast<media::metadata_reader*>(&fast)}) {
        for (const char* kind : {"landscape", "portrait"}) {
            for (int n = 1; n <= 8; ++n) {
                const fs::path p = dir / (std::string(kind) + "_" + std::to_string(n) + ".jpg");
                SCOPED_TRACE(reader->name + ": " + p.string());
                const auto r = read_file(*reader, p, false);
                ASSERT_TRUE(r.ok) << r.error;
                EXPECT_EQ(r.metadata.orientation, n);
                // The stored pixels are turned for orientations 5 to 8.
                EXPECT_EQ(r.metadata.width > r.metadata.height, (std::string(kind) == "landscape") == (n <= 4));
            }
        }
    }
}

void expect_gps(const media::image_metadata& m, const nlohmann::json& x, int& with_gps)
{
    const auto lat = exiftool_facts::text(x, "Composite:GPSLatitude");
    const auto lon = exiftool_facts::text(x, "Composite:GPSLongitude");
    if (!lat || !lon) {
        EXPECT_EQ(m.gps_latitude, "");
        EXPECT_EQ(m.gps_longitude, "");
        return;
    }
    ++with_gps;
    const auto our_lat = decimal_degrees(m.gps_latitude);
    const auto our_lon = decimal_degrees(m.gps_longitude);
    ASSERT_TRUE(our_lat && our_lon) << m.gps_latitude << " / " << m.gps_longitude;
    EXPECT_NEAR(*our_lat, std::stod(*lat), 1e-6) << m.gps_latitude;
    EXPECT_NEAR(*our_lon, std::stod(*lon), 1e-6) << m.gps_longitude;
    // The readers trim the datum's padding.
    std::string datum = exiftool_facts::text(x, "GPS:GPSMapDatum").value_or("");
    while (!datum.empty() && datum.back() == ' ') datum.pop_back();
    EXPECT_EQ(m.gps_datum, datum);
}

TEST(MetareaderCorpus, FastReaderAgreesWithExiftool)
{
    const auto photos = meta_test::corpus_photos();
    if (photos.empty()) GTEST_SKIP() << "test corpus not found at " << meta_test::corpus();
    if (!exiftool_facts::available()) {
        GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl); "
                        "the comparison with it is skipped";
    }
    const exiftool_facts facts(meta_test::corpus() / "photos");
    media::fast_metareader reader(std::make_shared<media::imaging_context>());
    int with_gps = 0, with_date = 0, with_thumbnail = 0;
    for (const auto& path : photos) {
        SCOPED_TRACE(path.string());
        const nlohmann::json* x = facts.row(path);
        ASSERT_NE(x, nullptr) << "exiftool gave no row";
        const read_result r = read_file(reader, path, false);
        ASSERT_TRUE(r.ok) << r.error;
        const auto& m = r.metadata;
        const bool jpeg = path.extension() == ".jpg";
        EXPECT_EQ(m.mime, jpeg ? "image/jpeg" : "image/tiff");
        EXPECT_EQ(m.width, exiftool_facts::number(*x, jpeg ? "File:ImageWidth" : "IFD0:ImageWidth"));
        EXPECT_EQ(m.height, exiftool_facts::number(*x, jpeg ? "File:ImageHeight" : "IFD0:ImageHeight"));
        EXPECT_EQ(m.orientation, static_cast<std::int32_t>(exiftool_facts::number(*x, "IFD0:Orientation")));

        // The original date, else the digitised one, else the modification.
        std::optional<ptime> expected;
        for (const char* tag : {"ExifIFD:DateTimeOriginal", "ExifIFD:CreateDate", "IFD0:ModifyDate"}) {
            if (const auto d = exif_date(exiftool_facts::text(*x, tag))) {
                expected = d->first;
                break;
            }
        }
        EXPECT_EQ(m.date, expected.value_or(ptime(boost::posix_time::not_a_date_time)));
        with_date += expected.has_value();

        expect_gps(m, *x, with_gps);

        // The embedded JPEG thumbnail, read by the JPEG decoder's probe.
        const std::uint32_t length = exiftool_facts::number(*x, "IFD1:ThumbnailLength");
        const bool expect_thumb = exiftool_facts::number(*x, "IFD1:Compression") == 6 && length >= 16 &&
                                  length <= 65536;
        EXPECT_EQ(m.has_thumbnail, expect_thumb);
        if (expect_thumb) {
            ++with_thumbnail;
            EXPECT_EQ(m.thumbnail.size, length);
            EXPECT_GT(m.thumbnail_width, 0u);
            EXPECT_GT(m.thumbnail_height, 0u);
            EXPECT_EQ(m.thumbnail_mime, "image/jpeg");
        }
    }
    EXPECT_GT(with_gps, 0);
    EXPECT_GT(with_date, 0);
    EXPECT_GT(with_thumbnail, 0);
}

TEST(MetareaderCorpus, Exiv2ReaderAgreesWithExiftool)
{
    const auto photos = meta_test::corpus_photos();
    if (photos.empty()) GTEST_SKIP() << "test corpus not found at " << meta_test::corpus();
    if (!exiftool_facts::available()) {
        GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl); "
                        "the comparison with it is skipped";
    }
    const exiftool_facts facts(meta_test::corpus() / "photos");
    media::exiv2_metareader reader(std::make_shared<media::imaging_context>());
    int with_gps = 0, with_make = 0, with_date = 0, with_thumbnail = 0;
    for (const auto& path : photos) {
        SCOPED_TRACE(path.string());
        const nlohmann::json* x = facts.row(path);
        ASSERT_NE(x, nullptr) << "exiftool gave no row";
        const read_result r = read_file(reader, path, true);
        ASSERT_TRUE(r.ok) << r.error;
        const auto& m = r.metadata;
        const bool jpeg = path.extension() == ".jpg";
        EXPECT_EQ(m.mime, jpeg ? "image/jpeg" : "image/tiff");
        EXPECT_EQ(m.width, exiftool_facts::number(*x, jpeg ? "File:ImageWidth" : "IFD0:ImageWidth"));
        EXPECT_EQ(m.height, exiftool_facts::number(*x, jpeg ? "File:ImageHeight" : "IFD0:ImageHeight"));
        EXPECT_EQ(m.orientation, static_cast<std::int32_t>(exiftool_facts::number(*x, "IFD0:Orientation")));

        // Camera and dates as the document lists them.
        const std::pair<const char*, const char*> texts[] = {
            {"IFD0:Make", "Exif.Image.Make"},
            {"IFD0:Model", "Exif.Image.Model"},
            {"IFD0:ModifyDate", "Exif.Image.DateTime"},
            {"ExifIFD:DateTimeOriginal", "Exif.Photo.DateTimeOriginal"},
            {"ExifIFD:CreateDate", "Exif.Photo.DateTimeDigitized"},
        };
        for (const auto& [tag, key] : texts) {
            EXPECT_EQ(document_value(r.document, key), exiftool_facts::text(*x, tag)) << key;
        }
        with_make += exiftool_facts::text(*x, "IFD0:Make").has_value();

        // The capture date: the earliest date with a time of day, else the
        // earliest date; only when the file has Exif.
        std::optional<ptime> expected;
        for (const bool need_time : {true, false}) {
            for (const char* tag : {"IFD0:ModifyDate", "ExifIFD:DateTimeOriginal", "ExifIFD:CreateDate",
                                    "IPTC:DateCreated"}) {
                const auto d = exif_date(exiftool_facts::text(*x, tag));
                if (d && (d->second || !need_time) && (!expected || d->first < *expected)) expected = d->first;
            }
            if (expected) break;
        }
        if (!m.has_exif) expected.reset();
        EXPECT_EQ(m.date, expected.value_or(ptime(boost::posix_time::not_a_date_time)));
        with_date += expected.has_value();

        expect_gps(m, *x, with_gps);
        if (m.has_thumbnail) {
            ++with_thumbnail;
            EXPECT_GT(m.thumbnail_width, 0u);
            EXPECT_EQ(m.thumbnail.size > 2 ? m.thumbnail.data[0] : 0, 0xFF);
        }
    }
    // The comparison must have met every kind of fact.
    EXPECT_GT(with_gps, 0);
    EXPECT_GT(with_make, 0);
    EXPECT_GT(with_date, 0);
    EXPECT_GT(with_thumbnail, 0);
}

}  // namespace
