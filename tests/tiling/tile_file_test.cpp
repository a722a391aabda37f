/*
 * Tests how a tile file is written, opened, listed and read, both as a zip at a path and inside an
 * archive held in memory. On disk the sequence is create, write tiles, close, then open and read;
 * the memory archive lets a test plant entries that the writer would not make, or change the
 * description before it is read. The layout ties the steps together: create sets it, open rebuilds
 * it from metadata.json, and listing, reading and writing refuse to work without it. Further tests
 * cover the bounds on descriptions and tiles, the refusals with their exact messages, and what
 * remains of an earlier file when a write is not finished.
 */
#include <tiling/tile_file.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cutl/io/memory_streams.hpp>
#include <imaging/mime_types.hpp>

#include "expect_throw.hpp"
#include "temp_dir.hpp"
#include "tiling_fixtures.hpp"

namespace {

using cutl::dual_string;
using cutl::io::structured::zip_archive;
using media::tiling::tile_entry;
using media::tiling::tile_file;
using media::tiling::tile_key;
using media::tiling::tile_spec;
using media::tiling::zip_tile_file;
using zandor_test::expect_throw_text;
using tiling_test::read_file;
using tiling_test::tile_text;
using tiling_test::write_file;

// Looks the id up in the tiling table, not in the general one that media::mime_types() gives, so
// the layouts here hold the same format records that the tile file compares and names its entries
// by.
media::mime_info mime_of(std::int32_t id) { return media::tiling::tiling_mime_table().find_by_id(id); }

// Eleven levels fit this size: level 0 is one pixel and level 10 spans up to 1024, the first power
// of two that holds 1000. At 256 pixels a tile, level 10 has 4 columns and 3 rows, so its last
// tile is {10, 3, 2}.
tile_spec layout_1000x600()
{
    return media::tiling::make_tile_spec({1000, 600}, 11, mime_of(media::mime_id::jpeg), 256, 1);
}

// An archive in memory whose entries the test sets and reads, names as given.
class memory_archive : public cutl::io::structured::archive {
public:
    // Keeps order and duplicates and checks nothing, so a test can add names and sizes directly,
    // past write_tile. Listing follows this order.
    std::vector<std::pair<std::string, std::string>> entries;

