// Records of one database: single-key operations, queries, batches.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <leveldb/write_batch.h>
#include <snappy.h>

#include "ldb_test_util.hpp"
#include "log_records.hpp"
#include "small_fs.hpp"

namespace {

using namespace media::ldb;
using ldb_test::put;
using ldb_test::value_of;
using media::ldb::database_test_access;

struct expected_result {
    std::int32_t status;
    const char* code;
    const char* reason;
    const char* message;
};

void expect_result(const op_result& r, const expected_result& e, const std::string& what)
{
    EXPECT_EQ(r.status, e.status) << what;
    EXPECT_EQ(r.code, e.code) << what;
    EXPECT_EQ(r.reason, e.reason) << what;
    EXPECT_EQ(r.message, e.message) << what;
}

const expected_result ok{200, "", "", "OK"};
const expected_result not_found{404, "not_found", "missing", "The specified key was not found."};
const expected_result conflict{409, "conflict", "already_exist", "The specified key already exist."};

class DatabaseTest : public ::testing::Test {
protected:
    ldb_test::store store;
    std::shared_ptr<database> db = store.open("db");
};

TEST_F(DatabaseTest, SingleKeyOperationsAnswerWithResultRecords)
{
    op_result r;
    std::string value = "stale";
    db->get("k", value, r);
    expect_result(r, not_found, "get of a key never stored");
    EXPECT_EQ(value, "");

    r = {};
    db->remove("k", sync_default, r);
    expect_result(r, ok, "remove of a key never stored");

    expect_result(put(*db, "k", "one"), ok, "put");
    expect_result(put(*db, "k", "two"), ok, "put over an existing key");
    r = {};
    db->get("k", value, r);
    expect_result(r, ok, "get");
    EXPECT_EQ(value, "two");

    r = {};
    db->insert("k", "three", sync_on, r);
    expect_result(r, conflict, "insert of an existing key");
    EXPECT_EQ(value_of(*db, "k"), "two");

    r = {};
    db->remove("k", sync_off, r);
    expect_result(r, ok, "remove");
    EXPECT_EQ(value_of(*db, "k"), "<missing>");
    r = {};
    db->insert("k", "three", sync_off, r);
    expect_result(r, ok, "insert after remove");
    EXPECT_EQ(value_of(*db, "k"), "three");

    // Values are bytes: empty, embedded zeros, invalid UTF-8, large.
    const std::vector<std::string> values = {"", std::string("a\0b", 3), "\xff\xfe", std::string(1 << 20, 'x')};
    for (const auto& v : values) {
        expect_result(put(*db, "bytes", v), ok, "put of bytes");
        EXPECT_EQ(value_of(*db, "bytes"), v);
    }
    // An out-of-range sync mode writes as the default does.
    r = {};
    db->put("odd", "v", static_cast<sync_mode>(7), r);
    expect_result(r, ok, "put with an unknown sync mode");
}

TEST_F(DatabaseTest, EmptyKeyAndClosedDatabaseAreErrors)
{
    const auto expect_empty_key = [](database& d) {
        op_result r;
        std::string value = "stale";
        EXPECT_THROW(d.get("", value, r), std::invalid_argument);
        EXPECT_EQ(value, "");
        EXPECT_THROW(d.put("", "v", sync_default, r), std::invalid_argument);
        EXPECT_THROW(d.insert("", "v", sync_default, r), std::invalid_argument);
        EXPECT_THROW(d.remove("", sync_default, r), std::invalid_argument);
        EXPECT_EQ(r.status, 0);
        try {
            d.put("", "v", sync_default, r);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "the specified key is empty");
        }
    };
    expect_empty_key(*db);

    ASSERT_EQ(put(*db, "k", "v").status, 200);
    bool pending = true;
    db->close(duration(0), pending);
    EXPECT_FALSE(pending);
    expect_empty_key(*db);  // the key is checked first

    op_result r;
    std::string value;
    db_row_list rows;
    const auto closed = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "the database is closed");
        }
    };
    closed([&] { db->get("k", value, r); });
    closed([&] { db->put("k", "v", sync_default, r); });
    closed([&] { db->insert("k", "v", sync_default, r); });
    closed([&] { db->remove("k", sync_default, r); });
    closed([&] { db->query(query_options{}, rows); });
    db_row_list batch;
    batch.append(row_put, "k", "v");
    closed([&] { db->write_batch(batch, sync_default, r); });
    closed([&] { db->open(); });  // closing is final for the object
    EXPECT_EQ(r.status, 0);

    // An empty batch returns before looking at the database.
    db->write_batch(db_row_list{}, sync_default, r);
    EXPECT_EQ(r.status, 0);
}

TEST(DbRowList, AppendCountsAndRefusesNull)
{
    db_row_list list;
    list.append(row_put, "k", "v");
    list.append(std::make_shared<db_row>());
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(list.rows.size(), 2u);
    try {
        list.append(std::shared_ptr<db_row>());
        ADD_FAILURE() << "null row accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "row cannot be null");
    }
    EXPECT_EQ(list.count, 2u);
}

// Keys sorted as bytes; "\xff\x01" sorts last, "a" before "a/1".
const std::vector<std::string> query_keys = {"a", "a/1", "a/2", "a/3", "b", "ba", "c", "\xff\x01"};

struct query_case {
    const char* name;
    query_options options;
    std::vector<std::string> keys;  // expected, in walk order
};

query_options q(std::initializer_list<std::pair<const char*, const char*>> bounds, bool reverse = false,
                std::uint64_t limit = query_options::no_limit)
{
    query_options o;
    o.limit = limit;
    o.reverse = reverse;
    for (const auto& [name, value] : bounds) {
        const std::string n = name;
        (n == "prefix" ? o.prefix : n == "gte" ? o.gte : n == "gt" ? o.gt : n == "lte" ? o.lte : o.lt) = value;
    }
    return o;
}

std::vector<std::string> reversed(std::vector<std::string> v)
{
    std::reverse(v.begin(), v.end());
    return v;
}

