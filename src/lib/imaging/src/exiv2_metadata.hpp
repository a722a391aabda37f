#pragma once

// The steps of the Exiv2 metadata reader: open an image over a stream, fill
// the common record from it, and write its whole metadata as JSON or XMP.

#include <locale>
#include <memory>
#include <ostream>
#include <string>

#include <boost/iostreams/categories.hpp>
#include <exiv2/exiv2.hpp>
#include <nlohmann/json.hpp>

#include <cutl/io/stream.hpp>
#include <cutl/status_code.hpp>
#include <imaging/image_metadata.hpp>

namespace media {

// An output-only Boost.Iostreams device over a stream it does not own. A
// missing stream or a failed write raises std::ios_base::failure, which
// the iostream around it turns into its bad state.
class stream_sink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;

    explicit stream_sink(cutl::io::sequential_stream* stream) noexcept : stream_(stream) {}
    std::streamsize write(const char* s, std::streamsize n);

private:
    cutl::io::sequential_stream* stream_;
};

}  // namespace media

namespace media::exiv2_detail {

// The entries the record is filled from, made once per reader.
struct keys {
    Exiv2::ExifKey date_time{"Exif.Image.DateTime"};
    Exiv2::ExifKey date_time_original{"Exif.Photo.DateTimeOriginal"};
    Exiv2::ExifKey date_time_digitized{"Exif.Photo.DateTimeDigitized"};
    Exiv2::ExifKey latitude_ref{"Exif.GPSInfo.GPSLatitudeRef"};
    Exiv2::ExifKey latitude{"Exif.GPSInfo.GPSLatitude"};
    Exiv2::ExifKey longitude_ref{"Exif.GPSInfo.GPSLongitudeRef"};
    Exiv2::ExifKey longitude{"Exif.GPSInfo.GPSLongitude"};
    Exiv2::ExifKey map_datum{"Exif.GPSInfo.GPSMapDatum"};
    Exiv2::IptcKey date_created{"Iptc.Application2.DateCreated"};
};

// The image in the stream, or null when Exiv2 knows no such type. Streams
// that cannot seek are read into memory first (at most `max_memory_size`).
// Exiv2 errors propagate.
struct opened_image {
    std::unique_ptr<cutl::memory_buffer> memory;  // the bytes behind a MemIo
    std::unique_ptr<Exiv2::Image> image;
};
inline constexpr std::uint64_t max_memory_size = 1073741824;  // 1 GiB
opened_image open_image(cutl::io::sequential_stream* stream);

// readMetadata, then the three presence flags.
void load(Exiv2::Image& image, image_metadata& record);
// Size, MIME type and, with Exif, orientation, date and GPS; false when the
// pixel size is unknown.
bool fill(Exiv2::Image& image, image_metadata& record, const keys& k, const std::locale& date_locale);
// The embedded preview closest to a thumbnail; false when the chosen one has
// no bytes or no size. No preview at all is no failure.
bool read_preview(Exiv2::Image& image, image_metadata& record, const std::string& preferred_mime);

// The position as gps_coordinate_text writes it; false without latitude or
// longitude.
bool read_gps(const Exiv2::ExifData& exif, const keys& k, std::string& latitude, std::string& longitude,
              std::string& datum);

// The document of every Exif, IPTC and XMP entry, members in order.
nlohmann::ordered_json make_document(const Exiv2::Image& image);
cutl::status_code write_json(const Exiv2::Image& image, cutl::io::sequential_stream* out);
// The image's XMP with its Exif and IPTC copied in, as a compact packet.
cutl::status_code write_xmp(const Exiv2::Image& image, const image_metadata& record, const std::string& declaration,
                            cutl::io::sequential_stream* out);

}  // namespace media::exiv2_detail
