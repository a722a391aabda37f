/*
 * Checks how a catalog's root, its layout and an item's recorded fields become file paths. Most
 * tests make a resolver for one layout through make_path_resolver, fill an item in memory and
 * compare the paths it answers. The recurring rule is that a recorded folder, name or render path
 * is used only if it stays inside the catalog, and that the layout's own folder and name step in
 * otherwise. The last test puts the same fields through an item_binder into a text template.
 */
#include <mediacat/path_resolver.hpp>

#include <functional>

#include <gtest/gtest.h>
#include <mediacat/catalog_base.hpp>

namespace mc = media::cataloging;

namespace {

// The log folder is given apart from the root, which is why log_root answers /var/log/z whatever
// the root is.
std::shared_ptr<mc::catalog_base> catalog_at(const std::string& root, std::int32_t layout)
{
    return std::make_shared<mc::catalog_base>("1", root, "/var/log/z", "main.log", layout);
}

// The factory hands the resolver back through its second argument and picks the kind from the
// catalog's layout.
std::unique_ptr<mc::path_resolver> resolver_for(std::int32_t layout, const std::string& root = "/R")
{
    std::unique_ptr<mc::path_resolver> resolver;
    mc::make_path_resolver(catalog_at(root, layout), resolver);
    return resolver;
}

// An empty folder or name stands for nothing recorded, so the layout's own is used for it.
mc::basic_media_item item(std::int32_t id, const char* folder = "", const char* name = "")
{
    return mc::basic_media_item(id, {}, "file://v/x", "U", cutl::dual_string(folder), cutl::dual_string(name));
}

}  // namespace

TEST(PathResolver, ItemFilesByLayout)
{
    struct row {
        std::int32_t layout;
        const char* folder;
        const char* name;
        const char* thumbnail;
        const char* preview;
        const char* metadata;
    };
    // For id 7 the default layout gives folder g, the seventh letter, and name 7. The flat layout
    // pads to five digits, the legacy one to eight, and neither has a subfolder. The legacy layout
    // also has other top folders for thumbnails and previews, but not for metadata.
    const row rows[] = {
        {mc::layout_default, "", "", "/R/thumbnail/g/7.jpg", "/R/preview/g/7.jpg", "/R/metadata/g/7.json"},
        {mc::layout_flat, "", "", "/R/thumbnail/ZTQ00007.jpg", "/R/preview/ZTQ00007.jpg", "/R/metadata/ZTQ00007.json"},
        {mc::layout_legacy, "", "", "/R/stamp/ztq00000007.jpg", "/R/screen/ztq00000007.jpg",
         "/R/metadata/ztq00000007.json"},
        // A stored folder wins in the default layout only; a stored name everywhere.
        {mc::layout_default, "b", "41", "/R/thumbnail/b/41.jpg", "/R/preview/b/41.jpg", "/R/metadata/b/41.json"},
        {mc::layout_flat, "b", "41", "/R/thumbnail/41.jpg", "/R/preview/41.jpg", "/R/metadata/41.json"},
        {mc::layout_legacy, "b", "41", "/R/stamp/41.jpg", "/R/screen/41.jpg", "/R/metadata/41.json"},
        {57, "", "", "/R/thumbnail/g/7.jpg", "/R/preview/g/7.jpg", "/R/metadata/g/7.json"},  // unknown: default
    };
    for (const auto& r : rows) {
        auto resolver = resolver_for(r.layout);
        const auto it = item(7, r.folder, r.name);
        const std::string context = std::to_string(r.layout) + " '" + r.folder + "'";
        EXPECT_EQ(resolver->thumbnail_path(it, ".jpg").narrow, r.thumbnail) << context;
        // The extension may come as narrow or UTF-16 text, and the result holds both forms: this
        // line passes the wide one, the next compares the wide result.
        EXPECT_EQ(resolver->preview_path(it, u".jpg").narrow, r.preview) << context;
        EXPECT_EQ(resolver->metadata_path(it, ".json").wide, cutl::encoding::to_utf16(r.metadata)) << context;
    }
}

