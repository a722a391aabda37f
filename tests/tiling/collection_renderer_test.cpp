/*
 * Checks composed collection tiles by decoding them and comparing their pixels with pictures the
 * tests drew themselves. The fixture's add() writes a picture to a tile file and registers an item
 * under a Morton number; compose() then renders one 256 × 256 tile, for which the renderer asks
 * the test subclass where each item's file is. At level 8 one item has the whole tile, and each
 * level up halves its cell in both directions, so level 7 holds 2 × 2 cells and level 6 holds 4 ×
 * 4. JPEG is lossy, so pictures are compared by mean difference, while refusals are compared by
 * their exact text.
 */
#include <tiling/collection_renderer.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <tiling/pyramid_tiler.hpp>

#include "expect_throw.hpp"
#include "temp_dir.hpp"
#include "tiling_fixtures.hpp"

namespace {

namespace pivot = media::tiling::pivot;
using media::tiling::morton_index;
using media::tiling::morton_range;
using media::tiling::morton_span;
using media::tiling::tile_key;
using tiling_test::image;
using zandor_test::expect_throw_text;

struct rgb {
    unsigned char r, g, b;
};

constexpr rgb black{0, 0, 0};

image solid(std::uint32_t width, std::uint32_t height, rgb colour)
{
    image img(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned char* p = img.at(x, y);
            p[0] = colour.r;
            p[1] = colour.g;
            p[2] = colour.b;
        }
    return img;
}

// Smooth ramps, so that a tile put in the wrong place shows.
image ramps(std::uint32_t width, std::uint32_t height)
{
    image img(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned char* p = img.at(x, y);
            // Integer division keeps the ramp in range: at width 256 the last column gives 255 *
            // 255 / 256 = 254.
            p[0] = static_cast<unsigned char>(x * 255 / width);
            p[1] = static_cast<unsigned char>(y * 255 / height);
            p[2] = static_cast<unsigned char>((x + y) * 127 / (width + height));
        }
    return img;
}

// Mean absolute difference per channel between the block of a at (ax, ay)
// and the same-sized block of b at (bx, by).
double difference(const image& a, std::uint32_t ax, std::uint32_t ay, const image& b, std::uint32_t bx,
                  std::uint32_t by, std::uint32_t width, std::uint32_t height)
{
    std::uint64_t sum = 0;
    // The bytes are promoted to int before the subtraction, so a negative difference reaches abs
    // intact.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) sum += std::abs(a.at(ax + x, ay + y)[c] - b.at(bx + x, by + y)[c]);
    // The mean runs over all three channels: one channel off by 12 everywhere, with the others
    // exact, gives 12 / 3 = 4.0 and just misses jpeg_tolerance. A red cell of 200 in place of a
    // green one gives 400 / 3, about 133, so a misplaced item cannot pass.
    return static_cast<double>(sum) / (3.0 * width * height);
}

double difference_to(const image& a, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                     rgb colour)
{
    const image other = solid(width, height, colour);
    return difference(a, x, y, other, 0, 0, width, height);
}

// Within what JPEG at the tiles' qualities changes.
constexpr double jpeg_tolerance = 4.0;

// Items whose tile files the test names by id.
class test_renderer : public pivot::collection_renderer {
public:
    test_renderer() : collection_renderer(nullptr) {}
    // Returning false tells the renderer that the item has no tile file, and its cell then stays
    // black. Ids that add() never registered end up here.
    bool tile_file_path(const pivot::pivot_item& item, std::string& path) override
    {
        const auto found = paths.find(item.id);
        if (found == paths.end()) return false;
        path = found->second;
        return true;
    }
    std::map<std::uint32_t, std::string> paths;
};

class CollectionRendererTest : public ::testing::Test {
protected:
    // An item with Morton number m and id 100 + m whose tile file holds the image.
    void add(std::uint32_t m, image picture, std::uint32_t tile_size = 256, std::uint32_t overlap = 1)
    {
        // The id differs from the Morton number, so code that confuses the two finds no file.
        auto item = std::make_shared<pivot::pivot_item>(m, 100 + m);
        item->width = picture.width;
        item->height = picture.height;
        items->add_item(item);
        const std::string path = temp / ("item" + std::to_string(m) + ".tfz");
        media::tiling::tiling_options options;
        options.tile_size = tile_size;
        options.tile_overlap = overlap;
        ASSERT_TRUE(tiler.write(picture.data(), path, options).complete);
        renderer.paths[item->id] = path;
    }