// The walks run as well over a store whose every other value is large and
// in leveldb's tables, with a check that makes room for their blocks: each
// such block turns the walk back, which goes on after the last key it
// visited once there is room.
TEST_F(DatabaseTest, QueryStartDirectionAndLimits)
{
    const auto value_for = [](const std::string& key, bool large) {
        return "v:" + key + (large ? std::string(database::large_value, 'x') : std::string());
    };
    auto large = store.open("large");
    for (std::size_t i = 0; i < query_keys.size(); ++i) {
        ASSERT_EQ(put(*db, query_keys[i], value_for(query_keys[i], false)).status, 200);
        ASSERT_EQ(put(*large, query_keys[i], value_for(query_keys[i], i % 2 == 1)).status, 200);
    }
    const std::string folder = large->folder();
    bool pending = false;
    large->close(std::chrono::seconds(1), pending);
    const auto engine = std::make_shared<media::ldb::engine>();
    large = engine->open(folder, store.logs, "t");

    const std::vector<query_case> cases = {
        {"all", q({}), query_keys},
        {"all reverse", q({}, true), reversed(query_keys)},
        {"limit 2", q({}, false, 2), {"a", "a/1"}},
        {"limit 2 reverse", q({}, true, 2), {"\xff\x01", "c"}},
        {"default limit", query_options{}, query_keys},
        {"gte stored key", q({{"gte", "a/2"}}), {"a/2", "a/3", "b", "ba", "c", "\xff\x01"}},
        {"gt stored key", q({{"gt", "a/2"}}), {"a/3", "b", "ba", "c", "\xff\x01"}},
        {"gt between keys", q({{"gt", "a/25"}}), {"a/3", "b", "ba", "c", "\xff\x01"}},
        {"gt above all", q({{"gt", "\xff\x02"}}), {}},
        {"lte stored key", q({{"lte", "b"}}), {"a", "a/1", "a/2", "a/3", "b"}},
        {"lt stored key", q({{"lt", "b"}}), {"a", "a/1", "a/2", "a/3"}},
        {"gte and lt", q({{"gte", "a/1"}, {"lt", "b"}}), {"a/1", "a/2", "a/3"}},
        {"gt and lte", q({{"gt", "a/1"}, {"lte", "b"}}), {"a/2", "a/3", "b"}},
        {"reverse lte stored key", q({{"lte", "b"}}, true), {"b", "a/3", "a/2", "a/1", "a"}},
        {"reverse lt stored key", q({{"lt", "b"}}, true), {"a/3", "a/2", "a/1", "a"}},
        {"reverse lte between keys", q({{"lte", "bb"}}, true), {"ba", "b", "a/3", "a/2", "a/1", "a"}},
        {"reverse lte above all", q({{"lte", "\xff\xff"}}, true), reversed(query_keys)},
        {"reverse lt below all", q({{"lt", "a"}}, true), {}},
        {"reverse gte stored key", q({{"gte", "b"}}, true), {"\xff\x01", "c", "ba", "b"}},
        {"reverse gt stored key", q({{"gt", "b"}}, true), {"\xff\x01", "c", "ba"}},
        {"reverse lte and gt", q({{"lte", "b"}, {"gt", "a/1"}}, true), {"b", "a/3", "a/2"}},
        {"reverse lte limit 2", q({{"lte", "b"}}, true, 2), {"b", "a/3"}},
        {"prefix", q({{"prefix", "a/"}}), {"a/1", "a/2", "a/3"}},
        {"prefix reverse", q({{"prefix", "a/"}}, true), {"a/3", "a/2", "a/1"}},
        {"prefix equal to a key", q({{"prefix", "b"}}), {"b", "ba"}},
        {"prefix equal to a key reverse", q({{"prefix", "b"}}, true), {"ba", "b"}},
        {"prefix of no key", q({{"prefix", "a/x"}}), {}},
        {"prefix of no key reverse", q({{"prefix", "a/x"}}, true), {}},
        {"prefix above all keys reverse", q({{"prefix", "d"}}, true), {}},
        {"prefix of 0xff reverse", q({{"prefix", "\xff"}}, true), {"\xff\x01"}},
        {"prefix limit 2 reverse", q({{"prefix", "a/"}}, true, 2), {"a/3", "a/2"}},
        {"prefix and gte inside", q({{"prefix", "a/"}, {"gte", "a/2"}}), {"a/2", "a/3"}},
        {"prefix and lt inside", q({{"prefix", "a/"}, {"lt", "a/3"}}), {"a/1", "a/2"}},
        {"prefix reverse and lte inside", q({{"prefix", "a/"}, {"lte", "a/2"}}, true), {"a/2", "a/1"}},
        // A bound that starts the walk outside the prefix range gives nothing.
        {"prefix and gte below the range", q({{"prefix", "a/"}, {"gte", "0"}}), {}},
        {"prefix reverse and lte above the range", q({{"prefix", "a/"}, {"lte", "bz"}}, true), {}},
    };
    for (const bool with_large : {false, true}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.name) + (with_large ? ", large values" : "");
            db_row_list rows;
            std::uint64_t blocks = 0;
            database::row_check room;
            room.blocks = [&blocks](std::uint64_t bytes) {
                EXPECT_GT(bytes, blocks);
                blocks = bytes;
                return true;
            };
            room.measure = [](std::string_view, std::string_view) { return std::uint64_t{1}; };
            if (with_large)
                large->query(c.options, rows, room);
            else
                db->query(c.options, rows);
            std::vector<std::string> keys;
            for (const auto& row : rows.rows) {
                keys.push_back(row->key);
                EXPECT_EQ(row->type, row_query) << what;
                const auto at = std::find(query_keys.begin(), query_keys.end(), row->key) - query_keys.begin();
                EXPECT_EQ(row->value, value_for(row->key, with_large && at % 2 == 1)) << what;
            }
            EXPECT_EQ(keys, c.keys) << what;
            EXPECT_EQ(rows.count, c.keys.size()) << what;
            if (!with_large || c.keys.empty()) continue;
            EXPECT_GE(blocks, database::large_value) << what;
        }
    }
}

TEST_F(DatabaseTest, QueryKeepsWhatWasAskedFor)
{
    for (const auto& k : query_keys) ASSERT_EQ(put(*db, k, "v:" + k).status, 200);
    struct shape_case {
        bool keys, values;
        std::uint64_t limit;
        std::size_t rows;
        std::uint64_t count;
    };
    const shape_case cases[] = {
        {true, false, 3, 3, 3}, {false, true, 3, 3, 3}, {false, false, 3, 0, 3},
        {false, false, query_options::no_limit, 0, query_keys.size()}, {true, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        query_options o;
        o.keys = c.keys;
        o.values = c.values;
        o.limit = c.limit;
        db_row_list rows;
        db->query(o, rows);
        const std::string what = std::to_string(c.keys) + std::to_string(c.values) + "/" + std::to_string(c.limit);
        ASSERT_EQ(rows.rows.size(), c.rows) << what;
        EXPECT_EQ(rows.count, c.count) << what;
        for (std::size_t i = 0; i < rows.rows.size(); ++i) {
            EXPECT_EQ(rows.rows[i]->key, c.keys ? query_keys[i] : "") << what;
            EXPECT_EQ(rows.rows[i]->value, c.values ? "v:" + query_keys[i] : "") << what;
        }
    }

    // Rows already in the list stay; a query appends.
    db_row_list rows;
    rows.append(row_put, "mine", "x");
    db->query(q({{"prefix", "c"}}), rows);
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0]->key, "mine");
    EXPECT_EQ(rows.rows[1]->key, "c");
    EXPECT_EQ(rows.count, 2u);

    // An empty database.
    auto empty = store.open("empty");
    for (const bool reverse : {false, true}) {
        db_row_list none;
        empty->query(q({{"prefix", "a"}}, reverse), none);
        empty->query(q({{"lte", "a"}}, reverse), none);
        empty->query(q({}, reverse), none);
        EXPECT_EQ(none.count, 0u);
    }
}

