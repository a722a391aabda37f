/*
 * Shrinks, converts or strips one image between two streams, doing as little work as the options
 * allow. optimize reads the image's properties through a decoder and picks a path: a new size or
 * type goes to reencode, an unchanged JPEG or PNG is copied without its metadata segments or
 * chunks, a TIFF that must lose metadata is re-encoded at its own size, and the rest is copied
 * byte for byte. The buffers, the resizer and result are members reused from call to call, so one
 * optimizer must not run two calls at once.
 */
#include <imaging/generic_optimizer.hpp>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/stream.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/raster_cursor.hpp>
#include <imaging/size_fitting.hpp>

namespace media {

namespace {

constexpr std::int32_t method_area = 2;

// The whole content of a seekable stream: in place when it lies in memory,
// else read into scratch.
bool whole_content(cutl::io::random_stream* stream, cutl::memory_buffer& scratch, const unsigned char*& data,
                   std::uint64_t& size)
{
    // The pointer handed back refers to memory of the stream or of scratch, so both must stay
    // alive and unchanged while data is in use.
    const void* block = nullptr;
    if (stream->get_data(&block, size).ok() && block) {
        data = static_cast<const unsigned char*>(block);
        return true;
    }
    std::uint64_t total = 0;
    if (stream->size(total).failed() || stream->rewind().failed()) return false;
    scratch.size = 0;
    // A stream that delivers fewer bytes than it announced counts as a failure, so a truncated
    // image is not passed on as a whole one.
    if (stream->read_all(scratch, total).failed() || scratch.size != total) return false;
    data = scratch.data;
    size = scratch.size;
    return true;
}

std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const unsigned char* p)
{
    // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool starts_with(const unsigned char* data, std::uint64_t size, std::string_view prefix)
{
    // The size is compared first, so a segment shorter than the prefix is rejected without reading
    // past its end.
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// What a JPEG keeps without its metadata: the coding segments, JFIF's
// density, the colour profile and Adobe's colour transform. Exif, XMP,
// IPTC, comments, maker segments and JFXX thumbnails go.
bool keep_jpeg_segment(unsigned marker, const unsigned char* data, std::uint64_t size)
{
    // The explicit lengths keep the terminating zero in the comparison; a string_view made from
    // the literal alone would stop before it.
    if (marker == 0xE0) return !starts_with(data, size, std::string_view("JFXX\0", 5));
    // APP2 is shared by several uses, so the identifier decides: a colour profile stays and other
    // content under the same marker goes.
    if (marker == 0xE2) return starts_with(data, size, std::string_view("ICC_PROFILE\0", 12));
    if (marker == 0xEE) return true;
    return !(marker >= 0xE1 && marker <= 0xEF) && marker != 0xFE;
}

// Copies a JPEG without its metadata segments; the entropy-coded data and
// every coding segment pass unchanged, nothing after the end marker does.
// False for a structure it cannot follow.
bool strip_jpeg(const unsigned char* p, std::uint64_t n, cutl::io::sequential_stream* out)
{
    // Output is written while parsing, so a later return of false can leave a partial image in
    // out; optimize turns that into an exception.
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    if (!write_all(out, p, 2)) return false;
    std::uint64_t pos = 2;
    for (;;) {
        // Each round must start on a marker. Any run of 0xFF fill bytes before the code is skipped
        // and written back as the single 0xFF in head.
        if (pos >= n || p[pos] != 0xFF) return false;
        while (pos < n && p[pos] == 0xFF) ++pos;
        if (pos >= n) return false;
        const unsigned marker = p[pos++];
        const unsigned char head[2] = {0xFF, static_cast<unsigned char>(marker)};
        if (marker == 0xD9) return write_all(out, head, 2);
        if (marker == 0x00) return false;
        // These markers stand alone, with no length field, so reading one here would swallow the
        // bytes that follow.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            if (!write_all(out, head, 2)) return false;
            continue;
        }
        if (n - pos < 2) return false;
        // The length counts its own two bytes but not the marker: 0x00 0x10 means 16, that is 14
        // bytes of payload starting at pos + 2. Anything below 2 is malformed and would make
        // length - 2 wrap around.
        const std::uint32_t length = be16(p + pos);
        if (length < 2 || n - pos < length) return false;
        if (keep_jpeg_segment(marker, p + pos + 2, length - 2) &&
            (!write_all(out, head, 2) || !write_all(out, p + pos, length)))
            return false;
        pos += length;
        // Only a start-of-scan segment is followed by data without a length. Afterwards the loop
        // goes on, since a progressive file has further tables and scans.
        if (marker != 0xDA) continue;
        // Entropy-coded data runs to the next marker other than a stuffed
        // zero or a restart marker.
        const std::uint64_t start = pos;
        // For FF 00 or FF D0 the search moves on; for FF D9 or FF C4 it stops on the FF, where the
        // next round expects it. In FF FF D9 the first FF is passed over and the second one ends
        // the scan.
        while (pos + 1 < n &&
               !(p[pos] == 0xFF && p[pos + 1] != 0x00 && p[pos + 1] != 0xFF && !(p[pos + 1] >= 0xD0 && p[pos + 1] <= 0xD7)))
            ++pos;
        // A file that ends inside its last scan is passed on as far as it goes.
        if (pos + 1 >= n) return write_all(out, p + start, n - start);
        if (!write_all(out, p + start, pos - start)) return false;
    }
}

bool keep_png_chunk(std::string_view type)
{
    // Critical chunks carry an upper-case first letter.
    if (type[0] >= 'A' && type[0] <= 'Z') return true;
    for (const std::string_view kept : {"tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "sBIT", "pHYs", "bKGD", "hIST", "sPLT",
                                        "acTL", "fcTL", "fdAT"})
        if (type == kept) return true;
    return false;
}

// Copies a PNG without its text, Exif and time chunks or any other
// ancillary chunk that does not shape the pixels; stops after IEND.
bool strip_png(const unsigned char* p, std::uint64_t n, cutl::io::sequential_stream* out)
{
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (n < 8 || std::memcmp(p, signature, 8) != 0 || !write_all(out, p, 8)) return false;
    std::uint64_t pos = 8;
    for (;;) {
        // The smallest chunk has 12 bytes: length, type and checksum of four bytes each. pos never
        // exceeds n, so the subtraction cannot wrap.
        if (n - pos < 12) return false;
        const std::uint64_t length = be32(p + pos);
        // PNG limits a chunk length to 31 bits. Comparing against what is left, instead of adding
        // to pos, keeps a huge length from overflowing the test.
        if (length > 0x7FFFFFFFu || n - pos - 12 < length) return false;
        const std::string_view type(reinterpret_cast<const char*>(p + pos + 4), 4);
        // A kept chunk is copied whole, so its checksum stays valid. An IHDR with length 13 takes
        // 25 bytes, and pos advances by the same amount whether or not the chunk is kept.
        if (keep_png_chunk(type) && !write_all(out, p + pos, length + 12)) return false;
        pos += length + 12;
        if (type == "IEND") return true;
    }
}

}  // namespace

generic_optimizer::generic_optimizer(std::shared_ptr<imaging_context> context)
    : image_optimizer(class_name(), std::move(context))
{
}

std::shared_ptr<image_optimizer> generic_optimizer::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<generic_optimizer>(std::move(context));
}

