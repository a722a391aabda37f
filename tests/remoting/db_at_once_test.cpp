// db_get, and the writes that need not reach the disk at once, on the HTTP
// thread: they end at once when nothing holds their database, as they would
// have ended on the pool, and otherwise decline with nothing done or logged.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <medialdb/medialdb.hpp>
#include <remoting/dispatch_tables.hpp>
#include <server/rpc_dispatcher.hpp>

#include "../medialdb/ldb_test_util.hpp"
#include "log_records.hpp"
#include "temp_dir.hpp"

namespace {

using media::ldb::database_test_access;
using media::remoting::json;
using media::remoting::rpc_call;
using media::remoting::rpc_dispatcher;

struct fixture {
    fixture()
    {
        media::ldb::engine::create_instance();
        db = media::ldb::engine::instance()->open(dir / "a", dir.path(), "t");
        media::ldb::op_result put;
        db->put("k", "v", media::ldb::sync_off, put);
    }
    ~fixture() { media::ldb::engine::destroy_instance(); }

    std::vector<std::string> main_records() const { return zandor_test::records_in(log->path().string()); }
    std::string contents() const
    {
        media::ldb::db_row_list rows;
        db->query(media::ldb::query_options{}, rows);
        std::string text;
        for (const auto& row : rows.rows) text += row->key + "=" + row->value + ";";
        return text;
    }
    // After the opening, which names the folder.
    std::vector<std::string> db_records() const
    {
        auto records = zandor_test::records_in(dir / ("t_database_" + db->dbid() + ".log"));
        if (!records.empty()) records.erase(records.begin());
        return records;
    }

    zandor_test::temp_dir dir;
    std::shared_ptr<media::ldb::database> db;
    std::shared_ptr<cutl::log_channel> log = cutl::log_channel::create(dir.path(), "main.log", "main");
    rpc_dispatcher dispatcher{log, media::remoting::rpc_methods()};
};

std::string call_text(const char* method, const json& params)
{
    return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 7}}.dump();
}

// What one way of running the call leaves.
struct outcome {
    bool at_once = false;
    std::string reply;
    std::vector<std::string> records;
    std::vector<std::string> db_records;
    std::string contents;
};

outcome run(const char* method, const json& params, bool try_at_once)
{
    fixture f;
    json sent = params;
    if (sent.value("dbid", "") == "$") sent["dbid"] = f.db->dbid();
    outcome result;
    rpc_call call;
    EXPECT_TRUE(f.dispatcher.prepare(call_text(method, sent), call));
    cutl::memory_buffer reply;
    if (try_at_once) result.at_once = f.dispatcher.run_at_once(call, reply);
    if (!result.at_once) {
        // Declining leaves no trace: the pool's run is the call's only one.
        EXPECT_EQ(reply.view(), "");
        EXPECT_TRUE(f.main_records().empty());
        f.dispatcher.run(call, reply);
    }
    result.reply = reply.view();
    result.records = f.main_records();
    result.db_records = f.db_records();
    result.contents = f.contents();
    return result;
}

