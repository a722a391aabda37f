/*
 * Tiles images into archive files, opens the files again and compares the tiles with sizes, names
 * and pixels worked out separately. The pixel checks put a level together from its decoded tiles
 * and hold it against exact block means of the source, with the loss of JPEG itself measured as
 * part of the tolerance. Further tests count threads and encoders, and break a write off halfway
 * through a failing encoder, a cancel callback or a limit on file size, to see what stays in the
 * directory. Each test works in a temporary directory of its own.
 */
#include <tiling/pyramid_tiler.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <cutl/work_pool.hpp>
#include <imaging/jpeg_codec.hpp>

#include "expect_throw.hpp"
#include "restricted_affinity.hpp"
#include "temp_dir.hpp"
#include "tiling_fixtures.hpp"

namespace {

using media::bitmap_rect;
using media::tiling::pyramid_level;
using media::tiling::pyramid_tiler;
using media::tiling::tile_entry;
using media::tiling::tile_key;
using media::tiling::tiling_options;
using media::tiling::tiling_result;
using media::tiling::zip_tile_file;
using zandor_test::expect_throw_text;
using tiling_test::image;
using tiling_test::read_file;
using tiling_test::tile_text;

// Smooth ramps with a sharp seam, so that a misplaced tile shows.
image synthetic(std::uint32_t width, std::uint32_t height)
{
    image img(width, height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned char* p = img.at(x, y);
            // The product is made in 64 bits before the division. The ramp ends just below full:
            // at width 4000 the last column gives 3999 * 255 / 4000, which is 254.
            p[0] = static_cast<unsigned char>(std::uint64_t{x} * 255 / width);
            p[1] = static_cast<unsigned char>(std::uint64_t{y} * 255 / height);
            // Cells 7 wide and 5 high alternate between 0 and 200, so even a shift by one pixel
            // moves their edges.
            p[2] = static_cast<unsigned char>(((x / 7 + y / 5) % 2) * 200);
        }
    return img;
}

media::bitmap_size jpeg_size(const std::string& bytes)
{
    media::jpeg_decoder decoder(nullptr);
    cutl::io::memory_reader in(bytes.data(), bytes.size());
    // Reads the image's description without decoding pixels, which is enough for the size.
    decoder.read_info(&in);
    return decoder.source_info.size();
}

// Mean absolute difference of the channels between a rectangle of a and the
// same-sized block of b at (bx, by).
double mean_difference(const image& a, const bitmap_rect& r, const image& b, std::uint32_t bx, std::uint32_t by)
{
    // A 32-bit sum would overflow on a large image: 4000 x 3000 pixels of three channels can add
    // up to about 9.2 billion.
    std::uint64_t sum = 0;
    // The channels are promoted to int before the subtraction, so a negative difference reaches
    // abs intact. The block of b must lie inside b, as nothing is clipped here.
    for (std::uint32_t y = 0; y < r.height; ++y)
        for (std::uint32_t x = 0; x < r.width; ++x)
            for (int c = 0; c < 3; ++c) sum += std::abs(a.at(r.x + x, r.y + y)[c] - b.at(bx + x, by + y)[c]);
    // The rectangle must not be empty, or this divides zero by zero.
    return static_cast<double>(sum) / (3.0 * r.width * r.height);
}

// The mean difference that a JPEG at the tiles' quality makes on its own.
double jpeg_loss(const image& original)
{
    // The cursor works on a copy, and the untouched original is there for the comparison at the
    // end.
    image copy = original;
    media::raster_data_cursor cursor(copy.data());
    media::encode_options options;
    options.mime = media::tiling::tiling_mime_table().find_by_id(media::mime_id::jpeg);
    // Taken from the default options, so the measured loss fits tiles written with the default
    // quality; a test that sets another one cannot use this figure.
    options.quality = tiling_options().quality;
    cutl::memory_buffer encoded;
    cutl::io::memory_writer out(encoded);
    media::jpeg_encoder(nullptr).encode(options, cursor, &out);
    const image back = tiling_test::decode_jpeg(encoded.data, encoded.size);
    return mean_difference(back, {0, 0, back.width, back.height}, original, 0, 0);
}

// Sums of the channels over every rectangle from the origin, for the exact
// mean of any block of an image.
class area_sums {
public:
    // The table has one row and one column more than the image, all zero, so that blocks at the
    // left and top edge need no special case. An image of 1000 x 600 has 1001 x 601 entries for
    // each channel.
    explicit area_sums(const image& source)
        : width_(source.width), height_(source.height), sums_((std::size_t{width_} + 1) * (height_ + 1) * 3)
    {
        // An entry is its own pixel plus the sums to the left and above, less the part that both
        // of those contain. Going row by row from the origin means these three entries are ready
        // when they are read.
        for (std::uint32_t y = 0; y < height_; ++y)
            for (std::uint32_t x = 0; x < width_; ++x)
                for (int c = 0; c < 3; ++c)
                    sum(x + 1, y + 1, c) =
                        source.at(x, y)[c] + sum(x, y + 1, c) + sum(x + 1, y, c) - sum(x, y, c);
    }