TEST(PathResolver, RecordedFoldersNamesAndExtensionsStayInsideTheCatalog)
{
    // What a catalog database made elsewhere may hold: only one component of
    // word characters for a folder or name, a point and letters or digits for
    // an extension; anything else gives way to the layout's own.
    struct row {
        const char* folder;
        const char* name;
        const char* ext;
        const char* thumbnail;
    };
    // Each part is judged by itself: a bad folder beside the good name 41 gives g/41, and a good
    // folder b beside a bad name gives b/7. A bad extension has no fallback and is dropped, so the
    // path ends in 41.
    const row rows[] = {
        {"b", "41", ".jpg", "/R/thumbnail/b/41.jpg"},
        {"../../x", "41", ".jpg", "/R/thumbnail/g/41.jpg"},
        {"b", "../../../etc/passwd", ".jpg", "/R/thumbnail/b/7.jpg"},
        {"a/b", "4 1", ".jpg", "/R/thumbnail/g/7.jpg"},
        {"..", ".", ".jpg", "/R/thumbnail/g/7.jpg"},
        {"b\nforged", "41", ".jpg", "/R/thumbnail/g/41.jpg"},
        {"b", "41", "/../../x", "/R/thumbnail/b/41"},
        {"b", "41", ".j_g", "/R/thumbnail/b/41"},
        {"b", "41", "jpg", "/R/thumbnail/b/41"},
        {"b", "41", ".", "/R/thumbnail/b/41"},
        {"b", "41", "", "/R/thumbnail/b/41"},
        {"b", "41", ".JPEG2", "/R/thumbnail/b/41.JPEG2"},
    };
    auto resolver = resolver_for(mc::layout_default);
    for (const auto& r : rows) {
        auto it = item(7, r.folder, r.name);
        // Set on the item and not passed in the call, so the extension goes the way of one read
        // from a catalog.
        it.thumbnail_ext = cutl::dual_string(r.ext);
        EXPECT_EQ(resolver->thumbnail_path(it).narrow, r.thumbnail) << r.folder << " " << r.name << " " << r.ext;
    }
    const struct {
        const char* text;
        bool component;
        bool extension;
    } words[] = {{"abc_9", true, false}, {".jpg", false, true}, {"", false, false}, {"é", false, false},
                 {".j-g", false, false}, {"a.b", false, false}, {".9", false, true}};
    // The two forms exclude each other: a component may hold no point, and an extension has to
    // begin with one. Letters outside ASCII and the empty text are neither.
    for (const auto& w : words) {
        EXPECT_EQ(mc::is_item_component(w.text), w.component) << w.text;
        EXPECT_EQ(mc::is_item_extension(w.text), w.extension) << w.text;
    }
}

TEST(PathResolver, RecordedOutputsFollowWhatTheRecordHolds)
{
    const auto dual = [](const char* text) { return cutl::dual_string(text); };
    struct row {
        const char* what;
        std::function<void(mc::basic_media_item&)> record;
        std::vector<std::string> paths;
    };
    // The paths come in a fixed order: metadata, thumbnail, preview, original, tile, then renders.
    // A picture counts as made once it has its pixel sizes, not by its extension alone, while a
    // byte size is enough for an original, whose path then simply lacks the extension. Render
    // paths must lie below render/ and hold no "..", and doubled separators in them are collapsed.
    const row rows[] = {
        {"nothing made", [](mc::basic_media_item&) {}, {}},
        {"every kind",
         [&](mc::basic_media_item& it) {
             it.metadata_ext = dual(".json");
             it.thumbnail_ext = it.preview_ext = it.original_ext = dual(".jpg");
             it.thumbnail_w = it.thumbnail_h = it.preview_w = it.preview_h = 10;
             it.original_w = it.original_h = 20;
             it.tile_size = 9;
             it.tile_ext = dual(".tfz");
             it.record_render("render/area/64x64/g/7.png");
         },
         {"/R/metadata/g/7.json", "/R/thumbnail/g/7.jpg", "/R/preview/g/7.jpg", "/R/original/g/7.jpg",
          "/R/tile/g/7.tfz", "/R/render/area/64x64/g/7.png"}},
        {"an extension alone is no picture",
         [&](mc::basic_media_item& it) { it.thumbnail_ext = it.preview_ext = dual(".jpg"); }, {}},
        {"a copy of a file without pixels, or without an extension",
         [&](mc::basic_media_item& it) { it.original_size = 5; },
         {"/R/original/g/7"}},
        {"names that leave their folder",
         [&](mc::basic_media_item& it) {
             it.metadata_ext = dual("/../../x");
             it.record_render("render/../x.jpg");
             it.record_render("render");
             it.record_render("thumbnail/g/7.jpg");
             it.record_render("/etc/x.jpg");
             it.record_render("render//minor/1x1//7.jpg");
         },
         {"/R/render/minor/1x1/7.jpg"}},
    };
    const auto resolver = resolver_for(mc::layout_default);
    for (const auto& r : rows) {
        // A fresh item for each row, since the recorded renders add up on the item.
        auto it = item(7);
        r.record(it);
        std::vector<std::string> paths;
        for (const auto& output : mc::recorded_outputs(*resolver, it)) paths.push_back(output.path.narrow);
        EXPECT_EQ(paths, r.paths) << r.what;
    }
    // A folder no path may take gives way to the layout's own, where the
    // workflows write that item's files.
    for (const char* folder : {"..", "a/b"}) {
        auto it = item(7, folder);
        // A size alone marks the metadata as made, so exactly one output is listed and it has no
        // extension.
        it.metadata_size = 1;
        const auto outputs = mc::recorded_outputs(*resolver, it);
        ASSERT_EQ(outputs.size(), 1u) << folder;
        EXPECT_EQ(outputs[0].path.narrow, "/R/metadata/g/7") << folder;
    }
}

