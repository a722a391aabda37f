/*
 * Holds the metadata gathered from an image and turns its raw date and GPS values into usable
 * form. Copies take their own thumbnail bytes, and clear brings an object back to the empty state
 * for reuse. parse_date_time depends on a locale such as the one from date_locale, which defines
 * the date format it reads.
 */
#include <imaging/image_metadata.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace media {

namespace {

void copy_bytes(const cutl::memory_buffer& from, cutl::memory_buffer& to)
{
    // Resetting the size first makes the append replace the old content; an empty source leaves an
    // empty target.
    to.size = 0;
    if (from.data && from.size) to.append(from.data, from.size);
}

}  // namespace

// Copying is spelled out by hand, so a new field must be added here, in operator= and in clear, or
// it is silently lost or left stale.
image_metadata::image_metadata(const image_metadata& o)
    : has_exif(o.has_exif),
      has_iptc(o.has_iptc),
      has_xmp(o.has_xmp),
      has_thumbnail(o.has_thumbnail),
      orientation(o.orientation),
      page_count(o.page_count),
      mime(o.mime),
      width(o.width),
      height(o.height),
      resolution(o.resolution),
      date(o.date),
      gps_latitude(o.gps_latitude),
      gps_longitude(o.gps_longitude),
      gps_datum(o.gps_datum),
      thumbnail_width(o.thumbnail_width),
      thumbnail_height(o.thumbnail_height),
      thumbnail_mime(o.thumbnail_mime),
      thumbnail_extension(o.thumbnail_extension)
{
    copy_bytes(o.thumbnail, thumbnail);
}

image_metadata& image_metadata::operator=(const image_metadata& o)
{
    // Needed for more than speed: copy_bytes would set the shared thumbnail's size to 0 before
    // reading it, and self-assignment would lose the thumbnail.
    if (this == &o) return *this;
    has_exif = o.has_exif;
    has_iptc = o.has_iptc;
    has_xmp = o.has_xmp;
    has_thumbnail = o.has_thumbnail;
    orientation = o.orientation;
    page_count = o.page_count;
    mime = o.mime;
    width = o.width;
    height = o.height;
    resolution = o.resolution;
    date = o.date;
    gps_latitude = o.gps_latitude;
    gps_longitude = o.gps_longitude;
    gps_datum = o.gps_datum;
    thumbnail_width = o.thumbnail_width;
    thumbnail_height = o.thumbnail_height;
    thumbnail_mime = o.thumbnail_mime;
    thumbnail_extension = o.thumbnail_extension;
    copy_bytes(o.thumbnail, thumbnail);
    return *this;
}

void image_metadata::clear()
{
    has_exif = has_iptc = has_xmp = false;
    orientation = 0;
    page_count = 0;
    mime.clear();
    width = height = 0;
    // Qualified because the member resolution hides the type of the same name.
    resolution = media::resolution();
    date = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    gps_latitude.clear();
    gps_longitude.clear();
    gps_datum.clear();
    clear_thumbnail();
}

void image_metadata::clear_thumbnail()
{
    has_thumbnail = false;
    thumbnail_width = thumbnail_height = 0;
    thumbnail_mime.clear();
    thumbnail_extension.clear();
    thumbnail.size = 0;
}

bool image_metadata::gps_text(std::string& out) const
{
    out.clear();
    // One coordinate alone is no position, so both are required; the datum is optional and comes
    // last.
    if (gps_latitude.empty() || gps_longitude.empty()) return false;
    out = gps_latitude;
    out += ',';
    out += gps_longitude;
    if (!gps_datum.empty()) {
        out += ',';
        out += gps_datum;
    }
    return true;
}

bool parse_date_time(const std::string& text, const std::locale& locale, parsed_date& out)
{
    boost::posix_time::ptime value(boost::posix_time::not_a_date_time);
    bool read = false;
    try {
        std::istringstream stream(text);
        stream.imbue(locale);
        stream >> value;
        // Special values such as not-a-date-time count as unread, so a true return comes with a
        // real point in time.
        read = !stream.fail() && !stream.bad() && !value.is_special();
    } catch (const std::exception&) {
        read = false;
    }
    if (!read) {
        out.value = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
        out.has_time = false;
        return false;
    }
    out.value = value;
    // The date takes positions 0 to 9, and Exif puts colons there too, so the search starts at 10.
    // "2020:01:02 03:04:05" has a colon at 13 and thus a time; "2020:01:02" has none.
    out.has_time = text.size() > 10 && text.find(':', 10) != std::string::npos;
    return true;
}

std::string gps_coordinate_text(const std::int64_t (&numerators)[3], const std::int64_t (&denominators)[3],
                                std::string_view reference, const gps_axis& axis)
{
    // Index 0 is degrees, 1 minutes and 2 seconds in these tables, as in both parameters. The
    // finer the unit, the fewer decimals it needs.
    static constexpr int decimals[3] = {7, 5, 3};
    static constexpr std::string_view units[3] = {"\xC2\xB0", "'", "\""};
    static constexpr double per_degree[3] = {1, 60, 3600};
    // A sign on the degrees (signed rationals) is the whole angle's: its
    // size is the sum of the parts' sizes.
    double degrees = 0;
    for (int i = 0; i < 3; ++i) {
        // A zero denominator in any part makes the whole coordinate empty, and it also protects
        // the divisions further down.
        if (denominators[i] == 0) return {};
        degrees += std::fabs(static_cast<double>(numerators[i]) / static_cast<double>(denominators[i])) / per_degree[i];
    }
    // The parts 48/1, 51/1 and 2952/100 add up to 48 + 0.85 + 0.0082 = 48.8582 degrees, which is
    // then held against the axis limit.
    if (!(degrees <= axis.max_degrees)) return {};
    // Trailing zero parts are left out, but degrees are always written: 48, 30, 0 ends after the
    // minutes, while 48, 0, 12 keeps its zero minutes.
    int last = 2;
    while (last > 0 && numerators[last] == 0) --last;
    std::string out;
    for (int i = 0; i <= last; ++i) {
        // 64 bits: the smallest 32-bit numerator over -1 must not trap.
        const std::int64_t a = numerators[i], b = denominators[i];
        if (i > 0) out += ' ';
        // Whole values are written without decimals, others with a fixed number: 2952/100 seconds
        // becomes 29.520.
        if (a % b == 0) {
            out += std::to_string(a / b);
        } else {
            char buf[64];
            // to_chars ignores the locale, so the decimal separator is always a point.
            const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(a) / static_cast<double>(b),
                                         std::chars_format::fixed, decimals[i]);
            out.append(buf, r.ptr);
        }
        out += units[i];
    }
    const std::size_t letter = reference.find_first_not_of(" \t\n\r\v\f");
    // A missing or unknown letter is dropped and the angle is still returned.
    if (letter != std::string_view::npos && axis.letters.find(reference[letter]) != std::string_view::npos) {
        out += ' ';
        out += reference[letter];
    }
    return out;
}

std::locale date_locale()
{
    // The facet takes every non-flag character of the format as "any one
    // character", so ':' in Exif dates matches the '-' of the format.
    return std::locale(std::locale::classic(), new boost::posix_time::time_input_facet("%Y-%m-%d %H:%M:%S%F%Q"));
}

}  // namespace media