    bool is_open() const override { return true; }
    std::int32_t get_compression() const override { return 0; }
    void set_compression(std::int32_t) override {}
    // Does nothing, so the entries outlive any close of the tile file and can still be inspected
    // by the test.
    void close() override {}
    void remove() override {}
    void list(std::vector<dual_string>& names) override
    {
        names.clear();
        for (const auto& e : entries) names.emplace_back(e.first);
    }
    // Throws so that a tile file which came to depend on removing entries would fail its test
    // instead of passing unnoticed.
    void remove_entry(const dual_string&) override { throw std::runtime_error("Not implemented."); }
    // Appends without looking for the same name, so adding a name twice leaves two entries and
    // extract finds the earlier one.
    void add(const dual_string& name, cutl::io::sequential_stream* data) override
    {
        cutl::memory_buffer content;
        if (data->read_all(content, std::numeric_limits<std::uint64_t>::max()).failed())
            throw std::runtime_error("read failed");
        entries.emplace_back(name.narrow, std::string(content.view()));
    }
    // Takes the first entry whose name matches exactly, case included. A name that is not there is
    // no error: nothing is written, and the caller sees an empty result.
    void extract(const dual_string& name, cutl::io::sequential_stream* out, std::uint64_t max_size) override
    {
        for (const auto& e : entries)
            if (e.first == name.narrow) {
                // The limit is inclusive, and it is checked before the write, so an entry that is
                // too large leaves the target untouched. This is where the limit that the tile
                // file passes in takes effect in the size tests.
                if (e.second.size() > max_size) throw std::runtime_error("too large");
                std::uint64_t done = 0;
                if (out->write(e.second.data(), e.second.size(), done).failed())
                    throw std::runtime_error("write failed");
                return;
            }
    }
};

// The reader works on the caller's string, which has to live until write_tile returns; a temporary
// passed as an argument does.
void write_text(tile_file& file, const tile_key& key, const std::string& content)
{
    cutl::io::memory_reader in(content.data(), content.size());
    file.write_tile(key, &in);
}

class TileFileTest : public ::testing::Test {
protected:
    zandor_test::temp_dir temp;
    // Joins the name to the temporary directory and creates nothing, so a path with subdirectories
    // names ones that do not exist yet.
    std::string at(const std::string& name) const { return temp / name; }
};

TEST_F(TileFileTest, CreatedFileBeginsWithItsTypeAndDescription)
{
    // The raw bytes are checked first, then the entries through a plain zip_archive, and last the
    // file through the tile file's own open. A fault in the writer can therefore not be hidden by
    // a reader that shares it.
    const std::string path = at("item.tfz");
    zip_tile_file file;
    file.create(path, layout_1000x600());
    write_text(file, {10, 0, 0}, "tile bytes");
    file.close();

    const std::string bytes = read_file(path);
    // 64 is where the type text ends: a 30-byte local header, the 8-byte name and 26 bytes of
    // content. The assertion stops the test here, since substr throws when it starts beyond the
    // end.
    ASSERT_GT(bytes.size(), 64u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    // The lengths are passed explicitly because a string built from the literal alone would end at
    // its first zero byte. The entry has to be stored, without an extra field, for the type text
    // to stand readable at offset 38.
    EXPECT_EQ(bytes.substr(8, 2), std::string("\0\0", 2)) << "stored";
    EXPECT_EQ(bytes.substr(26, 4), std::string("\x08\0\0\0", 4)) << "name length 8, no extra field";
    EXPECT_EQ(bytes.substr(30, 8), "mimetype");
    EXPECT_EQ(bytes.substr(38, 26), "application/x-tilefile+zip");
    // The type is recognised from the file itself, which relies on the mimetype entry being the
    // first in the archive.
    EXPECT_EQ(media::mime_types().find_by_file(path).id, media::mime_id::tfz);

    zip_archive zip;
    zip.open(path);
    std::vector<dual_string> names;
    zip.list(names);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].narrow, "mimetype");
    EXPECT_EQ(names[1].narrow, "metadata.json");
    EXPECT_EQ(names[2].narrow, "10/0_0.jpg");
    cutl::memory_buffer text;
    cutl::io::memory_writer out(text);
    zip.extract(names[1], &out);
    // Compared byte by byte, line ends and indentation included, so any change to how the
    // description is written shows up here even if it still parses to the same values.
    EXPECT_EQ(text.view(),
              "{\"tileFile\":{\r\n"
              "  \"version\":\"1.0\",\r\n"
              "  \"imageWidth\":1000,\r\n"
              "  \"imageHeight\":600,\r\n"
              "  \"format\":\"image/jpeg\",\r\n"
              "  \"tileSize\":256,\r\n"
              "  \"tileOverlap\":1,\r\n"
              "  \"levels\":11\r\n"
              "  }\r\n"
              "}");
    zip.close();

    // The same object is used again after close, which shows that it can go from writing to
    // reading. The layout below comes from the description in the file, as close drops the one
    // given to create.
    file.open(path);
    const tile_spec& layout = file.layout();
    EXPECT_EQ(layout.width, 1000u);
    EXPECT_EQ(layout.height, 600u);
    EXPECT_EQ(layout.format, mime_of(media::mime_id::jpeg));
    EXPECT_EQ(layout.levels, 11u);
    EXPECT_EQ(layout.tile_size, 256u);
    EXPECT_EQ(layout.tile_overlap, 1u);
    EXPECT_EQ(tile_text(file, {10, 0, 0}), "tile bytes");
}

// The description with some fields changed; an empty value leaves the field out.
std::string description(const std::map<std::string, std::string>& changes)
{
    // Values are raw JSON, so text carries its own quotes: a change to 1200 gives a number and one
    // to "\" 1200 \"" gives text. A change whose name is not in this list has no effect.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"version", "\"1.0\""}, {"imageWidth", "1000"}, {"imageHeight", "600"}, {"format", "\"image/jpeg\""},
        {"tileSize", "256"},    {"tileOverlap", "1"},   {"levels", "11"}};
    std::string text = "{\"tileFile\":{";
    bool first = true;
    for (const auto& [name, value] : fields) {
        const auto changed = changes.find(name);
        const std::string& v = changed == changes.end() ? value : changed->second;
        if (v.empty()) continue;
        // The comma goes before every written field but the first one, so the text stays valid
        // JSON even when version, the first in the list, is left out.
        if (!first) text += ",";
        first = false;
        text += "\"" + name + "\":" + v;
    }
    return text + "}}";
}

