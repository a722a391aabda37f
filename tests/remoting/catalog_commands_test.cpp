/*
 * Checks how catalog items, command output and folder entries turn into JSON rows, and how a page
 * of rows is cut when memory is short. The row tests call the converters directly on items built
 * by hand, with no catalog behind them. The memory tests give a budget plain functions for its
 * ceilings, so each case sets the free room itself. The last part opens a catalog in a temporary
 * folder and sends GET requests from a second thread, to see when an item's lock holds the answer
 * back.
 */
#include <remoting/cmd_procedure.hpp>
#include <remoting/hnd_catalog.hpp>
#include <remoting/media_columns.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include <cutl/heap.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/mediacat.hpp>
#include <mediacat/path_resolver.hpp>

#include <remoting/dispatch_tables.hpp>
#include <server/access_policy.hpp>
#include <server/connection.hpp>
#include <server/handler_dispatcher.hpp>

#include "temp_dir.hpp"

namespace {

using namespace media::remoting;
namespace mc = media::cataloging;
using nlohmann::json;
using namespace std::chrono_literals;

mc::media_item_ptr make_item(std::int32_t id, const std::string& uri)
{
    return std::make_shared<mc::basic_media_item>(id, cutl::dual_string("vol"), uri, "00AB", cutl::dual_string("a"),
                                                  cutl::dual_string(std::to_string(id)));
}

TEST(item_rows, carry_37_columns_and_show_unset_times_as_null)
{
    const row_converter converter(nullptr);
    auto plain = make_item(7, "");
    plain->source_size = 1234;
    json row = json::object();
    media_columns::item_to_properties(converter, plain, row);
    // An empty uri is left out of the row, while an unset time keeps its column and holds null, so
    // the 37 include the null ones.
    EXPECT_EQ(row.size(), 37u);
    EXPECT_FALSE(row.contains("uri"));
    EXPECT_EQ(row["s_sch"], "") << "scheme 0 is written as an empty text";
    EXPECT_TRUE(row["s_time"].is_null());
    EXPECT_TRUE(row["capture"].is_null());
    EXPECT_EQ(row["id"], 7u);
    EXPECT_EQ(row["s_size"], 1234u);
    EXPECT_EQ(row["folder"], "a");

    auto device = make_item(-1, "wpd://usb-1-2-3/DCIM/1.jpg");
    device->capture_time.set(boost::posix_time::ptime(boost::gregorian::date(2024, 1, 31),
                                                      boost::posix_time::time_duration(23, 59, 59)));
    row = json::object();
    media_columns::item_to_properties(converter, device, row);
    EXPECT_EQ(row["s_sch"], "wpd:");
    EXPECT_EQ(row["capture"], "2024-01-31T23:59:59");
    // The id -1 read as 32 unsigned bits is 2^32 - 1 = 4294967295.
    EXPECT_EQ(row["id"], 4294967295u) << "ids are written unsigned";
}

TEST(item_rows, statistics_are_whole_milliseconds)
{
    const row_converter converter(nullptr);
    auto item = make_item(3, "file:///x");
    // The run values are microseconds, divided by 1000 with the rest dropped: 1999 gives 1, 999
    // gives 0 and 2500000 gives 2500. Rounding would give 2 and 1 for the first two.
    item->run_values[mc::run_scan] = 1999;
    item->run_values[mc::run_import] = 999;
    item->run_values[mc::run_processing] = 2'500'000;
    json row = json::object();
    stats_columns::stats_to_properties(converter, item, row);
    EXPECT_EQ(row.size(), 10u);
    EXPECT_EQ(row["scan_t"], 1u);
    EXPECT_EQ(row["import_t"], 0u);
    EXPECT_EQ(row["proc_t"], 2500u);
    EXPECT_EQ(row["uid"], "00AB");
}

TEST(item_rows, page_conversion_skips_empty_entries)
{
    const row_converter converter(nullptr);
    // The null entry sits between two items: a placeholder row for it would make three rows, and
    // stopping at it would leave one.
    const std::vector<mc::media_item_ptr> entries{make_item(1, ""), nullptr, make_item(2, "")};
    json rows = json::array();
    const json params;
    rpc_request request("get_selection", "1", params);
    cmd_get_output::convert_page(request, converter, entries.begin(), entries.end(), rows,
                                 &stats_columns::stats_to_properties);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["id"], 2u);
    // convert_page appends to the array, so rows still holds the two from the first call, and an
    // empty range adds nothing.
    cmd_get_output::convert_page(request, converter, entries.end(), entries.end(), rows,
                                 &stats_columns::stats_to_properties);
    EXPECT_EQ(rows.size(), 2u);
}

