#pragma once

// The optimizer built from the registry's own parts: the decoder of the
// source type, the raster resizer, the encoder of the target type and, for
// metadata, the metadata writer of the target type.

#include <cstdint>
#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/raster_resizer.hpp>

namespace media {

class generic_optimizer : public image_optimizer {
public:
    explicit generic_optimizer(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "generic_optimizer"; }
    static std::shared_ptr<image_optimizer> create(std::shared_ptr<imaging_context> context);

    // JPEG, TIFF, PNG and BMP.
    bool supports(const mime_info& mime) const override;

    // The image is re-encoded when the target size is smaller than the
    // source (larger side against larger side, smaller against smaller) or
    // the target type differs; it is then resized to exactly the target size
    // only in the first case. Otherwise the file is copied, and without
    // copy-metadata its metadata is left out on the way: JPEG and PNG lose
    // their metadata segments and chunks (the pixels stay as they are
    // coded), TIFF is re-encoded at its size, BMP holds none.
    //
    // std::invalid_argument "undefined argument" without output, without a
    // seekable source or without a source type; std::runtime_error
    // "imaging factory not available", "cannot create decoder", "cannot
    // create encoder", "cannot copy stream"; the errors of the decoder,
    // resizer, encoder and metadata writer pass unchanged.
    void optimize(const optimize_options& options, const image_source& source,
                  cutl::io::sequential_stream* output) override;

    // The resize method of an interpolation name; area for a name without entry.
    static std::int32_t resize_method(const std::string& interpolation);

private:
    // Decodes (when resizing, at the smallest scale the decoder offers that
    // still covers the target), resizes and encodes.
    void reencode(const optimize_options& options, const image_source& source, cutl::io::random_stream* input,
                  image_decoder& decoder, const mime_info& target, const bitmap_size& size, bool resize,
                  cutl::io::sequential_stream* output);

    // The decoded pixels, or the source's bytes for a copy.
    cutl::memory_buffer pixels_;
    // The encoded image when metadata is copied into it.
    cutl::memory_buffer encoded_;
    raster_resizer resizer_;
};

}  // namespace media
