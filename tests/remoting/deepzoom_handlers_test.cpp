/*
 * Sends HTTP requests through the request handler to a catalog in a temporary folder and checks
 * the Deep Zoom documents, tiles, log lines and cached collections that come of them. The fixture
 * sets up the catalog engine, the RPC and URL dispatchers and one open catalog; tests add items,
 * cut or forge their tile files, and ask for paths under the catalog's tile prefix. Most requests
 * go through one request and response pair that the fixture reuses, so a result must be read
 * before the next request; those made beside others get a pair of their own. The dispatchers and
 * the collection cache are process-wide, which is why teardown releases what setup made. Several
 * tests hold an item's lock or swap its tile file at a chosen moment, and there the order of the
 * steps is what is tested.
 */
#include <remoting/dispatch_tables.hpp>
#include <remoting/hnd_deepzoom.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/mediacat.hpp>
#include <mediacat/path_resolver.hpp>
#include <mediacat/tile_cache.hpp>
#include <tiling/tile_index.hpp>

#include <server/access_policy.hpp>
#include <server/connection.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/io_thread.hpp>
#include <server/rpc_dispatcher.hpp>

#include "catalog_items.hpp"
#include "response_body.hpp"
#include "temp_dir.hpp"
#include "zip_maker.hpp"

namespace {

using namespace media::remoting;
namespace mc = media::cataloging;

// Reads in binary mode, so that tile files come back byte for byte. A file that cannot be opened
// gives an empty string and no failure, so a caller that needs the content has to notice that
// itself.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The parts that the tests look for do not overlap themselves.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Takes the size from the JPEG's own header through read_info, without decoding pixels. A body
// that is no JPEG therefore cannot pass for a tile of the expected size.
media::bitmap_size jpeg_size(std::string_view bytes)
{
    media::jpeg_decoder decoder(nullptr);
    cutl::io::memory_reader in(bytes.data(), bytes.size());
    decoder.read_info(&in);
    return decoder.source_info.size();
}

// The .dzi, .cxml and .dzc documents all start with exactly this text, line break included, and
// are compared with it byte for byte.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
const std::string deep_zoom_ns = "http://schemas.microsoft.com/deepzoom/2008";

// The URL and RPC dispatchers over an open catalog whose items the tests
// make, with tile files cut by the tiler.
class deepzoom : public testing::Test {
protected:
    // The engine comes first, because the catalog is opened through it, and the catalog before the
    // prefix, which contains its id. A failed ASSERT here ends the setup, and gtest then skips the
    // test body but still runs TearDown.
    void SetUp() override
    {
        log = cutl::log_channel::create(dir.path(), "main");
        ASSERT_TRUE(mc::initialize(dir.path(), log));
        rpc_dispatcher::instance(log, rpc_methods());
        handler_dispatcher::instance(log, url_routes());
        catalog = mc::engine::instance()->open_catalog(dir.path() + "/cat", true, "", "", mc::layout_default);
        base = "/catalog/" + catalog->catid() + "/_tile/";
    }
    // Undoes the setup from the end: the fixture lets go of its catalog pointer before the engine
    // shuts down, and the dispatchers go so that the next test can make its own with a new log.
    void TearDown() override
    {
        catalog.reset();
        handler_dispatcher::release_instance();
        rpc_dispatcher::release_instance();
        mc::shutdown();
    }

    // The width and height are what the catalog records for the item; they need not match its tile
    // file. Tests use the difference to tell which of the two a document was written from, and 0 x
    // 0 stands for an item without a known size.
    mc::media_item_ptr add(const std::string& source, std::int32_t width = 640, std::int32_t height = 480)
    {
        return zandor_test::add_item(catalog, source, width, height);
    }

    std::string tile_path(const mc::media_item_ptr& item) { return zandor_test::tile_file_path(catalog, *item); }

    // The size given here is that of the picture in the tile file, and it may differ from the
    // item's. With default options the tiles are 256 pixels with an overlap of 1, as the .dzi test
    // shows.
    void tile(const mc::media_item_ptr& item, std::uint32_t width, std::uint32_t height,
              const media::tiling::tiling_options& options = {})
    {
        zandor_test::add_tile_file(catalog, item, width, height, options);
    }

