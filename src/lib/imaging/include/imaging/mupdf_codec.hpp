#pragma once

// PDF documents through MuPDF: a decoder that renders one page and a
// metadata reader that reports the page size and count and can render the
// first page as a PNG thumbnail. There is no PDF encoder.
//
// Each call has a MuPDF context of its own over the caller's stream, which
// it never closes. MuPDF's errors and warnings go to the component's log
// channel ("mupdf: " and the text), never to standard error. A call whose
// document needs more memory than it may hold (four bytes a pixel of the
// image area limit, at least 64 MiB, besides the rendered page), decodes
// more than twice that from its streams, shows a JPEG of more scans than
// the JPEG decoder takes, or whose page nests forms and patterns (also
// under its annotations' appearances) more than 500 levels deep, fails with
// decode_limit_error ("pdf memory exceeds <n> mb", "pdf data exceeds <n> mb",
// "jpeg scans exceed 500", "pdf forms nested deeper than 500"); the reader
// leaves its metadata empty. One for which the process finds no memory within
// that (the system refuses MuPDF a block, libjpeg one for an image of the
// page, or the output the rendered rows) throws std::bad_alloc, the reader
// too.

#include <memory>
#include <string>

#include <imaging/imaging_components.hpp>

namespace media {

// What the two components share: the type they read.
class mupdf_codec {
public:
    static constexpr const char* mime = "application/pdf";
    // True for PDF (id 7).
    static bool supports_type(const mime_info& type) noexcept { return type.id == mime_id::pdf; }
};

// A page's descriptor is its bounding box in points, rounded outward, as
// premultiplied RGBA (type 7) at 72 dots per inch, with the document's page
// count in its last field.
class mupdf_decoder : public image_decoder, public mupdf_codec {
public:
    explicit mupdf_decoder(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "mupdf_decoder"; }
    static std::shared_ptr<image_decoder> create(std::shared_ptr<imaging_context> context);

    bool supports(const mime_info& mime) const override { return supports_type(mime); }
    // The descriptor of the first page. std::invalid_argument "undefined
    // argument" without input; std::runtime_error "cannot identify pdf doc"
    // for a file MuPDF cannot open, a password-protected one, one without
    // pages or a first page of zero width or height.
    void read_info(cutl::io::sequential_stream* input) override;
    // Renders the request's page (its last field, from 0) on white, fitted
    // into the request's width and height where they are given (one of them
    // alone scales to it), else at 72 dots per inch; as premultiplied RGBA
    // unless the request names another complete pixel format that the
    // converter makes. Failures: "invalid bitmap size" (a negative side),
    // "cannot render pdf doc" (also for a page of zero size, a page beyond
    // the last, a rendering over the process's area limit and a failed write).
    void decode(const decode_request& request, cutl::io::sequential_stream* input,
                cutl::io::sequential_stream* output) override;
};

// Fills the metadata from the first page: MIME type, 72 dots per inch, the
// page size in points and the page count. A file MuPDF cannot read leaves
// the metadata empty (the reason is logged). With the options' thumbnail
// flag `extract` also renders the first page as a PNG (RGB) that fits the
// options' thumbnail size, or 160 × 160 when either side is 0; its output
// stream is not written.
class mupdf_metareader : public metadata_reader, public mupdf_codec {
public:
    explicit mupdf_metareader(std::shared_ptr<imaging_context> context);

    static std::string class_name() { return "mupdf_metareader"; }
    static std::shared_ptr<metadata_reader> create(std::shared_ptr<imaging_context> context);

    bool supports(const mime_info& mime) const override { return supports_type(mime); }
    // std::invalid_argument "undefined argument" without a stream or type.
    void read(const metadata_options& options, const image_source& source) override;
    void extract(const metadata_options& options, const image_source& source,
                 cutl::io::sequential_stream* output) override;

    static constexpr std::uint32_t default_thumbnail_side = 160;

private:
    void fill(const metadata_options& options, const image_source& source, bool thumbnail);
};

}  // namespace media