TEST_F(TileFileTest, OpenAcceptsOnlyAUsableDescription)
{
    struct open_case {
        const char* what;
        std::map<std::string, std::string> changes;
        bool opens;
        std::uint32_t width = 1000;
    };
    // Most cases change one field of a good description. Where two change, the second keeps
    // another rule from causing the refusal: tile size 1 comes with overlap 0, as the usual
    // overlap of 1 would equal it. 2147483647 and 2147483648 stand on either side of the 31-bit
    // limit, and 4294967297 would become 1 if it were cut to 32 bits, so it has to be refused
    // before any narrowing.
    const std::vector<open_case> cases = {
        {"as written", {}, true},
        {"no version", {{"version", ""}}, true},
        {"another version", {{"version", "\"7.3\""}}, true},
        {"width as text with blanks", {{"imageWidth", "\" 1200 \""}}, true, 1200},
        {"largest width", {{"imageWidth", "2147483647"}}, true, 2147483647},
        {"no level count", {{"levels", ""}}, true},
        {"overlap equal to the tile size", {{"tileOverlap", "256"}}, false},
        {"overlap above the tile size", {{"tileOverlap", "300"}}, false},
        {"width not a number", {{"imageWidth", "\"wide\""}}, false},
        {"width missing", {{"imageWidth", ""}}, false},
        {"width 0", {{"imageWidth", "0"}}, false},
        {"width beyond 31 bits", {{"imageWidth", "2147483648"}}, false},
        {"width beyond 32 bits", {{"imageWidth", "4294967297"}}, false},
        {"negative width", {{"imageWidth", "-5"}}, false},
        {"width with exponent", {{"imageWidth", "1e3"}}, false},
        {"height 0", {{"imageHeight", "0"}}, false},
        {"unknown format", {{"format", "\"image/x-unknown\""}}, false},
        {"format in other case", {{"format", "\"IMAGE/JPEG\""}}, false},
        {"format missing", {{"format", ""}}, false},
        {"tile size 1", {{"tileSize", "1"}, {"tileOverlap", "0"}}, false},
        // Other Deep Zoom tools' tile sizes and overlaps, and the bounds of both.
        {"254, overlap 1", {{"tileSize", "254"}}, true},
        {"510, overlap 2", {{"tileSize", "510"}, {"tileOverlap", "2"}}, true},
        {"512, no overlap", {{"tileSize", "512"}, {"tileOverlap", "0"}}, true},
        {"largest tile size and overlap", {{"tileSize", "2048"}, {"tileOverlap", "64"}}, true},
        {"tile size beyond the largest", {{"tileSize", "2049"}}, false},
        {"overlap beyond the largest", {{"tileSize", "512"}, {"tileOverlap", "65"}}, false},
        {"the tile size that lifted its own bound",
         {{"imageWidth", "2000000000"}, {"imageHeight", "2000000000"}, {"tileSize", "2000000000"}},
         false},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        memory_archive storage;
        storage.entries = {{"mimetype", tile_file::mimetype_text}, {"metadata.json", description(c.changes)}};
        zip_tile_file file;
        if (c.opens) {
            file.open(&storage);
            EXPECT_EQ(file.layout().width, c.width);
            EXPECT_EQ(file.layout().format.id, media::mime_id::jpeg);
        } else {
            expect_throw_text([&] { file.open(&storage); }, "Invalid metadata.");
            // A refused description must leave no layout behind, not even a partly filled one.
            // Listing then fails on the layout although the storage passed to it is fine.
            EXPECT_FALSE(file.layout().is_valid());
            std::vector<tile_entry> listed;
            expect_throw_text([&] { file.list_tiles(&storage, listed); }, "Invalid layout.");
        }
    }

    // Not a description at all: the parser's and the tree's own errors.
    const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> broken = {
        {"not JSON", {{"metadata.json", "tileFile"}}},
        {"no description entry", {{"mimetype", tile_file::mimetype_text}}},
    };
    // Without a metadata.json entry, extract writes nothing, so the parser is given empty text and
    // fails just as it does on text that is no JSON.
    for (const auto& [what, entries] : broken) {
        SCOPED_TRACE(what);
        memory_archive storage;
        storage.entries = entries;
        zip_tile_file file;
        EXPECT_THROW(file.open(&storage), boost::property_tree::json_parser_error);
    }
    memory_archive storage;
    storage.entries = {{"metadata.json", "{\"tile\":{\"imageWidth\":1}}"}};
    zip_tile_file file;
    // Here the JSON is well formed and only the root name differs, so the error comes from the
    // lookup in the tree and not from the parser.
    expect_throw_text<boost::property_tree::ptree_bad_path>([&] { file.open(&storage); }, "No such node (tileFile)");
}