    // One GET on its own request and response, for requests from other
    // threads; its status and body.
    std::pair<int, std::string> get_apart(const std::string& path)
    {
        http_request apart;
        http_response answer{"Zandor/0.1"};
        EXPECT_EQ(apart.parse("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0);
        request_handler(log, access_policy()).handle_request(apart, answer);
        // The body is copied into a string, since body_text() is a view and the response it looks
        // into ends with this function.
        return {answer.status(), std::string(answer.body_text())};
    }

    // A GET as an HTTP thread serves it: whether it left work for the
    // blocking pool, and the status once that work, if any, has run.
    std::pair<bool, int> get_on_http_thread(const std::string& path)
    {
        http_request apart;
        http_response answer{"Zandor/0.1"};
        EXPECT_EQ(apart.parse("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 0);
        request_context context(apart, answer);
        request_handler handler(log, access_policy());
        {
            // The mark covers just the handler's own run and ends with the block. The work left
            // over must not run under it, or it would count as being on an HTTP thread again.
            io_thread_scope serving(true);
            handler.handle_request(context);
        }
        // Read before the work runs, because the call below moves out of it, after which the
        // member no longer tells whether anything was deferred.
        const bool deferred = static_cast<bool>(context.deferred);
        if (deferred) {
            // The work runs on this same thread, marked as one that may block, so the status is
            // final when the function returns and no real pool or waiting is involved.
            io_thread_scope pool(false);
            std::move(context.deferred)();
        }
        return {deferred, answer.status()};
    }

    // Returns the fixture's own response, so a reference or body view from one call shows the next
    // call's answer, or nothing valid, once another request is made. Keep a copy of whatever must
    // outlast it. For the same reason two threads must not be in here at once.
    http_response& request(const std::string& path, const char* method = "GET", const std::string& body = "")
    {
        std::string text = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!body.empty()) text += "Content-Type: application/json-rpc\r\n";
        // A POST states its length even when it has no body, as in the tests for status 405, so
        // those requests carry "Content-Length: 0" and are complete as they stand.
        if (std::string_view(method) == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        http.reset();
        response.reset();
        response.set_cors_origin({});
        EXPECT_EQ(http.parse(text), 0);
        request_handler(log, access_policy()).handle_request(http, response);
        return response;
    }

    // The body whole, as the connection sends it.
    std::string get_text(const std::string& path)
    {
        auto& r = request(path);
        // A wrong status is reported but does not stop the caller, which goes on with whatever
        // body came back; the path in the message tells which of a test's many requests it was.
        EXPECT_EQ(r.status(), 200) << path;
        return zandor_test::whole_body(r);
    }

    // The params are pasted in as raw JSON, so they must be a complete object. The word "error"
    // anywhere in the reply counts as a failure, since an RPC error also comes with status 200.
    // The ASSERTs leave this helper alone; the test that called it runs on.
    void rpc(const std::string& method, const std::string& params)
    {
        const std::string body = R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})";
        const auto& r = request("/rpc", "POST", body);
        ASSERT_EQ(r.status(), 200);
        ASSERT_EQ(r.body_text().find("error"), std::string_view::npos) << r.body_text();
    }

    // Reads the log file anew for each call, so that counts taken before and after a request can
    // be compared.
    std::string log_text() const { return read_file(log->path().string()); }

    // Declared first and so destroyed last: the log, the catalog and the response may still refer
    // to files in the folder when they go.
    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> log;
    mc::catalog_ptr catalog;
    std::string base;
    http_request http;
    http_response response{"Zandor/0.1"};
};

TEST_F(deepzoom, dzi_describes_the_item_s_own_tile_file)
{
    // The item is recorded as 4000 x 3000 but its tile file holds 300 x 200. The document below
    // must say 300 x 200, which shows that the size comes from the tile file.
    const auto standard = add("/p/a.jpg", 4000, 3000);
    tile(standard, 300, 200);
    const auto other = add("/p/b.jpg");
    // Values other than the defaults, so that the second document proves tile size and overlap to
    // be read from the file too and not written as constants.
    media::tiling::tiling_options options;
    options.tile_size = 512;
    options.tile_overlap = 2;
    tile(other, 1000, 10, options);

    const auto& r = request(base + std::to_string(standard->id) + ".dzi");
    EXPECT_EQ(r.status(), 200);
    EXPECT_NE(r.header_block().find("Content-Type: text/xml; charset=utf-8\r\n"), std::string_view::npos);
    EXPECT_EQ(r.body_text(), declaration + R"(<Image TileSize="256" Overlap="1" Format="jpg" xmlns=")" +
                                 deep_zoom_ns + R"("><Size Width="300" Height="200"/></Image>)");
    EXPECT_EQ(get_text(base + std::to_string(other->id) + ".dzi"),
              declaration + R"(<Image TileSize="512" Overlap="2" Format="jpg" xmlns=")" + deep_zoom_ns +
                  R"("><Size Width="1000" Height="10"/></Image>)");
}

TEST_F(deepzoom, item_tiles_are_the_file_s_tiles_and_nothing_else)
{
    const auto item = add("/p/a.jpg");
    tile(item, 300, 200);
    const std::string files = base + std::to_string(item->id) + "_files/";
    {
        const auto& r = request(files + "0/0_0.jpg");
        ASSERT_EQ(r.status(), 200);
        EXPECT_NE(r.header_block().find("Content-Type: image/jpeg\r\n"), std::string_view::npos);
        EXPECT_EQ(jpeg_size(r.body_text()), (media::bitmap_size{1, 1}));
    }
    // Level 9 is the full size, as 2^9 = 512 is the first power of two not below 300. Column 1
    // starts at pixel 256 less the overlap of 1, at 255, and runs to the right edge: 300 - 255 =
    // 45 wide. The height of 200 fits in one row.
    EXPECT_EQ(jpeg_size(get_text(files + "9/1_0.jpg")), (media::bitmap_size{300 - 255, 200}));

    // Tiles that the pyramid does not hold, and paths that are not tiles.
    struct status_case {
        std::string path;
        const char* method;
        int status;
    };
    const std::string id = std::to_string(item->id);
    // At level 9 the 300 x 200 picture has columns 0 and 1 and one row, and at level 8 it is 150 x
    // 100 and fits in one tile, hence the 404s for 9/2_0, 9/0_1 and 8/1_0. An id or level that
    // fits its number but names nothing gives 404; 99999999999 does not fit in 32 bits and gives
    // 500.
    const status_case cases[] = {
        {files + "40/0_0.jpg", "GET", 404},
        {files + "9/2_0.jpg", "GET", 404},
        {files + "9/0_1.jpg", "GET", 404},
        {files + "8/1_0.jpg", "GET", 404},
        {files + "0/0_0.jpg", "POST", 405},
        {files + "0/0_0.jpg", "HEAD", 200},
        {base + "99999999999_files/0/0_0.jpg", "GET", 500},
        {files + "99999999999/0_0.jpg", "GET", 500},
        {base + "77_files/0/0_0.jpg", "GET", 404},
        {"/catalog/999/_tile/" + id + "_files/0/0_0.jpg", "GET", 404},
        {base + id + ".dzi", "POST", 405},
        {base + "77.dzi", "GET", 404},
    };
    for (const status_case& c : cases) EXPECT_EQ(request(c.path, c.method).status(), c.status) << c.method << " " << c.path;

    const auto untiled = add("/p/b.jpg");
    EXPECT_EQ(request(base + std::to_string(untiled->id) + "_files/0/0_0.jpg").status(), 404);
    EXPECT_EQ(request(base + std::to_string(untiled->id) + ".dzi").status(), 404) << "no tiles to describe";
}

// A deleted tile file is not found; a damaged, foreign or hostile one fails
// the requests that read it, with one log line apiece, and costs no more
// than a good one.
TEST_F(deepzoom, deleted_damaged_and_hostile_tile_files_fail_their_own_requests_alone)
{
    const auto good = add("/p/good.jpg");
    tile(good, 300, 200);
    const auto bad = add("/p/bad.jpg");
    tile(bad, 300, 200);
    // The intact bytes are kept from the start, because the bad item's file is removed and
    // replaced in each case, while the cut and damaged variants are all made from this copy.
    const std::string whole = read_file(tile_path(bad));

    using zandor_test::stored_part;
    using zandor_test::tile_description;
    using zandor_test::zeros_part;
    // Puts the mimetype entry first and the description second, ahead of any tiles. The parts are
    // taken by value, so the caller's own part stays usable for other cases.
    const auto tile_file = [](zandor_test::zip_part metadata, std::vector<zandor_test::zip_part> tiles = {}) {
        tiles.insert(tiles.begin(), {stored_part("mimetype", "application/x-tilefile+zip"), std::move(metadata)});
        return zandor_test::zip_file(tiles);
    };
    // Wraps a 1 in the given number of brackets and hangs it on a description that is otherwise
    // good, so that nothing but the nesting can be at fault. A depth of 2 with square brackets
    // gives "deep":[[1]].
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return tile_description(300, 200, 256, 1, ",\"deep\":" + text);
    };
    // An entry with 10 bytes of data whose recorded size is then raised to 3.9 billion. That still
    // fits the 32 bits of a plain zip size field, so the claim is well formed though false.
    zandor_test::zip_part lying = stored_part("0/0_0.jpg", "jpeg bytes");
    lying.size = 3'900'000'000u;