    // The image as pyramid level k shows it: each pixel the mean of the square
    // of 2^k pixels it stands for, cut at the image's edge.
    image level(unsigned k)
    {
        // Here k counts halvings from full size, so 0 is the image itself, which is the reverse of
        // the pyramid's level numbers.
        const std::uint64_t side = std::uint64_t{1} << k;
        image out(static_cast<std::uint32_t>((width_ + side - 1) >> k),
                  static_cast<std::uint32_t>((height_ + side - 1) >> k));
        for (std::uint32_t y = 0; y < out.height; ++y)
            for (std::uint32_t x = 0; x < out.width; ++x) {
                const auto x0 = static_cast<std::uint32_t>(x * side);
                const auto y0 = static_cast<std::uint32_t>(y * side);
                const auto x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(width_, x0 + side));
                const auto y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(height_, y0 + side));
                // Blocks at the right and bottom edge can be smaller than the full square, so the
                // real area is the divisor. For 3000 rows and k = 4, the last block covers rows
                // 2992 to 3000, which is 8 rows and not 16.
                const double area = double(x1 - x0) * (y1 - y0);
                for (int c = 0; c < 3; ++c) {
                    // The four corners give the block's total. A step in between may drop below
                    // zero, but unsigned arithmetic wraps and the end result is still exact.
                    const std::uint64_t total = sum(x1, y1, c) - sum(x0, y1, c) - sum(x1, y0, c) + sum(x0, y0, c);
                    // Adding a half rounds to the nearest value; a mean of 255 becomes 255.5 and
                    // is cut back to 255, so it cannot overflow.
                    out.at(x, y)[c] = static_cast<unsigned char>(double(total) / area + 0.5);
                }
            }
        return out;
    }

private:
    // Gives the total of the pixels left of x and above y, both exclusive, so x may equal the
    // width and y the height.
    std::uint64_t& sum(std::uint32_t x, std::uint32_t y, int c)
    {
        return sums_[(std::size_t{y} * (width_ + 1) + x) * 3 + c];
    }

    // Members are initialized in the order of their declaration, and the size of the table is
    // computed from the width and height, so these two must stay in front of it.
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint64_t> sums_;
};

class PyramidTilerTest : public ::testing::Test {
protected:
    // The framework makes a new fixture object for each test, so file names can repeat between
    // tests without clashing.
    zandor_test::temp_dir temp;
    std::string at(const std::string& name) const { return temp / name; }
};

TEST_F(PyramidTilerTest, EveryLevelIsTheCeilHalvedSize)
{
    image img = synthetic(4000, 3000);
    pyramid_tiler tiler;
    const std::string path = at("item.tfz");
    const tiling_result result = tiler.write(img.data(), path, tiling_options());
    ASSERT_TRUE(result.complete);

    zip_tile_file file;
    file.open(path);
    // The longer side of 4000 needs 2^12 = 4096, which makes levels 12 to 0.
    EXPECT_EQ(file.layout().levels, 13u);
    const std::vector<pyramid_level> levels = media::tiling::make_pyramid({4000, 3000}, 256);
    const media::tiling::tile_geometry geometry{256, 1};
    std::vector<tile_entry> listed;
    file.list_tiles(listed);
    // Runs through the listing in step with the loops, so the order of the tiles in the file is
    // checked along with their sizes.
    std::size_t next = 0;
    for (const pyramid_level& level : levels)
        for (std::uint32_t row = 0; row < level.rows; ++row)
            for (std::uint32_t column = 0; column < level.columns; ++column) {
                SCOPED_TRACE(std::to_string(level.level) + "/" + std::to_string(column) + "_" + std::to_string(row));
                // Stops before the listing is read past its end if tiles are missing.
                ASSERT_LT(next, listed.size());
                EXPECT_EQ(listed[next++].key, (tile_key{level.level, column, row})) << "stored in level and row order";
                const bitmap_rect rect = media::tiling::tile_rect(level, geometry, column, row);
                EXPECT_EQ(jpeg_size(tile_text(file, {level.level, column, row})),
                          (media::bitmap_size{rect.width, rect.height}));
            }
    // The loops found each tile they expected; this makes sure the file holds no more than those.
    EXPECT_EQ(next, listed.size());
    // The level whose one tile is the whole image at 250 wide.
    EXPECT_EQ(jpeg_size(tile_text(file, {8, 0, 0})), (media::bitmap_size{250, 188}));
    EXPECT_EQ(jpeg_size(tile_text(file, {0, 0, 0})), (media::bitmap_size{1, 1}));
}