// A read tells its check of the blocks of large values before leveldb
// reads them, and shows the value it found before it returns it: the
// caller makes room for what it will hold, or turns the read down, and a
// read turned down or a check that throws leaves nothing copied.
TEST_F(DatabaseTest, ReadsTellTheirChecksWhatTheyHoldBeforeTheyHoldIt)
{
    const std::string large(database::large_value, 'L');
    ASSERT_EQ(put(*db, "small", "s").status, 200);
    ASSERT_EQ(put(*db, "large", large).status, 200);
    // Reopened, the values are in leveldb's tables: read from blocks.
    const std::string folder = db->folder();
    bool pending = false;
    db->close(std::chrono::seconds(1), pending);
    const auto engine = std::make_shared<media::ldb::engine>();
    auto tables = engine->open(folder, store.logs, "t");
    auto memtable = store.open("memtable");
    ASSERT_EQ(put(*memtable, "small", "s").status, 200);
    ASSERT_EQ(put(*memtable, "large", large).status, 200);

    struct check_case {
        const char* key;
        bool take_blocks, take_value;
        bool read;
        std::string value;
        std::int32_t status;
        bool blocks_told;  // in a table: before the block of the large value was read
        std::size_t shown;  // the size of the value shown, 0 for none
    };
    const check_case cases[] = {
        {"small", true, true, true, "s", 200, false, 1},
        {"large", true, true, true, large, 200, true, large.size()},
        {"small", true, false, false, "", 0, false, 1},
        {"large", true, false, false, "", 0, true, large.size()},
        {"large", false, true, false, "", 0, true, 0},
        {"absent", false, false, true, "", 404, false, 0},
    };
    for (const bool in_tables : {true, false}) {
        database& read_from = in_tables ? *tables : *memtable;
        for (const bool at_once : {false, true}) {
            for (const auto& c : cases) {
                const std::string what = std::string(c.key) + (c.take_blocks ? "" : " blocks refused") +
                                         (c.take_value ? "" : " value refused") + (at_once ? " at once" : "") +
                                         (in_tables ? " from tables" : " from the memtable");
                std::uint64_t told = 0;
                std::size_t shown = 0;
                database::value_check check;
                check.blocks = [&](std::uint64_t bytes) {
                    EXPECT_EQ(shown, 0u) << what;
                    told = bytes;
                    return c.take_blocks;
                };
                check.value = [&](std::string_view value) {
                    shown = value.size();
                    return c.take_value;
                };
                op_result r;
                std::string value = "stale";
                const bool read = at_once ? read_from.get_at_once(c.key, value, r, check)
                                          : read_from.get(c.key, value, r, check);
                EXPECT_EQ(read, c.read || (!in_tables && c.blocks_told && c.take_value)) << what;
                if (in_tables || !c.blocks_told) {
                    EXPECT_EQ(value, c.value) << what;
                    EXPECT_EQ(r.status, c.status) << what;
                    EXPECT_EQ(shown, c.shown) << what;
                }
                // The block holds the value and a little more.
                if (in_tables && c.blocks_told) {
                    EXPECT_GE(told, large.size()) << what;
                    EXPECT_LT(told, large.size() + 4096) << what;
                } else {
                    EXPECT_EQ(told, 0u) << what;
                }
            }
        }
    }
    op_result r;
    std::string value;
    database::value_check no_room;
    no_room.value = [](std::string_view) -> bool { throw std::length_error("no room"); };
    EXPECT_THROW(tables->get("large", value, r, no_room), std::length_error);
    EXPECT_EQ(value, "");
    no_room.value = nullptr;
    no_room.blocks = [](std::uint64_t) -> bool { throw std::length_error("no room"); };
    EXPECT_THROW(tables->get("large", value, r, no_room), std::length_error);
    EXPECT_EQ(value, "");
    EXPECT_EQ(value_of(*tables, "large"), large) << "the database goes on";
    EXPECT_EQ(tables->known_large("large"), large.size());
}

// Blocks of large values never stay in leveldb's cache: a read of one
// leaves the small values' blocks cached, and holds nothing once done.
TEST_F(DatabaseTest, ReadsOfLargeValuesLeaveTheCacheOfSmallOnes)
{
    for (int i = 0; i < 200; ++i) ASSERT_EQ(put(*db, "small" + std::to_string(i), std::string(100, 's')).status, 200);
    ASSERT_EQ(put(*db, "large", std::string(1 << 20, 'L')).status, 200);
    const std::string folder = db->folder();
    bool pending = false;
    db->close(std::chrono::seconds(1), pending);
    const auto engine = std::make_shared<media::ldb::engine>();
    auto again = engine->open(folder, store.logs, "t");
    for (int i = 0; i < 200; ++i) ASSERT_EQ(value_of(*again, "small" + std::to_string(i)), std::string(100, 's'));
    const std::size_t small_blocks = database_test_access::cached_bytes(*again);
    ASSERT_GT(small_blocks, 0u);
    db_row_list rows;
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"get", [&] { EXPECT_EQ(value_of(*again, "large").size(), 1u << 20); }},
        {"query", [&] { again->query(q({{"prefix", "large"}}), rows); }},
        {"insert over it", [&] {
             op_result r;
             again->insert("large", "v", sync_default, r);
             EXPECT_EQ(r.status, 409);
         }},
    };
    for (const auto& [what, read] : reads) {
        read();
        EXPECT_EQ(database_test_access::cached_bytes(*again), small_blocks) << what;
    }
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0]->value.size(), 1u << 20);
}