    image compose(const tile_key& key)
    {
        cutl::memory_buffer out;
        cutl::io::memory_writer writer(out);
        renderer.compose_tile(items, key, jpeg, &writer);
        // The composed tile has its full size even when the items fill only a part of it.
        EXPECT_EQ(renderer.result().info.size(), (media::bitmap_size{256, 256}));
        return tiling_test::decode_jpeg(out.data, out.size);
    }

    zandor_test::temp_dir temp;
    media::tiling::pyramid_tiler tiler{nullptr, 2};
    pivot::collection_ptr items = std::make_shared<pivot::collection>();
    test_renderer renderer;
    const media::mime_info jpeg = media::tiling::tiling_mime_table().find_by_id(media::mime_id::jpeg);
};

TEST(MortonNumbers, InterleaveColumnAndRowBits)
{
    struct range_case {
        tile_key key;
        morton_span span;
    };
    // Each span is the first Morton number and the count of items under the tile. Column bits take
    // the even places and row bits the odd ones. A tile at level 7 covers 2 × 2 items, so column
    // 1, row 1 starts at 3 * 4 = 12; at level 1 the count is 4^7 = 16384. At level 0 no bit
    // counts, so 5 and 9 still name the single tile.
    const range_case cases[] = {
        {{8, 0, 3}, {10, 1}},    // 1010: column bits 0 0, row bits 1 1
        {{8, 1, 0}, {1, 1}},
        {{8, 255, 255}, {65535, 1}},
        {{7, 0, 0}, {0, 4}},
        {{7, 1, 1}, {12, 4}},
        {{1, 2, 0}, {0, 16384}},  // only the lowest bit counts at level 1
        {{1, 0, 0}, {0, 16384}},
        {{0, 5, 9}, {0, 65536}},
        {{9, 0, 0}, {0, 0}},      // below the deepest level
    };
    for (const range_case& c : cases)
        EXPECT_EQ(morton_range(8, c.key), c.span) << c.key.level << "/" << c.key.column << "_" << c.key.row;
    EXPECT_EQ(morton_index(8, {7, 0, 0}, 1, 0), 1u);
    EXPECT_EQ(morton_index(8, {7, 0, 0}, 0, 1), 2u);
    EXPECT_EQ(morton_index(8, {7, 0, 0}, 1, 1), 3u);
    // The last two arguments are the cell's column and row within the tile. This tile covers 16
    // items and starts at 1 * 16; cell (3, 3) interleaves to 1111, which adds 15.
    EXPECT_EQ(morton_index(8, {6, 1, 0}, 3, 3), 16u + 15u);
}

TEST_F(CollectionRendererTest, DeepestLevelShowsTheItemAtItsMortonPlace)
{
    // Each item gets its own shade of red, up to 9 * 20 = 180, so that a neighbour shown by
    // mistake is noticed.
    for (std::uint32_t m = 0; m < 10; ++m) add(m, solid(256, 256, {static_cast<unsigned char>(m * 20), 0, 0}));
    const image picture = ramps(256, 256);
    add(10, picture);
    // Row 3 in column 0 is Morton number 10. With rows and columns swapped the tile would show
    // item 5, a flat red of 100, instead of the ramps.
    const image tile = compose({8, 0, 3});
    EXPECT_LT(difference(tile, 0, 0, picture, 0, 0, 256, 256), jpeg_tolerance);
    EXPECT_LT(difference_to(compose({8, 1, 0}), 0, 0, 256, 256, {20, 0, 0}), jpeg_tolerance);
    // Column 3, row 3 is number 15, past the last item added. Plain black passes through JPEG
    // almost unchanged, which allows a tighter bound than for pictures.
    EXPECT_LT(difference_to(compose({8, 3, 3}), 0, 0, 256, 256, black), 1.0) << "no item there";
}

TEST_F(CollectionRendererTest, EachLevelUpShowsFourTimesAsManyItemsAtHalfSize)
{
    const rgb colours[] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {200, 200, 0}};
    for (std::uint32_t m = 0; m < 4; ++m) add(m, solid(256, 256, colours[m]));
    const image tile = compose({7, 0, 0});
    EXPECT_LT(difference_to(tile, 0, 0, 128, 128, colours[0]), jpeg_tolerance) << "top left";
    EXPECT_LT(difference_to(tile, 128, 0, 128, 128, colours[1]), jpeg_tolerance) << "top right";
    // Item 2 lies below item 0, not beside item 1, because the row holds the higher bit of each
    // pair.
    EXPECT_LT(difference_to(tile, 0, 128, 128, 128, colours[2]), jpeg_tolerance) << "bottom left";
    EXPECT_LT(difference_to(tile, 128, 128, 128, 128, colours[3]), jpeg_tolerance) << "bottom right";

