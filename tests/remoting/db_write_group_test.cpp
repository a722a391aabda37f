// Single-key database calls of one round on the pool: consecutive writes to
// a database share one write, and every call still ends as it would alone.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <medialdb/medialdb.hpp>
#include <remoting/dispatch_tables.hpp>
#include <server/pool_round.hpp>
#include <server/rpc_dispatcher.hpp>

#include "log_records.hpp"
#include "temp_dir.hpp"

namespace {

using media::remoting::json;
using media::remoting::pool_round;
using media::remoting::rpc_call;
using media::remoting::rpc_dispatcher;

struct call_step {
    const char* method;
    const char* db;  // "a" or "b"
    const char* key;
    const char* value = nullptr;
};

std::string call_text(const call_step& step, const std::string& dbid, std::size_t id)
{
    json params{{"dbid", dbid}, {"key", step.key}, {"sync", false}};
    if (step.value) params["value"] = step.value;
    return json{{"jsonrpc", "2.0"}, {"method", step.method}, {"params", params}, {"id", id}}.dump();
}

// What a run leaves: each reply, the records of the calls and of the
// databases (after their opening, which names the folder), what each
// database holds.
struct run_outcome {
    std::vector<std::string> replies;
    std::vector<std::string> records;
    std::vector<std::string> db_records;
    std::string contents;
    std::size_t joined = 0;  // calls that took part in a group
};

// Between the calls' start and their shared write: the database "a" is
// closed, or dropped, or left alone.
enum class meanwhile { nothing, close, drop };

// Runs the calls through a fresh engine with databases "a" (holding
// old=o) and "b": one by one, or as one round of the pool.
run_outcome run(const std::vector<call_step>& steps, bool grouped, meanwhile event = meanwhile::nothing)
{
    zandor_test::temp_dir dir;
    media::ldb::engine::create_instance();
    const auto engine = media::ldb::engine::instance();
    const auto a = engine->open(dir / "a", dir.path(), "t");
    const auto b = engine->open(dir / "b", dir.path(), "t");
    media::ldb::op_result put;
    a->put("old", "o", media::ldb::sync_off, put);
    const auto log = cutl::log_channel::create(dir.path(), "main.log", "main");
    rpc_dispatcher dispatcher(log, media::remoting::rpc_methods());
    const auto dbid = [&](const call_step& step) { return std::string(step.db) == "a" ? a->dbid() : b->dbid(); };
    const auto happen = [&] {
        if (event == meanwhile::close) {
            bool pending = false;
            engine->close(a->dbid(), media::ldb::duration(0), pending);
        } else if (event == meanwhile::drop) {
            engine->drop(a->dbid());
        }
    };

    run_outcome outcome;
    outcome.replies.resize(steps.size());
    if (!grouped) {
        happen();
        for (std::size_t i = 0; i < steps.size(); ++i)
            EXPECT_TRUE(dispatcher.dispatch(call_text(steps[i], dbid(steps[i]), i), outcome.replies[i]));
    } else {
        std::vector<std::unique_ptr<rpc_call>> calls;
        pool_round round;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            auto& call = *calls.emplace_back(std::make_unique<rpc_call>());
            EXPECT_TRUE(dispatcher.prepare(call_text(steps[i], dbid(steps[i]), i), call));
            round.run(
                [&](pool_round& r) {
                    const bool joins = dispatcher.join(call, r);
                    outcome.joined += joins ? 1 : 0;
                    return joins;
                },
                      [&, i] {
                          cutl::memory_buffer reply;
                          dispatcher.run(call, reply);
                          outcome.replies[i] = reply.view();
                      });
        }
        happen();
        round.run_pending();
    }

    outcome.records = zandor_test::records_in(log->path().string());
    for (const auto& db : {a, b}) {
        auto records = zandor_test::records_in(dir / ("t_database_" + db->dbid() + ".log"));
        if (!records.empty()) records.erase(records.begin());
        outcome.db_records.insert(outcome.db_records.end(), records.begin(), records.end());
        outcome.db_records.push_back("--");
        if (!db->is_open()) continue;
        media::ldb::db_row_list rows;
        db->query(media::ldb::query_options{}, rows);
        for (const auto& row : rows.rows) outcome.contents += row->key + "=" + row->value + ";";
        outcome.contents += "|";
    }
    media::ldb::engine::destroy_instance();
    return outcome;
}