// The keys whose values are large are known from their writes, and from
// reads for a database that did not write them: such a key is read past
// leveldb's Get, which would copy the value before anyone could look.
TEST_F(DatabaseTest, KeysOfLargeValuesAreKnownFromWritesAndReads)
{
    const std::size_t large = database::large_value;
    const auto batch = [this](std::int32_t type, const std::string& key, std::size_t bytes) {
        db_row_list rows;
        rows.append(type, key, std::string(bytes, 'b'));
        op_result r;
        db->write_batch(rows, sync_default, r);
    };
    struct step {
        const char* what;
        std::function<void()> act;
        std::size_t known;  // of "k" after the step
    };
    op_result r;
    const step steps[] = {
        {"a small put", [&] { put(*db, "k", "v"); }, 0},
        {"a large put", [&] { put(*db, "k", std::string(large, 'v')); }, large},
        {"a small put over it", [&] { put(*db, "k", "v"); }, 0},
        {"a large row of a batch", [&] { batch(row_put, "k", large + 1); }, large + 1},
        {"a deleting row of a batch", [&] { batch(row_delete, "k", 0); }, 0},
        {"a large insert", [&] { db->insert("k", std::string(large, 'i'), sync_default, r); }, large},
        {"a delete", [&] { db->remove("k", sync_default, r); }, 0},
    };
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(db->known_large("k"), s.known) << s.what;
    }

    // The largest in a query's range, which a query counts before it reads.
    ASSERT_EQ(put(*db, "b/1", std::string(large + 10, 'b')).status, 200);
    ASSERT_EQ(put(*db, "b/2", std::string(large + 20, 'b')).status, 200);
    ASSERT_EQ(put(*db, "c", "small").status, 200);
    const std::pair<query_options, std::size_t> ranges[] = {
        {q({}), large + 20},          {q({{"prefix", "b"}}, true), large + 20}, {q({{"lte", "b/1"}}), large + 10},
        {q({{"gt", "b/1"}}), large + 20}, {q({{"lt", "b/1"}}, true), 0},          {q({{"prefix", "c"}}), 0},
    };
    for (const auto& [range, largest] : ranges) EXPECT_EQ(db->largest_known_large(range), largest);

    ASSERT_EQ(put(*db, "got", std::string(large, 'g')).status, 200);
    ASSERT_EQ(put(*db, "queried", std::string(large, 'q')).status, 200);
    const std::string folder = db->folder();
    bool pending = false;
    db->close(std::chrono::seconds(1), pending);
    const auto engine = std::make_shared<media::ldb::engine>();
    auto again = engine->open(folder, store.logs, "t");
    EXPECT_EQ(again->known_large("got"), 0u) << "nothing read yet";
    EXPECT_EQ(value_of(*again, "got").size(), large);
    EXPECT_EQ(again->known_large("got"), large);
    db_row_list rows;
    again->query(q({{"prefix", "q"}}), rows);
    EXPECT_EQ(again->known_large("queried"), large);
}

// A query with a check walks its range once to measure the rows, then tells
// their sum before it copies any: a sum refused leaves nothing appended.
TEST_F(DatabaseTest, QueryMeasuresItsRowsBeforeCopyingThem)
{
    for (const auto& k : query_keys) ASSERT_EQ(put(*db, k, "v:" + k).status, 200);
    struct measure_case {
        bool keys, values;
        bool refuse;
        std::size_t measured, rows;
    };
    const measure_case cases[] = {
        {true, true, false, 4, 4}, {true, false, false, 4, 4}, {false, true, false, 4, 4},
        {false, false, false, 0, 0},  // nothing copied, nothing measured
        {true, true, true, 4, 0},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.keys) + std::to_string(c.values) + (c.refuse ? " refused" : "");
        db_row_list rows;
        std::vector<std::pair<std::string, std::string>> measured;
        std::vector<std::uint64_t> admitted;
        database::row_check check;
        check.measure = [&](std::string_view key, std::string_view value) {
            measured.emplace_back(key, value);
            return std::uint64_t{10};
        };
        check.admit = [&](std::uint64_t bytes) {
            EXPECT_TRUE(rows.rows.empty()) << what;
            admitted.push_back(bytes);
            if (c.refuse) throw std::length_error("no room");
        };
        query_options o = q({{"prefix", "a"}});
        o.keys = c.keys;
        o.values = c.values;
        if (c.refuse)
            EXPECT_THROW(db->query(o, rows, check), std::length_error) << what;
        else
            db->query(o, rows, check);
        ASSERT_EQ(measured.size(), c.measured) << what;
        for (std::size_t i = 0; i < measured.size(); ++i) {
            EXPECT_EQ(measured[i].first, c.keys ? query_keys[i] : "") << what;
            EXPECT_EQ(measured[i].second, c.values ? "v:" + query_keys[i] : "") << what;
        }
        EXPECT_EQ(admitted, c.measured ? std::vector<std::uint64_t>{10 * c.measured} : std::vector<std::uint64_t>{})
            << what;
        EXPECT_EQ(rows.rows.size(), c.rows) << what;
        EXPECT_EQ(rows.count, c.refuse ? 0u : 4u) << what;
    }
}

TEST_F(DatabaseTest, BatchIsAllOrNothing)
{
    ASSERT_EQ(put(*db, "old", "1").status, 200);
    ASSERT_EQ(put(*db, "gone", "2").status, 200);

    // An insert row whose key exists stops the batch before anything is
    // written, rows ahead of it included.
    db_row_list conflicting;
    conflicting.append(row_put, "new", "n");
    conflicting.append(row_delete, "gone");
    conflicting.append(row_insert, "old", "changed");
    op_result r;
    db->write_batch(conflicting, sync_default, r);
    expect_result(r, conflict, "batch with an existing insert key");
    EXPECT_EQ(value_of(*db, "new"), "<missing>");
    EXPECT_EQ(value_of(*db, "gone"), "2");
    EXPECT_EQ(value_of(*db, "old"), "1");

    // Rows apply in order: a later row wins over an earlier one on a key.
    db_row_list rows;
    rows.append(row_delete, "absent");
    rows.append(row_put, "p", "first");
    rows.append(row_put, "p", "second");
    rows.append(row_put, "d", "x");
    rows.append(row_delete, "d");
    rows.append(row_insert, "i", "ins");
    rows.append(row_delete, "gone");
    rows.append(std::make_shared<db_row>(db_row{row_query, "q", "ignored"}));
    rows.append(std::make_shared<db_row>(db_row{42, "z", "ignored"}));
    rows.rows.push_back(nullptr);  // skipped, as a list built by hand may hold one
    r = {};
    db->write_batch(rows, sync_on, r);
    EXPECT_EQ(r.status, 0);  // success leaves the record as the caller made it
    EXPECT_EQ(value_of(*db, "p"), "second");
    EXPECT_EQ(value_of(*db, "d"), "<missing>");
    EXPECT_EQ(value_of(*db, "i"), "ins");
    EXPECT_EQ(value_of(*db, "gone"), "<missing>");
    EXPECT_EQ(value_of(*db, "q"), "<missing>");
    EXPECT_EQ(value_of(*db, "z"), "<missing>");

    // Nothing writable: nothing written, result untouched.
    db_row_list nothing;
    nothing.append(row_query, "q", "v");
    nothing.rows.push_back(nullptr);
    r = {};
    db->write_batch(nothing, sync_off, r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(value_of(*db, "q"), "<missing>");
}

TEST_F(DatabaseTest, DataSurvivesCloseAndReopen)
{
    op_result r;
    ASSERT_EQ(put(*db, "single", "s").status, 200);
    db->insert("inserted", "i", sync_on, r);
    db_row_list batch;
    batch.append(row_put, "batched", "b");
    batch.append(row_delete, "single");
    db->write_batch(batch, sync_default, r);
    ASSERT_EQ(r.status, 200);  // from the insert; the batch left it

    const std::string folder = db->folder();
    bool pending = false;
    db->close(std::chrono::seconds(1), pending);
    db.reset();
    store.engine.reset();  // a fresh engine, as after a restart

    auto engine = std::make_shared<media::ldb::engine>();
    auto again = engine->open(folder, store.logs, "t");
    EXPECT_EQ(again->dbid(), "1");
    EXPECT_EQ(value_of(*again, "single"), "<missing>");
    EXPECT_EQ(value_of(*again, "inserted"), "i");
    EXPECT_EQ(value_of(*again, "batched"), "b");
}

// A table's index as leveldb writes it: an entry per block, each one a
// restart point, with the key that bounds the block and where it lies.
struct table_index {
    struct entry {
        std::string key;
        std::uint64_t offset = 0, size = 0;
    };
    std::uint64_t meta_index = 0, meta_index_size = 0;
    std::uint64_t offset = 0, size = 0;  // the index's own, without its trailer
    bool compressed = false;
    std::vector<entry> entries;
};

constexpr std::size_t table_footer = 48;
constexpr std::size_t block_trailer = 5;

std::uint64_t varint_at(const std::string& bytes, std::size_t& at)
{
    std::uint64_t value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80u) == 0) return value;
    }
    throw std::runtime_error("not a table");
}

