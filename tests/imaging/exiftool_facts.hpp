#pragma once

// What exiftool (Debian package libimage-exiftool-perl) says of the corpus's
// camera files, for the tests that compare the metadata readers with it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include <imaging/image_metadata.hpp>

#include "gps_text.hpp"

namespace imaging_test {

// An Exif "2008:10:22 16:28:39" or IPTC "2008:10:22" date; the flag tells
// whether it carried a time of day.
inline std::optional<std::pair<boost::posix_time::ptime, bool>> exif_date(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    int y, mo, d, h = 0, mi = 0, s = 0;
    const int n = std::sscanf(text->c_str(), "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (n != 3 && n != 6) return std::nullopt;
    try {
        const boost::posix_time::ptime t(boost::gregorian::date(static_cast<unsigned short>(y),
                                                                static_cast<unsigned short>(mo),
                                                                static_cast<unsigned short>(d)),
                                         boost::posix_time::time_duration(h, mi, s));
        return std::make_pair(t, n == 6);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Every file below a folder, by canonical path.
class exiftool_facts {
public:
    static constexpr const char* tags[] = {
        "IFD0:Make",          "IFD0:Model",          "IFD0:ModifyDate",     "ExifIFD:DateTimeOriginal",
        "ExifIFD:CreateDate", "IPTC:DateCreated",    "IFD0:Orientation",    "Composite:GPSLatitude",
        "Composite:GPSLongitude", "GPS:GPSMapDatum", "File:ImageWidth",     "File:ImageHeight",
        "IFD0:ImageWidth",    "IFD0:ImageHeight",    "IFD1:ThumbnailLength", "IFD1:Compression"};

    static bool available() { return std::system("command -v exiftool >/dev/null 2>&1") == 0; }

    explicit exiftool_facts(const std::filesystem::path& root)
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
                rows_[std::filesystem::weakly_canonical(row["SourceFile"].get<std::string>()).string()] = row;
            }
        }
    }

    const nlohmann::json* row(const std::filesystem::path& path) const
    {
        const auto it = rows_.find(std::filesystem::weakly_canonical(path).string());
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

// The pixel size from a JPEG's frame or a TIFF's first directory, and the
// orientation.
inline void expect_size_and_orientation(const media::image_metadata& m, const nlohmann::json& x, bool jpeg)
{
    EXPECT_EQ(m.width, exiftool_facts::number(x, jpeg ? "File:ImageWidth" : "IFD0:ImageWidth"));
    EXPECT_EQ(m.height, exiftool_facts::number(x, jpeg ? "File:ImageHeight" : "IFD0:ImageHeight"));
    EXPECT_EQ(m.orientation, static_cast<std::int32_t>(exiftool_facts::number(x, "IFD0:Orientation")));
}

// The date the header readers take: the original date, else the digitised
// one, else the modification.
inline std::optional<boost::posix_time::ptime> header_reader_date(const nlohmann::json& x)
{
    for (const char* tag : {"ExifIFD:DateTimeOriginal", "ExifIFD:CreateDate", "IFD0:ModifyDate"}) {
        if (const auto d = exif_date(exiftool_facts::text(x, tag))) return d->first;
    }
    return std::nullopt;
}

// The length of the embedded JPEG thumbnail the header readers take (16 to
// 65536 bytes), or 0.
inline std::uint32_t header_reader_thumbnail_length(const nlohmann::json& x)
{
    const std::uint32_t length = exiftool_facts::number(x, "IFD1:ThumbnailLength");
    const bool taken = exiftool_facts::number(x, "IFD1:Compression") == 6 && length >= 16 && length <= 65536;
    return taken ? length : 0;
}

// The record's position against exiftool's decimal degrees; counts the
// files that have one.
inline void expect_gps(const media::image_metadata& m, const nlohmann::json& x, int& with_gps)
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

}  // namespace imaging_test