// What no tile file holds is not read: a description beyond its bounds of
// size and nesting, a tile larger than its layout allows.
TEST_F(TileFileTest, RefusesADescriptionOrTileBeyondWhatAFileCanHold)
{
    // Removes the outermost closing brace, adds an array field beside tileFile and closes the
    // object again. That outer object is itself a level, so depth brackets nest depth + 1 deep,
    // which is why the deepest accepted case passes the maximum less one.
    const auto nested = [](std::size_t depth) {
        std::string text = description({});
        text.pop_back();
        text += ",\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        return text;
    };
    std::string padded = description({});
    // Blanks after the opening brace mean nothing in JSON, so the text grows to exactly the
    // maximum size while its content stays good. One more blank in front then fails for size
    // alone.
    padded.insert(1, tile_file::max_description_size - padded.size(), ' ');
    struct bound_case {
        const char* what;
        std::string text;
        bool opens;
    };
    const bound_case cases[] = {
        {"as large as a description may be", padded, true},
        {"a byte larger", " " + padded, false},
        {"nested as deep as may be", nested(tile_file::max_description_nesting - 1), true},
        {"a level deeper", nested(tile_file::max_description_nesting), false},
    };
    for (const bound_case& c : cases) {
        SCOPED_TRACE(c.what);
        memory_archive storage;
        storage.entries = {{"metadata.json", c.text}};
        zip_tile_file file;
        if (c.opens)
            EXPECT_NO_THROW(file.open(&storage));
        else
            EXPECT_ANY_THROW(file.open(&storage));
        EXPECT_EQ(file.layout().is_valid(), c.opens);
    }

    // A tile covers the tile size and the overlap on both sides, never more
    // than the image: a smaller image bounds its tiles lower, a larger one
    // no higher.
    const tile_spec layout = layout_1000x600();
    const auto bound_of = [&](std::uint32_t width, std::uint32_t height, std::uint32_t levels) {
        return tile_file::max_tile_size(media::tiling::make_tile_spec({width, height}, levels, layout.format, 256, 1));
    };
    // A full tile here is 256 + 2 * 1 = 258 pixels each way. An image of 100 by 10 is smaller in
    // both directions and lowers the bound, and doubling its height raises it again. Both 1000 by
    // 600 and 4000 by 3000 exceed 258 each way, so they share one bound.
    EXPECT_LT(bound_of(100, 10, 8), tile_file::max_tile_size(layout));
    EXPECT_LT(bound_of(100, 10, 8), bound_of(100, 20, 8));
    EXPECT_EQ(bound_of(4000, 3000, 13), tile_file::max_tile_size(layout));
    memory_archive storage;
    zip_tile_file file;
    file.create(&storage, layout);
    // Put in directly, as the test is about reading. The bound belongs to the layout and not to
    // the level: level 1 of this image is only a few pixels wide, yet an entry as large as the
    // whole bound is read from it.
    storage.entries.emplace_back("1/0_0.jpg", std::string(tile_file::max_tile_size(layout), 't'));
    storage.entries.emplace_back("1/1_0.jpg", std::string(tile_file::max_tile_size(layout) + 1, 't'));
    cutl::memory_buffer tile;
    cutl::io::memory_writer out(tile);
    file.read_tile(&storage, {1, 0, 0}, &out);
    EXPECT_EQ(tile.size, tile_file::max_tile_size(layout));
    EXPECT_ANY_THROW(file.read_tile(&storage, {1, 1, 0}, &out));

    // Whatever the layout, no entry beyond the fixed cap is read: not even
    // one of the largest tile and overlap that a description may set, on
    // the largest image.
    const tile_spec largest = media::tiling::make_tile_spec({2147483647, 2147483647}, 32, layout.format,
                                                            tile_file::max_described_tile_size,
                                                            tile_file::max_described_overlap);
    EXPECT_EQ(tile_file::max_tile_size(largest), tile_file::max_entry_size);
    memory_archive large;
    // Creating again gives the same object the larger layout, and the read below is measured
    // against that one. An entry one byte over the cap is enough to be refused.
    file.create(&large, largest);
    large.entries.emplace_back("1/0_0.jpg", std::string(tile_file::max_entry_size + 1, 't'));
    EXPECT_ANY_THROW(file.read_tile(&large, {1, 0, 0}, &out));
}

