#pragma once

// Observers of the header walkers that collect the facts the catalog keeps
// about a JPEG or TIFF image (size, orientation, capture date, GPS position,
// embedded thumbnail) into an image_metadata record.

#include <cstdint>
#include <functional>
#include <locale>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include <cutl/memory_buffer.hpp>
#include <imaging/image_metadata.hpp>
#include <imaging/stream_readers.hpp>

namespace media {

// Fills the thumbnail fields of the record from the bytes of an embedded
// JPEG; may throw, which only means there is no thumbnail.
using thumbnail_probe = std::function<void(image_metadata& record, const cutl::memory_buffer& bytes)>;

class fast_tiff_observer : public tiff_stream_observer {
public:
    // Embedded thumbnails longer than this are not read.
    static constexpr std::uint32_t max_thumbnail_length = 65536;
    static constexpr std::uint32_t min_thumbnail_length = 16;

    // Without a probe, embedded thumbnails are left alone.
    explicit fast_tiff_observer(thumbnail_probe probe = {});

    image_metadata& metadata() noexcept { return metadata_; }
    const image_metadata& metadata() const noexcept { return metadata_; }

    void on_begin() override;
    void on_end() override;
    void on_error() override;
    void on_tag(tiff_stream_context& context, const tiff_entry& entry) override;

private:
    struct coordinate {
        bool present = false;
        std::int64_t numerator[3] = {};
        std::int64_t denominator[3] = {};
        std::string reference;
    };

    void main_tag(tiff_stream_context& context, const tiff_entry& entry);
    void thumbnail_tag(tiff_stream_context& context, const tiff_entry& entry);
    void gps_tag(tiff_stream_context& context, const tiff_entry& entry);
    bool read_text(tiff_stream_context& context, const tiff_entry& entry, std::string& text);
    void read_coordinate(tiff_stream_context& context, const tiff_entry& entry, coordinate& c);
    bool complete() const noexcept;

    thumbnail_probe probe_;
    bool thumbnail_ = false;
    std::uint32_t thumbnail_offset_ = 0;
    std::uint32_t thumbnail_length_ = 0;
    cutl::memory_buffer value_;
    std::locale locale_;
    boost::posix_time::ptime date_time_;
    boost::posix_time::ptime date_original_;
    boost::posix_time::ptime date_digitized_;
    bool gps_pointer_ = false;  // the main directory names a GPS directory
    bool gps_seen_ = false;     // an entry of it was reported
    coordinate latitude_;
    coordinate longitude_;
    std::string datum_;
    image_metadata metadata_;
};

class fast_jpeg_observer : public jpeg_stream_observer {
public:
    explicit fast_jpeg_observer(thumbnail_probe probe = {});

    image_metadata& metadata() noexcept { return tiff_.metadata(); }
    const image_metadata& metadata() const noexcept { return tiff_.metadata(); }
    // The part that reads the Exif block; also the observer for TIFF files.
    fast_tiff_observer& tiff_observer() noexcept { return tiff_; }
    // An Exif block was read whole in this walk.
    bool exif_read() const noexcept { return exif_read_; }

    void on_begin() override;
    void on_end() override;
    void on_error() override;
    void on_jfif(jpeg_stream_context& context) override;
    void on_jfxx(jpeg_stream_context& context) override;
    void on_exif(jpeg_stream_context& context) override;
    void on_photoshop(jpeg_stream_context& context) override;
    void on_xmp(jpeg_stream_context& context) override;
    void on_frame(jpeg_stream_context& context) override;

private:
    fast_tiff_observer tiff_;
    cutl::memory_buffer segment_;
    tiff_stream_reader reader_;
    bool exif_read_ = false;
};

}  // namespace media
