#pragma once

#include <cstdint>
#include <locale>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/ptime.hpp>

#include <cutl/memory_buffer.hpp>
#include <imaging/bitmap_info.hpp>

namespace media {

// What every metadata reader fills about one image.
struct image_metadata {
    bool has_exif = false;
    bool has_iptc = false;
    bool has_xmp = false;
    bool has_thumbnail = false;
    std::int32_t orientation = 0;  // Exif 1 to 8, 0 when none
    std::int32_t page_count = 0;   // PDF only
    std::string mime;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    media::resolution resolution;
    boost::posix_time::ptime date;  // not-a-date-time when unknown
    std::string gps_latitude;
    std::string gps_longitude;
    std::string gps_datum;
    std::uint32_t thumbnail_width = 0;
    std::uint32_t thumbnail_height = 0;
    std::string thumbnail_mime;
    std::string thumbnail_extension;
    cutl::memory_buffer thumbnail;  // the encoded preview bytes

    image_metadata() = default;
    image_metadata(const image_metadata& other);
    image_metadata(image_metadata&& other) noexcept = default;
    image_metadata& operator=(const image_metadata& other);
    image_metadata& operator=(image_metadata&& other) noexcept = default;
    ~image_metadata() = default;

    // Everything back to empty; the thumbnail keeps its memory.
    void clear();
    // Only the thumbnail fields, the same way.
    void clear_thumbnail();

    // "latitude,longitude" and ",datum" when there is one; false and empty
    // when latitude or longitude is missing.
    bool gps_text(std::string& out) const;
};

struct parsed_date {
    boost::posix_time::ptime value;  // not-a-date-time when nothing was read
    bool has_time = false;           // a time of day followed the date
};

// Reads a date and time through a stream imbued with the locale. Special
// values, stream failures and exceptions give not-a-date-time and false.
bool parse_date_time(const std::string& text, const std::locale& locale, parsed_date& out);

// What a GPS coordinate measures: the largest angle it may have and the
// letters that name its direction.
struct gps_axis {
    double max_degrees;
    std::string_view letters;
};
inline constexpr gps_axis gps_latitude_axis{90, "NS"};
inline constexpr gps_axis gps_longitude_axis{180, "EW"};

// A GPS coordinate as every metadata reader writes it, from the degrees,
// minutes and seconds of a three-rational value, for example
// 41° 24' 12.200" N: trailing zero components are left out, and the
// reference's first character follows when it is one of the axis' letters.
// Empty, so that the position is dropped, when a denominator is zero or the
// angle exceeds the axis' limit.
std::string gps_coordinate_text(const std::int64_t (&numerators)[3], const std::int64_t (&denominators)[3],
                                std::string_view reference, const gps_axis& axis);

// The locale the metadata readers parse dates with: Exif texts such as
// 2010:05:12 10:20:30 and ISO texts such as 2010-05-12 10:20:30 both read.
std::locale date_locale();

}  // namespace media
