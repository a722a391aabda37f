/*
 * Checks the arithmetic that divides an image into levels and tiles, with no pixels involved. A
 * size and a tile size give a list of levels, settings are turned into a usable tile geometry, and
 * a level with a geometry gives the rectangle of each tile. Tables hold results worked out by
 * hand, and general rules are checked next to them, so that sizes too large to list are covered as
 * well.
 */
#include <tiling/pyramid.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using media::bitmap_rect;
using media::bitmap_size;
using media::tiling::pyramid_level;
using media::tiling::tile_geometry;

// Divides by 2^k and rounds up, by adding 2^k - 1 before the shift: 3000 with k = 4 is 3015 >> 4,
// which is 188. The 64-bit type leaves room for that addition near the largest sizes.
std::uint64_t ceil_shift(std::uint64_t value, unsigned k) { return (value + (std::uint64_t{1} << k) - 1) >> k; }

TEST(Pyramid, LevelsAreCeilHalvedSizesDownToOnePixel)
{
    struct pyramid_case {
        bitmap_size size;
        std::uint32_t tile_size;
        std::vector<pyramid_level> expected;  // empty: only the general rules are checked
    };
    // A level reads as number, columns, rows, width, height. One pixel can cost a level: 256 fits
    // 2^8 and starts at level 8 with one tile, while 257 needs level 9 and two columns.
    const std::vector<pyramid_case> cases = {
        {{1, 1}, 256, {{0, 1, 1, 1, 1}}},
        {{256, 256},
         256,
         {{8, 1, 1, 256, 256},
          {7, 1, 1, 128, 128},
          {6, 1, 1, 64, 64},
          {5, 1, 1, 32, 32},
          {4, 1, 1, 16, 16},
          {3, 1, 1, 8, 8},
          {2, 1, 1, 4, 4},
          {1, 1, 1, 2, 2},
          {0, 1, 1, 1, 1}}},
        {{257, 1},
         256,
         {{9, 2, 1, 257, 1},
          {8, 1, 1, 129, 1},
          {7, 1, 1, 65, 1},
          {6, 1, 1, 33, 1},
          {5, 1, 1, 17, 1},
          {4, 1, 1, 9, 1},
          {3, 1, 1, 5, 1},
          {2, 1, 1, 3, 1},
          {1, 1, 1, 2, 1},
          {0, 1, 1, 1, 1}}},
        {{1000, 600},
         256,
         {{10, 4, 3, 1000, 600},
          {9, 2, 2, 500, 300},
          {8, 1, 1, 250, 150},
          {7, 1, 1, 125, 75},
          {6, 1, 1, 63, 38},
          {5, 1, 1, 32, 19},
          {4, 1, 1, 16, 10},
          {3, 1, 1, 8, 5},
          {2, 1, 1, 4, 3},
          {1, 1, 1, 2, 2},
          {0, 1, 1, 1, 1}}},
        // A keep-aspect fit into 250 wide would give 187 rows here; viewers expect 188.
        {{4000, 3000},
         256,
         {{12, 16, 12, 4000, 3000},
          {11, 8, 6, 2000, 1500},
          {10, 4, 3, 1000, 750},
          {9, 2, 2, 500, 375},
          {8, 1, 1, 250, 188},
          {7, 1, 1, 125, 94},
          {6, 1, 1, 63, 47},
          {5, 1, 1, 32, 24},
          {4, 1, 1, 16, 12},
          {3, 1, 1, 8, 6},
          {2, 1, 1, 4, 3},
          {1, 1, 1, 2, 2},
          {0, 1, 1, 1, 1}}},
        {{5120, 2880}, 256, {}},
        {{2147483647, 3}, 256, {}},
        {{3, 2147483647}, 1000, {}},
    };
    for (const pyramid_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        const std::vector<pyramid_level> levels = media::tiling::make_pyramid(c.size, c.tile_size);
        if (!c.expected.empty()) {
            EXPECT_EQ(levels, c.expected);
        }
        // Reading the front of an empty list below would be undefined, so the test stops here.
        ASSERT_FALSE(levels.empty());
        const std::uint32_t top = levels.front().level;
        // The top level is the smallest number whose power of two covers the longer side: for 1000
        // that is 10, since 1024 covers it and 512 does not.
        EXPECT_GE(std::uint64_t{1} << top, std::max(c.size.width, c.size.height));
        // At level 0 the subtraction would wrap around and the shift count would be far out of
        // range.
        if (top > 0) {
            EXPECT_LT(std::uint64_t{1} << (top - 1), std::max(c.size.width, c.size.height));
        }
        ASSERT_EQ(levels.size(), top + 1u);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const pyramid_level& l = levels[i];
            // The place in the list is the number of halvings from full size, while the level
            // number counts down to 0.
            const auto k = static_cast<unsigned>(i);
            EXPECT_EQ(l.level, top - i);
            // Comparing with the full size directly is the same as halving step by step, because
            // rounding up carries through: 375 gives 188 and then 94, and 375 / 4 rounded up is 94
            // too.
            EXPECT_EQ(l.width, ceil_shift(c.size.width, k));
            EXPECT_EQ(l.height, ceil_shift(c.size.height, k));
            EXPECT_EQ(l.columns, (std::uint64_t{l.width} + c.tile_size - 1) / c.tile_size);
            EXPECT_EQ(l.rows, (std::uint64_t{l.height} + c.tile_size - 1) / c.tile_size);
        }
        EXPECT_EQ(levels.back(), (pyramid_level{0, 1, 1, 1, 1}));
    }
}