TEST_F(PyramidTilerTest, TilesOfACorpusPhotoPutTogetherGiveEachLevel)
{
    struct photo_case {
        const char* file;
        std::uint32_t tile_size;
        std::uint32_t overlap;
    };
    const photo_case cases[] = {
        {"photos/xmp/no_exif.jpg", 128, 1},
        {"photos/xmp/no_exif.jpg", 128, 5},
        {"photos/camera/canon_hdr_YES.jpg", 256, 1},
    };
    // One tiler serves all the cases, so whatever it keeps from one photo must not show in the
    // next, which may have another tile size or overlap.
    pyramid_tiler tiler(nullptr, 3);
    for (const photo_case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " overlap " + std::to_string(c.overlap));
        const std::string source = tiling_test::corpus(c.file);
        // A missing photo is a failure and not a skip, so the pixel checks cannot drop out
        // unnoticed.
        if (!std::filesystem::exists(source)) FAIL() << "corpus photo missing: " << source;
        image photo = tiling_test::decode_jpeg_file(source);
        const std::string path = at("photo.tfz");
        tiling_options options;
        options.tile_size = c.tile_size;
        options.tile_overlap = c.overlap;
        ASSERT_TRUE(tiler.write(photo.data(), path, options).complete);

        zip_tile_file file;
        file.open(path);
        EXPECT_EQ(file.layout().width, photo.width);
        EXPECT_EQ(file.layout().height, photo.height);
        EXPECT_EQ(file.layout().tile_size, c.tile_size);
        EXPECT_EQ(file.layout().tile_overlap, c.overlap);
        // The cases use tile sizes of at least 128 and small overlaps, which the tiler takes as
        // they are, so the geometry can be built from the same numbers.
        const media::tiling::tile_geometry geometry{c.tile_size, c.overlap};
        const std::vector<pyramid_level> levels = media::tiling::make_pyramid({photo.width, photo.height}, c.tile_size);
        EXPECT_EQ(file.layout().levels, levels.size());
        // Built once for each photo, then asked for each of its levels.
        area_sums sums(photo);
        for (const pyramid_level& level : levels) {
            SCOPED_TRACE("level " + std::to_string(level.level));
            // Each tile's own square, without the overlap, goes into its place.
            image assembled(level.width, level.height);
            // The tiles are kept until the level is complete, because an overlap can only be
            // compared once the neighbours' own pixels are in place.
            std::vector<std::pair<bitmap_rect, image>> tiles;
            for (std::uint32_t row = 0; row < level.rows; ++row)
                for (std::uint32_t column = 0; column < level.columns; ++column) {
                    const bitmap_rect rect = media::tiling::tile_rect(level, geometry, column, row);
                    const std::string bytes = tile_text(file, {level.level, column, row});
                    ASSERT_FALSE(bytes.empty());
                    image tile = tiling_test::decode_jpeg(bytes.data(), bytes.size());
                    // The copy below trusts these sizes when it indexes into the tile, so a
                    // mismatch ends the test here.
                    ASSERT_EQ(tile.width, rect.width);
                    ASSERT_EQ(tile.height, rect.height);
                    // A tile's own square starts at a multiple of the tile size, while its
                    // rectangle starts earlier by the overlap, except at the left and top edge.
                    // With tiles of 128 and an overlap of 5, column 1 has its square at 128 and
                    // its rectangle at 123, so copying starts 5 pixels into the tile.
                    const std::uint32_t x0 = column * c.tile_size;
                    const std::uint32_t y0 = row * c.tile_size;
                    const std::uint32_t x1 = std::min(level.width, x0 + c.tile_size);
                    const std::uint32_t y1 = std::min(level.height, y0 + c.tile_size);
                    for (std::uint32_t y = y0; y < y1; ++y)
                        std::copy_n(tile.at(x0 - rect.x, y - rect.y), std::size_t{x1 - x0} * 3, assembled.at(x0, y));
                    tiles.emplace_back(rect, std::move(tile));
                }
            // The overlaps hold the neighbours' pixels.
            for (const auto& [rect, tile] : tiles)
                EXPECT_LT(mean_difference(assembled, rect, tile, 0, 0), 2.0)
                    << "tile at " << rect.x << "," << rect.y;
            // Turns the level number into a count of halvings, which is what the sums expect.
            const image expected = sums.level(levels.front().level - level.level);
            // As close as the level itself comes through JPEG at the tiles'
            // quality, give or take the rounding of each halving.
            const bitmap_rect whole{0, 0, level.width, level.height};
            EXPECT_LE(mean_difference(assembled, whole, expected, 0, 0), jpeg_loss(expected) + 2.0);
        }
    }
}