TEST_F(TileFileTest, CreateTakesAnyOverlapSoSuchAFileCannotBeOpened)
{
    memory_archive storage;
    zip_tile_file file;
    tile_spec layout = layout_1000x600();
    // An overlap of 256 on tiles of 256. Create and is_valid accept it, while open applies the
    // description's stricter rules to the text that create has just written, so the two checks are
    // not interchangeable.
    layout.tile_overlap = layout.tile_size;
    file.create(&storage, layout);
    EXPECT_TRUE(file.layout().is_valid());
    expect_throw_text([&] { file.open(&storage); }, "Invalid metadata.");
}

TEST_F(TileFileTest, ListsTheTilesOfItsFormatOnly)
{
    memory_archive storage;
    zip_tile_file file;
    file.create(&storage, layout_1000x600());
    // Accepted are an extension in another case, one leading slash or backslash, backslashes as
    // separators, and a column up to 4294967295. Passed over are other extensions, jpeg among
    // them, a level that is no number, a column beyond 32 bits, a name ending in a slash and a
    // name with a further directory in front. The mimetype and metadata.json entries from create
    // are passed over too.
    for (const char* name : {"0/0_0.JPG", "0/0_0.png", "/3/1_2.jpg", "\\4\\5_6.jpg", "7/8_9.jpeg", "x/1_1.jpg",
                             "1/4294967296_0.jpg", "1/4294967295_0.jpg", "2/1_1.jpgx", "2/1_1.jpg/", "5/2_3",
                             "a/5/2_3.jpg", "5/2_3.jpg"})
        storage.entries.emplace_back(name, "x");

    // Starts with an entry in the list to show that listing replaces the content and does not
    // append to it.
    std::vector<tile_entry> listed{{{9, 9, 9}, dual_string("stale")}};
    file.list_tiles(&storage, listed);
    const std::vector<std::pair<tile_key, std::string>> expected = {
        {{0, 0, 0}, "0/0_0.JPG"},
        {{3, 1, 2}, "/3/1_2.jpg"},
        {{4, 5, 6}, "\\4\\5_6.jpg"},
        {{1, 4294967295u, 0}, "1/4294967295_0.jpg"},
        {{5, 2, 3}, "5/2_3.jpg"},
    };
    ASSERT_EQ(listed.size(), expected.size());
    // Results come in archive order with names exactly as stored, not rewritten to the usual
    // spelling, so that each name can still be used to find its entry.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].second);
        EXPECT_EQ(listed[i].key, expected[i].first);
        EXPECT_EQ(listed[i].name.narrow, expected[i].second);
        EXPECT_EQ(listed[i].name.wide, cutl::encoding::to_utf16(expected[i].second));
    }
}

TEST_F(TileFileTest, TilesReadBackAndAMissingTileReadsNothing)
{
    // The test makes neither of these directories, so writing the file has to create them.
    const std::string path = at("tiles/deep/item.tfz");
    zip_tile_file file;
    file.create(path, layout_1000x600());
    write_text(file, {10, 3, 2}, "last tile");
    write_text(file, {0, 0, 0}, "one pixel");
    file.close();
    // Close drops both the layout and the archive, so the object refuses tile calls until it is
    // created or opened again.
    EXPECT_FALSE(file.layout().is_valid());
    EXPECT_EQ(file.storage(), nullptr);

    file.open(path);
    std::vector<tile_entry> listed;
    file.list_tiles(listed);
    ASSERT_EQ(listed.size(), 2u);
    // The level 10 tile was written first and is listed first: entries keep the order of writing
    // and are not sorted by key.
    EXPECT_EQ(listed[0].key, (tile_key{10, 3, 2}));
    EXPECT_EQ(listed[1].name.narrow, "0/0_0.jpg");
    EXPECT_EQ(tile_text(file, {10, 3, 2}), "last tile");
    EXPECT_EQ(tile_text(file, {0, 0, 0}), "one pixel");
    // Level 40 lies far beyond the 11 levels of the layout, yet the read gives nothing instead of
    // failing, the same as for any tile that the archive does not hold.
    EXPECT_EQ(tile_text(file, {40, 0, 0}), "");
    file.close();
}