    struct broken_case {
        const char* name;
        std::string content;  // empty: no file
        int tile_status;
        int dzi_status;
        const char* reason;  // logged for each request that fails with 500
    };
    // When the description is at fault, both requests fail; when a tile entry is, the .dzi still
    // gives 200, since it needs the description alone. The reason tells where a file was refused:
    // the 100,000-deep description, some 600,000 bytes long, ends with the archive error like the
    // 1.5 GB claim, while the 1,000-deep one, about 2,000 bytes, ends as invalid metadata.
    const broken_case cases[] = {
        {"deleted", "", 404, 404, "File does not exists."},
        {"not a zip", "this is not a zip archive", 500, 500, "Cannot open file."},
        {"cut short", whole.substr(0, whole.size() / 2), 500, 500, "Cannot open file."},
        {"end cut off", whole.substr(0, whole.size() - 10), 500, 500, "Cannot open file."},
        {"description nested 100,000 deep", tile_file(stored_part("metadata.json", nested(100'000, "{\"a\":", "}"))),
         500, 500, "Archive operation failed."},
        {"description nested past the bound", tile_file(stored_part("metadata.json", nested(1000, "[", "]"))), 500, 500,
         "Invalid metadata."},
        {"description that claims 1.5 GB", tile_file(zeros_part("metadata.json", 1'500'000'000u)), 500, 500,
         "Archive operation failed."},
        {"tile that claims 1.5 GB",
         tile_file(stored_part("metadata.json", tile_description(300, 200)), {zeros_part("0/0_0.jpg", 1'500'000'000u)}),
         500, 200, "Archive operation failed."},
        {"stored tile that claims 3.9 GB",
         tile_file(stored_part("metadata.json", tile_description(300, 200)), {lying}), 500, 200,
         "Archive operation failed."},
    };
    const std::string bad_tile = base + std::to_string(bad->id) + "_files/0/0_0.jpg";
    const std::string bad_dzi = base + std::to_string(bad->id) + ".dzi";
    const std::string good_tile = base + std::to_string(good->id) + "_files/0/0_0.jpg";
    for (const broken_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so that the case with empty content simply leaves no file. The stream
        // that writes the next content is a temporary: it closes, and so flushes, at the end of
        // its statement, before the first request.
        std::filesystem::remove(tile_path(bad));
        if (!c.content.empty()) std::ofstream(tile_path(bad), std::ios::binary) << c.content;
        // Several cases share a reason and the log keeps growing, so the test counts what each
        // case adds and not the total.
        const std::size_t before = occurrences(log_text(), c.reason);
        EXPECT_EQ(request(bad_tile).status(), c.tile_status);
        // Must come before the next request, which resets this same response. The limit is 16 MiB,
        // far below the sizes claimed, so a buffer made to a claimed size would show up here.
        EXPECT_LT(response.body().capacity, 16u << 20) << "nothing inflated";
        EXPECT_EQ(request(bad_dzi).status(), c.dzi_status);
        // Counts the statuses of 500: 2 for a broken archive, 1 when just the tile entry lies, and
        // 0 for the deleted file, whose 404s must add no line with that reason.
        const std::size_t failed = (c.tile_status == 500) + (c.dzi_status == 500);
        EXPECT_EQ(occurrences(log_text(), c.reason), before + failed) << "one line for each failed request";
        EXPECT_EQ(request(good_tile).status(), 200);
    }

    // A tile whose stored bytes were damaged fails its checksum.
    std::string damaged = whole;
    const auto at = damaged.find("0/0_0.jpg");
    ASSERT_NE(at, std::string::npos);
    // The first match is the name in the entry's local header, as a zip keeps its directory at the
    // end. 9 steps over the name and 20 more go into the data. The XOR with a value other than
    // zero is sure to change the byte, while the names, sizes and directory stay intact, so the
    // checksum has to catch it.
    damaged[at + 9 + 20] ^= 0x55;  // inside the first tile's data
    std::filesystem::remove(tile_path(bad));
    std::ofstream(tile_path(bad), std::ios::binary) << damaged;
    EXPECT_EQ(request(bad_tile).status(), 500);
    EXPECT_EQ(request(good_tile).status(), 200);
}

// An HTTP thread reads no tile file's directory: the first request for a
// file, good or bad, and the first after it changed, go on on the pool; the
// next are answered at once, from the index or the failure kept.
TEST_F(deepzoom, tile_files_are_indexed_on_the_pool_never_on_an_http_thread)
{
    const auto item = add("/p/a.jpg");
    tile(item, 300, 200);
    const std::string id = std::to_string(item->id);
    // Width, height and tile size all say 2,000,000,000, so a limit worked out from the
    // description would let the 1 GiB tile through. Both the .dzi and the tile are expected to
    // fail with 500.
    const std::string self_bounding = zandor_test::zip_file(
        {zandor_test::stored_part("metadata.json", zandor_test::tile_description(2000000000, 2000000000, 2000000000)),
         zandor_test::zeros_part("0/0_0.jpg", 1u << 30)});
    // Counts on across both files and both paths, so the four times set are 10, 20, 30 and 40
    // seconds ahead of the clock and no file state has the modification time of an earlier one.
    int touches = 0;
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good ? "a good file" : "a description that sets its own bounds");
        if (!good) {
            std::ofstream(dir.path() + "/bad.tfz", std::ios::binary) << self_bounding;
            // The new file is written under another name and renamed into place, so the item's
            // path leads to a complete file at any moment.
            std::filesystem::rename(dir.path() + "/bad.tfz", tile_path(item));
        }
        const int status = good ? 200 : 500;
        for (const std::string& path : {base + id + ".dzi", base + id + "_files/0/0_0.jpg"}) {
            SCOPED_TRACE(path);
            // Touched, so that the file is one not read before.
            const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + ++touches * 10, 0}};
            // The access time is left as it is and the modification time moves forward. Without
            // this the second path would find the file already indexed by the first, and its first
            // request would not be deferred.
            ASSERT_EQ(::utimensat(AT_FDCWD, tile_path(item).c_str(), later, 0), 0);
            EXPECT_EQ(get_on_http_thread(path), std::make_pair(true, status)) << "the first, on the pool";
            EXPECT_EQ(get_on_http_thread(path), std::make_pair(false, status)) << "then at once";
        }
    }
}

// Of the tiles of a file indexed, an HTTP thread copies a stored one up to
// a brief read; a larger or deflated one is read on the pool.
TEST_F(deepzoom, tiles_beyond_a_brief_copy_are_read_on_the_pool)
{
    const auto item = add("/p/a.jpg");
    tile(item, 300, 200);
    constexpr std::uint64_t brief = media::tiling::tile_index::max_brief_read;
    using zandor_test::stored_part;
    std::ofstream(tile_path(item), std::ios::binary | std::ios::trunc) << zandor_test::zip_file({
        stored_part("metadata.json", zandor_test::tile_description(300, 200)),
        stored_part("0/0_0.jpg", "small"),
        zandor_test::deflated_part("1/0_0.jpg", "small, deflated"),
        stored_part("2/0_0.jpg", std::string(brief, 'b')),
        stored_part("3/0_0.jpg", std::string(brief + 1, 'b')),
    });
    const std::string id = std::to_string(item->id);
    // The .dzi request gets the indexing out of the way. Without it the first tile below would be
    // deferred for the index, and the table would not show what the tile's own size and storage
    // decide.
    EXPECT_EQ(get_on_http_thread(base + id + ".dzi"), std::make_pair(true, 200)) << "indexed on the pool";
    struct tile_case {
        const char* level;
        bool on_the_pool;
        int status;
    };
    // Levels 2 and 3 sit on both sides of the limit: a stored tile of exactly max_brief_read bytes
    // is copied at once, one byte more goes to the pool. Level 1 is tiny but deflated and goes
    // there too. Level 9 belongs to a 300 x 200 pyramid but was not put in the archive, which the
    // index can tell without reading a tile.
    for (const tile_case& c : {tile_case{"0", false, 200}, tile_case{"1", true, 200}, tile_case{"2", false, 200},
                               tile_case{"3", true, 200}, tile_case{"9", false, 404}}) {
        SCOPED_TRACE(c.level);
        // Asked twice, because reading a tile on the pool must not change the answer: the next
        // request for it is deferred again.
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ(get_on_http_thread(base + id + "_files/" + c.level + "/0_0.jpg"),
                      std::make_pair(c.on_the_pool, c.status));
    }
}

// A tile larger than a piece goes out a piece at a time through the file
// opened for it: its item is free meanwhile, and a file renamed over it
// does not change what is sent.
TEST_F(deepzoom, a_large_tile_goes_in_pieces_without_holding_its_item)
{
    const auto item = add("/p/a.jpg");
    tile(item, 300, 200);
    std::string content;
    // Fills more than three pieces with running numbers, "0,1,2,...", so that a piece lost,
    // repeated or out of order changes the text, and the last piece is not a full one.
    for (int i = 0; content.size() < 3 * http_response::piece_size + 5; ++i) content += std::to_string(i) + ",";
    using zandor_test::stored_part;
    const std::string file =
        zandor_test::zip_file({stored_part("metadata.json", zandor_test::tile_description(300, 200)),
                               stored_part("0/0_0.jpg", content), zandor_test::deflated_part("1/0_0.jpg", content)});
    const std::string files = base + std::to_string(item->id) + "_files/";
    // The commits that made the item lock it too, on the pool.
    for (int i = 0; i < 60000 && catalog->pending_batches() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Runs once for the stored copy and once for the deflated copy of the same content. The file
    // is written afresh in each round, since the round before left something that is no tile file
    // in its place.
    for (const char* level : {"0", "1"}) {
        SCOPED_TRACE(level);
        std::ofstream(tile_path(item), std::ios::binary | std::ios::trunc) << file;
        const auto& r = request(files + level + "/0_0.jpg");
        ASSERT_EQ(r.status(), 200);
        EXPECT_NE(r.header_block().find("Content-Length: " + std::to_string(content.size()) + "\r\n"),
                  std::string_view::npos);
        mc::locked_record_ptr held;
        // The lock is tried, not waited for: if the unfinished answer still held the item, this
        // would fail at once instead of hanging.
        EXPECT_TRUE(catalog->try_lock_item(item, false, held)) << "the item is free while the tile is sent";
        held.reset();
        std::ofstream(dir.path() + "/other.tfz", std::ios::binary) << "not a tile file";
        // A rename gives the path a new file and leaves the old one readable through the handle
        // already open. Overwriting the file in place would instead change the bytes still to be
        // sent.
        std::filesystem::rename(dir.path() + "/other.tfz", tile_path(item));
        EXPECT_TRUE(response.has_pieces()) << "read and checked on its first answer";
        const std::string sent = zandor_test::whole_body(response);
        // Compared inside EXPECT_TRUE, so that a mismatch prints the size and not two very long
        // texts.
        EXPECT_TRUE(sent == content) << sent.size();
    }
    // A file written anew is checked again; once checked, a stored tile
    // goes from its file as it lies there; a compressed one is inflated a
    // piece at a time every time.
    std::ofstream(tile_path(item), std::ios::binary | std::ios::trunc) << file;
    const struct {
        const char* level;
        bool from_file;
    } answers[] = {{"0", false}, {"0", true}, {"1", false}, {"0", true}};
    // The order matters: the first request for level 0 checks the tile and sends pieces, the
    // second goes straight from the file. The last one, after level 1 was asked for, shows that
    // another tile's request does not undo the check.
    for (const auto& a : answers) {
        SCOPED_TRACE(a.level);
        const auto& r = request(files + a.level + "/0_0.jpg");
        ASSERT_EQ(r.status(), 200);
        EXPECT_EQ(response.file() != nullptr, a.from_file);
        EXPECT_EQ(response.has_pieces(), !a.from_file);
        EXPECT_TRUE(zandor_test::whole_body(response) == content);
    }
}

// A tile is never read while its item's batch holds the item to rewrite its
// tile file: the request waits for the lock (on the pool, when it came to an
// HTTP thread) and then reads the file that the batch left.
TEST_F(deepzoom, a_tile_waits_for_the_batch_that_rewrites_its_file)
{
    const auto item = add("/p/a.jpg");
    tile(item, 300, 200);
    const std::string path = base + std::to_string(item->id) + "_files/9/0_0.jpg";
    std::string answer = get_text(path);  // the file is indexed now
    // The commits that made the item lock it too, on the pool: once they are
    // done, only the request can wait for it beside the batch below.
    for (int i = 0; i < 60000 && catalog->pending_batches() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(catalog->pending_batches(), 0u);
    for (const bool on_http_thread : {false, true}) {
        SCOPED_TRACE(on_http_thread ? "on an HTTP thread" : "on a thread that may wait");
        // The batch is played by this thread: it holds the item's lock from here until the reset
        // below, and the request has to wait behind it.
        auto batch = catalog->lock_item(item, false);
        int status = 0;
        std::thread reader([&] {
            // Optional, because the mark must be absent in the first round and last for the whole
            // thread in the second.
            std::optional<io_thread_scope> serving;
            if (on_http_thread) serving.emplace(true);
            // Uses the fixture's request and response from the reader thread. This thread must
            // leave them, and status and answer too, alone until the join.
            const auto& r = request(path);
            status = r.status();
            answer = std::string(r.body_text());
        });
        // Until the request waits for the item (a generous bound).
        for (int i = 0; i < 60000 && batch->record()->count() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // One count is the batch's and the other the waiting request's. If the request read the
        // file without the lock, the count would stay at 1 and the loop above would run to its
        // bound.
        EXPECT_EQ(batch->record()->count(), 2) << "the request takes the item's lock";

        // The batch writes the file anew, of other pixels, and lets go.
        const std::string made = dir.path() + "/made.tfz";
        // 300 x 200 pixels of 3 bytes, so 900 bytes a row, in one flat grey: 30 in the first round
        // and 200 in the second. Each round's tile thus differs from the one before, and an answer
        // from the old file cannot match.
        std::vector<unsigned char> pixels(300 * 200 * 3, on_http_thread ? 200 : 30);
        media::tiling::pyramid_tiler tiler(nullptr, 1);
        ASSERT_TRUE(
            tiler.write({media::bitmap_info({300, 200}, media::pixel_formats::rgb24, 900), pixels.data()}, made, {})
                .complete);
        cutl::memory_buffer expected;
        {
            // Reads the expected tile straight from the new file with the tile reader, by-passing
            // the handlers. The block closes the file again before it is renamed.
            media::tiling::zip_tile_file written;
            written.open(made);
            cutl::io::memory_writer out(expected);
            written.read_tile({9, 0, 0}, &out);
        }
        // The file has to be in place before the lock is let go. The other way round, the request
        // could wake up and read the old file.
        std::filesystem::rename(made, tile_path(item));
        batch.reset();
        reader.join();
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(answer == expected.view()) << "the tile of the file that the batch wrote";
    }
}

TEST_F(deepzoom, collection_documents_name_every_item)
{
    // The name holds the characters that XML needs escaped and the control character 1, which XML
    // 1.0 does not allow at all. The first come out as entities; the last is expected to vanish,
    // leaving "c.jpg".
    const auto first = add("/photos/2018/Trip/a<b&\"c\x01.jpg", 4000, 3000);
    tile(first, 400, 300);
    add("/photos/2018/no-size.mov", 0, 0);
    const auto third = add("/img.jpg", 64, 48);

    const std::string cxml = get_text(base + "all.cxml");
    EXPECT_TRUE(cxml.starts_with(declaration + "<Collection SchemaVersion=\"1\" xml:lang=\"en\"")) << cxml;
    EXPECT_NE(cxml.find(R"(<Items ImgBase=")" + base + R"(all.dzc">)"), std::string::npos) << cxml;
    EXPECT_NE(cxml.find(R"(<Item Id=")" + std::to_string(first->id) + R"(" Img="#)" + std::to_string(first->id) +
                        R"("><Facets><Facet Name="FileName"><String Value="a&lt;b&amp;&quot;c.jpg"/></Facet>)"),
              std::string::npos)
        << cxml;
    EXPECT_NE(cxml.find(R"(<String Value=".../2018/Trip"/>)"), std::string::npos);
    EXPECT_NE(cxml.find(R"(<String Value="4000 x 3000"/>)"), std::string::npos);
    EXPECT_NE(cxml.find(R"(<Item Id=")" + std::to_string(third->id) + "\""), std::string::npos);
    // The trailing space in the searched text keeps the enclosing "<Items" element out of the
    // count.
    EXPECT_EQ(occurrences(cxml, "<Item "), 2u) << "the item without a size is no image";
    EXPECT_TRUE(cxml.ends_with("</Items></Collection>")) << cxml.substr(cxml.size() - 40);

    const std::string dzc = get_text(base + "all.dzc");
    // The first item has a tile file, so its Size is that file's 400 x 300 and not the recorded
    // 4000 x 3000; the third has none and gets its recorded 64 x 48. N runs 0, 1 without a gap for
    // the item left out, while Id and Source keep the catalog's own id.
    EXPECT_EQ(dzc, declaration + R"(<Collection MaxLevel="8" TileSize="256" Format="jpg" NextItemId="3" xmlns=")" +
                       deep_zoom_ns + R"("><Items>)" + R"(<I N="0" Id=")" + std::to_string(first->id) +
                       R"(" Source=")" + base + std::to_string(first->id) + R"(.dzi"><Size Width="400" Height="300"/></I>)" +
                       R"(<I N="1" Id=")" + std::to_string(third->id) + R"(" Source=")" + base +
                       std::to_string(third->id) + R"(.dzi"><Size Width="64" Height="48"/></I>)" + "</Items></Collection>");

    // Later requests get the bytes made for the first, and a collection
    // built again writes them alike.
    EXPECT_EQ(get_text(base + "all.cxml"), cxml);
    EXPECT_EQ(get_text(base + "all.dzc"), dzc);
    // The result is true when a collection was there to remove, so this also shows that the
    // requests above had left one in the cache.
    EXPECT_TRUE(media::tiling::cache::remove_collection(*catalog, media::tiling::cache::all_items));
    EXPECT_EQ(get_text(base + "all.dzc"), dzc);
    EXPECT_EQ(get_text(base + "all.cxml"), cxml);

    struct status_case {
        std::string path;
        int status;
    };
    // There is no collection named foo, and level 9 lies beyond the MaxLevel of 8, so both give
    // 404. The level 99999999999 does not fit in 32 bits and gives 500, as for an item's tiles.
    for (const status_case& c : {status_case{base + "foo.cxml", 404}, status_case{base + "foo.dzc", 404},
                                 status_case{"/catalog/999/_tile/all.cxml", 404},
                                 status_case{base + "foo_files/0/0_0.jpg", 404},
                                 status_case{base + "all_files/9/0_0.jpg", 404},
                                 status_case{base + "all_files/99999999999/0_0.jpg", 500}})
        EXPECT_EQ(request(c.path).status(), c.status) << c.path;
    EXPECT_EQ(request(base + "all.cxml", "POST").status(), 405);
}

// A large document goes from the one kept, never copied for one answer.
TEST_F(deepzoom, large_collection_documents_are_sent_from_the_one_kept)
{
    // The padding alone comes to 150 x 100 = 15,000 characters. The ASSERT on the size below
    // guards the premise: a document within one piece would not put the case to the test.
    for (int i = 0; i < 150; ++i)
        add("/photos/2018/Trip/" + std::string(100, 'n') + std::to_string(i) + ".jpg", 64, 48);
    const std::string whole = get_text(base + "all.cxml");
    ASSERT_GT(whole.size(), http_response::piece_size);
    EXPECT_TRUE(whole.ends_with("</Items></Collection>"));
    // The address is kept just to be compared with the next answer's; the request after this one
    // resets the response that the view came from.
    const char* const kept = request(base + "all.cxml").body_text().data();
    const auto& again = request(base + "all.cxml");
    EXPECT_EQ(again.body_text().data(), kept) << "the kept bytes, not a copy";
    EXPECT_EQ(again.body_text(), whole);
}

TEST_F(deepzoom, selection_and_removal_change_the_documents)
{
    for (const char* name : {"/p/1.jpg", "/p/2.jpg", "/p/3.jpg"}) add(name);
    const std::string catid = catalog->catid();
    // A selection that is empty still has a document, with status 200 and no items in it.
    EXPECT_TRUE(get_text(base + "sel.cxml").ends_with("<Items ImgBase=\"" + base + "sel.dzc\"></Items></Collection>"));
    rpc("set_selection", R"({"catid":")" + catid + R"(","range":"2-3"})");
    std::string sel = get_text(base + "sel.cxml");
    EXPECT_EQ(occurrences(sel, "<Item "), 2u);
    EXPECT_NE(sel.find("<Item Id=\"2\""), std::string::npos);
    EXPECT_EQ(occurrences(get_text(base + "all.cxml"), "<Item "), 3u);
    // Sets the selection anew and does not add to it: after "2-3" and then "1", item 1 alone is
    // left.
    rpc("set_selection", R"({"catid":")" + catid + R"(","range":"1"})");
    sel = get_text(base + "sel.cxml");
    EXPECT_EQ(occurrences(sel, "<Item "), 1u);
    EXPECT_NE(sel.find("<Item Id=\"1\""), std::string::npos);

    // Item 1 is the one selected at this point, so its removal has to empty the selection as well
    // as shorten the full collection from 3 items to 2.
    rpc("remove_items", R"({"catid":")" + catid + R"(","range":"1"})");
    EXPECT_EQ(occurrences(get_text(base + "all.cxml"), "<Item "), 2u);
    EXPECT_EQ(occurrences(get_text(base + "all.dzc"), "<I "), 2u);
    EXPECT_EQ(occurrences(get_text(base + "sel.cxml"), "<Item "), 0u);
}

// The cache keeps at most what the catalog's items and selection now are:
// a command that changes them drops the collections it changes, before it
// acts, and a command that reads them keeps them.
TEST_F(deepzoom, commands_drop_the_collections_they_change)
{
    for (const char* name : {"/p/1.jpg", "/p/2.jpg", "/p/3.jpg"}) add(name);
    // Leaves the JSON object open on purpose; the params of each case add their members and the
    // closing brace.
    const std::string catid = R"({"catid":")" + catalog->catid() + "\"";
    const std::string folder = dir.path() + "/photos";
    std::filesystem::create_directory(folder);
    std::ofstream(folder + "/one.jpg") << "not a picture";
    struct command_case {
        const char* method;
        std::string params;
        bool all_kept;
        bool selection_kept;
    };
    // The flags say which collection must still be cached after the command. A new selection
    // leaves the full collection alone. Removing item 3 drops the selection's collection too,
    // although the selection set just before holds item 2.
    const command_case cases[] = {
        {"scan", catid + R"(,"source":")" + folder + "\"}", false, false},
        {"review", catid + R"(,"source":")" + folder + "/one.jpg\"}", false, false},
        {"import", catid + R"(,"range":"1"})", false, false},
        {"set_selection", catid + R"(,"range":"2"})", true, false},
        {"remove_items", catid + R"(,"range":"3"})", false, false},
        {"get_selection", catid + R"(,"first":0,"count":9,"filter":"*"})", true, true},
        {"get_stats", catid + R"(,"first":0,"count":9})", true, true},
        {"dir", catid + R"(,"source":")" + dir.path() + "\"}", true, true},
    };
    const auto cache = media::tiling::cache::instance();
    ASSERT_TRUE(cache);
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.method);
        // Builds both collections anew in each round, since the checks below take them out of the
        // cache. No case then depends on what the one before it left.
        get_text(base + "all.cxml");
        get_text(base + "sel.cxml");
        rpc(c.method, c.params);
        // The removal serves as the probe: it returns true only if the command had left the
        // collection in the cache.
        EXPECT_EQ(media::tiling::cache::remove_collection(*catalog, media::tiling::cache::all_items), c.all_kept);
        EXPECT_EQ(media::tiling::cache::remove_collection(*catalog, media::tiling::cache::selection), c.selection_kept);
    }
}