TEST(PathResolver, LatestRenderIsTheLastMadeOfItsExtension)
{
    struct row {
        const char* what;
        std::vector<std::string> made;  // in order
        const char* ext;
        std::string path;
    };
    // The order of recording decides, not the order of the names. Recording a path again moves it
    // to the end: after area, fit, area the latest is area. Renders of other extensions and paths
    // outside render/ are passed over, and an empty path means there is none.
    const row rows[] = {
        {"none of that extension", {"render/area/64x64/g/7.png"}, ".jpg", ""},
        {"the last of two", {"render/area/64x64/g/7.jpg", "render/fit/32x32/g/7.jpg"}, ".jpg",
         "/R/render/fit/32x32/g/7.jpg"},
        {"another extension made later",
         {"render/area/64x64/g/7.jpg", "render/fit/32x32/g/7.png"},
         ".jpg",
         "/R/render/area/64x64/g/7.jpg"},
        {"made again, an earlier one is the latest",
         {"render/area/64x64/g/7.jpg", "render/fit/32x32/g/7.jpg", "render/area/64x64/g/7.jpg"},
         ".jpg",
         "/R/render/area/64x64/g/7.jpg"},
        {"a later one that leaves its folder is passed over",
         {"render/area/64x64/g/7.jpg", "render/../../7.jpg"},
         ".jpg",
         "/R/render/area/64x64/g/7.jpg"},
    };
    const auto resolver = resolver_for(mc::layout_default);
    for (const auto& r : rows) {
        auto it = item(7);
        // The bad path is recorded without complaint; it is latest_render that leaves it out.
        for (const auto& made : r.made) it.record_render(made);
        EXPECT_EQ(mc::latest_render(*resolver, it, r.ext).narrow, r.path) << r.what;
    }
}

TEST(PathResolver, FolderNamesAndRootsByLayout)
{
    struct row {
        std::int32_t layout;
        const char* thumbnail_root;
        const char* preview_root;
    };
    const row rows[] = {
        {mc::layout_default, "/R/thumbnail", "/R/preview"},
        {mc::layout_flat, "/R/thumbnail", "/R/preview"},
        {mc::layout_legacy, "/R/stamp", "/R/screen"},
    };
    for (const auto& r : rows) {
        auto resolver = resolver_for(r.layout);
        EXPECT_EQ(resolver->database_path().narrow, "/R/catalog.db");
        EXPECT_EQ(resolver->thumbnail_root().narrow, r.thumbnail_root);
        EXPECT_EQ(resolver->preview_root().narrow, r.preview_root);
        EXPECT_EQ(resolver->metadata_root().narrow, "/R/metadata");
        EXPECT_EQ(resolver->original_root().narrow, "/R/original");
        EXPECT_EQ(resolver->render_root().narrow, "/R/render");
        EXPECT_EQ(resolver->log_root().narrow, "/var/log/z");
        const auto it = item(30);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix; the rest of a tile's path is left open.
        EXPECT_EQ(resolver->tile_path(it, ".tfz").narrow.rfind("/R/tile/", 0), 0u);
    }
}

TEST(PathResolver, SubfoldersAndNamesForIds)
{
    auto def = resolver_for(mc::layout_default);
    // The letters go round after 24, a to x: id 24 gives x, and for 25 the remainder of 24 by 24
    // is 0, which is a again.
    const std::pair<std::uint32_t, const char*> letters[] = {{1, "a"}, {24, "x"}, {25, "a"}, {48, "x"}, {7, "g"}};
    for (const auto& [n, letter] : letters) EXPECT_EQ(def->subfolder(n).narrow, letter) << n;
    EXPECT_EQ(def->name_for_id(7).narrow, "7");

    auto flat = resolver_for(mc::layout_flat);
    auto legacy = resolver_for(mc::layout_legacy);
    EXPECT_EQ(flat->name_for_id(1).narrow, "ZTQ00001");
    // The padding is a minimum width: a sixth digit is kept, not cut off, so large ids stay
    // distinct.
    EXPECT_EQ(flat->name_for_id(100000).narrow, "ZTQ100000");
    EXPECT_EQ(legacy->name_for_id(1).narrow, "ztq00000001");
    EXPECT_EQ(flat->subfolder(5).narrow, "");
    // A recorded folder is ignored here, since this layout keeps files directly below its top
    // folders.
    EXPECT_EQ(legacy->item_folder(item(3, "b")).narrow, "");
}