std::string varint(std::uint64_t value)
{
    std::string bytes;
    for (; value >= 0x80; value >>= 7) bytes += static_cast<char>((value & 0x7F) | 0x80);
    return bytes + static_cast<char>(value);
}

std::string fixed32(std::uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i, value >>= 8) bytes += static_cast<char>(value & 0xFF);
    return bytes;
}

table_index index_of(const std::string& table)
{
    table_index index;
    std::size_t at = table.size() - table_footer;
    index.meta_index = varint_at(table, at);
    index.meta_index_size = varint_at(table, at);
    index.offset = varint_at(table, at);
    index.size = varint_at(table, at);
    index.compressed = table.at(index.offset + index.size) == 1;
    std::string block = table.substr(index.offset, index.size);
    if (index.compressed) {
        std::string plain;
        if (!snappy::Uncompress(block.data(), block.size(), &plain)) throw std::runtime_error("not a table");
        block = std::move(plain);
    }
    std::uint32_t restarts = 0;
    for (std::size_t i = block.size(); i-- > block.size() - 4;)
        restarts = restarts << 8 | static_cast<unsigned char>(block.at(i));
    const std::size_t entries_end = block.size() - 4 - std::size_t{4} * restarts;
    for (at = 0; at < entries_end;) {
        if (varint_at(block, at) != 0) throw std::runtime_error("an index entry that shares its key");
        const std::uint64_t key_bytes = varint_at(block, at);
        (void)varint_at(block, at);
        table_index::entry entry;
        entry.key = block.substr(at, key_bytes);
        at += key_bytes;
        entry.offset = varint_at(block, at);
        entry.size = varint_at(block, at);
        index.entries.push_back(std::move(entry));
    }
    if (index.entries.size() != restarts) throw std::runtime_error("an index of other restart points");
    return index;
}

// Writes the index anew, with the first block's length in it written as
// `length`, a varint of any width. The index ends where it ended: a longer
// one takes room from the meta index, which leveldb reads only for a filter
// policy (the store has none), so that the table keeps the size that the
// store's manifest records.
void write_index(std::string& table, const table_index& index, const std::string& length)
{
    std::string block;
    std::string restarts;
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const table_index::entry& entry = index.entries[i];
        const std::string handle = varint(entry.offset) + (i == 0 ? length : varint(entry.size));
        restarts += fixed32(static_cast<std::uint32_t>(block.size()));
        block += varint(0) + varint(entry.key.size()) + varint(handle.size()) + entry.key + handle;
    }
    block += restarts + fixed32(static_cast<std::uint32_t>(index.entries.size()));
    if (index.compressed) {
        std::string packed;
        snappy::Compress(block.data(), block.size(), &packed);
        block = std::move(packed);
    }
    // The type, and a checksum that leveldb reads without checking.
    block += std::string(1, index.compressed ? '\1' : '\0') + std::string(4, '\0');
    const std::uint64_t end = index.offset + index.size + block_trailer;
    if (block.size() > end - index.meta_index) throw std::runtime_error("no room before the index");
    const std::uint64_t at = end - block.size();
    table.replace(at, block.size(), block);
    std::string footer = varint(index.meta_index) + varint(index.meta_index_size) + varint(at) +
                         varint(block.size() - block_trailer);
    footer.resize(table_footer - 8, '\0');
    table.replace(table.size() - table_footer, table_footer, footer + table.substr(table.size() - 8));
}

// A block whose length is damaged, in the table's index or in the block,
// reads as damage, as leveldb reads any other: neither the read nor leveldb
// asks for room for the length, which may be gigabytes or more than any
// allocation has, the database goes on, and it closes as ever.
TEST_F(DatabaseTest, ABlockOfAnImpossibleLengthReadsAsDamage)
{
    struct damage_case {
        const char* what;
        std::size_t value_bytes;  // compressed below and above the size read whole
        int values;               // a block each; many make an index that is compressed
        bool in_index;
        std::string bytes;
    };
    const damage_case cases[] = {
        {"uncompressed length of 35 bits", 1 << 20, 1, false, "\xFF\xFF\xFF\xFF\x7F"},
        {"uncompressed length of 35 bits, large block", 3 << 20, 1, false, "\xFF\xFF\xFF\xFF\x7F"},
        {"uncompressed length past what the block holds", 1 << 20, 1, false, "\xFF\xFF\xFF\xFF\x0F"},
        {"uncompressed length past what the block holds, large block", 3 << 20, 1, false, "\xFF\xFF\xFF\xFF\x0F"},
        {"block past the table's end", 1 << 20, 1, true, "\xFF\xFF\x7F"},
        {"block past the table's end, past any allocation", 1 << 20, 1, true, varint(std::uint64_t{1} << 62)},
        {"block past any allocation, in a compressed index", 16 << 10, 200, true, varint(std::uint64_t{1} << 62)},
    };
    for (const auto& c : cases) {
        // Text that compresses, as stored documents do.
        std::string large;
        for (int line = 0; large.size() < c.value_bytes; ++line)
            large += "line " + std::to_string(line % 16) + ": the quick brown fox jumps over the lazy dog\n";
        large.resize(c.value_bytes);
        // The first key is the first block's.
        const auto key = [&c](int i) {
            return c.values == 1 ? std::string("large") : "large/" + std::to_string(1000 + i);
        };
        const std::string folder = store.dir / (std::string("damaged ") + c.what);
        {
            // Reopened, the values are written out as the store's one table.
            for (int round = 0; round < 2; ++round) {
                const auto engine = std::make_shared<media::ldb::engine>();
                auto written = engine->open(folder, store.logs, "t");
                for (int i = 0; round == 0 && i < c.values; ++i) {
                    ASSERT_EQ(put(*written, key(i), large).status, 200) << c.what;
                }
                bool pending = false;
                written->close(std::chrono::seconds(1), pending);
            }
        }
        std::vector<std::filesystem::path> tables;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
        ASSERT_EQ(tables.size(), 1u) << c.what;
        std::string table = ldb_test::read_file(tables[0]);
        const table_index index = index_of(table);
        ASSERT_EQ(index.entries.size(), static_cast<std::size_t>(c.values)) << c.what;
        ASSERT_EQ(index.compressed, c.values > 1) << c.what;
        const table_index::entry& first = index.entries.front();
        ASSERT_EQ(table.at(first.offset + first.size), 1) << c.what << ": a compressed block";
        if (c.in_index)
            write_index(table, index, c.bytes);
        else
            table.replace(first.offset, c.bytes.size(), c.bytes);
        {
            std::ofstream out(tables[0], std::ios::binary | std::ios::trunc);
            out << table;
        }

        const auto engine = std::make_shared<media::ldb::engine>();
        auto damaged = engine->open(folder, store.logs, "t");
        const std::size_t logged = store.log_text(damaged->dbid()).size();
        // Room for the value's block, and more.
        std::uint64_t told = 0;
        database::value_check value_check;
        value_check.blocks = [&](std::uint64_t bytes) {
            told = std::max(told, bytes);
            return bytes <= 64u << 20;
        };
        op_result r;
        std::string value;
        EXPECT_THROW(damaged->get(key(0), value, r, value_check), std::runtime_error) << c.what;
        database::row_check row_check;
        row_check.blocks = value_check.blocks;
        db_row_list rows;
        EXPECT_THROW(damaged->query(q({}), rows, row_check), std::runtime_error) << c.what;
        EXPECT_EQ(told, 0u) << c.what;
        ASSERT_EQ(put(*damaged, "small", "s").status, 200) << c.what;
        EXPECT_EQ(value_of(*damaged, "small"), "s") << c.what;
        // leveldb asserts at its close that no read holds its state.
        bool pending = false;
        damaged->close(std::chrono::seconds(1), pending);
        EXPECT_FALSE(pending) << c.what;
        const std::string log = store.log_text(damaged->dbid()).substr(logged);
        EXPECT_NE(log.find("leveldb get failed Corruption"), std::string::npos) << c.what << log;
        EXPECT_NE(log.find("leveldb iterator failed Corruption"), std::string::npos) << c.what << log;
    }
}