TEST_F(deepzoom, collection_tiles_are_composed_and_a_broken_item_fails_only_its_tiles)
{
    const auto first = add("/p/1.jpg");
    tile(first, 300, 200);
    const auto small = add("/p/2.jpg", 100, 80);
    tile(small, 100, 80);
    // At level 8 an item fills a tile of its own, and at the lower levels several share one. 8/5_5
    // lies where there is no item and sel_files belongs to an empty selection; both still give a
    // full 256 x 256 tile.
    for (const char* tile_name : {"all_files/0/0_0.jpg", "all_files/8/0_0.jpg", "all_files/8/1_0.jpg",
                                  "all_files/7/0_0.jpg", "all_files/8/5_5.jpg", "sel_files/3/0_0.jpg"}) {
        const auto& r = request(base + tile_name);
        ASSERT_EQ(r.status(), 200) << tile_name;
        EXPECT_NE(r.header_block().find("Content-Type: image/jpeg\r\n"), std::string_view::npos);
        EXPECT_EQ(jpeg_size(r.body_text()), (media::bitmap_size{256, 256})) << tile_name;
    }

    // Rewritten as a review would, which commits the item: the collection
    // and its composed tiles are made again.
    std::ofstream(tile_path(small), std::ios::binary | std::ios::trunc) << "broken";
    zandor_test::commit_item(catalog, small);
    // The second item has N = 1 and stands alone in tile 1_0 of level 8, so its broken file
    // concerns this tile and not the neighbour 0_0.
    const std::string failing = base + "all_files/8/1_0.jpg";
    EXPECT_EQ(request(failing).status(), 404);
    EXPECT_EQ(occurrences(log_text(), failing + ": Cannot open file."), 1u) << log_text();
    EXPECT_EQ(request(base + "all_files/8/0_0.jpg").status(), 200) << "the other item's own tile";
}

