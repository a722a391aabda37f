#pragma once

// TIFF decoding and encoding over our byte streams, through libtiff.

#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/library_encoder.hpp>

namespace media {

// libtiff's process-wide error and warning handlers write "tiff: " and the
// message to the imaging environment's channel (errors at level 2, warnings
// at level 1). Messages about an open file go to the channel of the
// component that opened it instead; these catch the rest.
void install_tiff_handlers();
void remove_tiff_handlers();

// The source descriptor of the TIFF header: size, pixel type by the
// photometric interpretation, samples and bits, and a resolution when the
// file names its unit.
class tiff_decoder : public image_decoder {
public:
    explicit tiff_decoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "tiff_decoder"; }
    static std::shared_ptr<image_decoder> create(std::shared_ptr<imaging_context> context);

    // True for TIFF (id 2).
    bool supports(const mime_info& mime) const override;
    // std::invalid_argument "undefined argument" without input,
    // std::runtime_error "tiff decoder failed" for a file libtiff refuses or
    // a header this decoder does not know.
    void read_info(cutl::io::sequential_stream* input) override;
    // Always full size. The request's pixel type 5 asks for rgb24, 6 for
    // rgba32 (straight alpha); otherwise CMYK files with contiguous samples
    // come out as stored, cmyk32 or cmyk64, images with associated alpha as
    // rgba32 and all others as rgb24 (composited onto black where they have
    // alpha). An image over the process's area limit is "tiff decoder
    // failed", as is a damaged strip or tile. Failures: "tiff open failed", "tiff get info failed",
    // "invalid bitmap size", "unsupported pixel format",
    // "tiff cannot convert to rgba", "tiff decoder failed". Memory that
    // libtiff or the streams cannot have, here and in read_info, is
    // std::bad_alloc: libtiff has no code for it, and a failure it reports
    // while errno is ENOMEM counts as such.
    void decode(const decode_request& request, cutl::io::sequential_stream* input,
                cutl::io::sequential_stream* output) override;

private:
    cutl::memory_buffer strip_;
    cutl::memory_buffer rows_;
};

class tiff_encoder : public library_encoder {
public:
    explicit tiff_encoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "tiff_encoder"; }
    static std::shared_ptr<image_encoder> create(std::shared_ptr<imaging_context> context);

    // 8-bit RGB, RGB with associated alpha (colours premultiplied, as that
    // label says) or CMYK, one directory, LZW when the compress flag is set.
    // The output must be able to seek. Failures: std::runtime_error
    // "unsupported pixel format", "tiff open failed", "tiff encode image failed";
    // std::bad_alloc for memory that libtiff or the output cannot have.
    void encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output) override;

protected:
    pixel_format target_format(const encode_options& options, const bitmap_info& source) const override;

private:
    cutl::memory_buffer row_;
};

}  // namespace media
