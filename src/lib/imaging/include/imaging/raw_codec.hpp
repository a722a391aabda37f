#pragma once

// Bare pixel rows without a header. The layout (pixel format, size, row
// stride, resolution, orientation) travels beside the data: in the decode
// request for reading, in the encoder's result for writing.

#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/library_encoder.hpp>

namespace media {

// Turns `height` rows of exactly `stride` bytes, top row first, into rows
// padded to a multiple of four bytes. Reached by name only.
class raw_decoder : public image_decoder {
public:
    explicit raw_decoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "raw_decoder"; }
    static std::shared_ptr<image_decoder> create(std::shared_ptr<imaging_context> context);

    // Always false: the type says nothing about the layout.
    bool supports(const mime_info& mime) const override;
    // Nothing is read; only clears both descriptors.
    void read_info(cutl::io::sequential_stream* input) override;
    // std::invalid_argument "undefined argument" without input or output;
    // "invalid argument" for a zero side, an incomplete pixel format, or a
    // stride shorter than one row of pixels. std::runtime_error "raw decoder
    // failed" when a write fails or the input holds fewer than height rows.
    void decode(const decode_request& request, cutl::io::sequential_stream* input,
                cutl::io::sequential_stream* output) override;

private:
    cutl::memory_buffer row_;
};

// Writes the presented rows one after the other, with nothing around them.
// The target format is the options' when all five fields are set, else
// rgba32 for sources with alpha and rgb24 for the rest; rows are packed
// (not padded) unless the source is presented unchanged, whose own stride
// the result then reports.
class raw_encoder : public library_encoder {
public:
    explicit raw_encoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "raw_encoder"; }
    static std::shared_ptr<image_encoder> create(std::shared_ptr<imaging_context> context);

    // std::runtime_error "raw encoder failed" for a failed write or a source
    // that ends early.
    void encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output) override;

protected:
    pixel_format target_format(const encode_options& options, const bitmap_info& source) const override;
    std::uint32_t target_stride(std::uint32_t width, const pixel_format& format) const override;
};

}  // namespace media
