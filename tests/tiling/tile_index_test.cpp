#include <tiling/tile_index.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <tiling/pyramid_tiler.hpp>

#include "expect_throw.hpp"
#include "temp_dir.hpp"
#include "tiling_fixtures.hpp"
#include "zip_maker.hpp"

namespace {

using media::tiling::indexed_tile_file;
using media::tiling::tile_index_cache;
using media::tiling::tile_key;
using media::tiling::zip_tile_file;
using zandor_test::deflated_part;
using zandor_test::expect_throw_text;
using zandor_test::stored_part;
using zandor_test::zip_part;

// A tile through the index: its bytes, "absent" when the file does not hold
// it or holds it empty (which the archive cannot tell apart), or the
// failure's text.
std::string indexed_text(const indexed_tile_file& file, const tile_key& key)
{
    try {
        cutl::memory_buffer out;
        return file.read_tile(key, out) && out.size != 0 ? std::string(out.view()) : "absent";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The same through the archive, which writes nothing for an absent tile.
std::string archive_text(zip_tile_file& file, const tile_key& key)
{
    try {
        const std::string text = tiling_test::tile_text(file, key);
        return text.empty() ? "absent" : text;
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A grey image cut by the tiler into a tile file at the path.
void cut(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t tile_size = 256,
         std::uint32_t overlap = 1, unsigned char grey = 120)
{
    tiling_test::image image(width, height);
    std::fill(image.pixels.begin(), image.pixels.end(), grey);
    media::tiling::tiling_options options;
    options.tile_size = tile_size;
    options.tile_overlap = overlap;
    media::tiling::pyramid_tiler tiler(nullptr, 1);
    ASSERT_TRUE(tiler.write(image.data(), path, options).complete);
}

class TileIndexTest : public ::testing::Test {
protected:
    zandor_test::temp_dir temp;
    std::string at(const std::string& name) const { return temp / name; }
};

// The index reads exactly the entries that the archive reads, spelled as the
// tile file spells them, and fails where it fails.
TEST_F(TileIndexTest, ReadsWhatTheArchiveReads)
{
    zip_part damaged = stored_part("2/0_0.jpg", "damaged bytes");
    damaged.data[3] ^= 0x40;
    const std::vector<zip_part> parts = {
        stored_part("mimetype", "application/x-tilefile+zip"),
        stored_part("metadata.json", zandor_test::tile_description(1000, 600)),
        stored_part("0/0_0.jpg", "first of two"),
        stored_part("0/0_0.jpg", "second of two"),
        stored_part("1/0_0.JPG", "upper-case extension"),
        stored_part("/1/1_0.jpg", "leading slash"),
        stored_part("01/0_1.jpg", "leading zero"),
        stored_part("1/0_1.png", "other format"),
        stored_part("3/4294967295_7.jpg", "largest column"),
        stored_part("3/4294967296_7.jpg", "column beyond 32 bits"),
        deflated_part("4/1_2.jpg", "deflated " + std::string(5000, 'z')),
        stored_part("5/0_0.jpg", ""),
        damaged,
    };
    const std::string path = at("odd.tfz");
    tiling_test::write_file(path, zandor_test::zip_file(parts));

    zip_tile_file archive;
    archive.open(path);
    tile_index_cache cache;
    const indexed_tile_file indexed(path, cache);
    EXPECT_EQ(indexed.layout().width, 1000u);
    EXPECT_EQ(indexed.layout().tile_size, 256u);
    const tile_key keys[] = {{0, 0, 0},          {1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {3, 4294967295u, 7},
                             {3, 0, 7},          {4, 1, 2}, {5, 0, 0}, {2, 0, 0}, {6, 0, 0}};
    for (const tile_key& key : keys) {
        SCOPED_TRACE(testing::Message() << key.level << "/" << key.column << "_" << key.row);
        const std::string expected = archive_text(archive, key);
        EXPECT_EQ(indexed_text(indexed, key), expected);
        EXPECT_EQ(indexed_text(indexed, key), expected) << "read again";
    }
    EXPECT_EQ(indexed_text(indexed, {0, 0, 0}), "first of two");
    EXPECT_EQ(indexed_text(indexed, {4, 1, 2}), "deflated " + std::string(5000, 'z'));
    EXPECT_EQ(indexed_text(indexed, {2, 0, 0}), "Archive operation failed.") << "every read checks a damaged tile";

    // And every tile of a file that the tiler cut.
    const std::string cut_path = at("cut.tfz");
    cut(cut_path, 700, 300, 128, 2);
    zip_tile_file tiled;
    tiled.open(cut_path);
    std::vector<media::tiling::tile_entry> listed;
    tiled.list_tiles(listed);
    ASSERT_FALSE(listed.empty());
    const indexed_tile_file indexed_cut(cut_path, cache);
    for (const auto& t : listed) EXPECT_EQ(indexed_text(indexed_cut, t.key), archive_text(tiled, t.key)) << t.name.narrow;
}

// Nothing read from a file that has gone or been replaced is used again,
// whether the file is opened to read a tile or its status alone is taken.
TEST_F(TileIndexTest, FollowsTheFileAtItsPath)
{
    for (const bool opening : {true, false}) {
        SCOPED_TRACE(opening ? "opened" : "by its status");
        const std::string path = at("item.tfz");
        cut(path, 300, 200);
        tile_index_cache cache;
        const auto width_at = [&] {
            return opening ? indexed_tile_file(path, cache).layout().width : cache.index_at(path)->layout().width;
        };
        const auto top_tile = [&] {
            const indexed_tile_file file(path, cache);
            return indexed_text(file, {file.layout().levels - 1, 0, 0});
        };
        EXPECT_EQ(width_at(), 300u);
        const std::string first_tile = top_tile();

        // Renamed over: another layout and other tiles.
        cut(at("next.tfz"), 500, 200, 256, 1, 30);
        std::filesystem::rename(at("next.tfz"), path);
        EXPECT_EQ(width_at(), 500u);
        EXPECT_NE(top_tile(), first_tile);
        zip_tile_file renamed;
        renamed.open(path);
        EXPECT_EQ(top_tile(), tiling_test::tile_text(renamed, {9, 0, 0}));

        // Rewritten in place, and cut short in place.
        cut(at("other.tfz"), 700, 200);
        const std::string other = tiling_test::read_file(at("other.tfz"));
        tiling_test::write_file(path, other);
        EXPECT_EQ(width_at(), 700u);
        tiling_test::write_file(path, other.substr(0, other.size() - 30));
        expect_throw_text([&] { width_at(); }, "Cannot open file.");

        std::filesystem::remove(path);
        expect_throw_text([&] { width_at(); }, "File does not exists.");
    }
}

// A tile opened is read a piece at a time through the descriptor opened for
// it, the file as it was then; a damaged tile fails the read that would end
// it, never an earlier one.
TEST_F(TileIndexTest, ReadsAnOpenedTileInPiecesAsTheFileWasOpened)
{
    std::string content;
    for (int i = 0; content.size() < 300000; ++i) content += "row " + std::to_string(i * 7919 % 1000) + ";";
    std::string wrong = content;
    wrong[wrong.size() - 1] ^= 0x20;
    zip_part damaged = deflated_part("2/0_0.jpg", wrong);
    damaged.crc = zandor_test::crc_of(content);
    const std::string path = at("pieces.tfz");
    const std::string bytes =
        zandor_test::zip_file({stored_part("metadata.json", zandor_test::tile_description(1000, 600)),
                               stored_part("0/0_0.jpg", content), deflated_part("1/0_0.jpg", content), damaged});
    tiling_test::write_file(path, bytes);
    tile_index_cache cache;
    // In pieces of 7000 bytes: what the reads gave, and the failure's text.
    const auto pieces = [](indexed_tile_file& file) {
        std::string read;
        char piece[7000];
        try {
            while (const std::uint64_t n = file.read(piece, sizeof piece)) read.append(piece, n);
        } catch (const std::exception& e) {
            return std::to_string(read.size()) + " then " + e.what();
        }
        return read;
    };
    for (const std::uint32_t level : {0u, 1u}) {
        SCOPED_TRACE(level);
        // The second read copies content that the first has checked.
        for (const bool deleted : {false, true}) {
            indexed_tile_file file(path, cache);
            ASSERT_EQ(file.open_tile({level, 0, 0}), content.size());
            if (deleted) std::filesystem::remove(path);
            EXPECT_EQ(pieces(file), content) << "deleted once opened: " << deleted;
        }
        tiling_test::write_file(path, bytes);
    }
    indexed_tile_file file(path, cache);
    EXPECT_EQ(file.open_tile({2, 0, 0}), content.size());
    EXPECT_EQ(pieces(file), std::to_string((content.size() - 1) / 7000 * 7000) + " then Archive operation failed.");
    EXPECT_EQ(file.open_tile({3, 0, 0}), std::nullopt);
}

// A description that claims a tile size of two billion on an image as
// large, which would make the bound of its own tiles, over a tile of a
// gibibyte of zeros deflated into a mebibyte.
std::string self_bounding_file()
{
    return zandor_test::zip_file({stored_part("mimetype", "application/x-tilefile+zip"),
                                  stored_part("metadata.json",
                                              zandor_test::tile_description(2000000000, 2000000000, 2000000000)),
                                  zandor_test::zeros_part("0/0_0.jpg", 1u << 30)});
}

// What the call throws, or "none".
std::string failure_of(const std::function<void()>& call)
{
    try {
        call();
        return "none";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Neither reader takes the bounds of a tile from the file: such a file is
// refused as it opens, and with the largest layout that a description may
// give, no tile beyond the fixed cap is read.
TEST_F(TileIndexTest, NoFileSetsTheBoundsOfItsOwnTiles)
{
    const std::string path = at("hostile.tfz");
    tiling_test::write_file(path, self_bounding_file());
    tile_index_cache cache;
    EXPECT_EQ(failure_of([&] { (void)indexed_tile_file(path, cache); }), "Invalid metadata.");
    EXPECT_EQ(failure_of([&] { zip_tile_file().open(path); }), "Invalid metadata.");

    for (const std::uint64_t size : {media::tiling::tile_file::max_entry_size,
                                     media::tiling::tile_file::max_entry_size + 1}) {
        SCOPED_TRACE(size);
        tiling_test::write_file(
            path, zandor_test::zip_file({stored_part("metadata.json",
                                                     zandor_test::tile_description(2000000000, 2000000000, 2048, 64)),
                                         zandor_test::zeros_part("0/0_0.jpg", static_cast<std::uint32_t>(size))}));
        const indexed_tile_file indexed(path, cache);
        zip_tile_file archive;
        archive.open(path);
        const std::string expected =
            size == media::tiling::tile_file::max_entry_size ? std::string(size, '\0') : "Archive operation failed.";
        EXPECT_TRUE(indexed_text(indexed, {0, 0, 0}) == expected) << "by the index";
        EXPECT_TRUE(archive_text(archive, {0, 0, 0}) == expected) << "by the archive";
    }
}

// A file found bad is read once until it changes, by its status and when
// opened alike; a change, and a good file renamed over it, are read again.
TEST_F(TileIndexTest, RemembersAFileFoundBadUntilItChanges)
{
    struct bad_file {
        const char* what;
        std::string bytes;
    };
    const bad_file files[] = {
        {"a description that sets its own bounds", self_bounding_file()},
        {"no zip file", "not a tile file"},
        {"a description of no JSON", zandor_test::zip_file({stored_part("metadata.json", "{")})},
    };
    const std::string path = at("item.tfz");
    tile_index_cache cache;
    for (const bad_file& f : files) {
        SCOPED_TRACE(f.what);
        tiling_test::write_file(path, f.bytes);
        const std::uint64_t reads = cache.files_read();
        const std::string first = failure_of([&] { cache.index_at(path); });
        EXPECT_NE(first, "none");
        for (int again = 0; again < 3; ++again) {
            EXPECT_EQ(failure_of([&] { cache.index_at(path); }), first);
            EXPECT_EQ(failure_of([&] { (void)indexed_tile_file(path, cache); }), first);
        }
        EXPECT_EQ(cache.files_read(), reads + 1);

        // Touched: read again, and remembered again.
        const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
        EXPECT_EQ(failure_of([&] { (void)indexed_tile_file(path, cache); }), first);
        EXPECT_EQ(failure_of([&] { cache.index_at(path); }), first);
        EXPECT_EQ(cache.files_read(), reads + 2);
    }

    cut(at("good.tfz"), 300, 200);
    std::filesystem::rename(at("good.tfz"), path);
    const std::uint64_t reads = cache.files_read();
    EXPECT_EQ(cache.index_at(path)->layout().width, 300u);
    EXPECT_EQ(indexed_tile_file(path, cache).layout().width, 300u);
    EXPECT_EQ(cache.files_read(), reads + 1);
}

std::size_t open_descriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The cache holds at most its bound, dropping the least recently used
// first, and no descriptor; an index beyond the bound is used and not kept.
TEST_F(TileIndexTest, KeepsItsMemoryBoundAndNoDescriptor)
{
    const std::size_t descriptors = open_descriptors();
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) {
        paths.push_back(at("f" + std::to_string(i) + ".tfz"));
        cut(paths.back(), 600, 400);
    }
    std::uint64_t one = 0;
    {
        tile_index_cache probe;
        (void)indexed_tile_file(paths[0], probe);
        one = probe.memory_size();
    }
    ASSERT_GT(one, 0u);
    tile_index_cache cache(one * 3);
    // Held, so that an index read again is another object than the one kept.
    const auto first = cache.index_at(paths[0]);
    const auto second = cache.index_at(paths[1]);
    for (const std::string& path : paths) {
        (void)indexed_tile_file(paths[0], cache);
        (void)indexed_tile_file(path, cache);
        EXPECT_LE(cache.memory_size(), one * 3);
    }
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(cache.index_at(paths[0]), first) << "the one used all along is kept, though the first in";
    EXPECT_NE(cache.index_at(paths[1]), second) << "one not used since is dropped";

    const std::string big = at("big.tfz");
    cut(big, 5000, 300, 128, 1);
    tile_index_cache small(one * 2);
    (void)indexed_tile_file(paths[1], small);
    const indexed_tile_file file(big, small);
    EXPECT_EQ(file.layout().width, 5000u);
    EXPECT_EQ(indexed_text(file, {0, 0, 0}).substr(0, 2), "\xff\xd8");
    EXPECT_EQ(small.size(), 1u) << "the big index is not kept, nor does it push the other out";
}

}  // namespace
