/*
 * Copies uncompressed pixel rows between streams and cursors. The decoder takes the geometry from
 * the request, since the data does not describe itself, and re-pads rows whose stride is not a
 * multiple of 4. The encoder writes the bands of the cursor that present() returns. Both count the
 * rows that were really written and throw when the count differs from the image height.
 */
#include <imaging/raw_codec.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/numeric/conversion/converter_policies.hpp>

#include <cutl/io/stream.hpp>

namespace media {

// --- decoder -------------------------------------------------------------------

raw_decoder::raw_decoder(std::shared_ptr<imaging_context> context)
    : image_decoder(class_name(), std::move(context))
{
}

std::shared_ptr<image_decoder> raw_decoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<raw_decoder>(std::move(context));
}

// Refuses every type, so a search by type does not pick this decoder; it has to be asked for
// directly.
bool raw_decoder::supports(const mime_info&) const { return false; }

// The stream is left untouched: size and format are known only once decode() gets its request.
void raw_decoder::read_info(cutl::io::sequential_stream*) { clear_info(); }

void raw_decoder::decode(const decode_request& request, cutl::io::sequential_stream* input,
                         cutl::io::sequential_stream* output)
{
    // Cleared before the checks, so a refused request does not leave the descriptors of an earlier
    // image.
    clear_info();
    if (!input || !output) throw std::invalid_argument("undefined argument");
    const pixel_format& format = request.pixel_format;
    if (request.width == 0 || request.height == 0 || !format.is_complete() || request.stride == 0 ||
        request.stride < row_bytes(request.width, format.bits_per_pixel))
        throw std::invalid_argument("invalid argument");
    if (!within_area_limit(request.width, request.height)) throw std::runtime_error("raw decoder failed");

    source_info = bitmap_info({request.width, request.height}, format, request.stride, request.resolution,
                              request.orientation);
    // A stride divisible by 4 is kept, even when it is wider than the pixels need. Five 24-bit
    // pixels with a stride of 15 get default_stride() instead.
    const std::uint32_t out_stride =
        request.stride % 4 == 0 ? request.stride : default_stride(request.width, format.bits_per_pixel);

    raster_stream_cursor cursor(input, source_info, 65536);
    std::uint64_t rows = 0;
    bool written = true;
    // With equal strides whole bands go out in one write, including whatever padding the input
    // had.
    if (out_stride == request.stride) {
        while (written && cursor.next()) {
            const bitmap_band band = cursor.band();
            written = write_all(output, band.data, band.byte_size());
            if (written) rows += band.rows;
        }
    } else {
        // Input rows are at least one row of pixels long, so the shorter of
        // the two strides always holds the pixels; the rest is zero.
        const std::uint32_t copied = std::min(request.stride, out_stride);
        // Zeroed once is enough: each row overwrites the same first bytes, so the tail stays zero.
        row_.allocate(out_stride, true);
        while (written && cursor.next()) {
            const bitmap_band band = cursor.band();
            for (std::uint32_t y = 0; y < band.rows && written; ++y) {
                std::memcpy(row_.data, band.data + std::uint64_t{y} * band.stride, copied);
                written = write_all(output, row_.data, out_stride);
                if (written) ++rows;
            }
        }
    }
    output_info = bitmap_info({request.width, request.height}, format, out_stride, request.resolution,
                              request.orientation);
    // A short input would leave the caller with rows it never got.
    if (!written || rows != request.height) throw std::runtime_error("raw decoder failed");
}

// --- encoder -------------------------------------------------------------------

raw_encoder::raw_encoder(std::shared_ptr<imaging_context> context)
    : library_encoder(class_name(), std::move(context), mime_id::octet_stream)
{
}

std::shared_ptr<image_encoder> raw_encoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<raw_encoder>(std::move(context));
}

// A complete format in the options wins. Otherwise only the two RGBA types keep their alpha as
// rgba32, and all other sources, gray ones too, become rgb24.
pixel_format raw_encoder::target_format(const encode_options& options, const bitmap_info& source) const
{
    if (options.pixel_format.is_complete()) return options.pixel_format;
    const bool alpha =
        source.format.type == pixel_format::type_rgba || source.format.type == pixel_format::type_rgba_premultiplied;
    return alpha ? pixel_formats::rgba32 : pixel_formats::rgb24;
}

// Rows are packed without alignment: 5 pixels of 24 bits take 15 bytes, not 16. A row too long for
// 32 bits throws rather than wrapping, and a zero width still gives a stride of 1.
std::uint32_t raw_encoder::target_stride(std::uint32_t width, const pixel_format& format) const
{
    const std::uint64_t bytes = row_bytes(width, format.bits_per_pixel);
    if (bytes > UINT32_MAX) throw boost::numeric::positive_overflow();
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(bytes, 1));
}

void raw_encoder::encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output)
{
    raster_cursor& rows = present(options, source, output, true);
    // The height to check against comes from the presented cursor, whose size may differ from that
    // of the source.
    const bitmap_info presented = rows.info();
    std::uint64_t written_rows = 0;
    while (rows.next()) {
        const bitmap_band band = rows.band();
        if (!band.is_valid() || !write_all(output, band.data, band.byte_size()))
            throw std::runtime_error("raw encoder failed");
        written_rows += band.rows;
    }
    set_result();
    // A converter without a projection, or a source that fails, yields too few rows.
    if (presented.height == 0 || written_rows != presented.height) throw std::runtime_error("raw encoder failed");
}

}  // namespace media
