// A db_get on the HTTP thread: it ends at once when nothing holds its
// database, as it would have ended on the pool, and otherwise declines with
// nothing done or logged.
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

std::string get_text(const json& params)
{
    return json{{"jsonrpc", "2.0"}, {"method", "db_get"}, {"params", params}, {"id", 7}}.dump();
}

// What one way of running the call leaves.
struct outcome {
    bool at_once = false;
    std::string reply;
    std::vector<std::string> records;
    std::vector<std::string> db_records;
};

outcome run(const json& params, bool try_at_once)
{
    fixture f;
    json sent = params;
    if (sent.value("dbid", "") == "$") sent["dbid"] = f.db->dbid();
    outcome result;
    rpc_call call;
    EXPECT_TRUE(f.dispatcher.prepare(get_text(sent), call));
    if (try_at_once) result.at_once = f.dispatcher.run_at_once(call, result.reply);
    if (!result.at_once) {
        // Declining leaves no trace: the pool's run is the call's only one.
        EXPECT_EQ(result.reply, "");
        EXPECT_TRUE(f.main_records().empty());
        f.dispatcher.run(call, result.reply);
    }
    result.records = f.main_records();
    result.db_records = f.db_records();
    return result;
}

TEST(db_get_at_once, ends_as_on_the_pool_or_declines_untouched)
{
    struct get_case {
        const char* name;
        json params;  // "$" stands for the database's id
        bool at_once;
        const char* reply_part;
    };
    const std::vector<get_case> cases = {
        {"a key that is there", {{"dbid", "$"}, {"key", "k"}}, true, R"("value":"v")"},
        {"a key that is not", {{"dbid", "$"}, {"key", "no"}}, true, R"("statusCode":404)"},
        {"an unknown database", {{"dbid", "99"}, {"key", "k"}}, false, "invalid argument:dbid"},
        {"no key", {{"dbid", "$"}}, false, "invalid argument:key"},
        {"an empty key", {{"dbid", "$"}, {"key", ""}}, false, "invalid argument:key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome pool = run(c.params, false);
        const outcome here = run(c.params, true);
        EXPECT_EQ(here.at_once, c.at_once);
        EXPECT_NE(pool.reply.find(c.reply_part), std::string::npos) << pool.reply;
        EXPECT_EQ(here.reply, pool.reply);
        EXPECT_EQ(here.records, pool.records);
        EXPECT_EQ(here.db_records, pool.db_records);
    }
}

// A write holds its database alone: the read declines rather than wait. A
// running read does not hold it up.
TEST(db_get_at_once, declines_while_a_write_holds_the_database)
{
    fixture f;
    const std::string text = get_text({{"dbid", f.db->dbid()}, {"key", "k"}});
    auto& lock = database_test_access::operation_lock(*f.db);

    lock.lock();
    {
        rpc_call call;
        ASSERT_TRUE(f.dispatcher.prepare(text, call));
        std::string reply;
        EXPECT_FALSE(f.dispatcher.run_at_once(call, reply));
        EXPECT_EQ(reply, "");
        EXPECT_TRUE(f.main_records().empty());
    }
    lock.unlock();

    lock.lock_shared();
    {
        rpc_call call;
        ASSERT_TRUE(f.dispatcher.prepare(text, call));
        std::string reply;
        EXPECT_TRUE(f.dispatcher.run_at_once(call, reply));
        EXPECT_NE(reply.find(R"("value":"v")"), std::string::npos) << reply;
    }
    lock.unlock_shared();
}

}  // namespace
