/*
 * Reads image metadata through Exiv2 and delivers it as the common record or as a JSON or XMP
 * document. Both read and extract clear the record, check their arguments and hand over to
 * load_and_fill, which opens the image, loads it, fills the record and, when extracting, writes
 * the document. Failures there are logged where a reason is known and come back as false, which
 * the two public methods turn into their own exceptions.
 */
#include <imaging/exiv2_metareader.hpp>

#include <new>
#include <stdexcept>

#include <cutl/log_channel.hpp>
#include <imaging/exiv2_stream_io.hpp>

#include "exiv2_metadata.hpp"

namespace media {

struct exiv2_metareader::state {
    exiv2_detail::keys keys;
};

std::shared_ptr<metadata_reader> exiv2_metareader::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<exiv2_metareader>(std::move(context));
}

exiv2_metareader::exiv2_metareader(std::shared_ptr<imaging_context> context)
    : metadata_reader(class_name(), std::move(context))
{
    // Before any other Exiv2 use, so that the XMP parser gets its lock.
    exiv2_initialize();
    // Made in the body rather than the initialiser list, because building the keys already uses
    // Exiv2 and has to follow exiv2_initialize.
    state_ = std::make_unique<state>();
}

// Defaulted here, where state is a complete type; unique_ptr cannot delete an incomplete one.
exiv2_metareader::~exiv2_metareader() = default;

bool exiv2_metareader::supports(const mime_info& mime) const
{
    return mime.id == mime_id::jpeg || mime.id == mime_id::tiff || mime.id == mime_id::png;
}

void exiv2_metareader::read(const metadata_options& options, const image_source& source)
{
    clear_metadata();
    if (!source.stream || source.mime.id == mime_id::none) throw std::invalid_argument("undefined argument");
    if (!load_and_fill(options, source, nullptr, false)) throw std::runtime_error("cannot read image metadata");
}

void exiv2_metareader::extract(const metadata_options& options, const image_source& source,
                               cutl::io::sequential_stream* output)
{
    clear_metadata();
    if (!source.stream || source.mime.id == mime_id::none) throw std::invalid_argument("undefined argument");
    // A null output counts as a failed extraction and gives runtime_error, while a missing stream
    // gives invalid_argument.
    if (!output || !load_and_fill(options, source, output, true)) {
        throw std::runtime_error("cannot extract image metadata");
    }
}

bool exiv2_metareader::load_and_fill(const metadata_options& options, const image_source& source,
                                     cutl::io::sequential_stream* output, bool extracting)
{
    const exiv2_log_scope scope(log());
    try {
        // Owns the image and the bytes a memory-backed one reads from, so it has to stay alive
        // until the document is written.
        const exiv2_detail::opened_image opened = exiv2_detail::open_image(source.stream);
        Exiv2::Image* image = opened.image.get();
        if (!image || !image->good()) {
            CUTL_LOG(log(), cutl::log_level::warning) << "exiv2: unknown image type";
            return false;
        }
        exiv2_detail::load(*image, metadata);
        if (!exiv2_detail::fill(*image, metadata, state_->keys, date_locale)) {
            CUTL_LOG(log(), cutl::log_level::warning) << "exiv2: image without pixel size";
            return false;
        }
        if (options.thumbnail &&
            !exiv2_detail::read_preview(*image, metadata, std::string(default_thumbnail_mime))) {
            CUTL_LOG(log(), cutl::log_level::warning) << "exiv2: unreadable preview image";
            return false;
        }
        if (!extracting) return true;
        // xmp_format selects the packet; any other format value gives JSON.
        const cutl::status_code written =
            options.format == xmp_format
                ? exiv2_detail::write_xmp(*image, metadata, std::string(xml_declaration), output)
                : exiv2_detail::write_json(*image, output);
        return written.ok();
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the file, so it is not turned into a read
        // failure.
        throw;
    } catch (const std::exception& e) {
        // Damaged or truncated files: Exiv2's reason is logged, the caller
        // gets this reader's own error.
        CUTL_LOG(log(), cutl::log_level::warning) << "exiv2: " << e.what();
        return false;
    }
}

}  // namespace media