TEST_F(TileFileTest, EntryNamesUseTheFormatsTileExtension)
{
    const std::vector<std::pair<std::int32_t, std::string>> cases = {
        {media::mime_id::jpeg, "12/3_5.jpg"},
        {media::mime_id::tiff, "12/3_5.tif"},
        {media::mime_id::png, "12/3_5.png"},
        {media::mime_id::gif, "12/3_5." + mime_of(media::mime_id::gif).name},
    };
    for (const auto& [id, name] : cases) {
        SCOPED_TRACE(name);
        memory_archive storage;
        zip_tile_file file;
        file.create(&storage, media::tiling::make_tile_spec({1000, 600}, 11, mime_of(id), 256, 1));
        // The name is level/column_row and the extension, built without checking the key against
        // the layout: level 12 is outside 11 levels and still gets its name. The extension can
        // differ from the format's own name, as jpg and tif do, and readers depend on it to find
        // tiles.
        EXPECT_EQ(file.entry_name({12, 3, 5}).narrow, name);
        EXPECT_EQ(file.entry_name({12, 3, 5}).wide, cutl::encoding::to_utf16(name));
    }
}

TEST_F(TileFileTest, RefusesMissingArgumentsAndUnusableObjects)
{
    // Tells a bad argument from an object in the wrong state. Reading with null storage counts as
    // a runtime_error, unlike listing and writing with null storage, so the table gives the kind
    // for each case.
    enum category { invalid_argument, runtime_error };
    struct refusal {
        const char* what;
        std::function<void(zip_tile_file&, memory_archive*)> action;
        category kind;
        const char* message;
    };
    cutl::io::memory_reader reader("x", 1);
    cutl::memory_buffer buffer;
    cutl::io::memory_writer writer(buffer);
    std::vector<tile_entry> listed;
    // Works on a fresh copy of the good layout, so each of the layouts below is wrong in exactly
    // one field.
    const auto changed = [](auto change) {
        tile_spec layout = layout_1000x600();
        change(layout);
        return layout;
    };
    const tile_spec no_width = changed([](tile_spec& s) { s.width = 0; });
    const tile_spec no_height = changed([](tile_spec& s) { s.height = 0; });
    const tile_spec no_format = changed([](tile_spec& s) { s.format = {}; });
    const tile_spec tile_size_1 = changed([](tile_spec& s) { s.tile_size = 1; });
    const std::vector<refusal> cases = {
        {"create without storage", [](zip_tile_file& f, memory_archive*) { f.create(nullptr, layout_1000x600()); },
         invalid_argument, "Invalid storage."},
        {"create of width 0",
         [&](zip_tile_file& f, memory_archive* a) { f.create(a, no_width); },
         invalid_argument, "Invalid layout."},
        {"create of height 0",
         [&](zip_tile_file& f, memory_archive* a) { f.create(a, no_height); },
         invalid_argument, "Invalid layout."},
        {"create without format",
         [&](zip_tile_file& f, memory_archive* a) { f.create(a, no_format); },
         invalid_argument, "Invalid layout."},
        {"create of tile size 1",
         [&](zip_tile_file& f, memory_archive* a) { f.create(a, tile_size_1); },
         invalid_argument, "Invalid layout."},
        {"open without storage",
         [](zip_tile_file& f, memory_archive*) { f.open(static_cast<memory_archive*>(nullptr)); }, invalid_argument,
         "Invalid storage."},
        {"list without storage", [&](zip_tile_file& f, memory_archive*) { f.list_tiles(nullptr, listed); },
         invalid_argument, "Invalid storage."},
        {"list before create", [&](zip_tile_file& f, memory_archive* a) { f.list_tiles(a, listed); }, runtime_error,
         "Invalid layout."},
        {"write without storage", [&](zip_tile_file& f, memory_archive*) { f.write_tile(nullptr, {}, &reader); },
         invalid_argument, "Invalid storage."},
        {"write without data", [&](zip_tile_file& f, memory_archive* a) { f.write_tile(a, {}, nullptr); },
         invalid_argument, "Invalid data."},
        {"write before create", [&](zip_tile_file& f, memory_archive* a) { f.write_tile(a, {}, &reader); },
         runtime_error, "Invalid layout."},
        {"read without storage", [&](zip_tile_file& f, memory_archive*) { f.read_tile(nullptr, {}, &writer); },
         runtime_error, "Invalid storage."},
        {"read without target", [&](zip_tile_file& f, memory_archive* a) { f.read_tile(a, {}, nullptr); },
         invalid_argument, "Invalid data."},
        {"read before create", [&](zip_tile_file& f, memory_archive* a) { f.read_tile(a, {}, &writer); },
         runtime_error, "Invalid layout."},
        {"list with no archive attached", [&](zip_tile_file& f, memory_archive*) { f.list_tiles(listed); },
         runtime_error, "Invalid storage."},
        {"write with no archive attached", [&](zip_tile_file& f, memory_archive*) { f.write_tile({}, &reader); },
         runtime_error, "Invalid storage."},
        {"read with no archive attached", [&](zip_tile_file& f, memory_archive*) { f.read_tile({}, &writer); },
         runtime_error, "Invalid storage."},
    };
    // Each case gets a new file without layout or archive. The storage and data cases therefore
    // also fix the order of the checks: a null argument is reported before the missing layout.
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        memory_archive storage;
        zip_tile_file file;
        try {
            c.action(file, &storage);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.kind, invalid_argument);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.kind, runtime_error);
            EXPECT_STREQ(e.what(), c.message);
        }
        // A refusal comes before any output. A create that wrote its mimetype entry first and
        // checked the layout afterwards would fail here.
        EXPECT_TRUE(storage.entries.empty());
        EXPECT_FALSE(file.layout().is_valid());
    }
}

