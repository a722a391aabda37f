#pragma once

// The interfaces every imaging component implements: decoders, encoders,
// metadata readers and writers, and optimizers, with the records passed
// through them. Components are made by the imaging factory for one user and
// keep that user's context; they never own the streams they are given.
//
// Failure convention: a missing stream, output or required record member
// raises std::invalid_argument "undefined argument"; a library or stream
// failure raises std::runtime_error with the component's own text.

#include <cstdint>
#include <functional>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <cutl/encoding.hpp>
#include <cutl/memory_buffer.hpp>
#include <cutl/status_code.hpp>
#include <imaging/bitmap_info.hpp>
#include <imaging/image_metadata.hpp>
#include <imaging/mime_types.hpp>
#include <imaging/raster_cursor.hpp>

namespace cutl {
class log_channel;
}

namespace cutl::io {
class sequential_stream;
class random_stream;
}  // namespace cutl::io

namespace Exiv2 {
class XmpData;
}

namespace media {

// What every component is created with: the log channel of the factory's
// user (components log there; may be empty) and the process-wide MIME table.
struct imaging_context {
    std::shared_ptr<cutl::log_channel> owner;
    std::shared_ptr<media::mime_types> mime_types;
};

// Base of all components. The name is the registry name of the concrete class.
class imaging_component {
public:
    imaging_component(std::string name, std::shared_ptr<imaging_context> context);
    imaging_component(const imaging_component&) = delete;
    imaging_component& operator=(const imaging_component&) = delete;
    virtual ~imaging_component();

    const std::string name;
    const std::shared_ptr<imaging_context> context;

protected:
    // The user's log channel, or null.
    cutl::log_channel* log() const noexcept;
    // The record of the given id from the context's MIME table, or from a
    // table of this component's own when the context has none.
    mime_info find_mime(std::int32_t id) const;
};

// The arguments of decoding. All fields are 32-bit; the pixel format comes
// first. For the raw decoder the request describes the raw rows completely;
// the other decoders read only the fields their own documentation names.
struct decode_request {
    // All zero asks for the decoder's own output format.
    media::pixel_format pixel_format;
    // The wanted size; 0 means full size. The JPEG decoder picks a reduced
    // decoding scale from it.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Bytes per input row (raw decoder).
    std::uint32_t stride = 0;
    media::resolution resolution;
    media::orientation orientation = 0;
    // The page to render, from 0, for decoders of paged documents; else 0.
    std::uint32_t page = 0;
};

// The largest image any decoder takes, in pixels (width × height). The
// server's start-up copies its own limit here before a decoder runs; files
// whose header claims more are refused before anything is allocated for
// their pixels.
struct decode_limits {
    static inline std::int64_t max_image_area = 100000000;
};

// A file that is refused for what decoding it would cost (time or memory)
// rather than for damage. Its text names the limit, in the words of an
// item's status ("jpeg scans exceed 500").
class decode_limit_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class image_decoder : public imaging_component {
public:
    image_decoder(std::string name, std::shared_ptr<imaging_context> context);

    // The encoded image, filled by read_info and decode.
    bitmap_info source_info;
    // The pixels decode wrote.
    bitmap_info output_info;
    // What decoding needs beyond its output, when read_info can tell: a JPEG
    // of several scans keeps every coefficient of the image until its last.
    std::uint64_t working_bytes = 0;

    virtual bool supports(const mime_info& mime) const = 0;
    // Reads the header only and fills source_info.
    virtual void read_info(cutl::io::sequential_stream* input) = 0;
    // Writes the pixel rows, top row first, each row output_info.stride
    // bytes, to the output; fills both descriptors.
    virtual void decode(const decode_request& request, cutl::io::sequential_stream* input,
                        cutl::io::sequential_stream* output) = 0;

    // Every field of both descriptors, and working_bytes, to zero.
    void clear_info() noexcept;

protected:
    // False, after logging why, when width × height exceeds decode_limits.
    bool within_area_limit(std::uint32_t width, std::uint32_t height) const;
};

// What an encoder or optimizer wrote.
struct image_result {
    bitmap_info info;
    mime_info mime;

    void clear();
};

struct encode_options {
    // The type to write.
    mime_info mime;
    // Both non-zero: the box the image is fitted into; otherwise the source size stays.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 0 to 1; each encoder maps it to its library's scale.
    double quality = 0;
    // Read by the TIFF encoders.
    bool compress = false;
    // All five fields non-zero ask for a pixel format (read by the raw
    // encoder only); callers that want none leave it zero.
    media::pixel_format pixel_format;
};

class image_encoder : public imaging_component {
public:
    image_encoder(std::string name, std::shared_ptr<imaging_context> context);