// Client data never reaches a log: write recognisable keys and values through
// every path that logs, then search every file in the log folder.
TEST_F(DatabaseTest, NoKeyOrValueTextInTheLog)
{
    const std::string key = "KEY-7d1c9e";
    const std::string value = "VALUE-3b8f2a";
    op_result r;
    std::string out;
    ASSERT_EQ(put(*db, key, value).status, 200);
    db->get(key + "-missing", out, r);
    ASSERT_EQ(r.status, 404);
    db->insert(key, value + "-2", sync_default, r);
    ASSERT_EQ(r.status, 409);
    db_row_list batch;
    batch.append(row_insert, key, value);
    r = {};
    db->write_batch(batch, sync_default, r);
    ASSERT_EQ(r.status, 409);
    db_row_list rows;
    db->query(query_options{}, rows);
    ASSERT_EQ(rows.count, 1u);
    const std::string dbid = db->dbid();
    store.engine->drop(dbid);

    const std::string log = store.log_text(dbid);
    EXPECT_NE(log.find("not_found missing key bytes:18"), std::string::npos) << log;
    EXPECT_NE(log.find("conflict already_exist key bytes:10"), std::string::npos) << log;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store.logs)) {
        const std::string text = ldb_test::read_file(entry.path());
        EXPECT_EQ(text.find("KEY-7d1c9e"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("VALUE-3b8f2a"), std::string::npos) << entry.path();
    }
}

// The real store behind a database, whose writes can be made to fail; it
// notes how each write was asked for.
class observed_store : public leveldb::DB {
public:
    explicit observed_store(std::unique_ptr<leveldb::DB> real) : real_(std::move(real)) {}

    bool fail = false;
    std::vector<bool> synced;  // one entry per write

    leveldb::Status Put(const leveldb::WriteOptions& o, const leveldb::Slice& k, const leveldb::Slice& v) override
    {
        leveldb::WriteBatch batch;
        batch.Put(k, v);
        return Write(o, &batch);
    }
    leveldb::Status Delete(const leveldb::WriteOptions& o, const leveldb::Slice& k) override
    {
        leveldb::WriteBatch batch;
        batch.Delete(k);
        return Write(o, &batch);
    }
    leveldb::Status Write(const leveldb::WriteOptions& o, leveldb::WriteBatch* batch) override
    {
        synced.push_back(o.sync);
        if (fail) return leveldb::Status::IOError("disk", "full");
        return real_->Write(o, batch);
    }
    leveldb::Status Get(const leveldb::ReadOptions& o, const leveldb::Slice& k, std::string* v) override
    {
        return real_->Get(o, k, v);
    }
    leveldb::Iterator* NewIterator(const leveldb::ReadOptions& o) override { return real_->NewIterator(o); }
    const leveldb::Snapshot* GetSnapshot() override { return real_->GetSnapshot(); }
    void ReleaseSnapshot(const leveldb::Snapshot* s) override { real_->ReleaseSnapshot(s); }
    bool GetProperty(const leveldb::Slice& p, std::string* v) override { return real_->GetProperty(p, v); }
    void GetApproximateSizes(const leveldb::Range* r, int n, uint64_t* sizes) override
    {
        real_->GetApproximateSizes(r, n, sizes);
    }
    void CompactRange(const leveldb::Slice* b, const leveldb::Slice* e) override { real_->CompactRange(b, e); }

private:
    std::unique_ptr<leveldb::DB> real_;
};

observed_store& observe(database& db)
{
    auto& storage = database_test_access::storage(db);
    auto observed = std::make_unique<observed_store>(std::move(storage));
    auto& ref = *observed;
    storage = std::move(observed);
    return ref;
}

struct write_step {
    std::int32_t type;
    const char* key;
    const char* value = "";
    sync_mode mode = sync_off;
};