TEST(db_at_once, ends_as_on_the_pool_or_declines_untouched)
{
    struct at_once_case {
        const char* method;
        json params;  // "$" stands for the database's id
        bool at_once;
        const char* reply_part;
    };
    const json db_key = {{"dbid", "$"}, {"key", "k"}};
    const auto with = [](json params, const json& more) {
        params.update(more);
        return params;
    };
    const std::vector<at_once_case> cases = {
        {"db_get", db_key, true, R"("value":"v")"},
        {"db_get", {{"dbid", "$"}, {"key", "no"}}, true, R"("statusCode":404)"},
        {"db_get", {{"dbid", "99"}, {"key", "k"}}, false, "invalid argument:dbid"},
        {"db_get", {{"dbid", "$"}}, false, "invalid argument:key"},
        {"db_get", {{"dbid", "$"}, {"key", ""}}, false, "invalid argument:key"},
        {"db_put", with(db_key, {{"value", "w"}, {"sync", false}}), true, R"("key":"k")"},
        {"db_put", with(db_key, {{"value", ""}, {"sync", false}}), true, R"("key":"k")"},
        {"db_put", with(db_key, {{"value", "w"}}), false, R"("key":"k")"},
        {"db_put", with(db_key, {{"value", "w"}, {"sync", true}}), false, R"("key":"k")"},
        {"db_put", with(db_key, {{"sync", false}}), false, "invalid argument:value"},
        {"db_put", with(db_key, {{"value", nullptr}, {"sync", false}}), false, "invalid argument:value"},
        {"db_put", {{"dbid", "99"}, {"key", "k"}, {"value", "w"}, {"sync", false}}, false, "invalid argument:dbid"},
        {"db_ins", with(db_key, {{"value", "w"}, {"sync", false}}), true, R"("statusCode":409)"},
        {"db_ins", {{"dbid", "$"}, {"key", "n"}, {"value", "w"}, {"sync", false}}, true, R"("key":"n")"},
        {"db_del", with(db_key, {{"sync", false}}), true, R"("key":"k")"},
        {"db_del", db_key, false, R"("key":"k")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        const outcome pool = run(c.method, c.params, false);
        const outcome here = run(c.method, c.params, true);
        EXPECT_EQ(here.at_once, c.at_once);
        EXPECT_NE(pool.reply.find(c.reply_part), std::string::npos) << pool.reply;
        EXPECT_EQ(here.reply, pool.reply);
        EXPECT_EQ(here.records, pool.records);
        EXPECT_EQ(here.db_records, pool.db_records);
        EXPECT_EQ(here.contents, pool.contents);
    }
}

// A write holds its database alone: a read or a write at once declines
// rather than wait. A running read does not hold up a read; it holds up a
// write, which declines.
TEST(db_at_once, declines_while_the_database_is_held)
{
    fixture f;
    auto& lock = database_test_access::operation_lock(*f.db);
    const auto try_at_once = [&f](const char* method, const json& params, bool ends, const char* reply_part) {
        SCOPED_TRACE(method);
        rpc_call call;
        ASSERT_TRUE(f.dispatcher.prepare(call_text(method, params), call));
        const auto before = f.main_records();
        cutl::memory_buffer reply;
        EXPECT_EQ(f.dispatcher.run_at_once(call, reply), ends);
        if (ends) {
            EXPECT_NE(reply.view().find(reply_part), std::string::npos) << reply.view();
        } else {
            EXPECT_EQ(reply.view(), "");
            EXPECT_EQ(f.main_records(), before);
        }
    };
    const json get = {{"dbid", f.db->dbid()}, {"key", "k"}};
    const json put = {{"dbid", f.db->dbid()}, {"key", "k"}, {"value", "w"}, {"sync", false}};

    lock.lock();
    try_at_once("db_get", get, false, "");
    try_at_once("db_put", put, false, "");
    lock.unlock();

    lock.lock_shared();
    try_at_once("db_get", get, true, R"("value":"v")");
    try_at_once("db_put", put, false, "");
    lock.unlock_shared();

    EXPECT_EQ(f.contents(), "k=v;");
}

// A large value is neither read nor answered on the HTTP thread: its call
// leaves the brief calls' rounds for the pool, where it runs as one that may
// wait. A database that wrote the value knows it before reading; one that
// did not finds it at once, once, and lets it go.
TEST(db_at_once, a_large_value_is_read_and_answered_on_the_pool_apart_from_brief_calls)
{
    const std::string large(media::ldb::database::large_value, 'L');
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "written by the database" : "found by reading");
        fixture f;
        media::ldb::op_result r;
        f.db->put("big", large, media::ldb::sync_off, r);
        if (!written) {
            bool pending = false;
            media::ldb::engine::instance()->close(f.db->dbid(), std::chrono::seconds(1), pending);
            f.db = media::ldb::engine::instance()->open(f.dir / "a", f.dir.path(), "t");
        }
        rpc_call call;
        ASSERT_TRUE(f.dispatcher.prepare(call_text("db_get", {{"dbid", f.db->dbid()}, {"key", "big"}}), call));
        EXPECT_TRUE(call.waits_briefly());
        cutl::memory_buffer reply;
        EXPECT_FALSE(f.dispatcher.run_at_once(call, reply));
        EXPECT_EQ(reply.size, 0u);
        EXPECT_TRUE(f.main_records().empty());
        EXPECT_FALSE(call.waits_briefly());
        EXPECT_TRUE(call.may_wait());
        EXPECT_TRUE(f.dispatcher.run(call, reply));
        EXPECT_NE(reply.view().find(R"("value":")" + large + '"'), std::string_view::npos);
    }
}

}  // namespace