// A canvas tile is composed once per collection: later requests get its
// bytes, whatever tile file changed meanwhile, until the collection goes.
TEST_F(deepzoom, composed_canvas_tiles_are_kept_with_their_collection_and_go_with_it)
{
    const auto cache = media::tiling::cache::instance();
    const auto first = add("/p/1.jpg");
    tile(first, 300, 200);
    const auto second = add("/p/2.jpg");
    tile(second, 300, 200);
    const std::string level0 = base + "all_files/0/0_0.jpg";
    const std::string composed = get_text(level0);
    EXPECT_EQ(cache->tile_count(), 1u);
    // The cache counts the bytes of the encoded tile as sent, so with one tile kept the total
    // equals the length of that body.
    EXPECT_EQ(cache->tile_bytes(), composed.size());
    EXPECT_EQ(get_text(base + "all_files/0/3_7.jpg"), composed) << "the same tile by another name";
    EXPECT_FALSE(get_text(base + "sel_files/0/0_0.jpg").empty());
    EXPECT_EQ(cache->tile_count(), 2u) << "the selection's tiles are its own";

    // Taking away a source file without a commit leaves the collection as it was. An answer with
    // the old bytes can then come from nothing but the kept tile.
    std::filesystem::remove(tile_path(second));
    EXPECT_EQ(get_text(level0), composed) << "kept, not composed again";

    EXPECT_TRUE(media::tiling::cache::remove_collection(*catalog, media::tiling::cache::all_items));
    EXPECT_EQ(cache->tile_count(), 1u) << "the collection's tiles went with it";
    // The same request gave 200 while the tile was kept. The 404 now shows that the removal made
    // it be composed again, from a file that is gone.
    EXPECT_EQ(request(level0).status(), 404) << "composed again, without the second item's tile file";

    // Clears what is left, here the selection's one tile, and both totals must come back to zero.
    media::tiling::cache::clear();
    EXPECT_EQ(cache->tile_count(), 0u);
    EXPECT_EQ(cache->tile_bytes(), 0u);
}