// The room under the ceilings beyond what the calls hold already.
std::uint64_t room_beyond = 0;
// Adding room_beyond to what is used keeps the free room the same however much is used, so a case
// states its room as one number.
std::uint64_t some_room(std::uint64_t used) noexcept
{
    return used + room_beyond;
}
std::uint64_t no_room(std::uint64_t used) noexcept
{
    return used;
}

// A page whose rows do not fit beside what others hold is cut to what a
// small share holds, and the client pages on for the rest.
TEST(output_rows, a_page_without_room_is_cut_to_what_a_small_share_holds)
{
    constexpr std::uint64_t row = cmd_get_output::converted_row_bytes;
    constexpr std::uint64_t bound = 1u << 20;
    // Forty rows do not fit in room for 20, and the page then drops to small_share / row rows, not
    // to 20. Three rows pass with no room at all, as they fit in a small share. When one row alone
    // takes two small shares the page still has that row, so the client can always page on.
    const struct {
        const char* name;
        std::uint64_t room;         // under the ceilings
        std::uint64_t others_hold;  // of the bound
        std::uint64_t entries;
        std::uint64_t row_bytes;
        std::uint64_t rows;  // the page's
    } cases[] = {
        {"room for all", bound, 0, 40, row, 40},
        {"room for some", 20 * row, 0, 40, row, memory_budget::small_share / row},
        {"a row past a small share", 3 * memory_budget::small_share, 0, 3, 2 * memory_budget::small_share, 1},
        {"a few rows", 0, 0, 3, row, 3},
        {"beside a full bound", bound, bound, 40, row, memory_budget::small_share / row},
    };
    const json params;
    for (const auto& c : cases) {
        room_beyond = c.room;
        const auto budget = std::make_shared<memory_budget>(bound, 128u << 10, &some_room);
        // Both shares are named locals so that they last through claim_page: others keeps its part
        // of the bound taken, the full 1 MiB in the last case, and call starts at 0 for the
        // request to claim into.
        memory_budget::share others = budget->take(c.others_hold);
        memory_budget::share call = budget->take(0);
        rpc_request request("get_output", "1", params);
        request.budget_share = &call;
        const auto entry = std::make_shared<int>(1);
        const std::vector<std::shared_ptr<int>> entries(c.entries, entry);
        const auto end = cmd_get_output::claim_page(request, entries.begin(), entries.end(),
                                                    [&](const int&) { return c.row_bytes; });
        EXPECT_EQ(static_cast<std::uint64_t>(end - entries.begin()), c.rows) << c.name;
    }
}

// At rest, the room that the images' large blocks take comes back.
std::uint64_t images_room_at_rest(std::uint64_t) noexcept { return cutl::large_blocks_held(); }

// A share that could fit once the images' work gives back what it holds is
// refused for now, not for ever.
TEST(output_rows, a_share_that_fits_once_the_images_give_back_their_room_is_refused_for_now)
{
    // The 1 GiB bound is far above the 4 MiB page, so the ceiling decides here: no_room leaves
    // nothing free, and only what the images hold can come back.
    const auto budget = std::make_shared<memory_budget>(1u << 30, 128u << 10, &no_room, &images_room_at_rest);
    const std::uint64_t page = 4u << 20;
    EXPECT_FALSE(budget->could_fit(page));
    void* pixels = cutl::take_large_block(page);
    EXPECT_TRUE(budget->could_fit(page));
    memory_budget::share call = budget->take(0);
    const json params;
    rpc_request request("get_output", "1", params);
    request.budget_share = &call;
    // The exception type tells the two refusals apart: reply_refused while the room may come back,
    // std::bad_alloc once the images hold nothing and waiting cannot help.
    EXPECT_THROW(request.claim(page), reply_refused);
    cutl::give_back_large_block(pixels, page);
    EXPECT_THROW(request.claim(page), std::bad_alloc);
}

TEST(output_rows, velocity_of_rates)
{
    // The velocity is ten times the rate, cut to two decimals: 1.23456 gives 12.3456 and then
    // 12.34, where rounding would give 12.35.
    const struct {
        double rate;
        double vel;
    } rows[] = {{0.0, 0.0}, {0.005, 0.05}, {0.5, 5.0}, {1.23456, 12.34}, {10.0 / 3.0, 33.33}};
    for (const auto& r : rows) EXPECT_DOUBLE_EQ(cmd_get_output::velocity(r.rate), r.vel) << r.rate;
}