bool generic_optimizer::supports(const mime_info& mime) const
{
    // The same four types are registered for this class in imaging::register_optimizers, so change
    // both together. optimize does not consult this method.
    return mime.id == mime_id::jpeg || mime.id == mime_id::tiff || mime.id == mime_id::png || mime.id == mime_id::bmp;
}

std::int32_t generic_optimizer::resize_method(const std::string& interpolation)
{
    // Names are matched exactly, including case. The table is built on the first call and shared
    // by all later ones.
    static const std::unordered_map<std::string, std::int32_t> methods{
        {"fastest", 1}, {"best", 2}, {"nearest", 3}, {"lanczos", 4}, {"bilinear", 5}, {"bicubic", 6}, {"area", 7}};
    const auto found = methods.find(interpolation);
    return found == methods.end() ? method_area : found->second;
}

void generic_optimizer::optimize(const optimize_options& options, const image_source& source,
                                 cutl::io::sequential_stream* output)
{
    // Cleared before the checks, so a call that throws early does not leave the result of the
    // previous image behind.
    result.clear();
    cutl::io::random_stream* input = source.seekable();
    if (!output || !input || source.mime.id == mime_id::none) throw std::invalid_argument("undefined argument");
    // Without a requested type the image keeps the one it has.
    const mime_info target = options.mime.id != mime_id::none ? options.mime : source.mime;

    const auto registry = imaging::instance();
    const auto factory = registry ? registry->create_factory(context ? context->owner : nullptr) : nullptr;
    if (!factory) throw std::runtime_error("imaging factory not available");
    const auto decoder = factory->create_decoder(source.mime);
    if (!decoder) throw std::runtime_error("cannot create decoder");
    if (input->rewind().failed()) throw std::runtime_error("cannot copy stream");
    // Fills source_info, which is enough to choose the path; pixels are decoded only in reencode.
    decoder->read_info(input);

    const bitmap_size source_size = decoder->source_info.size();
    // Without a size function this is the source size itself, so size alone gives no reason to
    // re-encode.
    const bitmap_size target_size = options.target_size(source_size.width, source_size.height);
    const bool resize = !size_fits_within(source_size, target_size);
    if (resize || target.id != source.mime.id) {
        reencode(options, source, input, *decoder, target, target_size, resize, output);
        return;
    }

    // Nothing to change but, perhaps, the metadata.
    const bool strip = !options.copy_metadata;
    // There is no segment-wise stripper for TIFF here, so its metadata is dropped by encoding the
    // pixels again at the same size.
    if (strip && source.mime.id == mime_id::tiff) {
        reencode(options, source, input, *decoder, target, source_size, false, output);
        return;
    }
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;
    // read_info has moved the stream, hence the rewind. pixels_ is free to serve as scratch
    // because nothing is decoded on this path.
    if (input->rewind().failed() || !whole_content(input, pixels_, data, size))
        throw std::runtime_error("cannot copy stream");
    bool copied = false;
    if (strip && source.mime.id == mime_id::jpeg) {
        copied = strip_jpeg(data, size, output);
    } else if (strip && source.mime.id == mime_id::png) {
        copied = strip_png(data, size, output);
    } else {
        copied = write_all(output, data, size);
    }
    if (!copied) throw std::runtime_error("cannot copy stream");
    // The pixels are untouched, so the source's description also holds for the output.
    result.info = decoder->source_info;
    result.mime = source.mime;
}

