// The reads whose results the client sizes (a database's values, a
// device's content) count them in the budget of calls before they make
// them: beside a call that holds most of it, a large result is refused
// (503) with nothing written, a small one still goes, and alone each is
// answered.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <medialdb/medialdb.hpp>
#include <remoting/dispatch_tables.hpp>
#include <server/rpc_dispatcher.hpp>
#include <wpd/pdevice.hpp>

#include "../wpd/fake_universe.hpp"
#include "background_work.hpp"
#include "temp_dir.hpp"

namespace {

using media::remoting::json;
using media::remoting::rpc_call;
using media::remoting::rpc_dispatcher;
using media::wpd::fake::fake_node;

constexpr std::uint64_t bound = 4u << 20;
constexpr std::size_t KiB = 1024;

// A database whose values are written by it and one whose values are not,
// and a device of many objects.
struct fixture {
    fixture()
    {
        media::ldb::engine::create_instance();
        const auto engine = media::ldb::engine::instance();
        db = engine->open(dir / "written", dir.path(), "t");
        put(*db, "ascii", std::string(900 * KiB, 'a'));
        // Each byte takes six in the reply.
        put(*db, "controls", std::string(250 * KiB, '\x01'));
        for (const char* key : {"row1", "row2", "row3", "row4"}) put(*db, key, std::string(250 * KiB, 'r'));
        put(*db, "small", "v");

        // Values found by reading only, as in a folder that another run filled.
        auto filled = engine->open(dir / "filled", dir.path(), "t");
        put(*filled, "ascii", std::string(900 * KiB, 'a'));
        bool pending = false;
        engine->close(filled->dbid(), std::chrono::seconds(1), pending);
        reopened = engine->open(dir / "filled", dir.path(), "t");

        media::wpd::fake::fake_device_setup device;
        device.id = u"usb-04a9-3218-MANY";
        device.friendly_name = u"Many";
        device.nodes.push_back(zandor_test::node(u"s1", u"DEVICE", u"Card", fake_node::type::storage));
        for (int i = 0; i < 2000; ++i) {
            std::u16string id = u"f";
            for (const char digit : std::to_string(i)) id.push_back(static_cast<char16_t>(digit));
            device.nodes.push_back(zandor_test::node(id, u"s1", id + u".jpg"));
        }
        universe->add_device(std::move(device));
        media::wpd::pdevice_manager::initialize(log, [this](auto) { return universe; });
    }
    ~fixture()
    {
        media::wpd::pdevice_manager::release();
        media::ldb::engine::destroy_instance();
    }

    static void put(media::ldb::database& into, const std::string& key, const std::string& value)
    {
        media::ldb::op_result r;
        into.put(key, value, media::ldb::sync_off, r);
        ASSERT_EQ(r.status, 200) << key;
    }

    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> log = cutl::log_channel::create(dir.path(), "main.log", "main");
    std::shared_ptr<media::ldb::database> db;
    std::shared_ptr<media::ldb::database> reopened;
    std::shared_ptr<media::wpd::fake::fake_universe> universe = std::make_shared<media::wpd::fake::fake_universe>();
    rpc_dispatcher dispatcher{log, media::remoting::rpc_methods(), bound};
};

std::string call_text(const std::string& method, const json& params)
{
    return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 7}}.dump();
}

TEST(result_budget, large_results_are_refused_beside_a_call_that_holds_the_budget)
{
    fixture f;
    struct budget_case {
        const char* method;
        json params;
        std::size_t reply_at_least;
        bool fits_beside;
    };
    const std::string written = f.db->dbid();
    // Beside the holder, 1.7 MiB more fit. Each byte of "controls" takes
    // one in the result and six in the reply: counted as one in the reply,
    // it would fit.
    const std::vector<budget_case> cases = {
        {"db_get", {{"dbid", written}, {"key", "ascii"}}, 900 * KiB, false},
        {"db_get", {{"dbid", written}, {"key", "controls"}}, 6 * 250 * KiB, false},
        {"db_get", {{"dbid", f.reopened->dbid()}, {"key", "ascii"}}, 900 * KiB, false},
        {"db_query", {{"dbid", written}, {"prefix", "row"}}, 4 * 250 * KiB, false},
        {"device_content", {{"id", "usb-04a9-3218-MANY"}}, 2000 * 40, false},
        {"db_get", {{"dbid", written}, {"key", "small"}}, 40, true},
    };
    for (const auto& c : cases) {
        for (const bool beside : {true, false}) {
            SCOPED_TRACE(std::string(c.method) + " " + c.params.dump() + (beside ? " beside" : " alone"));
            // A call of 1.2 MiB, parsed and not yet run, holds 2.4 MiB.
            rpc_call holder;
            if (beside) {
                ASSERT_TRUE(f.dispatcher.prepare(call_text("ping", {{"data", std::string(1200 * KiB, 'p')}}), holder));
            }
            rpc_call call;
            ASSERT_TRUE(f.dispatcher.prepare(call_text(c.method, c.params), call));
            cutl::memory_buffer reply;
            const bool fits = !beside || c.fits_beside;
            EXPECT_EQ(f.dispatcher.run(call, reply), fits);
            EXPECT_EQ(call.refusal(), fits ? 0 : 503);
            if (fits) {
                EXPECT_GE(reply.size, c.reply_at_least);
                EXPECT_EQ(reply.view().find("\"error\""), std::string_view::npos) << reply.view().substr(0, 200);
            } else {
                EXPECT_EQ(reply.size, 0u);
            }
        }
    }
}

