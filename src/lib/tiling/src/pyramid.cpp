/*
 * Works out the levels of an image pyramid and the rectangle that each tile cuts from its level.
 * make_pyramid lists levels from full size down to one pixel, and tile_rect takes one of them with
 * the geometry from cutting_geometry. The same tile size must serve both, since column and row
 * counts depend on it.
 */
#include <tiling/pyramid.hpp>

#include <algorithm>

namespace media::tiling {

namespace {

constexpr std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) noexcept
{
    // The sum is taken in 64 bits because a + b - 1 can overflow 32; b must not be 0.
    return static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b);
}

// Start and length of a tile along one side of count tiles over extent pixels.
void span(std::uint32_t index, std::uint32_t count, std::uint32_t extent, const tile_geometry& g,
          std::uint32_t& start, std::uint32_t& length) noexcept
{
    const std::uint64_t t = g.tile_size;
    const std::uint64_t o = g.overlap;
    // For 1000 pixels, tile size 256 and overlap 1, tile 1 covers 255 to 513 (258 pixels), and the
    // last, tile 3, covers 767 to 1000 (233).
    const std::uint64_t begin = index == 0 ? 0 : index * t - std::min<std::uint64_t>(o, index * t);
    std::uint64_t end = (index + 1) * t + (index + 1 < count ? o : 0);
    end = std::min<std::uint64_t>(end, extent);
    start = static_cast<std::uint32_t>(begin);
    length = static_cast<std::uint32_t>(end > begin ? end - begin : 0);
}

}  // namespace

std::vector<pyramid_level> make_pyramid(const bitmap_size& size, std::uint32_t tile_size)
{
    std::vector<pyramid_level> levels;
    if (tile_size == 0 || size.width == 0 || size.height == 0) return levels;
    const std::uint32_t longest = std::max(size.width, size.height);
    std::uint32_t top = 0;
    while ((std::uint64_t{1} << top) < longest) ++top;
    levels.reserve(top + 1);
    std::uint32_t w = size.width;
    std::uint32_t h = size.height;
    // Counts down through 0 without unsigned wrap in the body; a longest side of 1000 gives levels
    // 10 to 0.
    for (std::uint32_t level = top + 1; level-- > 0;) {
        levels.push_back({level, ceil_div(w, tile_size), ceil_div(h, tile_size), w, h});
        w = ceil_div(w, 2);
        h = ceil_div(h, 2);
    }
    return levels;
}

tile_geometry cutting_geometry(std::uint32_t tile_size, std::uint32_t overlap) noexcept
{
    const std::uint32_t t = std::max(tile_size, min_cut_tile_size);
    // An overlap as large as the tile or larger becomes 1.
    return {t, overlap < t ? overlap : 1};
}

bitmap_rect tile_rect(const pyramid_level& level, const tile_geometry& geometry, std::uint32_t column,
                      std::uint32_t row) noexcept
{
    bitmap_rect r;
    if (geometry.tile_size == 0 || column >= level.columns || row >= level.rows) return r;
    span(column, level.columns, level.width, geometry, r.x, r.width);
    span(row, level.rows, level.height, geometry, r.y, r.height);
    if (r.width == 0 || r.height == 0) return {};
    return r;
}

}  // namespace media::tiling