TEST_F(TileFileTest, AnUnfinishedWriteLeavesTheEarlierFile)
{
    const std::string path = at("item.tfz");
    struct ending {
        const char* what;
        // Takes the pointer by reference so that an ending can destroy the file itself, which is
        // how leaving it without close is tested.
        std::function<void(std::unique_ptr<zip_tile_file>&)> end;
    };
    const ending endings[] = {
        {"discarded", [](std::unique_ptr<zip_tile_file>& f) { f->discard(); }},
        {"dropped without close", [](std::unique_ptr<zip_tile_file>& f) { f.reset(); }},
        {"reopened for reading first", [&](std::unique_ptr<zip_tile_file>& f) {
             // The second discard follows an open for reading, where there is no unfinished
             // output. It must leave the file at the path alone and not take it for something to
             // delete.
             f->discard();
             f->open(path);
             f->discard();
         }},
    };
    for (const bool earlier : {true, false}) {
        for (const ending& e : endings) {
            SCOPED_TRACE(std::string(e.what) + (earlier ? " over an earlier file" : " with no earlier file"));
            // This ending opens the path, so it needs an earlier file there.
            if (!earlier && std::string(e.what) == "reopened for reading first") continue;
            std::string before;
            if (earlier) {
                zip_tile_file good;
                good.create(path, layout_1000x600());
                write_text(good, {10, 0, 0}, "the good tile");
                good.close();
                before = read_file(path);
            }
            auto file = std::make_unique<zip_tile_file>();
            // Another layout and another tile than in the good file, so bytes of the unfinished
            // one could not pass for the earlier content.
            file->create(path, media::tiling::make_tile_spec({50, 50}, 7, mime_of(media::mime_id::jpeg), 256, 1));
            write_text(*file, {6, 0, 0}, "partial");
            e.end(file);
            tiling_test::expect_only_earlier_file(temp, "item.tfz", earlier ? std::optional(before) : std::nullopt);
            // Clears the path for the next round, and does nothing if no file is there.
            std::filesystem::remove(path);
        }
    }

    // Only close puts a written file in place.
    write_file(path, "earlier");
    zip_tile_file file;
    file.create(path, layout_1000x600());
    write_text(file, {10, 0, 0}, "new tile");
    // The old content stays readable at the path while the new file is being written, and close
    // swaps it. The old text is no zip at all, so create cannot depend on what it replaces.
    EXPECT_EQ(read_file(path), "earlier");
    file.close();
    file.open(path);
    EXPECT_EQ(tile_text(file, {10, 0, 0}), "new tile");
    // Nothing but the finished file may remain in the directory, so whatever held the output
    // before close has to be gone as well.
    EXPECT_EQ(temp.entries(), std::vector<std::string>{"item.tfz"});
}

}  // namespace
