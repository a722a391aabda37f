/*
 * Prepares a source bitmap for an encoder built on this class: present checks the request and lays
 * adapter_ over the source with the size, format and stride to encode. set_result reports what
 * that adapter describes, so it must follow present.
 */
#include <imaging/library_encoder.hpp>

#include <stdexcept>

#include <cutl/io/stream.hpp>

namespace media {

library_encoder::library_encoder(std::string name, std::shared_ptr<imaging_context> context, std::int32_t mime_id)
    : image_encoder(std::move(name), std::move(context))
{
    own_mime_ = find_mime(mime_id);
}

raster_cursor& library_encoder::present(const encode_options& options, raster_cursor& source,
                                        cutl::io::sequential_stream* output, bool limit_sides)
{
    // Cleared before the checks, so a refused request leaves no earlier result behind.
    result.clear();
    if (!output) throw std::invalid_argument("undefined argument");
    if (!supports(options.mime)) throw std::invalid_argument("unsupported format");
    const bitmap_info si = source.info();
    constexpr std::uint32_t side_limit = 0x80000000u;
    if (!si.is_complete() || (limit_sides && (si.width >= side_limit || si.height >= side_limit)))
        throw std::invalid_argument("invalid bitmap");
    // One side alone is ignored: a request of 800 by 0 keeps the source's own size.
    const bitmap_size size = options.width != 0 && options.height != 0 ? bitmap_size{options.width, options.height}
                                                                        : si.size();
    const pixel_format format = target_format(options, si);
    adapter_.attach(&source, bitmap_info(size, format, target_stride(size.width, format)));
    return adapter_;
}

std::uint32_t library_encoder::target_stride(std::uint32_t width, const pixel_format& format) const
{
    return default_stride(width, format.bits_per_pixel);
}

void library_encoder::set_result()
{
    result.info = adapter_.info();
    result.mime = own_mime_;
}

}  // namespace media
