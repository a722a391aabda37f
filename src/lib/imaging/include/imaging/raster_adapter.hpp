#pragma once

#include <memory>

#include <imaging/raster_converter.hpp>
#include <imaging/raster_resizer.hpp>

namespace media {

// Presents a source in a required pixel format and size: a converter when
// the format differs, then a resizer (area method, aspect kept) when the size
// differs, and the source itself when neither does. The target's stride,
// resolution and orientation are not imposed: `info` tells what comes out.
class raster_adapter : public raster_cursor {
public:
    raster_adapter();
    raster_adapter(const raster_adapter&) = delete;
    raster_adapter& operator=(const raster_adapter&) = delete;
    ~raster_adapter() override;

    // Throws the resizer's set-up errors.
    void attach(raster_cursor* source, const bitmap_info& target);

    bitmap_info info() override;
    void reset() override;
    bool next() override;
    bitmap_band band() override;
    bool is_valid() override { return false; }
    bitmap_band whole() override { return {}; }

private:
    raster_cursor* current_ = nullptr;
    std::unique_ptr<raster_converter> converter_;
    std::unique_ptr<raster_resizer> resizer_;
};

}  // namespace media