TEST_F(deepzoom, composed_canvas_tiles_change_when_items_are_added)
{
    const auto first = add("/p/1.jpg");
    tile(first, 300, 200);
    const std::string level7 = base + "all_files/7/0_0.jpg";
    // Taken while there is one item. At level 7 a cell is 128 pixels, so a tile has room for 2 x 2
    // items and the second one will fall beside the first.
    const std::string before = get_text(level7);
    const std::string dzc = get_text(base + "all.dzc");

    // A batch of a scan, committed: the second item falls on the same tile.
    const auto second = add("/p/2.jpg");
    tile(second, 300, 200);
    const std::string after = get_text(level7);
    EXPECT_NE(after, before);
    EXPECT_NE(get_text(base + "all.dzc"), dzc);
    EXPECT_EQ(media::tiling::cache::instance()->tile_count(), 1u) << "the older collection's tiles went";

    // The second item's cell, the top right quarter, is no longer black.
    media::jpeg_decoder decoder(nullptr);
    cutl::io::memory_reader in(after.data(), after.size());
    cutl::memory_buffer pixels;
    cutl::io::memory_writer out(pixels);
    media::decode_request rgb;
    rgb.pixel_format = media::pixel_formats::rgb24;
    decoder.decode(rgb, &in, &out);
    const std::uint64_t stride = decoder.output_info.stride;
    // Row 40, column 168, at 3 bytes a pixel: 40 pixels into the second cell both ways. The 300 x
    // 200 picture is 75 x 50 at level 7, so the point lies within it. The other point, 200 by 200,
    // is in the lower right cell, which has no item. The limits of 60 and 10 leave room for JPEG
    // loss.
    EXPECT_GT(pixels.data[40 * stride + (128 + 40) * 3], 60) << "the grey item at its place";
    EXPECT_LT(pixels.data[200 * stride + 200 * 3], 10) << "black where no item is";
}