TEST(output_rows, optimize_records_keep_their_kinds)
{
    cutl::properties::props record;
    record.set_string("name", "a.jpg");
    record.set_int32("w", -5);
    record.set_uint32("h", 4294967295u);
    record.set_uint64("size", 1ull << 40);
    record.set_real("ratio", 0.5);
    // A value without a kind gets no member, not even a null: six are set here and five are
    // expected below.
    record.insert("none", cutl::properties::value());
    json row = json::object();
    cmd_get_output::record_to_properties(record, row);
    EXPECT_EQ(row, (json{{"name", "a.jpg"}, {"w", -5}, {"h", 4294967295u}, {"size", 1ull << 40}, {"ratio", 0.5}}));
    // Comparing json values takes signed and unsigned numbers of equal value as equal, so the
    // unsigned kind needs a check of its own.
    EXPECT_TRUE(row["h"].is_number_unsigned());
}

TEST(output_rows, dir_entries_without_a_time_have_null_modified)
{
    mc::dir_entry entry;
    entry.id = 4;
    entry.folder = cutl::dual_string("/x/a.jpg");
    entry.name = cutl::dual_string("a.jpg");
    entry.size = 1ull << 33;
    json row = json::object();
    cmd_get_output::dir_entry_to_properties(entry, row);
    EXPECT_EQ(row, (json{{"id", 4}, {"parent", 0}, {"vol", ""}, {"folder", "/x/a.jpg"}, {"name", "a.jpg"},
                         {"size", 1ull << 33}, {"modified", nullptr}}));
}

// An item file served through the URL dispatcher while the test holds the
// item's lock the way a workflow batch does.
class item_files : public testing::Test {
protected:
    void SetUp() override
    {
        log = cutl::log_channel::create(dir.path(), "main");
        ASSERT_TRUE(mc::initialize(dir.path(), log));
        handler_dispatcher::instance(log, url_routes());
        const std::string root = dir.path() + "/cat";
        catalog = mc::engine::instance()->open_catalog(root, true, "", "", mc::layout_default);
        // No photo is written at this path; only the thumbnail is served, and it is put by hand
        // where the resolver says it belongs.
        item = catalog->find_or_add_item("file:", cutl::dual_string(""), cutl::dual_string("/photos/IMG_0001.JPG"));
        std::unique_ptr<mc::path_resolver> resolver;
        mc::make_path_resolver(catalog, resolver);
        thumbnail = resolver->thumbnail_path(*item, std::string_view(".jpg")).narrow;
        std::filesystem::create_directories(std::filesystem::path(thumbnail).parent_path());
        std::ofstream(thumbnail, std::ios::binary) << "thumbnail bytes";
    }
    void TearDown() override
    {
        // The fixture lets go of the catalog and the item before the engine they came from is shut
        // down.
        catalog.reset();
        item.reset();
        handler_dispatcher::release_instance();
        mc::shutdown();
    }

    // The status and body of a GET, answered on another thread.
    std::future<std::pair<int, std::string>> get(const std::string& path)
    {
        // launch::async forces a thread of its own; a deferred call would run on the test's
        // thread, and wait_for would report deferred, not timeout. The path is copied because the
        // caller's string may be gone by then, and the body because the response ends with the
        // lambda.
        return std::async(std::launch::async, [this, path] {
            http_request request;
            http_response response{"Zandor/0.1"};
            response.set_cors_origin({});
            const std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            (void)request.parse(text);
            request_handler(log, access_policy()).handle_request(request, response);
            return std::make_pair(static_cast<int>(response.status()), std::string(response.body_text()));
        });
    }

    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> log;
    mc::catalog_ptr catalog;
    mc::media_item_ptr item;
    std::string thumbnail;
};

TEST_F(item_files, are_read_under_the_item_lock)
{
    const std::string url = "/catalog/" + catalog->catid() + "/thumbnail/" + std::to_string(item->id) + ".jpg";
    auto exclusive = catalog->lock_item(item, false);
    auto answer = get(url);
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "served while a batch holds the item";
    exclusive.reset();
    // The 30 s are only a limit against a hang, and the wait ends as soon as the answer is there.
    // The 300 ms above must pass in full.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto [status, body] = answer.get();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.find("thumbnail bytes"), 0u) << body;

    // Readers share the lock: a reader holding it does not hold up the handler.
    const auto shared = catalog->lock_item(item, true);
    auto second = get(url);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.get().first, 200);
}

}  // namespace
