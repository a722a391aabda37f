/*
 * Tests how a catalog's items become a pivot collection and how collections, tile sizes and
 * composed tiles are cached. A test adds items to a catalog on disk, may give them tile files,
 * then builds a collection directly or asks a cache for it and checks ids, facets, sizes and
 * file-read counts. Rebuilds are detected by pointer: the same collection pointer means it was
 * kept, another means it was built again. Expected ids rely on a new catalog numbering its items
 * from 1 in the order they are added.
 */
#include <mediacat/collection_builder.hpp>
#include <mediacat/tile_cache.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cutl/io/memory_streams.hpp>
#include <mediacat/engine.hpp>
#include <tiling/pyramid_tiler.hpp>

#include "catalog_items.hpp"
#include "engine_fixture.hpp"
#include "zip_maker.hpp"

using namespace mediacat_test;

namespace {

namespace pivot = media::tiling::pivot;
using boost::posix_time::time_from_string;

// GoogleTest makes a new fixture object for each test, so a test sees only the items it added
// itself, which is why ids can be written as literals.
class collections_test : public engine_test {
protected:
    void SetUp() override
    {
        // The base set-up must come first, since the catalog is opened in a folder of the work
        // area.
        engine_test::SetUp();
        catalog = open(work("cat"));
    }

    mc::media_item_ptr add(const std::string& path, std::int32_t width = 640, std::int32_t height = 480)
    {
        return zandor_test::add_item(catalog, path, width, height);
    }

    // The size given here is that of the tile pyramid and need not match the item's own width and
    // height.
    void tile(const mc::media_item_ptr& item, std::uint32_t width, std::uint32_t height)
    {
        zandor_test::add_tile_file(catalog, item, width, height);
    }

    // Ids come out in collection order, so comparing them checks the order as well as the
    // membership.
    static std::vector<std::uint32_t> ids(const pivot::collection_ptr& c)
    {
        std::vector<std::uint32_t> out;
        for (const auto& item : c->items()) out.push_back(item->id);
        return out;
    }

    // Asks the process-wide cache, not a private one. The key is a plain int so that tests can
    // also pass values that name no collection.
    pivot::collection_ptr get(int key) { return media::tiling::cache::instance()->get(catalog, key)->items(); }

