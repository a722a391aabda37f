#pragma once

#include <cstdint>

#include <imaging/raster_projector.hpp>

namespace media {

// Resize methods: 1 or 3 nearest, 2 or 7 area, 4 Lanczos, 5 linear, 6 cubic.
struct resize_request {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t method = 0;
    bool keep_aspect = true;
};

namespace raster::projections {

// Resizes the whole source band into the whole target band with the stored
// matrix element type and interpolation flag, working on the bands' memory.
struct basic_cv_resize_projection {
    int element_type = 0;
    int interpolation = 0;

    void operator()(const bitmap_band& source, const bitmap_band& target) const;
};

}  // namespace raster::projections

// Presents a source resized. Reusable: each set-up replaces the previous one.
class raster_resizer : public raster_interpolator {
public:
    raster_resizer() = default;

    // Leaves the resizer detached for a missing source, a zero requested side
    // or an incomplete source descriptor. With keep-aspect the source is
    // fitted into the requested box and never enlarged. Throws
    // std::invalid_argument "unknown interpolation method" for a method
    // outside 1 to 7, then "unknown pixel format" for a format without a
    // matrix type (including packed formats whose pixels are not whole
    // bytes per channel), and boost::numeric::positive_overflow for a
    // stride beyond 32 bits.
    void setup(raster_cursor* source, const resize_request& request);
};

}  // namespace media
