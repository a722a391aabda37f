#pragma once

// JPEG decoding (with the library's reduced-scale decoding) and encoding
// over our byte streams.
//
// CMYK in this system means ink amounts, 0 for none. JPEGs that carry the
// Adobe marker store CMYK (and YCCK) inverted, as every viewer reads them;
// the decoder turns such samples back into ink amounts and the encoder,
// whose files carry that marker, stores them inverted.

#include <cstdint>
#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/image_metadata.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/library_encoder.hpp>

namespace media {

namespace jpeg {
struct source_manager;
struct destination_manager;
}  // namespace jpeg

// The pixel format of a libjpeg colour space with n components: grayscale
// (1) gray, RGB (2) rgb, YCbCr (3), CMYK (4) cmyk, YCCK (5); 8 bits per
// component. Any other colour space gives the all-zero format.
pixel_format jpeg_pixel_format(int color_space, int components) noexcept;

class jpeg_decoder : public image_decoder {
public:
    explicit jpeg_decoder(std::shared_ptr<imaging_context> context);
    ~jpeg_decoder() override;

    static std::string class_name() { return "jpeg_decoder"; }
    static std::shared_ptr<image_decoder> create(std::shared_ptr<imaging_context> context);

    // True for JPEG (id 1).
    bool supports(const mime_info& mime) const override;
    // Size, colour model and JFIF resolution; std::invalid_argument
    // "undefined argument" without input, std::runtime_error "jpeg decoder
    // failed" for anything the library refuses.
    void read_info(cutl::io::sequential_stream* input) override;
    // Writes rgb24 rows, or cmyk32 for CMYK sources unless the request asks
    // for rgb24; rows are padded to a multiple of 8 bytes with 255. With a
    // requested width and height, decodes at the smallest scale from 1/2 to
    // 1/8 whose result is still at least the request on both sides, with
    // the fast DCT and without fancy upsampling; otherwise at full size with
    // the library's accurate defaults. Data that ends before the image is
    // complete is a failure ("jpeg decoder failed"), as is a failed write;
    // a file of more than max_scans scans raises decode_limit_error "jpeg
    // scans exceed 500". Memory that the library or the input cannot have,
    // here and in read_info, is std::bad_alloc.
    void decode(const decode_request& request, cutl::io::sequential_stream* input,
                cutl::io::sequential_stream* output) override;

    // Images whose decoding needs more working memory than this inside the
    // library are refused (progressive images keep all their coefficients).
    static constexpr long max_library_memory = 1L << 30;
    // Progressive files from real encoders have about ten scans; each scan
    // costs a pass over the whole image.
    static constexpr int max_scans = 500;

private:
    std::unique_ptr<jpeg::source_manager> source_manager_;
    cutl::memory_buffer read_buffer_;
    cutl::memory_buffer pixels_;
    cutl::basic_memory_buffer<unsigned char*> row_pointers_;
    cutl::memory_buffer cmyk_rows_;
    std::uint32_t row_count_ = 0;
};

// Fills the record's thumbnail fields from an embedded JPEG of 16 to 65536
// bytes. All thumbnail fields are reset first. std::invalid_argument
// "undefined argument" without data, "byte count out of range" outside
// those sizes; std::runtime_error "invalid Jpeg header" unless the bytes
// begin FF D8 FF and a marker byte 01 to FE; the decoder's read_info errors
// otherwise (the copied bytes are then dropped again).
void probe_jpeg_thumbnail(image_metadata& record, std::shared_ptr<imaging_context> context, const void* data,
                          std::uint64_t count);
void probe_jpeg_thumbnail(image_metadata& record, std::shared_ptr<imaging_context> context,
                          const cutl::memory_buffer& bytes);

class jpeg_encoder : public library_encoder {
public:
    explicit jpeg_encoder(std::shared_ptr<imaging_context> context);
    ~jpeg_encoder() override;

    static std::string class_name() { return "jpeg_encoder"; }
    static std::shared_ptr<image_encoder> create(std::shared_ptr<imaging_context> context);

    // Baseline JPEG of cmyk32 (from CMYK sources) or rgb24 (from all
    // others) at the options' quality × 100, rounded to the nearest whole
    // number and kept within libjpeg's 1 to 100; a resolution is written as a JFIF density in dots
    // per inch. Every failure: std::runtime_error "jpeg compress failed",
    // but std::bad_alloc for memory that the library or the output cannot
    // have.
    void encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output) override;

    // The libjpeg quality for an options' quality.
    static int library_quality(double quality) noexcept;

protected:
    pixel_format target_format(const encode_options& options, const bitmap_info& source) const override;

private:
    std::unique_ptr<jpeg::destination_manager> destination_manager_;
    cutl::memory_buffer write_buffer_;
    cutl::memory_buffer cmyk_row_;
};

}  // namespace media