    // Cells are now 64 pixels wide, and the four items fill just the top left 128 × 128. The two
    // black blocks checked below cover the rest: the right half and the lower left quarter.
    const image top = compose({6, 0, 0});
    EXPECT_LT(difference_to(top, 0, 0, 64, 64, colours[0]), jpeg_tolerance);
    EXPECT_LT(difference_to(top, 64, 64, 64, 64, colours[3]), jpeg_tolerance);
    EXPECT_LT(difference_to(top, 128, 0, 128, 256, black), 1.0);
    EXPECT_LT(difference_to(top, 0, 128, 128, 128, black), 1.0);

    // Only the lowest bit of the column counts at level 1.
    cutl::memory_buffer a;
    cutl::memory_buffer b;
    cutl::io::memory_writer wa(a);
    cutl::io::memory_writer wb(b);
    renderer.compose_tile(items, {1, 0, 0}, jpeg, &wa);
    renderer.compose_tile(items, {1, 2, 0}, jpeg, &wb);
    // Column 2 is binary 10, whose lowest bit is 0, so both keys name the same tile and the
    // encoded bytes must match exactly, without a tolerance.
    EXPECT_EQ(a.view(), b.view());
}

TEST_F(CollectionRendererTest, EmptyCellsAndItemsWithoutTileFilesStayBlack)
{
    add(0, solid(256, 256, {0, 200, 0}));
    // Id 7 is not in the renderer's map, as add() gives out ids from 100 up, so the lookup for
    // this item returns false.
    items->add_item(std::make_shared<pivot::pivot_item>(1, 7));  // no tile file
    const image tile = compose({7, 0, 0});
    EXPECT_LT(difference_to(tile, 0, 0, 128, 128, {0, 200, 0}), jpeg_tolerance);
    EXPECT_LT(difference_to(tile, 128, 0, 128, 128, black), 1.0);
    EXPECT_LT(difference_to(tile, 0, 128, 256, 128, black), 1.0);
}

TEST_F(CollectionRendererTest, ItemsSmallerThanACellKeepTheirWholeImageAtTheTopLeft)
{
    // Their pyramids end below the level asked for: the deepest level they
    // have is the whole image, and nothing outside the pyramid is read.
    add(0, solid(100, 60, {0, 0, 200}));
    add(1, solid(128, 128, {200, 0, 0}));
    add(2, solid(1, 1, {0, 200, 0}));
    const image deepest = compose({8, 0, 0});
    // The image keeps its own 100 × 60 pixels and is not enlarged to the cell. The two checks
    // after this one cover the remainder: 156 columns to the right and 196 rows below.
    EXPECT_LT(difference_to(deepest, 0, 0, 100, 60, {0, 0, 200}), jpeg_tolerance);
    EXPECT_LT(difference_to(deepest, 100, 0, 156, 256, black), 1.0);
    EXPECT_LT(difference_to(deepest, 0, 60, 100, 196, black), 1.0);
    EXPECT_LT(difference_to(compose({8, 1, 0}), 0, 0, 128, 128, {200, 0, 0}), jpeg_tolerance);
    EXPECT_LT(difference_to(compose({8, 1, 0}), 128, 0, 128, 256, black), 1.0);
    const image one_pixel = compose({8, 0, 1});
    // JPEG spreads the lone green pixel of 200 over its block, so only a clear trace of green is
    // asked for, not the original value.
    EXPECT_GT(one_pixel.at(0, 0)[1], 40) << "a single pixel, blurred by the tile's JPEG";

    // A level up the first two still show their whole images (their
    // pyramids' level 7); another level up they are halved.
    const image up = compose({7, 0, 0});
    // A cell is 128 pixels wide here, so 100 × 60 still fits unscaled and leaves 28 columns; the
    // 128 × 128 item fills its cell exactly.
    EXPECT_LT(difference_to(up, 0, 0, 100, 60, {0, 0, 200}), jpeg_tolerance);
    EXPECT_LT(difference_to(up, 100, 0, 28, 128, black), 1.0);
    EXPECT_LT(difference_to(up, 128, 0, 128, 128, {200, 0, 0}), jpeg_tolerance);
    const image top = compose({6, 0, 0});
    // A cell of 64 pixels is too small for either image, so both are halved, the first to 50 × 30.
    EXPECT_LT(difference_to(top, 0, 0, 50, 30, {0, 0, 200}), jpeg_tolerance);
    // The edge at column 50 falls inside the 8-pixel JPEG block from 48 to 55. In a strip of only
    // 14 columns its ringing weighs more in the mean, hence the wider bound.
    EXPECT_LT(difference_to(top, 50, 0, 14, 64, black), jpeg_tolerance);
    EXPECT_LT(difference_to(top, 64, 0, 64, 64, {200, 0, 0}), jpeg_tolerance);
    // Item 2 sits in the second row of cells, which starts at y = 64.
    EXPECT_GT(top.at(0, 64)[1], 40);
}