TEST_F(PyramidTilerTest, TheSameImageGivesTheSameTilesWhateverTheThreads)
{
    image img = synthetic(1000, 600);
    // Gives the names and bytes of all tiles in stored order, so comparing two lists checks the
    // order, the names and the contents at once. Each thread count writes a file of its own.
    const auto tiles_of = [&](unsigned threads) {
        pyramid_tiler tiler(nullptr, threads);
        const std::string path = at("t" + std::to_string(threads) + ".tfz");
        EXPECT_TRUE(tiler.write(img.data(), path, tiling_options()).complete);
        zip_tile_file file;
        file.open(path);
        std::vector<tile_entry> listed;
        file.list_tiles(listed);
        std::vector<std::pair<std::string, std::string>> tiles;
        for (const tile_entry& e : listed) tiles.emplace_back(e.name.narrow, tile_text(file, e.key));
        return tiles;
    };
    const auto one = tiles_of(1);
    // Level 10 has 4 x 3 tiles, level 9 has 2 x 2, and levels 8 to 0 have one each, which makes
    // 25.
    EXPECT_EQ(one.size(), 12u + 4 + 1 * 9);
    EXPECT_EQ(one.front().first, "10/0_0.jpg");
    EXPECT_EQ(one.back().first, "0/0_0.jpg");
    EXPECT_EQ(tiles_of(5), one);
}

TEST_F(PyramidTilerTest, TilersMakeNoThreadsOfTheirOwn)
{
    // Every tiler works with the process's pool: as many tilers as items
    // under way never add threads beyond it.
    (void)cutl::work_pool::shared();
    // The shared pool is asked for before this count, so that its threads are already part of the
    // starting number.
    const std::size_t before = zandor_test::thread_count();
    image img = synthetic(600, 400);
    // The tilers stay alive until the count at the end; threads owned by one that was already gone
    // would not be seen.
    std::vector<std::unique_ptr<pyramid_tiler>> tilers;
    for (int i = 0; i < 3; ++i) {
        tilers.push_back(std::make_unique<pyramid_tiler>());
        ASSERT_TRUE(tilers.back()->write(img.data(), at("t" + std::to_string(i) + ".tfz"), tiling_options()).complete);
    }
    EXPECT_EQ(zandor_test::thread_count(), before);
}

TEST_F(PyramidTilerTest, WhatATilerKeepsDoesNotGrowWithTheProcessors)
{
    // Each thread of a tiler keeps an encoder, in every tiler of the items
    // under way, which are one a processor: a tiler of a large machine's
    // threads keeps no more than one of a small machine's would.
    image img = synthetic(1000, 600);
    // The calling thread works as well, so 4 helpers make 5 encoders. With 64 helpers the count
    // would be 65 and is held at 32.
    for (const unsigned helpers : {4u, 64u}) {
        SCOPED_TRACE(helpers);
        // Atomic because the factory may run on several threads, and declared before the tiler
        // whose factory refers to it.
        std::atomic<unsigned> made{0};
        pyramid_tiler tiler(
            [&] {
                ++made;
                return std::make_shared<media::jpeg_encoder>(nullptr);
            },
            helpers);
        ASSERT_TRUE(tiler.write(img.data(), at("t.tfz"), tiling_options()).complete);
        EXPECT_EQ(made.load(), std::min(helpers + 1, 32u));
    }
}