    mc::catalog_ptr catalog;
};

// Gives the first value of the first facet with that name. A missing facet throws, and so does a
// facet without values, through at(0). The reference points into the item, so the item must
// outlive it.
const pivot::facet_value& value_of(const pivot::pivot_item& item, const std::string& name)
{
    for (const auto& f : item.facets)
        if (f.name == name) return f.values.at(0);
    throw std::runtime_error("no facet " + name);
}

// Goes through the value's own write, so tests compare the formatted text, such as "5.000", and
// not the stored number.
std::string text_of(const pivot::pivot_item& item, const std::string& name)
{
    cutl::string_builder out;
    value_of(item, name).write(out);
    return out.str();
}

TEST(FolderFacet, NamesTheFolderAndItsParent)
{
    struct folder_case {
        const char* path;
        const char* text;
    };
    // At most the last two folders are named. Two folders get the "..." prefix even when nothing
    // is left out, as in "/a/b"; a single folder is shown as it is, and a path without a folder,
    // or an empty one, gives "/".
    for (const folder_case& c : {folder_case{"/Photos/2018/Trip/img01.jpg", ".../2018/Trip"},
                                 folder_case{"/a/b/img.jpg", ".../a/b"},
                                 folder_case{"/a/img.jpg", "/a"},
                                 folder_case{"/img.jpg", "/"},
                                 folder_case{"img.jpg", "/"},
                                 folder_case{"", "/"}})
        EXPECT_EQ(mc::folder_facet_text(c.path), c.text) << c.path;
}

TEST_F(collections_test, BuilderGivesEachSizedItemItsFacetsAndPlace)
{
    const auto first = add("/Photos/2018/Trip/img01.jpg", 4000, 3000);
    // 5242880 bytes are 5 x 1048576, hence "5.000" below; 4000 x 3000 pixels are 12 million, hence
    // "12.000".
    first->source_size = 5242880;
    first->capture_time.set(time_from_string("2018-05-01 10:20:30"));
    // This item takes id 2, but its zero width keeps it out of the collection, so the ids expected
    // below are 1 and 3.
    add("/Photos/2018/Trip/no-size.mov", 0, 480);
    const auto third = add("/img03.jpg");
    third->source_ftime.set(time_from_string("2019-01-02 03:04:05"));

    const auto c = mc::collection_builder(catalog).build(catalog->all_items());
    // An assertion that stops the test, because the lines below index both items.
    ASSERT_EQ(ids(c), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(c->items()[0]->morton, 0u);
    EXPECT_EQ(c->items()[1]->morton, 1u) << "the item without a size takes no number";

    const pivot::pivot_item& it = *c->items()[0];
    EXPECT_EQ(text_of(it, "FileName"), "img01.jpg");
    EXPECT_EQ(text_of(it, "FolderName"), ".../2018/Trip");
    EXPECT_EQ(text_of(it, "FileType"), "image/jpeg");
    EXPECT_EQ(text_of(it, "FileSize"), "5.000");
    EXPECT_EQ(text_of(it, "ImageSize"), "12.000");
    EXPECT_EQ(text_of(it, "Dimension"), "4000 x 3000");
    EXPECT_EQ(text_of(it, "CaptureTime"), "2018-05-01T10:20:30");
    EXPECT_EQ(text_of(*c->items()[1], "CaptureTime"), "2019-01-02T03:04:05") << "the source's time without a capture";
    EXPECT_EQ(it.width, 4000u) << "no tile file: the source's size";

    ASSERT_EQ(c->categories().size(), 7u);
    EXPECT_EQ(c->categories().at("FileSize").options.format, "#,#.### Mb");
    EXPECT_EQ(c->categories().at("ImageSize").options.format, "#,#.### Mp");
    EXPECT_FALSE(c->categories().at("FileName").options.is_filter_visible);
    EXPECT_TRUE(c->categories().at("CaptureTime").options.is_filter_visible);
    EXPECT_TRUE(c->categories().at("Dimension").options.is_metadata_visible);
    EXPECT_FALSE(c->categories().at("Dimension").options.is_word_wheel_visible);

    // An empty selection and a null one both give an empty collection, and with no items there are
    // no categories either.
    const auto none = mc::collection_builder(catalog).build(std::make_shared<mc::item_selection>());
    EXPECT_TRUE(none->items().empty());
    EXPECT_TRUE(none->categories().empty());
    EXPECT_TRUE(mc::collection_builder(catalog).build(nullptr)->items().empty());
}

TEST_F(collections_test, ItemsTakeTheSizeOfTheirOwnPyramid)
{
    // The tiles may be made from fewer pixels than the source has; the
    // collection places what the tiles show.
    const auto item = add("/p/big.jpg", 4000, 3000);
    // Only the placed size follows the pyramid; the Dimension facet still tells the source's 4000
    // x 3000.
    tile(item, 400, 300);
    const auto c = mc::collection_builder(catalog).build(catalog->all_items());
    ASSERT_EQ(c->items().size(), 1u);
    EXPECT_EQ(c->items()[0]->width, 400u);
    EXPECT_EQ(c->items()[0]->height, 300u);
    EXPECT_EQ(text_of(*c->items()[0], "Dimension"), "4000 x 3000");
}

TEST_F(collections_test, RendererFindsTileFilesOfItemsThatHaveThem)
{
    const auto tiled = add("/p/a.jpg");
    tile(tiled, 64, 48);
    const auto plain = add("/p/b.jpg");
    mc::collection_renderer renderer(nullptr, catalog);
    std::string path;
    // The second argument is the item's id, and it alone names the file, as the path's ending
    // shows.
    EXPECT_TRUE(renderer.tile_file_path(pivot::pivot_item(0, static_cast<std::uint32_t>(tiled->id)), path));
    EXPECT_TRUE(path.ends_with("/" + std::to_string(tiled->id) + ".tfz")) << path;
    EXPECT_FALSE(renderer.tile_file_path(pivot::pivot_item(1, static_cast<std::uint32_t>(plain->id)), path));
    // No item has id 999: the answer is false, not an exception.
    EXPECT_FALSE(renderer.tile_file_path(pivot::pivot_item(2, 999), path));
}

TEST_F(collections_test, CacheBuildsOnceUntilTheItemsOrTheSelectionChange)
{
    add("/p/1.jpg");
    add("/p/2.jpg");
    const auto all = get(media::tiling::cache::all_items);
    EXPECT_EQ(get(media::tiling::cache::all_items), all);
    EXPECT_EQ(get(7), all) << "any other key is all items";
    // An empty result is kept like any other, so the second request returns the same pointer.
    const auto empty_selection = get(media::tiling::cache::selection);
    EXPECT_TRUE(empty_selection->items().empty());
    EXPECT_EQ(get(media::tiling::cache::selection), empty_selection);

    // Ranges include both ends, so {2, 2} is item 2 alone.
    catalog->set_selection({{2, 2}});
    const auto selected = get(media::tiling::cache::selection);
    EXPECT_EQ(ids(selected), std::vector<std::uint32_t>{2});
    EXPECT_EQ(get(media::tiling::cache::all_items), all) << "a new selection leaves all items";

    // Removal returns true only if something was kept. The selection goes first; the all-items
    // collection is still there for remove_catalog to find, and after that nothing is left.
    EXPECT_TRUE(media::tiling::cache::remove_collection(*catalog, media::tiling::cache::selection));
    EXPECT_FALSE(media::tiling::cache::remove_collection(*catalog, media::tiling::cache::selection));
    EXPECT_TRUE(media::tiling::cache::remove_catalog(*catalog));
    EXPECT_FALSE(media::tiling::cache::remove_catalog(*catalog));
    // The old collection is still held by "all", so a new one cannot have the same address and the
    // comparison is reliable.
    EXPECT_NE(get(media::tiling::cache::all_items), all);
}

TEST_F(collections_test, CacheNeverServesACollectionOlderThanTheItems)
{
    // However the requests fall between a command's drop and its work, what
    // the items are now is what the next request gets.
    add("/p/1.jpg");
    add("/p/2.jpg");
    add("/p/3.jpg");
    catalog->set_selection({{1, 3}});
    EXPECT_EQ(ids(get(media::tiling::cache::all_items)), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(ids(get(media::tiling::cache::selection)), (std::vector<std::uint32_t>{1, 2, 3}));

    catalog->remove_items({{2, 2}}, false);
    EXPECT_EQ(ids(get(media::tiling::cache::all_items)), (std::vector<std::uint32_t>{1, 3}));
    // The selection was {1, 3}, yet items 1 and 3 do not remain selected: removing item 2 clears
    // it whole.
    EXPECT_TRUE(get(media::tiling::cache::selection)->items().empty()) << "the removal dropped the selection";

    // The new item gets id 4; the removed id 2 is not used again.
    add("/p/4.jpg");  // a workflow's batch, committed
    EXPECT_EQ(ids(get(media::tiling::cache::all_items)), (std::vector<std::uint32_t>{1, 3, 4}));

    catalog->set_selection({{3, 4}});
    EXPECT_EQ(ids(get(media::tiling::cache::selection)), (std::vector<std::uint32_t>{3, 4}));
    catalog->clear_selection();
    EXPECT_TRUE(get(media::tiling::cache::selection)->items().empty());

    // A committed change of an item's own values (an import's tile file).
    const auto before = get(media::tiling::cache::all_items);
    EXPECT_EQ(before->items()[0]->width, 640u);
    mc::media_item_ptr first;
    ASSERT_TRUE(catalog->find_item(1, first));
    // No call tells the cache about the tile file; the next request has to notice the change by
    // itself.
    tile(first, 320, 240);
    EXPECT_EQ(get(media::tiling::cache::all_items)->items()[0]->width, 320u);
}

TEST_F(collections_test, ABuildHeldUpByItsItemsDelaysNoOtherCatalog)
{
    add("/p/1.jpg");
    const auto cache = media::tiling::cache::instance();
    // Built before anything is blocked, so the later request for it needs no build and must return
    // this very pointer.
    const auto kept = get(media::tiling::cache::all_items);

    const auto other = open(work("other"));
    const auto item = zandor_test::add_item(other, "/q/1.jpg");
    // As a workflow batch holds an item it rewrites: the other build waits.
    auto held = other->lock_item(item, false);
    const auto build = [&] { return cache->get(other, media::tiling::cache::all_items)->items(); };
    auto building = std::async(std::launch::async, build);
    // One count is this test's own lock; a second shows that the build has reached the item.
    // Without this wait the requests below could run before the build is blocked and prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return held->record()->count() >= 2; })) << "the build waits on the item";
    // Joins the build in progress or finds its result; either way it must end with the same
    // pointer.
    auto same = std::async(std::launch::async, build);

    // A generous watchdog: on failure the item is let go and all finish.
    const auto answers = [](std::future<pivot::collection_ptr>& f) {
        return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };
    auto served = std::async(std::launch::async, [&] { return get(media::tiling::cache::all_items); });
    // The outcome is only recorded here and checked after the item is released, so a failed check
    // cannot leave the build blocked.
    const bool served_answered = answers(served);
    // Nothing is selected in the other catalog, so this build has no need of the locked item.
    auto selection = std::async(std::launch::async,
                                [&] { return cache->get(other, media::tiling::cache::selection)->items(); });
    const bool selection_answered = answers(selection);
    // Must come before the get() calls below, since the build cannot finish while the item is
    // locked.
    held.reset();
    EXPECT_TRUE(served_answered) << "a kept collection of another catalog waited for the build";
    EXPECT_TRUE(selection_answered) << "the catalog's other collection waited for the build";
    EXPECT_EQ(served.get(), kept);
    EXPECT_TRUE(selection.get()->items().empty());

    const auto built = building.get();
    EXPECT_EQ(ids(built), std::vector<std::uint32_t>{static_cast<std::uint32_t>(item->id)});
    EXPECT_EQ(same.get(), built) << "one build for its requesters";
    EXPECT_EQ(build(), built);
}

TEST_F(collections_test, ComposedTilesStayWithinTheBudgetTheLeastRecentlyAskedGoFirst)
{
    add("/p/1.jpg");
    // The second argument is the budget in bytes. Two tiles of 40 fit with 80; a third would make
    // 120, so one has to go.
    media::tiling::cache small(nullptr, 100);
    const auto kept = small.get(catalog, media::tiling::cache::all_items);
    const std::string forty(40, 'x');
    kept->keep_tile({8, 0, 0}, forty);
    kept->keep_tile({8, 1, 0}, forty);
    // Looking a tile up also marks it as used, which leaves {8, 1, 0} as the oldest when the third
    // tile arrives.
    ASSERT_TRUE(kept->find_tile({8, 0, 0}));
    kept->keep_tile({8, 2, 0}, forty);
    EXPECT_EQ(small.tile_count(), 2u);
    EXPECT_EQ(small.tile_bytes(), 80u);
    EXPECT_TRUE(kept->find_tile({8, 0, 0})) << "asked for lately";
    EXPECT_FALSE(kept->find_tile({8, 1, 0})) << "the least recently asked for";
    EXPECT_TRUE(kept->find_tile({8, 2, 0}));

    // 101 bytes can never fit into 100, so the tile is refused and the two kept tiles are not
    // pushed out for it.
    kept->keep_tile({7, 0, 0}, std::string(101, 'x'));
    EXPECT_FALSE(kept->find_tile({7, 0, 0})) << "beyond the whole budget";
    EXPECT_EQ(small.tile_count(), 2u);

    // A collection that is no longer kept keeps no tiles.
    EXPECT_TRUE(small.remove(catalog->catid()));
    EXPECT_EQ(small.tile_count(), 0u);
    // The test still holds the removed entry, but tiles given to it are dropped, so they cannot
    // count against the budget.
    kept->keep_tile({8, 0, 0}, forty);
    EXPECT_EQ(small.tile_count(), 0u);
    EXPECT_FALSE(kept->find_tile({8, 0, 0}));
}

TEST_F(collections_test, TileSizesAreReadAgainOnlyFromAChangedFile)
{
    const auto item = add("/p/1.jpg", 4000, 3000);
    tile(item, 400, 300);
    const std::string path = zandor_test::tile_file_path(catalog, *item);
    const std::string other = work("other.tfz");
    media::tiling::pyramid_tiler tiler(nullptr, 1);
    // Writes a pyramid of a single flat colour, three bytes a pixel and rows without padding: 200
    // x 100 takes 60000 bytes.
    const auto cut = [&](const std::string& to, std::uint32_t width, std::uint32_t height) {
        std::vector<unsigned char> pixels(std::size_t{width} * height * 3, 90);
        const media::bitmap_data image{
            media::bitmap_info({width, height}, media::pixel_formats::rgb24, width * 3), pixels.data()};
        ASSERT_TRUE(tiler.write(image, to, {}).complete);
    };

    mc::tile_size_records sizes;
    std::uint32_t width = 0, height = 0;
    // The expected reads are a running total: a step that repeats the last number shows that the
    // file was not opened again.
    const auto expect_size = [&](std::uint32_t w, std::uint32_t h, std::uint64_t reads, const char* why) {
        SCOPED_TRACE(why);
        ASSERT_TRUE(sizes.image_size(path, width, height));
        EXPECT_EQ(width, w);
        EXPECT_EQ(height, h);
        EXPECT_EQ(sizes.files_read(), reads);
    };
    expect_size(400, 300, 1, "first read");
    expect_size(400, 300, 1, "known as it is");

    cut(other, 200, 100);
    // The rename also takes the second file away, so the next cut creates it anew.
    std::filesystem::rename(other, path);
    expect_size(200, 100, 2, "replaced by rename");

    cut(other, 150, 50);
    // Truncating and writing keeps the same file under the same name, so the change has to be seen
    // from something other than a replaced file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::ifstream(other, std::ios::binary).rdbuf();
    expect_size(150, 50, 3, "rewritten in place");

    std::filesystem::remove(path);
    EXPECT_FALSE(sizes.image_size(path, width, height)) << "gone";
    std::ofstream(path, std::ios::binary) << "not a tile file";
    EXPECT_FALSE(sizes.image_size(path, width, height)) << "not a tile file";
}

// A tile file found bad is read once, by builds and canvas tiles alike,
// until it changes.
TEST_F(collections_test, ATileFileFoundBadIsReadOnceByBuildsAndCanvasTiles)
{
    const auto item = add("/p/1.jpg", 640, 480);
    tile(item, 64, 48);
    const std::string path = zandor_test::tile_file_path(catalog, *item);
    const std::string whole = [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The first loses its last 30 bytes, more than the 22 of a zip's end record; the second is a
    // whole archive whose description claims a huge size.
    const struct {
        const char* what;
        std::string bytes;
    } files[] = {
        {"cut short", whole.substr(0, whole.size() - 30)},
        {"a description that sets its own bounds",
         zandor_test::zip_file({zandor_test::stored_part("metadata.json", zandor_test::tile_description(
                                                                              2000000000, 2000000000, 2000000000))})},
    };
    const media::mime_info jpeg = media::tiling::tiling_mime_table().find_by_id(media::mime_id::jpeg);
    // This cache is shared by the whole process and other tests may have read files through it, so
    // only the growth of its counter is checked.
    auto& indexes = media::tiling::tile_index_cache::shared();
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        std::ofstream(work("bad.tfz"), std::ios::binary) << f.bytes;
        std::filesystem::rename(work("bad.tfz"), path);
        const std::uint64_t reads = indexes.files_read();
        // Size records are new in each round and remember nothing, so only the shared index cache
        // can prevent another read.
        for (int again = 0; again < 3; ++again) {
            mc::tile_size_records sizes;
            const auto c = mc::collection_builder(catalog, &sizes).build(catalog->all_items());
            ASSERT_EQ(c->items().size(), 1u);
            EXPECT_EQ(c->items()[0]->width, 640u) << "the source's size";
            mc::collection_renderer renderer(nullptr, catalog);
            cutl::memory_buffer tile_bytes;
            cutl::io::memory_writer out(tile_bytes);
            // A build falls back to the source's size, but composing has no pixels to fall back on
            // and throws.
            EXPECT_ANY_THROW(renderer.compose_tile(c, {8, 0, 0}, jpeg, &out));
        }
        // Three builds and three composed tiles add up to one read for each bad file.
        EXPECT_EQ(indexes.files_read(), reads + 1);
    }
}

TEST_F(collections_test, ABuildAfterItemsAreAddedOpensOnlyTheNewTileFiles)
{
    // A cache of its own starts its read counter at zero, so the totals below are exact.
    media::tiling::cache own(nullptr);
    for (const char* name : {"/p/1.jpg", "/p/2.jpg"}) tile(add(name), 64, 48);
    EXPECT_EQ(own.get(catalog, media::tiling::cache::all_items)->items()->items().size(), 2u);
    EXPECT_EQ(own.tile_sizes().files_read(), 2u);

    const auto third = add("/p/3.jpg");
    tile(third, 32, 24);
    const auto built = own.get(catalog, media::tiling::cache::all_items)->items();
    ASSERT_EQ(built->items().size(), 3u);
    EXPECT_EQ(built->items()[2]->width, 32u);
    EXPECT_EQ(built->items()[0]->width, 64u);
    // Two reads from the first build and one for the new file: the sizes of the first two items
    // were remembered although the collection was rebuilt.
    EXPECT_EQ(own.tile_sizes().files_read(), 3u);
}

}  // namespace
