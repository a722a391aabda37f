#pragma once

#include <memory>
#include <string>

#include <imaging/fast_observers.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/stream_readers.hpp>

namespace media {

// The header-only metadata reader for JPEG and TIFF: walks the JPEG markers
// or the TIFF directories without decoding anything and stops as soon as it
// has size, orientation, capture date and the embedded thumbnail. It reads
// none of the options. `extract` writes those facts as a small XMP packet.
//
// Errors: std::invalid_argument "undefined argument" for a missing stream
// (or output) or a source of type 0; std::runtime_error "cannot read image
// metadata" from read and "cannot extract image metadata" from extract for
// any other type, a broken header or a header without a pixel size.
class fast_metareader : public metadata_reader {
public:
    static std::string class_name() { return "fast_metareader"; }
    static std::shared_ptr<metadata_reader> create(std::shared_ptr<imaging_context> context);

    explicit fast_metareader(std::shared_ptr<imaging_context> context);

    // JPEG and TIFF.
    bool supports(const mime_info& mime) const override;
    void read(const metadata_options& options, const image_source& source) override;
    void extract(const metadata_options& options, const image_source& source,
                 cutl::io::sequential_stream* output) override;

private:
    // Walks the source and copies what the observers found into metadata;
    // false when the type is not JPEG or TIFF or the header is unusable.
    bool walk(const image_source& source);

    jpeg_stream_reader jpeg_reader_;
    tiff_stream_reader tiff_reader_;
    fast_jpeg_observer observer_;  // its TIFF part serves TIFF files
};

}  // namespace media