TEST_F(PyramidTilerTest, SettingsAreMadeUsable)
{
    image img = synthetic(300, 200);
    pyramid_tiler tiler(nullptr, 2);
    struct settings_case {
        std::uint32_t tile_size, overlap, expected_size, expected_overlap;
    };
    // The first case raises the tile size to 128, the second replaces an overlap larger than the
    // tile by 1.
    for (const settings_case& c : {settings_case{64, 1, 128, 1}, settings_case{256, 300, 256, 1}}) {
        SCOPED_TRACE(std::to_string(c.tile_size) + " " + std::to_string(c.overlap));
        tiling_options options;
        options.tile_size = c.tile_size;
        options.tile_overlap = c.overlap;
        const tiling_result result = tiler.write(img.data(), at("s.tfz"), options);
        // The adjusted settings must show in the result as well as in the file that is read back
        // below.
        EXPECT_EQ(result.layout.tile_size, c.expected_size);
        EXPECT_EQ(result.layout.tile_overlap, c.expected_overlap);
        EXPECT_EQ(result.file_size, std::filesystem::file_size(at("s.tfz")));
        zip_tile_file file;
        file.open(at("s.tfz"));
        EXPECT_EQ(file.layout().tile_size, c.expected_size);
        EXPECT_EQ(file.layout().tile_overlap, c.expected_overlap);
        // Level 9 is the full size of 300 x 200. Its first tile has an overlap only to the right
        // and below, so tiles of 128 give 129 x 129, and tiles of 256 give 257 x 200, cut at the
        // bottom edge.
        EXPECT_EQ(jpeg_size(tile_text(file, {9, 0, 0})),
                  (media::bitmap_size{std::min(300u, c.expected_size + c.expected_overlap),
                                      std::min(200u, c.expected_size + c.expected_overlap)}));
    }
}

// The library's encoder, failing on sources of one size.
class failing_encoder : public media::image_encoder {
public:
    // Without a flag the encoder throws at the chosen size. With one it sets the flag and encodes
    // as usual, which gives a cancel callback a fixed point to react to. The flag is not owned and
    // must outlive the encoder.
    explicit failing_encoder(media::bitmap_size fail_at, std::atomic<bool>* reached = nullptr)
        : image_encoder("failing_encoder", nullptr), inner_(nullptr), fail_at_(fail_at), reached_(reached)
    {
    }
    bool supports(const media::mime_info& mime) const override { return inner_.supports(mime); }
    void encode(const media::encode_options& options, media::raster_cursor& source,
                cutl::io::sequential_stream* output) override
    {
        // The size picks out a level only if no other tile of the image has the same size.
        if (source.info().size() == fail_at_) {
            if (!reached_) throw std::runtime_error("jpeg compress failed");
            *reached_ = true;
        }
        inner_.encode(options, source, output);
        // Takes over the inner encoder's result, so that a caller who looks at this object sees
        // what the real encoding gave.
        result = inner_.result;
    }

private:
    media::jpeg_encoder inner_;
    media::bitmap_size fail_at_;
    std::atomic<bool>* reached_;
};

// RLIMIT_FSIZE for the lifetime of the object; SIGXFSZ ignored meanwhile.
class file_size_limit {
public:
    // Both the limit and the signal handling belong to the whole process, so while the object
    // lives they hold for any file written, by whichever thread.
    explicit file_size_limit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default this signal ends the process when a write goes over the limit; when it is
        // ignored, the write fails with an error that the code under test can handle.
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays, so an ordinary process is allowed
        // to raise the soft one again afterwards.
        rlimit small = saved_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit goes back first and the signal second, so there is no moment in which a small
    // limit meets the default handling.
    ~file_size_limit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    // A copy would restore the same settings a second time, perhaps after something else had
    // changed them.
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
};