void generic_optimizer::reencode(const optimize_options& options, const image_source& source,
                                 cutl::io::random_stream* input, image_decoder& decoder, const mime_info& target,
                                 const bitmap_size& size, bool resize, cutl::io::sequential_stream* output)
{
    const auto factory = imaging::instance()->create_factory(context ? context->owner : nullptr);
    // The encoder is created before any decoding, so a target type without one fails before the
    // expensive work and before output is touched.
    const auto encoder = factory->create_encoder(target);
    if (!encoder) throw std::runtime_error("cannot create encoder");

    decode_request request;
    // The JPEG decoder's DCT scaling never goes below the requested size, so
    // asking for the target spares most of the work of a large reduction.
    if (resize && source.mime.id == mime_id::jpeg) {
        request.width = size.width;
        request.height = size.height;
    }
    pixels_.size = 0;
    {
        cutl::io::memory_writer decoded(pixels_);
        if (input->rewind().failed()) throw std::runtime_error("cannot decode image");
        decoder.decode(request, input, &decoded);
    }
    // The pointer is taken only after decoding has filled pixels_, and the buffer must then stay
    // unchanged until the encoder has finished pulling rows.
    raster_data_cursor pixels({decoder.output_info, pixels_.data});
    raster_cursor* cursor = &pixels;
    // The decoder may already have reached the target. If a 4000 x 3000 JPEG comes out at exactly
    // 1000 x 750, the resizer is skipped; if it comes out at 2000 x 1500, the resizer does the
    // rest.
    if (resize && decoder.output_info.size() != size) {
        resizer_.setup(&pixels, {size.width, size.height, resize_method(options.interpolation), false});
        cursor = &resizer_;
    }

    encode_options encoding;
    encoding.mime = target;
    // The presented size itself: a box would let the encoder fit the image
    // into it again, which a type change alone must not do.
    const bitmap_info presented = cursor->info();
    encoding.width = presented.width;
    encoding.height = presented.height;
    encoding.quality = options.quality;
    encoding.compress = options.compress;

    const bool same_type = target.id == source.mime.id;
    if (options.copy_metadata && !same_type)
        CUTL_LOG(log(), cutl::log_level::warning) << "cannot copy metadata between different formats from: "
                                                  << source.mime.mime << " to: " << target.mime;
    // A type without a registered writer, such as BMP, gets a warning and an image without
    // metadata, not an error.
    const auto writer = options.copy_metadata && same_type ? factory->create_metadata_writer(target) : nullptr;
    if (options.copy_metadata && same_type && !writer)
        CUTL_LOG(log(), cutl::log_level::warning) << "cannot create metadata writer";
    if (!writer) {
        encoder->encode(encoding, *cursor, output);
        result = encoder->result;
        return;
    }
    // The writer needs a finished image to add metadata to, so the encoder fills encoded_ first
    // and the output receives only the merged file.
    encoded_.size = 0;
    {
        cutl::io::memory_writer encoded(encoded_);
        encoder->encode(encoding, *cursor, &encoded);
    }
    result = encoder->result;
    cutl::io::memory_reader encoded(encoded_);
    // Decoding has consumed input, which is the same stream that source refers to, so it must be
    // rewound before the writer reads the original metadata.
    if (input->rewind().failed()) throw std::runtime_error("cannot copy stream");
    writer->write(source, image_source{&encoded, target}, output);
}

}  // namespace media
