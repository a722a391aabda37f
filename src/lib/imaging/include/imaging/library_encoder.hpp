#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/raster_adapter.hpp>

namespace media {

// What the encoders over image libraries share: the argument checks, the
// target size and pixel format, and the presentation of the source through
// a raster adapter (a converter when the format differs, then an area
// resizer keeping the aspect when the size differs).
class library_encoder : public image_encoder {
public:
    // True for the encoder's own type.
    bool supports(const mime_info& mime) const override { return mime.id == own_mime_.id; }

protected:
    library_encoder(std::string name, std::shared_ptr<imaging_context> context, std::int32_t mime_id);

    // Clears the result, checks the arguments and attaches the adapter to the
    // source; answers the adapter. std::invalid_argument "undefined argument"
    // without output, "unsupported format" for another type, "invalid bitmap"
    // for an incomplete source (or a side of 2^31 or more when
    // `limit_sides`). The size is the options' when both sides are non-zero.
    raster_cursor& present(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output,
                           bool limit_sides);
    // The pixel format the library writes for a source.
    virtual pixel_format target_format(const encode_options& options, const bitmap_info& source) const = 0;
    // The default stride; boost::numeric::positive_overflow beyond 32 bits.
    virtual std::uint32_t target_stride(std::uint32_t width, const pixel_format& format) const;
    // The result: what the adapter presented, and the encoder's own type.
    void set_result();

    mime_info own_mime_;
    raster_adapter adapter_;
    cutl::basic_memory_buffer<unsigned char*> row_pointers_;
};

}  // namespace media
