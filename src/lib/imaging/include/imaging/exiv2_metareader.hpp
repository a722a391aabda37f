#pragma once

#include <memory>
#include <string>

#include <imaging/imaging_components.hpp>

namespace media {

// The full metadata reader for JPEG, TIFF and PNG over Exiv2. `read` fills
// the record: which blocks exist, pixel size, MIME type and, when the image
// has Exif, orientation, capture date and GPS position; with the options'
// thumbnail flag also the embedded preview closest to a thumbnail.
// `extract` does the same and writes the whole metadata: an XMP packet when
// the options' format is "xmp", else a JSON document
//
//     {"Exif": [{"key", "tag", "label", "type", "raw"?, "value"}, ...],
//      "Iptc": [...], "Xmp": [...]}
//
// with members in that order and each block only when it has entries.
//
// Errors: std::invalid_argument "undefined argument" for a missing stream;
// std::runtime_error "cannot read image metadata" (read) or "cannot extract
// image metadata" (extract) for anything Exiv2 cannot read: unknown or
// damaged files, an unknown pixel size, a failed write of the document.
// Exiv2's own text goes to the context's log channel.
class exiv2_metareader : public metadata_reader {
public:
    static std::string class_name() { return "exiv2_metareader"; }
    static std::shared_ptr<metadata_reader> create(std::shared_ptr<imaging_context> context);

    explicit exiv2_metareader(std::shared_ptr<imaging_context> context);
    ~exiv2_metareader() override;

    // JPEG, TIFF and PNG.
    bool supports(const mime_info& mime) const override;
    void read(const metadata_options& options, const image_source& source) override;
    void extract(const metadata_options& options, const image_source& source,
                 cutl::io::sequential_stream* output) override;

    // The options' format that selects XMP output.
    static constexpr const char* xmp_format = "xmp";

private:
    struct state;
    // Opens the source and fills metadata; false when Exiv2 cannot.
    bool load_and_fill(const metadata_options& options, const image_source& source, cutl::io::sequential_stream* output,
                       bool extracting);

    std::unique_ptr<state> state_;
};

}  // namespace media