TEST(Pyramid, NothingForAnEmptyImageOrTileSize)
{
    // A zero on either side or as the tile size gives an empty list, not a level without tiles.
    EXPECT_TRUE(media::tiling::make_pyramid({0, 600}, 256).empty());
    EXPECT_TRUE(media::tiling::make_pyramid({1000, 0}, 256).empty());
    EXPECT_TRUE(media::tiling::make_pyramid({1000, 600}, 0).empty());
}

TEST(TileGeometry, SettingsBecomeAUsableTileSizeAndOverlap)
{
    struct geometry_case {
        std::uint32_t tile_size, overlap;
        tile_geometry expected;
    };
    // The tile size is raised to at least 128 first, and the overlap is then held against the
    // raised size: 64 with 100 keeps 100, while 64 with 128 falls back to 1. An overlap of 255 in
    // 256 is still kept, and so is 0.
    const geometry_case cases[] = {
        {256, 1, {256, 1}},   {64, 1, {128, 1}},    {256, 300, {256, 1}}, {256, 256, {256, 1}},
        {256, 255, {256, 255}}, {0, 0, {128, 0}},   {64, 100, {128, 100}}, {64, 128, {128, 1}},
    };
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tile_size) + " " + std::to_string(c.overlap));
        EXPECT_EQ(media::tiling::cutting_geometry(c.tile_size, c.overlap), c.expected);
    }
}

TEST(TileGeometry, TilesCarryTheOverlapTowardTheirNeighbours)
{
    struct span {
        std::uint32_t start, length;
    };
    struct grid_case {
        const char* what;
        pyramid_level level;
        tile_geometry geometry;
        std::vector<span> columns;
        std::vector<span> rows;
    };
    // With tiles of 256 and an overlap of 1, column 1 of a level 1000 wide starts at 256 - 1 = 255
    // and ends at 512 + 1 = 513, so it is 258 long. The outer edges get no overlap: column 0 is
    // 257 long and the last one runs from 767 to 1000. With an overlap of 100 on 600 pixels,
    // column 1 would reach 612 and is cut to 444.
    const grid_case cases[] = {
        {"1000x600 with the defaults",
         {10, 4, 3, 1000, 600},
         {256, 1},
         {{0, 257}, {255, 258}, {511, 258}, {767, 233}},
         {{0, 257}, {255, 258}, {511, 89}}},
        {"no overlap", {10, 4, 3, 1000, 600}, {256, 0}, {{0, 256}, {256, 256}, {512, 256}, {768, 232}},
         {{0, 256}, {256, 256}, {512, 88}}},
        {"one tile takes the whole level", {8, 1, 1, 250, 150}, {256, 1}, {{0, 250}}, {{0, 150}}},
        {"exactly two tiles", {9, 2, 1, 512, 256}, {256, 1}, {{0, 257}, {255, 257}}, {{0, 256}}},
        // A last column narrower than the overlap: the middle tile stops at the level's edge.
        {"clipped middle tile", {10, 3, 1, 513, 7}, {256, 2}, {{0, 258}, {254, 259}, {510, 3}}, {{0, 7}}},
        {"large overlap", {9, 3, 2, 600, 300}, {256, 100}, {{0, 356}, {156, 444}, {412, 188}}, {{0, 300}, {156, 144}}},
    };
    for (const grid_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The loops index both tables by the level's grid, so the counts have to agree first.
        ASSERT_EQ(c.columns.size(), c.level.columns);
        ASSERT_EQ(c.rows.size(), c.level.rows);
        for (std::uint32_t r = 0; r < c.level.rows; ++r)
            for (std::uint32_t col = 0; col < c.level.columns; ++col) {
                SCOPED_TRACE("column " + std::to_string(col) + " row " + std::to_string(r));
                // Columns and rows do not affect each other, so one span of each makes up the
                // tile's rectangle.
                const bitmap_rect expected{c.columns[col].start, c.rows[r].start, c.columns[col].length,
                                           c.rows[r].length};
                EXPECT_EQ(media::tiling::tile_rect(c.level, c.geometry, col, r), expected);
            }
        // An index just past the last column or row gives an empty rectangle.
        EXPECT_EQ(media::tiling::tile_rect(c.level, c.geometry, c.level.columns, 0), bitmap_rect{});
        EXPECT_EQ(media::tiling::tile_rect(c.level, c.geometry, 0, c.level.rows), bitmap_rect{});
    }
}

}  // namespace
