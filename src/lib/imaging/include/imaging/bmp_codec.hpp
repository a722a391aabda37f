#pragma once

// BMP decoding and encoding of our own: the Windows bitmap files that
// cameras, scanners and image editors write.

#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/library_encoder.hpp>

namespace media {

// Reads 1, 4 and 8 bits with a palette, 16 and 32 bits as 5-5-5 and BGRX or
// with bit-field masks (an alpha mask gives alpha), 24 bits, RLE8 and RLE4,
// rows bottom-up or top-down; core (OS/2 1.x) and info headers up to V5.
class bmp_decoder : public image_decoder {
public:
    explicit bmp_decoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "bmp_decoder"; }
    static std::shared_ptr<image_decoder> create(std::shared_ptr<imaging_context> context);

    // True for BMP (id 5).
    bool supports(const mime_info& mime) const override;
    // Size, the stored pixel format and the resolution per centimetre.
    // std::invalid_argument "undefined argument" without input,
    // std::runtime_error "bmp decoder failed" for anything else.
    void read_info(cutl::io::sequential_stream* input) override;
    // Always full size, top row first: bgra32 for files with an alpha mask,
    // bgr24 for all others. Pixels that RLE data skips take palette entry 0.
    // A file that ends before its last row, or an image over the process's
    // area limit, is "bmp decoder failed".
    void decode(const decode_request& request, cutl::io::sequential_stream* input,
                cutl::io::sequential_stream* output) override;

private:
    cutl::memory_buffer stored_;
    cutl::memory_buffer rows_;
};

class bmp_encoder : public library_encoder {
public:
    explicit bmp_encoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "bmp_encoder"; }
    static std::shared_ptr<image_encoder> create(std::shared_ptr<imaging_context> context);

    // 24-bit BGR with an info header, or, for sources with alpha, 32-bit
    // BGRA with a V5 header and bit-field masks; rows top-down, so that they
    // go out band by band; the resolution as pixels per metre. Quality and
    // the compress flag are not read. Failures: std::runtime_error
    // "bmp encoder failed".
    void encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output) override;

protected:
    pixel_format target_format(const encode_options& options, const bitmap_info& source) const override;
};

}  // namespace media
