/*
 * Pulls bands of pixel rows from a borrowed source cursor and passes each one, with a freshly
 * sized target band, to a projection that writes the converted pixels. The projector works band by
 * band, while the interpolator first gathers the whole image and then calls the projection once.
 * Both publish their result in band_, which points into output_ and holds only until the next call
 * of next(), reset(), attach() or detach(). The source must outlive the attachment.
 */
#include <imaging/raster_projector.hpp>

#include <exception>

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
    // The target keeps the source's size, resolution and orientation; only the format and the
    // stride change.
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
    // attached_ implies a source, because attach() refuses null, so the pointer needs no check of
    // its own here.
    if (!attached_ || !source_->next()) return false;
    const bitmap_band in = source_->band();
    // The projection reads a whole source row per target row; a band of
    // another width or with overlapping rows would be read past its end.
    if (!in.is_valid() || in.width != source_info_.width ||
        in.stride < row_bytes(in.width, source_info_.format.bits_per_pixel))
        return false;
    // Sized by the rows of this band, so a short last band gives a short target. The product is
    // taken in 64 bits: 120000 rows of 40000 bytes already exceed 32.
    output_.allocate(std::uint64_t{in.rows} * target_info_.stride);
    band_ = {output_.data, target_info_.width, in.rows, target_info_.stride};
    projection_(in, band_);
    return true;
}

}  // namespace media

namespace media {

void raster_interpolator::attach(raster_cursor* source, const bitmap_info& target_info, band_projection projection)
{
    produced_ = false;
    if (!source) {
        detach();
        return;
    }
    raster_projector::attach(source, source->info(), target_info, std::move(projection));
}

void raster_interpolator::reset()
{
    produced_ = false;
    raster_projector::reset();
}

// Finds the whole image in the cheapest way: the source's own whole(), a first band that covers
// the full height, or bands copied one after another into gathered_.
bool raster_interpolator::gather(bitmap_band& whole)
{
    const bitmap_info& si = source_info_;
    const auto fits = [&si](const bitmap_band& b) {
        return b.is_valid() && b.width == si.width && b.rows <= si.height &&
               b.stride >= row_bytes(si.width, si.format.bits_per_pixel);
    };
    if (source_->is_valid()) {
        whole = source_->whole();
        return fits(whole);
    }
    if (!source_->next()) return false;
    whole = source_->band();
    if (!fits(whole)) return false;
    if (whole.rows == si.height) return true;

    // The gathered rows are laid out with the source's stride, so every band must have it.
    if (whole.stride != si.stride) return false;
    gathered_.allocate(si.byte_size());
    whole.append_to(gathered_);
    std::uint64_t rows = whole.rows;
    // The loop asks once more after the last expected row, so surplus rows are noticed: with
    // height 100, bands of 60 and 40 pass, but one more row makes 101 and fails below.
    while (rows <= si.height && source_->next()) {
        const bitmap_band b = source_->band();
        if (!fits(b) || b.stride != si.stride) return false;
        b.append_to(gathered_);
        rows += b.rows;
    }
    if (rows != si.height) return false;
    whole = {gathered_.data, si.width, si.height, si.stride};
    return true;
}

bool raster_interpolator::next()
{
    band_.clear();
    if (!attached_ || produced_) return false;
    // Set before gathering, so a failed attempt is not repeated until reset() or attach().
    produced_ = true;
    bitmap_band whole;
    if (!gather(whole)) return false;
    output_.allocate(target_info_.byte_size());
    // Kept local until the projection has returned, so a failure leaves band_ empty.
    const bitmap_band out{output_.data, target_info_.width, target_info_.height, target_info_.stride};
    try {
        projection_(whole, out);
    } catch (const std::exception&) {
        // Cursors end the sequence instead of throwing while iterating.
        return false;
    }
    band_ = out;
    return true;
}

}  // namespace media
