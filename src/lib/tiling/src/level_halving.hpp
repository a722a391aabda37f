#pragma once

#include <cstdint>

#include <imaging/raster_cursor.hpp>

namespace media::tiling::detail {

// How many pixels of the full image one pixel of a level stands for along
// each side: every pixel `full`, except the last column and the last row,
// which stand for what is left at a ragged edge.
struct level_coverage {
    std::uint64_t full = 1;
    std::uint64_t last_column = 1;
    std::uint64_t last_row = 1;

    // The coverage of the level made by halving one of this coverage and size.
    level_coverage halved(std::uint32_t width, std::uint32_t height) const noexcept;
};

// Writes rows [first, end) of the rgb24 target, which is the rgb24 source
// halved to ceil(w / 2) × ceil(h / 2). Each target pixel is the mean of the
// source pixels it takes, each weighted by the part of the full image it
// stands for, so a ragged edge keeps its true share at every level.
void halve_rows(const bitmap_data& source, const level_coverage& coverage, const bitmap_data& target,
                std::uint32_t first, std::uint32_t end) noexcept;

}  // namespace media::tiling::detail
