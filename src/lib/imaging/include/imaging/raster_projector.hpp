#pragma once

#include <functional>

#include <cutl/memory_buffer.hpp>
#include <imaging/raster_cursor.hpp>

namespace media {

// Fills the target band from the source band.
using band_projection = std::function<void(const bitmap_band& source, const bitmap_band& target)>;

// Maps each band of a source through a projection into a band of the target
// format with the same rows. Holds one band at a time.
class raster_projector : public raster_cursor {
public:
    raster_projector() = default;
    raster_projector(const raster_projector&) = delete;
    raster_projector& operator=(const raster_projector&) = delete;

    // Attaches when the source exists, both descriptors are complete and the
    // projection is set; otherwise detaches.
    void attach(raster_cursor* source, const bitmap_info& source_info, const bitmap_info& target_info,
                band_projection projection);
    // The target descriptor is the source's with the target format and the
    // default stride; boost::numeric::positive_overflow when that stride
    // exceeds 32 bits.
    void attach(raster_cursor* source, const bitmap_info& source_info, const pixel_format& target,
                band_projection projection);
    void detach();
    bool attached() const noexcept { return attached_; }

    bitmap_info info() override { return target_info_; }
    void reset() override;
    bool next() override;
    bitmap_band band() override { return band_; }
    bool is_valid() override { return false; }
    bitmap_band whole() override { return {}; }

protected:
    raster_cursor* source_ = nullptr;
    bool attached_ = false;
    bitmap_band band_;
    bitmap_info source_info_;
    bitmap_info target_info_;
    band_projection projection_;
    cutl::memory_buffer output_;
};

// Projects the whole source at once into the whole target, for transforms
// that need every row. A source that cannot give the whole bitmap in one
// band is gathered into memory first. Yields exactly one band until `reset`.
class raster_interpolator : public raster_projector {
public:
    raster_interpolator() = default;

    // Attaches when the source exists with a complete descriptor, the target
    // is complete and the projection is set; otherwise detaches.
    void attach(raster_cursor* source, const bitmap_info& target_info, band_projection projection);

    void reset() override;
    // Failures (a source that ends early, bands of the wrong shape) answer false.
    bool next() override;

private:
    bool gather(bitmap_band& whole);

    bool produced_ = false;
    cutl::memory_buffer gathered_;
};

}  // namespace media
