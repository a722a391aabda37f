#pragma once

#include <cstdint>
#include <vector>

#include <imaging/bitmap_info.hpp>

namespace media::tiling {

// One level of an image pyramid: the whole image at that level and its grid
// of tiles.
struct pyramid_level {
    std::uint32_t level = 0;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend constexpr bool operator==(const pyramid_level&, const pyramid_level&) noexcept = default;
};

// The levels of an image of width × height cut into tiles of tile_size, full
// size first, down to level 0 at 1 × 1. Each level is ceil(width / 2^k) ×
// ceil(height / 2^k), the sizes Deep Zoom viewers compute. Empty for a zero
// side or tile size.
std::vector<pyramid_level> make_pyramid(const bitmap_size& size, std::uint32_t tile_size);

// The tile size and overlap that tiles are cut with.
struct tile_geometry {
    std::uint32_t tile_size = 0;
    std::uint32_t overlap = 0;

    friend constexpr bool operator==(const tile_geometry&, const tile_geometry&) noexcept = default;
};

inline constexpr std::uint32_t min_cut_tile_size = 128;

// The settings' values made usable: a tile size of at least 128, and an
// overlap below the tile size, else 1.
tile_geometry cutting_geometry(std::uint32_t tile_size, std::uint32_t overlap) noexcept;

// The pixels of the level that the tile at column, row shows: its own square
// of tile_size plus the overlap on each side that has a neighbour, clipped to
// the level. Empty for a column or row outside the grid or a zero tile size.
bitmap_rect tile_rect(const pyramid_level& level, const tile_geometry& geometry, std::uint32_t column,
                      std::uint32_t row) noexcept;

}  // namespace media::tiling
