#pragma once

// Carries an image's metadata over into a re-encoded copy of it, through
// Exiv2.

#include <cstdint>
#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/exiv2_stream_io.hpp>
#include <imaging/imaging_components.hpp>

namespace media {

// Exiv2 IO over a freshly encoded image (read only, as its base) that sends
// the rewritten file to an output stream. Exiv2 builds a rewritten JPEG,
// PNG or TIFF in memory of its own and hands it to `transfer`; a TIFF whose
// directories only change in place it edits through a writeable `mmap`,
// which here is a private copy. The encoded image itself is never changed.
class tmp_stream_io : public exiv2_stream_io {
public:
    tmp_stream_io(cutl::io::random_stream* encoded, cutl::io::sequential_stream* output);

    // Writes the source's whole content to the output; Exiv2::Error
    // kerTransferFailed when the output refuses it.
    void transfer(Exiv2::BasicIo& src) override;
    Exiv2::byte* mmap(bool isWriteable = false) override;
    int munmap() override;

    // After Exiv2 has written: when nothing was transferred, the edited copy
    // (or the encoded image as it is) goes to the output. False when the
    // output did not take all of it.
    bool finish();

private:
    cutl::io::sequential_stream* output_;
    cutl::memory_buffer edited_;
    bool has_edited_ = false;
    bool transferred_ = false;
};

// The last metadata writer for JPEG, PNG and TIFF. `write` opens the source
// image and the encoded one, gives the encoded image the source's Exif (with
// ImageWidth, ImageLength, PixelXDimension and PixelYDimension set to the
// encoded size), IPTC, XMP and, except for TIFF, comment, as far as the
// source's type holds them, and writes the result to the output. A source
// whose type holds none of them gives the encoded image unchanged.
//
// Errors: std::invalid_argument "undefined argument" (no output), "unknown
// image format" (a missing stream or type), "cannot open source image",
// "cannot open target image"; std::runtime_error "cannot write target
// image" when the output does not take the image; Exiv2's own errors pass.
class exiv2_metawriter : public metadata_writer {
public:
    static std::string class_name() { return "exiv2_metawriter"; }
    static std::shared_ptr<metadata_writer> create(std::shared_ptr<imaging_context> context);

    explicit exiv2_metawriter(std::shared_ptr<imaging_context> context);

    void write(const image_source& source, const image_source& target, cutl::io::sequential_stream* output) override;
};

}  // namespace media
