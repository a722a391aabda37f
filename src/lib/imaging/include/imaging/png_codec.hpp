#pragma once

// PNG decoding and encoding over our byte streams.

#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/library_encoder.hpp>

namespace media {

class png_decoder : public image_decoder {
public:
    explicit png_decoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "png_decoder"; }
    static std::shared_ptr<image_decoder> create(std::shared_ptr<imaging_context> context);

    // True for PNG (id 3).
    bool supports(const mime_info& mime) const override;
    // Size, colour type and bit depth, and the physical pixel size as a
    // resolution per centimetre. std::invalid_argument "undefined argument"
    // without input, std::runtime_error "png decoder failed" otherwise.
    void read_info(cutl::io::sequential_stream* input) override;
    // Always full size, to rgb24, or rgba32 for images with alpha or a
    // transparency chunk; 8 bits per sample; gamma corrected for a 2.2
    // display. The request is not read. A file that ends early, or fails its
    // checks, is "png decoder failed". Memory that libpng or the streams
    // cannot have, here and in read_info, is std::bad_alloc.
    void decode(const decode_request& request, cutl::io::sequential_stream* input,
                cutl::io::sequential_stream* output) override;

private:
    cutl::memory_buffer rows_;
    cutl::basic_memory_buffer<unsigned char*> row_pointers_;
};

class png_encoder : public library_encoder {
public:
    explicit png_encoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "png_encoder"; }
    static std::shared_ptr<image_encoder> create(std::shared_ptr<imaging_context> context);

    // 8-bit RGB, or RGBA for sources with alpha, marked sRGB, with the
    // resolution as pixels per metre (whole pixels per centimetre × 100).
    // Quality and the compress flag are not read. Failures: std::runtime_error
    // "png encoder failed" (no library structure) or "png encode image failed";
    // std::bad_alloc for memory that libpng or the output cannot have.
    void encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output) override;

protected:
    pixel_format target_format(const encode_options& options, const bitmap_info& source) const override;
};

}  // namespace media
