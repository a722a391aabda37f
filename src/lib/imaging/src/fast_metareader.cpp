/*
 * Reads JPEG and TIFF metadata by walking the file's headers directly, using Exiv2 only to encode
 * the XMP output. Both read and extract go through walk, which drives the stream reader for the
 * type, lets observer_ collect values and copies its record into this reader. extract then writes
 * that record as an XMP packet. The readers and the observer are members reused from call to call,
 * so one object must not serve two calls at once.
 */
#include <imaging/fast_metareader.hpp>

#include <new>
#include <optional>
#include <stdexcept>

#include <exiv2/exiv2.hpp>

#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/exiv2_stream_io.hpp>
#include <imaging/jpeg_codec.hpp>

namespace media {

namespace {

// The lambda holds its own shared pointer, so the context lives as long as the probe.
thumbnail_probe make_probe(const std::shared_ptr<imaging_context>& context)
{
    return [ctx = context](image_metadata& record, const cutl::memory_buffer& bytes) {
        probe_jpeg_thumbnail(record, ctx, bytes);
    };
}

}  // namespace

std::shared_ptr<metadata_reader> fast_metareader::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<fast_metareader>(std::move(context));
}

// The parameter has already been moved into the base class, so the probe is made from the base's
// member; using the parameter would capture a null pointer.
fast_metareader::fast_metareader(std::shared_ptr<imaging_context> context)
    : metadata_reader(class_name(), std::move(context)), observer_(make_probe(this->context))
{
    // extract writes through Exiv2's XMP classes.
    exiv2_initialize();
}

bool fast_metareader::supports(const mime_info& mime) const
{
    return mime.id == mime_id::jpeg || mime.id == mime_id::tiff;
}

bool fast_metareader::walk(const image_source& source)
{
    if (source.mime.id != mime_id::jpeg && source.mime.id != mime_id::tiff) return false;
    cutl::io::random_stream* stream = source.seekable();
    // The walkers seek; a stream that cannot is read into memory once.
    cutl::memory_buffer bytes;
    // Declared outside the block below because stream may point at it during the walk.
    std::optional<cutl::io::memory_reader> memory;
    if (!stream) {
        if (source.stream->read_all(bytes, max_header_stream_size).failed()) return false;
        memory.emplace(bytes.data, bytes.size);
        stream = &*memory;
    }
    const cutl::status_code status = source.mime.id == mime_id::jpeg
                                         ? read_jpeg_stream(jpeg_reader_, stream, &observer_)
                                         : read_tiff_stream(tiff_reader_, stream, &observer_.tiff_observer());
    if (status.failed()) return false;
    const image_metadata& found = observer_.metadata();
    // A header that ends before it says anything is no usable header; a
    // JPEG's Exif block without a frame header (the file cut short after
    // its metadata, say) still gives its values.
    const bool sized = found.width != 0 && found.height != 0;
    // A TIFF without both dimensions fails, as does a JPEG with neither dimensions nor a readable
    // Exif block. A JPEG with Exif passes even at width 0.
    if (!sized && !(source.mime.id == mime_id::jpeg && observer_.exif_read())) return false;
    metadata = found;
    // The type comes from the caller's source, not from the walk.
    metadata.mime = source.mime.mime;
    return true;
}

void fast_metareader::read(const metadata_options&, const image_source& source)
{
    clear_metadata();
    if (!source.stream || source.mime.id == mime_id::none) throw std::invalid_argument("undefined argument");
    if (!walk(source)) throw std::runtime_error("cannot read image metadata");
}

// The options are not used: the output is XMP whatever format they ask for.
void fast_metareader::extract(const metadata_options&, const image_source& source, cutl::io::sequential_stream* output)
{
    clear_metadata();
    if (!source.stream || source.mime.id == mime_id::none || !output) {
        throw std::invalid_argument("undefined argument");
    }
    if (!walk(source)) throw std::runtime_error("cannot extract image metadata");
    // Stays false when either step fails or Exiv2 throws, so those cases share the one exception
    // at the end.
    bool written = false;
    {
        const exiv2_log_scope scope(log());
        try {
            // The packet is encoded by Exiv2's XMP toolkit.
            const auto lock = exiv2_xmp_lock();
            Exiv2::XmpData xmp;
            written = write_xmp(&xmp).ok() && write_xmp_packet(&xmp, output).ok();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            CUTL_LOG(log(), cutl::log_level::warning) << "exiv2: " << e.what();
        }
    }
    if (!written) throw std::runtime_error("cannot extract image metadata");
}

}  // namespace media