// "200", "409" or the exception's text.
std::string answer_of(const std::function<void(op_result&)>& call)
{
    op_result r;
    try {
        call(r);
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::to_string(r.status);
}

std::string contents_of(database& db)
{
    db_row_list rows;
    db.query(query_options{}, rows);
    std::string text;
    for (const auto& row : rows.rows) text += row->key + "=" + row->value + ";";
    return text;
}

// Consecutive writes applied as one group end as they would one at a time:
// the same answers, the same records of the database and the same contents,
// whether the shared write succeeds, fails, or finds the database closed.
TEST(GroupedWrites, EndAsTheyWouldOneAtATime)
{
    enum class store_state { working, failing, closed };
    struct group_case {
        const char* name;
        store_state state;
        std::vector<write_step> steps;
        std::vector<std::string> answers;
        const char* contents;
    };
    const std::vector<group_case> cases = {
        {"an insert sees a put before it",
         store_state::working,
         {{row_put, "k", "a"}, {row_insert, "k", "b"}, {row_put, "k", "c"}},
         {"200", "409", "200"},
         "k=c;old=o;"},
        {"an insert sees a removal before it",
         store_state::working,
         {{row_delete, "old"}, {row_insert, "old", "x"}, {row_insert, "old", "y"}},
         {"200", "200", "409"},
         "old=x;"},
        {"an insert sees what the database held",
         store_state::working,
         {{row_insert, "old", "x"}, {row_insert, "n", "a"}, {row_delete, "n"}, {row_insert, "n", ""}},
         {"409", "200", "200", "200"},
         "n=;old=o;"},
        {"the last write of a key stands",
         store_state::working,
         {{row_put, "k", "a"}, {row_delete, "k"}, {row_put, "k", "b"}, {row_delete, "k"}, {row_put, "old", "z"}},
         {"200", "200", "200", "200", "200"},
         "old=z;"},
        {"a failed write fails each write, and inserts look at the database again",
         store_state::failing,
         {{row_put, "k", "a"},
          {row_delete, "old"},
          {row_insert, "old", "x"},
          {row_insert, "k", "b"},
          {row_insert, "n", "c"}},
         {"leveldb put failed", "leveldb delete failed", "409", "leveldb put failed", "leveldb put failed"},
         "old=o;"},
        {"a closed database fails each write",
         store_state::closed,
         {{row_put, "k", "a"}, {row_insert, "n", "b"}, {row_delete, "old"}},
         {"the database is closed", "the database is closed", "the database is closed"},
         ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ldb_test::store store;
        const auto alone = store.open("alone");
        const auto grouped = store.open("grouped");
        for (const auto& db : {alone, grouped}) {
            ASSERT_EQ(put(*db, "old", "o").status, 200);
            if (c.state == store_state::failing) {
                // Failing as on a disk that stays full.
                observe(*db).fail = true;
                database_test_access::never_room_to_reopen(*db);
            }
        }
        if (c.state == store_state::closed) {
            bool pending = false;
            alone->close(duration(0), pending);
            grouped->close(duration(0), pending);
        }

        std::vector<std::string> alone_answers;
        for (const auto& step : c.steps) {
            alone_answers.push_back(answer_of([&](op_result& r) {
                if (step.type == row_put) alone->put(step.key, step.value, step.mode, r);
                if (step.type == row_insert) alone->insert(step.key, step.value, step.mode, r);
                if (step.type == row_delete) alone->remove(step.key, step.mode, r);
            }));
        }
        std::vector<grouped_write> writes;
        for (const auto& step : c.steps) writes.push_back({step.type, step.key, step.value, step.mode});
        grouped->apply(writes);
        std::vector<std::string> grouped_answers;
        for (auto& write : writes)
            grouped_answers.push_back(answer_of([&](op_result& r) { database::finish(write, r); }));

        EXPECT_EQ(alone_answers, c.answers);
        EXPECT_EQ(grouped_answers, c.answers);
        // After the records of the open, which name the folders.
        auto alone_records = zandor_test::records_of(store.log_text(alone->dbid()));
        auto grouped_records = zandor_test::records_of(store.log_text(grouped->dbid()));
        ASSERT_FALSE(alone_records.empty() || grouped_records.empty());
        alone_records.erase(alone_records.begin());
        grouped_records.erase(grouped_records.begin());
        EXPECT_EQ(grouped_records, alone_records);
        if (c.state != store_state::closed) {
            // Observed, since the stand-in's failures are not written.
            for (const auto& db : {alone, grouped}) observe(*db);
            EXPECT_EQ(contents_of(*alone), c.contents);
            EXPECT_EQ(contents_of(*grouped), c.contents);
        }
    }
}

// A group is one write, synchronous when any of its writes asks for it; a
// group whose inserts all find their keys writes nothing.
TEST_F(DatabaseTest, GroupIsOneWriteSynchronousWhenAnyAsks)
{
    ASSERT_EQ(put(*db, "old", "o").status, 200);
    observed_store& observed = observe(*db);
    struct sync_case {
        std::vector<write_step> steps;
        std::vector<bool> synced;
    };
    for (const auto& c : std::vector<sync_case>{
             {{{row_put, "a", "1", sync_off}, {row_delete, "b", "", sync_off}}, {false}},
             {{{row_put, "a", "1", sync_off}, {row_insert, "c", "1", sync_default}}, {true}},
             {{{row_delete, "a", "", sync_on}, {row_put, "b", "1", sync_off}}, {true}},
             {{{row_insert, "old", "x", sync_on}}, {}},
             {{{row_insert, "old", "x", sync_on}, {row_put, "d", "1", sync_off}}, {false}},
         }) {
        observed.synced.clear();
        std::vector<grouped_write> writes;
        for (const auto& step : c.steps) writes.push_back({step.type, step.key, step.value, step.mode});
        db->apply(writes);
        EXPECT_EQ(observed.synced, c.synced) << writes.size() << " writes, first " << writes.front().key;
    }
}

// A write at once ends as it would through apply, or declines with nothing
// written: when it asks to be synchronous, when the database is closed, and
// while leveldb's memtable is past its size, until a write through apply
// has started another.
TEST_F(DatabaseTest, WriteAtOnceEndsAsAppliedOrDeclinesUntouched)
{
    ASSERT_EQ(put(*db, "old", "o").status, 200);
    struct at_once_case {
        write_step step;
        bool at_once;
        const char* answer;
        const char* contents;
    };
    for (const auto& c : std::vector<at_once_case>{
             {{row_put, "k", "a"}, true, "200", "k=a;old=o;"},
             {{row_insert, "old", "x"}, true, "409", "k=a;old=o;"},
             {{row_insert, "n", "b"}, true, "200", "k=a;n=b;old=o;"},
             {{row_delete, "k"}, true, "200", "n=b;old=o;"},
             {{row_put, "k", "s", sync_default}, false, "", "n=b;old=o;"},
             {{row_delete, "n", "", sync_on}, false, "", "n=b;old=o;"},
         }) {
        grouped_write write(c.step.type, c.step.key, c.step.value, c.step.mode);
        EXPECT_EQ(db->apply_at_once(write), c.at_once) << c.step.key;
        if (c.at_once)
            EXPECT_EQ(answer_of([&](op_result& r) { database::finish(write, r); }), c.answer);
        else
            EXPECT_FALSE(write.applied);
        EXPECT_EQ(contents_of(*db), c.contents);
    }

    // Values that together pass the memtable's size fill it. Each stays
    // under the settled size: a settle writes the memtable out whenever its
    // lane comes to it, which would empty it under the checks below.
    static_assert(900 * 1024 < database::settled_value);
    const std::string large(900 * 1024, 'v');
    for (const char* key : {"large1", "large2", "large3", "large4", "large5"})
        ASSERT_EQ(put(*db, key, large).status, 200);
    grouped_write held(row_put, "k", "a", sync_off);
    EXPECT_FALSE(db->apply_at_once(held));
    EXPECT_EQ(value_of(*db, "k"), "<missing>");
    // That write starts a memtable; the full one counts until leveldb has
    // stored it.
    ASSERT_EQ(put(*db, "next", "n").status, 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!db->apply_at_once(held) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(held.applied);
    EXPECT_EQ(value_of(*db, "k"), "a");

    bool pending = false;
    db->close(duration(0), pending);
    grouped_write closed(row_put, "k", "b", sync_off);
    EXPECT_FALSE(db->apply_at_once(closed));
}

// A write at once does not wait for an operation that holds the database:
// it declines, whether the holder writes or reads.
TEST_F(DatabaseTest, WriteAtOnceDeclinesWhileTheDatabaseIsHeld)
{
    auto& lock = database_test_access::operation_lock(*db);
    for (const bool shared : {false, true}) {
        if (shared)
            lock.lock_shared();
        else
            lock.lock();
        grouped_write write(row_put, "k", "a", sync_off);
        EXPECT_FALSE(db->apply_at_once(write)) << shared;
        EXPECT_FALSE(write.applied);
        if (shared)
            lock.unlock_shared();
        else
            lock.unlock();
    }
    EXPECT_EQ(value_of(*db, "k"), "<missing>");
}

// Writes at once from many threads, written together by whichever holds the
// lock: each ends once, as it would alone. Every thread inserts the same key
// too, which exactly one of them gets.
TEST_F(DatabaseTest, WritesAtOnceFromManyThreadsEachEndOnce)
{
    constexpr int threads = 8;
    constexpr int writes = 300;
    std::vector<std::string> inserted(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            const auto write = [&](std::int32_t type, const std::string& key, const std::string& value) {
                grouped_write at_once(type, key, value, sync_off);
                if (db->apply_at_once(at_once)) return answer_of([&](op_result& r) { database::finish(at_once, r); });
                return answer_of([&](op_result& r) {
                    if (type == row_put)
                        db->put(key, value, sync_off, r);
                    else
                        db->insert(key, value, sync_off, r);
                });
            };
            for (int i = 0; i < writes; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(write(row_put, key, key), "200");
                if (i == writes / 2) inserted[t] = write(row_insert, "shared", std::to_string(t));
            }
        });
    }
    for (auto& thread : running) thread.join();

    EXPECT_EQ(std::count(inserted.begin(), inserted.end(), "200"), 1);
    EXPECT_EQ(std::count(inserted.begin(), inserted.end(), "409"), threads - 1);
    const auto winner = std::find(inserted.begin(), inserted.end(), "200") - inserted.begin();
    EXPECT_EQ(value_of(*db, "shared"), std::to_string(winner));
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < writes; ++i) {
            const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
            ASSERT_EQ(value_of(*db, key), key);
        }
}