// A write of a value that the store settles as it writes it counts what
// that holds before anything is written: beside a call that holds most of
// the budget it is refused (503) and the key keeps what it had.
TEST(result_budget, large_writes_are_refused_beside_a_call_that_holds_the_budget)
{
    fixture f;
    rpc_dispatcher roomy{f.log, media::remoting::rpc_methods(), 64u << 20};
    const std::string value(media::ldb::database::settled_value + 1, 'w');
    for (const char* method : {"db_put", "db_ins"}) {
        // The stores' one background thread waits, and the settle with it,
        // until the write's room has been looked at.
        std::promise<void> go;
        std::shared_future<void> going = go.get_future().share();
        media::ldb::detail::schedule_background(
            [](void* waited) { static_cast<std::shared_future<void>*>(waited)->wait(); }, &going);
        std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> released(
            &go, [](std::promise<void>* p) { p->set_value(); });
        for (const bool beside : {true, false}) {
            SCOPED_TRACE(std::string(method) + (beside ? " beside" : " alone"));
            const std::string key = std::string("w-") + method;
            // A call of 30 MiB, parsed and not yet run, holds 60 MiB; the
            // write's call holds 2 MiB once parsed, its write 3.25 MiB more.
            rpc_call holder;
            if (beside) {
                ASSERT_TRUE(roomy.prepare(call_text("ping", {{"data", std::string(30u << 20, 'p')}}), holder));
            }
            rpc_call call;
            ASSERT_TRUE(roomy.prepare(
                call_text(method, {{"dbid", f.db->dbid()}, {"key", key}, {"value", value}, {"sync", false}}), call));
            cutl::memory_buffer reply;
            EXPECT_EQ(roomy.run(call, reply), !beside);
            EXPECT_EQ(call.refusal(), beside ? 503 : 0);
            media::ldb::op_result r;
            std::string stored;
            f.db->get(key, stored, r);
            EXPECT_EQ(r.status, beside ? 404 : 200);
            EXPECT_EQ(stored.size(), beside ? 0 : value.size());
        }
        // Past its call, the write keeps its own room (not its parse's)
        // until leveldb's work after it is done, then nothing.
        EXPECT_GE(roomy.budget()->used(), 3 * value.size());
        EXPECT_LT(roomy.budget()->used(), 4 * value.size());
        std::promise<void> settled;
        const std::future<void> done = settled.get_future();
        f.db->after_settled([&settled] { settled.set_value(); });
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        go.set_value();
        (void)released.release();
        done.wait();
        EXPECT_EQ(roomy.budget()->used(), 0u);
    }
}

// A device's rows count as a database's do: their texts in the result, then
// as the reply writes them. A hostile device names its objects with what
// JSON escapes, six bytes for one; each row is counted for all of it
// before it is made.
TEST(result_budget, a_device_row_is_counted_for_its_texts_as_the_reply_writes_them)
{
    fixture f;
    media::wpd::fake::fake_device_setup device;
    device.id = u"usb-04a9-3218-HOSTILE";
    device.friendly_name = u"Hostile";
    device.nodes.push_back(zandor_test::node(u"s1", u"DEVICE", u"Card", fake_node::type::storage));
    std::u16string escaped;
    for (int i = 0; i < 1000; ++i) escaped += {u'\x01', u'"', u'\\', u'\n', u'\x1f'};
    std::uint64_t texts = 0;
    for (int i = 0; i < 20; ++i) {
        const std::u16string id = u"h" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        device.nodes.push_back(zandor_test::node(id, u"s1", escaped + id));
        texts += escaped.size() + id.size();
    }
    f.universe->add_device(std::move(device));

    rpc_call call;
    ASSERT_TRUE(f.dispatcher.prepare(call_text("device_content", {{"id", "usb-04a9-3218-HOSTILE"}}), call));
    cutl::memory_buffer reply;
    ASSERT_TRUE(f.dispatcher.run(call, reply));
    ASSERT_NE(reply.view().find("\\u0001\\\"\\\\\\n\\u001f"), std::string_view::npos);
    // Counted before the rows were made: their texts, and the reply.
    EXPECT_GE(call.request().asked_most, reply.size + texts)
        << "a reply of " << reply.size << " bytes from " << texts << " bytes of names";
}

}  // namespace