    // The last encode's output.
    image_result result;

    virtual bool supports(const mime_info& mime) const = 0;
    // Writes the encoded image to the output and fills result; begins by
    // clearing it.
    virtual void encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output) = 0;
};

// The input of metadata readers, writers and optimizers: a stream (not
// owned) and the type of its content.
struct image_source {
    cutl::io::sequential_stream* stream = nullptr;
    mime_info mime;

    // The stream when it can seek, else null.
    cutl::io::random_stream* seekable() const noexcept;
};

// Each reader decides which members it reads.
struct metadata_options {
    bool thumbnail = false;  // also read the embedded thumbnail
    std::uint32_t thumbnail_width = 0;
    std::uint32_t thumbnail_height = 0;
    std::string format;
};

class metadata_reader : public imaging_component {
public:
    static constexpr std::string_view xml_declaration_start = "<?xml";
    static constexpr std::string_view xml_declaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
    static constexpr std::string_view default_thumbnail_mime = "image/jpeg";
    static constexpr std::string_view default_thumbnail_extension = ".jpg";
    static constexpr std::string_view tiff_namespace = "http://ns.adobe.com/tiff/1.0/";
    static constexpr std::string_view exif_namespace = "http://ns.adobe.com/exif/1.0/";
    static constexpr std::string_view xap_namespace = "http://ns.adobe.com/xap/1.0/";

    metadata_reader(std::string name, std::shared_ptr<imaging_context> context);

    // Reads Exif dates ("2010:05:12 10:20:30") and ISO texts alike; for parse_date_time.
    const std::locale date_locale;
    // What read and extract fill.
    image_metadata metadata;

    virtual bool supports(const mime_info& mime) const = 0;
    // Fills metadata; both begin with clear_metadata.
    virtual void read(const metadata_options& options, const image_source& source) = 0;
    // Also writes the reader's full metadata text (XMP or JSON) to the output.
    virtual void extract(const metadata_options& options, const image_source& source,
                         cutl::io::sequential_stream* output) = 0;

    void clear_metadata();

    // Puts the record into the XMP object, all in the TIFF schema:
    // ImageWidth and ImageLength when both are non-zero, Orientation when
    // above 0, DateTime when the date is an ordinary value. Status 1 without
    // an object.
    cutl::status_code write_xmp(Exiv2::XmpData* xmp) const;
    // Serialises the object compactly without packet wrapper or padding and,
    // when the text is not empty, writes the XML declaration and the text.
    // Status 1 when an argument is missing or a write fails or falls short.
    cutl::status_code write_xmp_packet(const Exiv2::XmpData* xmp, cutl::io::sequential_stream* output) const;
};

// Writes the whole length; false for a failed or short write.
bool write_all(cutl::io::sequential_stream* output, const void* data, std::uint64_t length);

// An XMP date text ("2010-05-12T10:20:30", fractions dropped, no zone);
// false for special values.
bool to_xmp_date_time(const boost::posix_time::ptime& time, std::string& out);

class metadata_writer : public imaging_component {
public:
    metadata_writer(std::string name, std::shared_ptr<imaging_context> context);

    // Writes the target image, with the source image's metadata copied into
    // it, to the output.
    virtual void write(const image_source& source, const image_source& target, cutl::io::sequential_stream* output) = 0;
};

using optimize_size_function = std::function<bitmap_size(const bitmap_size&)>;

// A size function that answers one fixed size.
struct const_optimize_func {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bitmap_size operator()(const bitmap_size&) const noexcept { return {width, height}; }
};

struct optimize_options {
    // The target type; id 0 keeps the source's type.
    mime_info mime;
    media::pixel_format pixel_format;
    // From a source size to the target size; may be empty.
    optimize_size_function size_function;
    double quality = 0;
    bool compress = false;
    bool copy_metadata = false;
    // An interpolation name of the optimizer.
    std::string interpolation;
    cutl::dual_string color_profile;

    // The function's result when both source sides are non-zero and a
    // function is set, otherwise the source size.
    bitmap_size target_size(std::uint32_t width, std::uint32_t height) const;
};

class image_optimizer : public imaging_component {
public:
    image_optimizer(std::string name, std::shared_ptr<imaging_context> context);

    image_result result;

    virtual bool supports(const mime_info& mime) const = 0;
    // Re-encodes or copies the source to the output and fills result;
    // begins by clearing it.
    virtual void optimize(const optimize_options& options, const image_source& source,
                          cutl::io::sequential_stream* output) = 0;
};

}  // namespace media