TEST_F(PyramidTilerTest, AFailureOrCancelHalfwayLeavesTheEarlierFile)
{
    // 1000 x 600 has levels 10 to 0; level 5 is 32 x 19.
    image img = synthetic(1000, 600);
    // This size occurs once in the pyramid, after the larger levels have been encoded, so the
    // write is well under way when it stops.
    const media::bitmap_size level5{32, 19};
    const std::string path = at("item.tfz");
    struct halfway_case {
        const char* what;
        std::function<tiling_result(const std::string&)> run;
    };
    const halfway_case cases[] = {
        {"encoder fails at level 5",
         [&](const std::string& p) {
             pyramid_tiler tiler([&] { return std::make_shared<failing_encoder>(level5); }, 3);
             // Stays as constructed when the write throws, so the check for an incomplete result
             // further down holds for the throwing cases too.
             tiling_result r;
             expect_throw_text([&] { r = tiler.write(img.data(), p, tiling_options()); }, "jpeg compress failed");
             return r;
         }},
        {"cancelled at level 5",
         [&](const std::string& p) {
             std::atomic<bool> reached{false};
             pyramid_tiler tiler([&] { return std::make_shared<failing_encoder>(level5, &reached); }, 3);
             // The callback starts to answer true once level 5 has been reached, and write then
             // returns an incomplete result instead of throwing.
             return tiler.write(img.data(), p, tiling_options(), [&] { return reached.load(); });
         }},
        {"the disk fills up",
         [&](const std::string& p) {
             pyramid_tiler tiler(nullptr, 3);
             tiling_result r;
             // Lives no longer than this case, so the limit is gone before the directory is
             // examined and before the next case writes.
             const file_size_limit limit(40000);
             expect_throw_text([&] { r = tiler.write(img.data(), p, tiling_options()); }, "Archive operation failed.");
             return r;
         }},
    };
    // Differs from the image under test in size, so its file cannot be taken for the result of the
    // interrupted write.
    image earlier_image = synthetic(500, 400);
    // Each case runs once over an existing file, whose bytes must survive, and once with none,
    // where no file may appear.
    for (const bool earlier : {true, false}) {
        for (const halfway_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (earlier ? " over an earlier file" : ""));
            std::string before;
            if (earlier) {
                pyramid_tiler good;
                ASSERT_TRUE(good.write(earlier_image.data(), path, tiling_options()).complete);
                before = read_file(path);
            }
            const tiling_result result = c.run(path);
            EXPECT_FALSE(result.complete);
            tiling_test::expect_only_earlier_file(temp, "item.tfz", earlier ? std::optional(before) : std::nullopt);
            // Lets the next case start from an empty directory; removing a file that is not there
            // is no error.
            std::filesystem::remove(path);
        }
    }

    // A tiler goes on working after a failure.
    pyramid_tiler tiler([&] { return std::make_shared<failing_encoder>(level5); }, 2);
    EXPECT_THROW(tiler.write(img.data(), path, tiling_options()), std::runtime_error);
    // The levels of this image are 20 x 15, 10 x 8, 5 x 4, 3 x 2, 2 x 1 and 1 x 1. None is 32 x
    // 19, so the same failing encoder gets through, and the file has six levels.
    image small = synthetic(20, 15);
    EXPECT_TRUE(tiler.write(small.data(), path, tiling_options()).complete);
    zip_tile_file file;
    file.open(path);
    EXPECT_EQ(file.layout().levels, 6u);
}

TEST_F(PyramidTilerTest, RefusesOtherPixelsAndMissingEncoders)
{
    image img = synthetic(64, 48);
    struct refusal {
        const char* what;
        std::function<void(media::bitmap_data&)> change;
    };
    // Each entry changes one field of a bitmap that is otherwise valid. The short stride is a
    // single byte less than three bytes a pixel need.
    const refusal cases[] = {
        {"bgr24", [](media::bitmap_data& d) { d.info.format = media::pixel_formats::bgr24; }},
        {"rgb32", [](media::bitmap_data& d) { d.info.format = media::pixel_formats::rgb32; }},
        {"no pixels", [](media::bitmap_data& d) { d.data = nullptr; }},
        {"width 0", [](media::bitmap_data& d) { d.info.width = 0; }},
        {"height 0", [](media::bitmap_data& d) { d.info.height = 0; }},
        {"rows shorter than the width", [](media::bitmap_data& d) { d.info.stride = d.info.width * 3 - 1; }},
        {"width of 2^31", [](media::bitmap_data& d) { d.info.width = 0x80000000u; }},
    };
    pyramid_tiler tiler(nullptr, 1);
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies the description for each case, so one change does not carry over into the next.
        media::bitmap_data d = img.data();
        c.change(d);
        expect_throw_text<std::invalid_argument>([&] { tiler.write(d, at("x.tfz"), tiling_options()); },
                                                 "invalid bitmap");
    }
    // The factory itself works but returns a null pointer, which is reported with a message of its
    // own and not as a bad bitmap.
    pyramid_tiler without([] { return std::shared_ptr<media::image_encoder>(); }, 1);
    expect_throw_text([&] { without.write(img.data(), at("x.tfz"), tiling_options()); }, "missing encoder");
    // None of the refused writes may leave anything behind, be it the target or a temporary file.
    EXPECT_TRUE(temp.entries().empty());
}

}  // namespace
