#pragma once

#include <imaging/raster_projector.hpp>

namespace media {

// Presents a source's bands converted to one of six target formats: rgb24,
// bgr24, rgba32, bgra32, argb32 (straight or premultiplied targets alike)
// and cmyk32. Sources are bw1, bw8, gray8, rgb24, bgr24, the three 32-bit
// alpha formats, straight or premultiplied, and cmyk32.
class raster_converter : public raster_projector {
public:
    raster_converter() = default;

    // A target outside the six leaves the converter as it was; a missing or
    // incomplete source, or a source format without a conversion, leaves it
    // empty (`next` answers false). Never throws for formats.
    void attach(raster_cursor* source, const pixel_format& target);
};

}  // namespace media
