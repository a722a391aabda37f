#include <imaging/raster_projector.hpp>

namespace media {

void raster_projector::attach(raster_cursor* source, const bitmap_info& source_info, const bitmap_info& target_info,
                              band_projection projection)
{
    // Descriptors whose stride cannot hold a row would let the projection
    // run past the band, so they count as incomplete.
    if (!source || !is_usable(source_info) || !is_usable(target_info) || !projection) {
        detach();
        return;
    }
    source_ = source;
    source_info_ = source_info;
    target_info_ = target_info;
    projection_ = std::move(projection);
    band_.clear();
    attached_ = true;
}

void raster_projector::attach(raster_cursor* source, const bitmap_info& source_info, const pixel_format& target,
                              band_projection projection)
{
    if (!is_usable(source_info) || !target.is_complete()) {
        detach();
        return;
    }
    const bitmap_info target_info({source_info.width, source_info.height}, target,
                                  default_stride(source_info.width, target.bits_per_pixel), source_info.resolution,
                                  source_info.orientation);
    attach(source, source_info, target_info, std::move(projection));
}

void raster_projector::detach()
{
    source_ = nullptr;
    attached_ = false;
    projection_ = nullptr;
    source_info_.clear();
    target_info_.clear();
    band_.clear();
}

void raster_projector::reset()
{
    band_.clear();
    if (source_) source_->reset();
}

bool raster_projector::next()
{
    band_.clear();
    if (!attached_ || !source_->next()) return false;
    const bitmap_band in = source_->band();
    // The projection reads a whole source row per target row; a band of
    // another width or with overlapping rows would be read past its end.
    if (!in.is_valid() || in.width != source_info_.width ||
        in.stride < row_bytes(in.width, source_info_.format.bits_per_pixel))
        return false;
    output_.allocate(std::uint64_t{in.rows} * target_info_.stride);
    band_ = {output_.data, target_info_.width, in.rows, target_info_.stride};
    projection_(in, band_);
    return true;
}

}  // namespace media