// A disk that runs out of space leaves the database usable: reads go on while
// it is full, no write is taken meanwhile, and once there is room again
// writes succeed on the same database object, under the same dbid, and are
// all there after a reopen. leveldb fails a write whose log record finds no
// room, and holds a compaction that failed against every later write.
TEST(DatabaseOnAFullDisk, WritesSucceedAgainOnceThereIsRoom)
{
    const std::string large(256 << 10, 'v');
    // "200", or the text of what a failing call threw.
    const auto put_answer = [](database& db, const std::string& key, const std::string& value) {
        return answer_of([&](op_result& r) { db.put(key, value, sync_default, r); });
    };
    const auto batch_of = [](const std::string& key, const std::string& value) {
        db_row_list rows;
        rows.append(row_put, key, value);
        return rows;
    };
    struct failure_case {
        const char* name;
        std::function<void(database& db)> fill_memtable;  // before the disk fills
        std::function<void(database& db)> fail;           // once it is full
    };
    const failure_case cases[] = {
        {"a write larger than the log buffer", [](database&) {},
         [&](database& db) {
             EXPECT_EQ(put_answer(db, "full", large), "leveldb put failed");
             const db_row_list rows = batch_of("full-batch", "b");
             EXPECT_EQ(answer_of([&](op_result& r) { db.write_batch(rows, sync_off, r); }),
                       "leveldb write batch failed");
         }},
        {"writes of a few bytes", [](database&) {},
         [&](database& db) {
             // The log's last page takes a few before one fails.
             std::string answer = "200";
             for (int n = 0; n < 1000 && answer == "200"; ++n) answer = put_answer(db, "full" + std::to_string(n), "s");
             EXPECT_EQ(answer, "leveldb put failed");
             EXPECT_EQ(put_answer(db, "full", "s"), "leveldb put failed");
         }},
        {"a compaction",
         [&](database& db) {
             // 4 MiB fill leveldb's memtable; the next write starts another.
             for (int n = 0; n < 17; ++n) ASSERT_EQ(put_answer(db, "memtable" + std::to_string(n), large), "200");
         },
         [](database& db) { database_test_access::storage(db)->CompactRange(nullptr, nullptr); }},
    };
    for (const auto& c : cases) {
        zandor_test::small_fs disk(16 << 20);
        ASSERT_TRUE(disk.mounted()) << disk.reason();
        ldb_test::store store;
        const auto db = store.engine->open(disk / "db", store.logs, "t", nullptr);
        ASSERT_EQ(put(*db, "before", "kept").status, 200) << c.name;
        c.fill_memtable(*db);

        ASSERT_TRUE(disk.fill()) << c.name;
        c.fail(*db);
        EXPECT_EQ(value_of(*db, "before"), "kept") << c.name << ": reads go on while the disk is full";

        disk.unfill();
        const db_row_list rows = batch_of("batch", large);
        struct write_case {
            const char* name;
            std::function<void(op_result&)> call;
            const char* answer;  // a batch leaves the result as it was made
        };
        const write_case writes[] = {
            {"put", [&](op_result& r) { db->put("after", large, sync_default, r); }, "200"},
            {"insert", [&](op_result& r) { db->insert("inserted", "i", sync_off, r); }, "200"},
            {"remove", [&](op_result& r) { db->remove("before", sync_on, r); }, "200"},
            {"batch", [&](op_result& r) { db->write_batch(rows, sync_default, r); }, "0"},
        };
        for (const auto& w : writes) EXPECT_EQ(answer_of(w.call), w.answer) << c.name << ": " << w.name;
        EXPECT_EQ(store.engine->find(db->dbid()), db) << c.name;
        EXPECT_TRUE(db->is_open()) << c.name;

        bool pending = false;
        db->close(std::chrono::seconds(1), pending);
        const auto again = store.engine->open(disk / "db", store.logs, "t", nullptr);
        EXPECT_EQ(value_of(*again, "before"), "<missing>") << c.name;
        EXPECT_TRUE(value_of(*again, "after") == large) << c.name;
        EXPECT_TRUE(value_of(*again, "batch") == large) << c.name;
        EXPECT_EQ(value_of(*again, "inserted"), "i") << c.name;
        EXPECT_EQ(value_of(*again, "memtable0").size(), c.name == std::string("a compaction") ? large.size() : 9u)
            << c.name;
    }
}

}  // namespace