TEST_F(deepzoom, a_cached_dzc_answers_while_another_catalog_s_build_waits)
{
    add("/p/1.jpg");
    // Builds and caches this catalog's document before anything is held, so that the later request
    // for it has nothing left to build.
    const std::string dzc = get_text(base + "all.dzc");

    const auto other = mc::engine::instance()->open_catalog(dir.path() + "/other", true, "", "", mc::layout_default);
    const auto item = zandor_test::add_item(other, "/q/1.jpg");
    const std::string other_dzc = "/catalog/" + other->catid() + "/_tile/all.dzc";
    // The other build waits for the item, as behind a workflow's batch.
    auto held = other->lock_item(item, false);
    // Runs on a thread of its own with its own request and response, because it will block on the
    // held item while another request is made beside it.
    auto building = std::async(std::launch::async, [&] { return get_apart(other_dzc); });
    const auto waits = [&] { return held->record()->count() >= 2; };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!waits() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Without this check the test could pass for the wrong reason: a build that had not yet
    // reached the item would not be in anyone's way.
    ASSERT_TRUE(waits()) << "the build waits on the item";

    // A generous watchdog: on failure the item is let go and all finish.
    auto cached = std::async(std::launch::async, [&] { return get_apart(base + "all.dzc"); });
    // Waits with a limit instead of calling get(), so that a cached answer stuck behind the other
    // build becomes a failed check and not a test that hangs.
    const bool answered = cached.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Let go before any result is fetched: the get() calls below wait without a limit, and the
    // build cannot finish while the item is held.
    held.reset();
    EXPECT_TRUE(answered) << "the cached .dzc waited for another catalog's build";
    EXPECT_EQ(cached.get(), std::make_pair(200, dzc));
    const auto built = building.get();
    EXPECT_EQ(built.first, 200);
    EXPECT_NE(built.second.find("<I N=\"0\" Id=\"" + std::to_string(item->id) + "\""), std::string::npos) << built.second;
}

}  // namespace