// "ok", a value, a failure's status code, or an error's message.
std::string gist(const std::string& reply)
{
    const json value = json::parse(reply);
    if (value.contains("error")) return "error: " + value["error"]["message"].get<std::string>();
    const json& result = value["result"];
    if (result.contains("statusCode")) return std::to_string(result["statusCode"].get<int>());
    if (result.contains("value")) return "value " + result["value"].get<std::string>();
    return "ok";
}

TEST(db_write_group, a_round_ends_every_call_as_one_at_a_time)
{
    struct round_case {
        const char* name;
        std::vector<call_step> steps;
        std::vector<std::string> gists;
        const char* contents;
        std::size_t joined;
    };
    const std::vector<round_case> cases = {
        {"writes of one key with reads between",
         {{"db_put", "a", "k", "1"},
          {"db_ins", "a", "k", "2"},
          {"db_get", "a", "k"},
          {"db_del", "a", "k"},
          {"db_ins", "a", "k", "3"},
          {"db_get", "a", "k"},
          {"db_put", "a", "k", "4"}},
         {"ok", "409", "value 1", "ok", "ok", "value 3", "ok"},
         "k=4;old=o;||",
         5},
        {"writes of the same key to two databases in turn",
         {{"db_ins", "a", "old", "x"},
          {"db_ins", "b", "old", "y"},
          {"db_del", "a", "old"},
          {"db_ins", "a", "old", "z"},
          {"db_put", "b", "k", "1"},
          {"db_ins", "b", "k", "2"},
          {"db_get", "b", "old"}},
         {"409", "ok", "ok", "ok", "ok", "409", "value y"},
         "old=z;|k=1;old=y;|",
         6},
        {"a read of a key written just before, and one of a removed key",
         {{"db_put", "a", "n", "v"}, {"db_get", "a", "n"}, {"db_del", "a", "old"}, {"db_get", "a", "old"}},
         {"ok", "value v", "ok", "404"},
         "n=v;||",
         2},
        {"a call that fails its checks ends alone between the others",
         {{"db_put", "a", "k", "1"}, {"db_put", "a", "k"}, {"db_ins", "a", "k", "2"}},
         {"ok", "error: invalid argument:value", "409"},
         "k=1;old=o;||",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_outcome alone = run(c.steps, false);
        const run_outcome grouped = run(c.steps, true);
        std::vector<std::string> gists;
        for (const auto& reply : alone.replies) gists.push_back(gist(reply));
        EXPECT_EQ(gists, c.gists);
        EXPECT_EQ(alone.contents, c.contents);
        EXPECT_EQ(grouped.replies, alone.replies);
        EXPECT_EQ(grouped.records, alone.records);
        EXPECT_EQ(grouped.db_records, alone.db_records);
        EXPECT_EQ(grouped.contents, alone.contents);
        EXPECT_EQ(grouped.joined, c.joined);
    }
}

// The calls of a group have looked their database up; when it is closed or
// dropped before their write, each fails as a call alone fails that finds it
// closed, with its own records. The group before them was written already.
TEST(db_write_group, a_database_closed_or_dropped_meanwhile_fails_each_write_of_it)
{
    const std::vector<call_step> steps = {
        {"db_put", "b", "k", "3"}, {"db_put", "a", "k", "1"}, {"db_ins", "a", "n", "2"}, {"db_del", "a", "old"}};
    for (const auto event : {meanwhile::close, meanwhile::drop}) {
        SCOPED_TRACE(event == meanwhile::close ? "closed" : "dropped");
        const run_outcome grouped = run(steps, true, event);
        std::vector<std::string> gists;
        for (const auto& reply : grouped.replies) gists.push_back(gist(reply));
        const std::string closed = "error: the database is closed";
        EXPECT_EQ(gists, (std::vector<std::string>{"ok", closed, closed, closed}));
        EXPECT_EQ(grouped.contents, "k=3;|");

        ASSERT_EQ(grouped.records.size(), 2 + 3 * 3u);
        EXPECT_EQ(grouped.records[1], "  log  \trpc < db_put dbid:\"2\" key:[1 bytes] ");
        for (std::size_t i = 1; i < steps.size(); ++i) {
            const std::size_t at = 2 + 3 * (i - 1);
            const std::string method = steps[i].method;
            EXPECT_EQ(grouped.records[at].rfind("  log  \trpc > " + method + " dbid:\"1\"", 0), 0u) << at;
            EXPECT_EQ(grouped.records[at + 1], "* error\terror " + method);
            EXPECT_EQ(grouped.records[at + 2], "* error\tthe database is closed");
        }
    }
}

}  // namespace