TEST_F(CollectionRendererTest, TileFilesOfOtherTileSizesGiveTheSameCell)
{
    // At 256 × 200 the whole picture is level 8 of its pyramid, so the cell must show it unscaled.
    // The ramps reveal a seam or a shift where overlap was not cut off.
    const image picture = ramps(256, 200);
    add(0, picture, 128, 1);   // its level 8 spans 2 × 2 tiles with overlap
    add(1, picture, 128, 5);
    // Here one tile is larger than the cell and holds the whole level without overlap.
    add(2, picture, 512, 0);
    // Columns 0 and 1 of row 0 are Morton numbers 0 and 1, the two files with 128-pixel tiles.
    for (std::uint32_t column : {0u, 1u}) {
        const image tile = compose({8, column, 0});
        EXPECT_LT(difference(tile, 0, 0, picture, 0, 0, 256, 200), jpeg_tolerance) << column;
        EXPECT_LT(difference_to(tile, 0, 200, 256, 56, black), 1.0) << column;
    }
    // Row 1 in column 0 is Morton number 2, the file with 512-pixel tiles.
    EXPECT_LT(difference(compose({8, 0, 1}), 0, 0, picture, 0, 0, 256, 200), jpeg_tolerance);
}

TEST_F(CollectionRendererTest, RefusesWhatItCannotCompose)
{
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    add(0, solid(8, 8, {1, 2, 3}));
    expect_throw_text<std::invalid_argument>([&] { renderer.compose_tile(nullptr, {0, 0, 0}, jpeg, &writer); },
                                             "undefined argument");
    expect_throw_text<std::invalid_argument>([&] { renderer.compose_tile(items, {0, 0, 0}, jpeg, nullptr); },
                                             "undefined argument");
    // Level 8 is the deepest; morton_range gives an empty span below it, but composing such a tile
    // is an error and not a black picture.
    expect_throw_text<std::invalid_argument>([&] { renderer.compose_tile(items, {9, 0, 0}, jpeg, &writer); },
                                             "invalid level");

    struct file_case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string text;
    };
    const auto spec_of = [&](std::uint32_t side, std::uint32_t tile_size) {
        return media::tiling::make_tile_spec({side, side}, 1, jpeg, tile_size, 1);
    };
    // The first two files cannot be opened at all. The other two are created as proper tile files,
    // and it is their contents that the renderer must refuse. The texts are matched whole, so
    // their spelling counts.
    const file_case cases[] = {
        {"missing", [](const std::string&) {}, "File does not exists."},
        {"not a zip", [](const std::string& p) { tiling_test::write_file(p, "not a zip at all"); }, "Cannot open file."},
        {"tiles below 128",
         [&](const std::string& p) {
             media::tiling::zip_tile_file f;
             f.create(p, spec_of(64, 64));
             f.close();
         },
         "invalid tile file"},
        {"a tile larger than its level",
         [&](const std::string& p) {
             // A 1 × 1 image whose only tile is 2 × 2.
             image big = solid(2, 2, {9, 9, 9});
             media::raster_data_cursor cursor(big.data());
             media::encode_options options;
             options.mime = jpeg;
             options.quality = 0.9;
             cutl::memory_buffer encoded;
             cutl::io::memory_writer encoded_out(encoded);
             media::jpeg_encoder(nullptr).encode(options, cursor, &encoded_out);
             media::tiling::zip_tile_file f;
             f.create(p, spec_of(1, 256));
             cutl::io::memory_reader in(encoded.data, encoded.size);
             // The file's spec makes level 0 a single pixel, yet the tile stored for it decodes to
             // 2 × 2. Such a tile must be refused, not cropped or copied past its place.
             f.write_tile({0, 0, 0}, &in);
             f.close();
         },
         "invalid tile size"},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp / (std::string(c.name) + ".tfz");
        c.make(path);
        // 100 is the id of the item added above, so the lookup now leads to this case's file
        // instead of the good one.
        renderer.paths[100] = path;
        // Emptied for each case, so that the final check counts only what this attempt wrote.
        out.size = 0;
        try {
            // At level 0 the tile spans all 65536 places, so item 0 is part of it and its file has
            // to be opened.
            renderer.compose_tile(items, {0, 0, 0}, jpeg, &writer);
            ADD_FAILURE() << "composed";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        // Output may start only once every cell is composed; otherwise the caller would be left
        // with the beginning of a broken JPEG.
        EXPECT_EQ(out.size, 0u) << "nothing written before the whole tile";
    }
}

}  // namespace