TEST(PathResolver, ExtensionsAndResultFields)
{
    auto resolver = resolver_for(mc::layout_default);
    auto it = item(7);
    // An extension passed in the call is appended just as it is, unlike a recorded one, which
    // would be dropped for lacking its point.
    EXPECT_EQ(resolver->thumbnail_path(it, "jpg").narrow, "/R/thumbnail/g/7jpg");  // no dot added

    // Without an extension the item's own of that kind is used.
    it.thumbnail_ext = ".png";
    it.original_ext = ".tif";
    EXPECT_EQ(resolver->thumbnail_path(it).narrow, "/R/thumbnail/g/7.png");
    EXPECT_EQ(resolver->original_path(it).narrow, "/R/original/g/7.tif");
    EXPECT_EQ(resolver->thumbnail_folder(it).narrow, "/R/thumbnail/g");

    // Every call answers the same field: a kept reference shows the last path.
    const cutl::dual_string& first = resolver->metadata_path(it, ".json");
    resolver->preview_path(it, ".jpg");
    EXPECT_EQ(first.narrow, "/R/preview/g/7.jpg");

    it.source_path = cutl::dual_string("/photos/a.jpg");
    // The source path comes from the item alone, with no catalog root put before it.
    EXPECT_EQ(resolver->source_path(it).narrow, "/photos/a.jpg");
}

TEST(PathResolver, RootBytesThatAreNotUtf8AreKept)
{
    // The byte E9 is not valid UTF-8 here. File names on Linux are plain bytes, so the narrow path
    // has to keep it to reach the folder; only the wide form replaces it with U+FFFD.
    auto resolver = resolver_for(mc::layout_default, "/home/u/caf\xE9");
    const auto& path = resolver->thumbnail_path(item(1), ".jpg");
    EXPECT_EQ(path.narrow, "/home/u/caf\xE9/thumbnail/a/1.jpg");
    EXPECT_EQ(path.wide, u"/home/u/caf\uFFFD/thumbnail/a/1.jpg");
    // A root that is "/" itself gets no doubled separator.
    EXPECT_EQ(resolver_for(mc::layout_default, "/")->database_path().narrow, "/catalog.db");
}

TEST(PathResolver, NullCatalogIsRefused)
{
    // Stays empty, as the factory is expected to throw before it makes a resolver.
    std::unique_ptr<mc::path_resolver> resolver;
    try {
        mc::make_path_resolver(nullptr, resolver);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "null argument");
    }
    EXPECT_THROW(mc::item_binder(nullptr), std::invalid_argument);
}

TEST(ItemBinder, RendersItemFieldsIntoTemplates)
{
    auto catalog = catalog_at("/R", mc::layout_default);
    mc::item_binder binder(catalog);
    cutl::text_template text;
    // The same binder is added twice; the rendered text below must come out as if it had been
    // added once.
    mc::add_unique(text, binder);
    mc::add_unique(text, binder);
    const std::string source = "${catalog.path}/out/${item.folder}/${item.name}-${item.id}.jpg";
    text.parse(source.data(), source.size());

    cutl::string_builder out;
    // No item is set yet, so item names do not resolve while catalog names do. A name that is not
    // resolved must also write nothing, which is why the builder holds only /R afterwards.
    EXPECT_FALSE(binder.resolve("item.name", out));
    EXPECT_TRUE(binder.resolve("catalog.path", out));
    EXPECT_FALSE(binder.resolve("unknown", out));
    EXPECT_EQ(out.str(), "/R");

    // The stored folder and name, not the layout's fallbacks.
    auto it = std::make_shared<mc::basic_media_item>(4294967, cutl::dual_string(), "", "U", cutl::dual_string("q"),
                                                     cutl::dual_string("n1"));
    // The template was parsed once, before there was an item; the values are looked up at each
    // render, so a change of item needs no new parse.
    binder.set_item(it);
    out.clear();
    text.render(false, out);
    EXPECT_EQ(out.str(), "/R/out/q/n1-4294967.jpg");

    // A database's folder or name that is no plain name gives way to the
    // layout's own, as in every other path of the item.
    auto hostile = std::make_shared<mc::basic_media_item>(7, cutl::dual_string(), "", "U",
                                                          cutl::dual_string(".."), cutl::dual_string("../../x"));
    std::unique_ptr<mc::path_resolver> resolver;
    mc::make_path_resolver(catalog, resolver);
    // Copied into strings of their own, because resolver calls answer with a reference to a field
    // that the next call overwrites. For id 7 these are g and 7, so the expected text is
    // /R/out/g/7-7.jpg.
    const std::string folder = resolver->subfolder(7).narrow;
    const std::string name = resolver->name_for_id(7).narrow;
    binder.set_item(hostile);
    out.clear();
    text.render(false, out);
    EXPECT_EQ(out.str(), "/R/out/" + folder + "/" + name + "-7.jpg");
}
