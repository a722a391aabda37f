#include <remoting/cmd_db.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <cutl/memory_ceiling.hpp>
#include <server/environment.hpp>
#include <server/http_request.hpp>
#include <server/json_reader.hpp>
#include <server/pool_round.hpp>
#include <server/rpc_dispatcher.hpp>
#include <server/system_layer.hpp>

namespace media::remoting {

namespace {

using media::ldb::op_result;

constexpr std::chrono::microseconds close_bound(10000000);

// The main log's file name as given, so that a database's log file sits
// beside it under the same base. A generated one is empty here: the
// database's channel then generates its own, which shares the base of the
// day with the main channel's and, like it, starts a new file each day.
std::string main_log_base_name()
{
    const auto log = main_log();
    return log ? log->file_name() : std::string();
}

std::string default_log_directory_text()
{
    if (const auto system = system_layer::instance()) return system->log_directory.string();
    if (const auto env = media::ldb::current_environment()) return env->log_directory();
    return {};
}

std::shared_ptr<media::ldb::engine> engine_or_throw()
{
    auto engine = media::ldb::engine::instance();
    if (!engine) throw std::runtime_error("db engine not available");
    return engine;
}

std::string required_text(const rpc_request& request, const std::string& key)
{
    std::string text;
    if (!get_nonempty_string(request, key, text)) throw std::invalid_argument(key);
    return text;
}

// Absent: the database's default, which is synchronous.
media::ldb::sync_mode read_sync(const rpc_request& request)
{
    bool sync = false;
    if (!get_bool(request, properties()->sync, sync)) return media::ldb::sync_default;
    return sync ? media::ldb::sync_on : media::ldb::sync_off;
}

// The store's message is not sent: clients branch on the code and status.
void add_failure(json& result, const op_result& outcome)
{
    if (!outcome.failed()) return;
    const auto names = properties();
    result[names->error] = outcome.code;
    result[names->reason] = outcome.reason;
    result[names->status_code] = outcome.status;
}

// What a read holds while leveldb reads blocks of large values: the blocks
// held at once (with what reading one takes beside it), and the copy of the
// value made from them before they go.
std::uint64_t read_blocks_bytes(std::uint64_t blocks) noexcept
{
    return 2 * blocks;
}

// What a write of a value holds once it is written, until the value is
// settled (database::settled_value), when its call has let go of its
// parse: under ulimit -v, what the settle maps; else what it holds,
// measured with bench/bench_ldb_large.sh at most 3.2 times the value.
std::uint64_t write_bytes(std::size_t value, std::size_t replaced) noexcept
{
    using media::ldb::database;
    if (value < database::settled_value) return 0;
    if (cutl::address_space_limited()) return database::settle_need(value, replaced);
    return std::uint64_t{value} * 13 / 4 + replaced;
}

}  // namespace

std::uint64_t db_write_room(std::uint64_t value) noexcept
{
    return write_bytes(value, value);
}

namespace {

// Counts the call's bytes as rpc_request::claim does. A call that finds
// the room held by the settles of the writes before it waits for them: one
// client's puts one after another, or its get of what it just put, would
// otherwise be refused while the store catches up. A few wait at a time,
// on the pool, for a while at most; the others are refused for now at once.
void claim_beside_settles(rpc_request& request, std::uint64_t bytes)
{
    static std::atomic<unsigned> waiting{0};
    constexpr unsigned most_waiting = 2;
    constexpr auto longest = std::chrono::seconds(10);
    constexpr auto between = std::chrono::milliseconds(20);
    try {
        request.claim(bytes);
        return;
    } catch (const reply_refused&) {
        if (media::ldb::database::unsettled_writes() == 0) throw;
        if (waiting.fetch_add(1) >= most_waiting) {
            waiting.fetch_sub(1);
            throw;
        }
    }
    struct leaving {
        ~leaving() { waiting.fetch_sub(1); }
    } left;
    const auto until = std::chrono::steady_clock::now() + longest;
    for (;;) {
        std::this_thread::sleep_for(between);
        try {
            request.claim(bytes);
            return;
        } catch (const reply_refused&) {
            if (media::ldb::database::unsettled_writes() == 0 || std::chrono::steady_clock::now() >= until) throw;
        }
    }
}

// The part of the call's count that its write holds until its value is
// settled; null when it holds none.
std::shared_ptr<const void> hold_until_settled(rpc_request& request, std::uint64_t bytes)
{
    if (bytes == 0) return nullptr;
    return std::make_shared<memory_budget::share>(request.keep(bytes));
}

// A write that the store had no room for now wrote nothing: it is refused
// for now, as a call that finds no room is, not as one that never fits.
template <class Write>
void refused_for_now_without_room(Write&& write)
{
    try {
        write();
    } catch (const media::ldb::room_refused&) {
        throw reply_refused();
    }
}

// What a call counts beyond its parse, raised as it learns what it holds:
// the most at any time, since what one step holds goes before the next.
class counted_beyond_parse {
public:
    explicit counted_beyond_parse(rpc_request& request) noexcept : request_(request) {}
    void at_least(std::uint64_t bytes)
    {
        if (bytes <= counted_) return;
        claim_beside_settles(request_, bytes - counted_);
        counted_ = bytes;
    }

private:
    rpc_request& request_;
    std::uint64_t counted_ = 0;
};

// What a row of a query holds until its reply is sent: its tree of members
// and record, its texts in the tree and in the reply.
std::uint64_t query_row_bytes(std::string_view key, std::string_view value) noexcept
{
    constexpr std::uint64_t members = 512;
    return members + (key.empty() ? 0 : text_result_bytes(key)) + (value.empty() ? 0 : text_result_bytes(value));
}

// The members that name a single-key call's database and key, first in its
// result.
void add_key_members(json& result, const std::string& dbid, const std::string& key)
{
    const auto names = properties();
    result[names->dbid] = dbid;
    result[names->key] = key;
}

// The checks shared by the single-key commands, in their order: dbid, key,
// (value,) then the database itself. A call that runs takes the value out
// of the parameters, which are logged by then: it is the write's.
struct single_key_call {
    std::string dbid;
    std::string key;
    std::shared_ptr<media::ldb::database> db;

    single_key_call(const rpc_request& request, std::string* value, bool take = true)
    {
        const auto names = properties();
        dbid = required_text(request, names->dbid);
        key = required_text(request, names->key);
        // An empty value is a value; objects, arrays and null are not.
        if (value != nullptr && !(take ? take_string(request, names->value, *value)
                                       : get_string(request, names->value, *value)))
            throw std::invalid_argument(names->value);
        db = get_database(request, true);
    }
};

}  // namespace

std::shared_ptr<rpc_command> cmd_open_db::create()
{
    return std::make_shared<cmd_open_db>();
}

void cmd_open_db::execute(rpc_request& request)
{
    const auto names = properties();
    std::string path;
    if (!get_nonempty_string(request, names->path, path)) throw std::invalid_argument(names->path);
    std::string log_directory;
    if (!get_nonempty_string(request, names->log_path, log_directory)) log_directory = default_log_directory_text();

    const auto options = std::make_shared<const media::ldb::db_options>();
    const auto engine = engine_or_throw();
    // Relative paths are refused by the engine as invalid arguments.
    const auto db = engine->open(path, log_directory, main_log_base_name(), options);
    if (!db) throw std::runtime_error("cannot open db");

    request.result = make_object([&](json& result) {
        result[names->dbid] = db->dbid();
        result[names->path] = db->folder();
        result[names->log_path] = db->log_directory();
    });
}

std::shared_ptr<rpc_command> cmd_close_db::create()
{
    return std::make_shared<cmd_close_db>();
}

void cmd_close_db::execute(rpc_request& request)
{
    const auto names = properties();
    const std::string dbid = required_text(request, names->dbid);
    if (get_database(request, false)) {
        bool pending = false;
        try {
            engine_or_throw()->close(dbid, close_bound, pending);
        } catch (const std::invalid_argument&) {
            // Closed by another call since the lookup: closing is idempotent.
        }
        if (pending) CUTL_LOG(main_log(), cutl::log_level::error) << "closing a db with pending activity";
    }
    request.result = make_object([&](json& result) { result[names->dbid] = dbid; });
}

std::shared_ptr<rpc_command> cmd_drop_db::create()
{
    return std::make_shared<cmd_drop_db>();
}

void cmd_drop_db::execute(rpc_request& request)
{
    const auto names = properties();
    const std::string dbid = required_text(request, names->dbid);
    const auto log = main_log();
    CUTL_LOG(log, cutl::log_level::info) << "drop db dbid:" << dbid;

    const auto engine = media::ldb::engine::instance();
    if (!engine) throw std::invalid_argument(names->dbid);
    const media::cataloging::cleanup_counts counts = engine->drop(dbid);

    CUTL_LOG(log, cutl::log_level::info)
        << "db dropped dbid:" << dbid << " dirs:" << counts.folders_total
        << " omitted:" << counts.folders_omitted << " removed:" << counts.folders_removed
        << " files:" << counts.files_total << " omitted:" << counts.files_omitted
        << " removed:" << counts.files_removed;

    json result = json::object();
    const json_released_on_exit result_released(result);
    result[names->dbid] = dbid;
    add_drop_counts(result, "dirs", counts);
    request.result = std::move(result);
}

std::shared_ptr<rpc_command> cmd_db_get::create()
{
    return std::make_shared<cmd_db_get>();
}

namespace {
json get_result(const std::string& dbid, const std::string& key, op_result& outcome, std::string& value)
{
    return make_object([&](json& result) {
        add_key_members(result, dbid, key);
        add_failure(result, outcome);
        result[properties()->value] = outcome.failed() ? json(nullptr) : json(std::move(value));
    });
}
}  // namespace

void cmd_db_get::execute(rpc_request& request)
{
    const single_key_call call(request, nullptr);
    // Each step is counted before it is taken: a value known to be large
    // before it is read (it may be in the memtable, where no block is
    // read), blocks of large values before leveldb reads them, the result
    // and reply once the value is seen. A call that finds no room reads
    // nothing more.
    counted_beyond_parse room(request);
    room.at_least(read_blocks_bytes(call.db->known_large(call.key)));
    media::ldb::database::value_check check;
    check.blocks = [&room](std::uint64_t bytes) {
        room.at_least(read_blocks_bytes(bytes));
        return true;
    };
    check.value = [&room](std::string_view found) {
        room.at_least(text_result_bytes(found));
        return true;
    };
    op_result outcome;
    std::string value;
    (void)call.db->get(call.key, value, outcome, check);
    request.result = get_result(call.dbid, call.key, outcome, value);
}

namespace {
// single_key_call's checks for a call at once: false when one fails, which
// the call reports on the pool, or when the engine's registry is held.
bool single_key_at_once(const rpc_request& request, std::string& dbid, std::string& key, std::string* value,
                        std::shared_ptr<media::ldb::database>& db)
{
    const auto names = properties();
    if (!get_nonempty_string(request, names->dbid, dbid) || !get_nonempty_string(request, names->key, key))
        return false;
    if (value != nullptr && !get_string(request, names->value, *value)) return false;
    const auto engine = media::ldb::engine::instance();
    return engine && engine->find_at_once(dbid, db) && db;
}
}  // namespace

bool cmd_db_get::execute_at_once(rpc_request& request)
{
    std::string dbid;
    std::string key;
    std::shared_ptr<media::ldb::database> db;
    if (!single_key_at_once(request, dbid, key, nullptr, db)) return false;
    // A large value is read, and its reply made, on the pool, apart from
    // the brief calls.
    if (db->known_large(key) != 0) {
        request.runs_long = true;
        return false;
    }
    media::ldb::database::value_check check;
    check.blocks = [&request](std::uint64_t) {
        request.runs_long = true;
        return false;
    };
    check.value = [&request](std::string_view found) {
        if (found.size() >= media::ldb::database::large_value) {
            request.runs_long = true;
            return false;
        }
        request.claim(text_result_bytes(found));
        return true;
    };
    op_result outcome;
    std::string value;
    if (!db->get_at_once(key, value, outcome, check)) return false;
    request.result = get_result(dbid, key, outcome, value);
    return true;
}

// One write to a database shared by the calls of a round that joined it.
class db_write_group : public pool_group {
public:
    explicit db_write_group(std::shared_ptr<media::ldb::database> db) : db_(std::move(db)) {}

    const media::ldb::database* db() const noexcept { return db_.get(); }
    std::size_t add(std::int32_t type, std::string key, std::string value, media::ldb::sync_mode mode)
    {
        writes_.emplace_back(type, std::move(key), std::move(value), mode);
        return writes_.size() - 1;
    }
    media::ldb::grouped_write& write(std::size_t index) { return writes_.at(index); }

    void run() noexcept override
    {
        try {
            db_->apply(writes_);
        } catch (...) {
            // The lock or memory failed: every call of the group reports it.
            for (auto& write : writes_) {
                if (write.applied) continue;
                write.applied = true;
                write.error = std::current_exception();
            }
        }
    }

private:
    std::shared_ptr<media::ldb::database> db_;
    std::vector<media::ldb::grouped_write> writes_;
};

bool cmd_db_write::join(const rpc_request& request, pool_round& round)
{
    // A large value is written alone, counted first and taken out of the
    // parameters, not copied: a call that joins is logged after it joins,
    // with the value it copied.
    if (request.params.is_object()) {
        const auto found = request.params.find(properties()->value);
        if (found != request.params.end() && found->is_string() &&
            found->get_ref<const std::string&>().size() >= media::ldb::database::large_value)
            return false;
    }
    // The checks of the call alone; one that fails leaves the call to run
    // alone and report it.
    std::string value;
    const single_key_call call(request, type_ == media::ldb::row_delete ? nullptr : &value, false);
    const auto mode = read_sync(request);
    auto group = std::dynamic_pointer_cast<db_write_group>(round.pending());
    if (!group || group->db() != call.db.get()) {
        group = std::make_shared<db_write_group>(call.db);
        round.open(group);
    }
    index_ = group->add(type_, call.key, std::move(value), mode);
    group_ = std::move(group);
    dbid_ = call.dbid;
    key_ = call.key;
    return true;
}

void cmd_db_write::execute(rpc_request& request)
{
    refused_for_now_without_room([&] {
        op_result outcome;
        json result = json::object();
        const json_released_on_exit result_released(result);
        if (group_) {
            add_key_members(result, dbid_, key_);
            // The command may outlive the database; the group holds it.
            const auto group = std::move(group_);
            media::ldb::database::finish(group->write(index_), outcome);
        } else {
            std::string value;
            const single_key_call call(request, type_ == media::ldb::row_delete ? nullptr : &value);
            const auto mode = read_sync(request);
            // Counted before anything is written; an insert first learns
            // whether the key is there, reading the block of its value.
            const std::size_t replaced = call.db->known_large(call.key);
            const std::uint64_t held = write_bytes(value.size(), replaced);
            claim_beside_settles(request, held + (type_ == media::ldb::row_insert ? replaced : 0));
            // Whatever a write that happened is answered with is made before
            // it: a shortage after it would answer a stored value as refused.
            auto hold = hold_until_settled(request, held);
            add_key_members(result, call.dbid, call.key);
            if (type_ == media::ldb::row_put)
                call.db->put(call.key, std::move(value), mode, outcome, std::move(hold));
            else if (type_ == media::ldb::row_insert)
                call.db->insert(call.key, std::move(value), mode, outcome, std::move(hold));
            else
                call.db->remove(call.key, mode, outcome);
        }
        add_failure(result, outcome);
        request.result = std::move(result);
    });
}

bool cmd_db_write::execute_at_once(rpc_request& request)
{
    // A write that must reach the disk waits for it: the pool takes it,
    // before anything is looked up here for nothing.
    const auto mode = read_sync(request);
    if (mode != media::ldb::sync_off) return false;
    std::string dbid;
    std::string key;
    std::string value;
    std::shared_ptr<media::ldb::database> db;
    if (!single_key_at_once(request, dbid, key, type_ == media::ldb::row_delete ? nullptr : &value, db)) return false;
    media::ldb::grouped_write write(type_, key, std::move(value), mode);
    if (!db->apply_at_once(write)) return false;
    op_result outcome;
    json result = json::object();
    const json_released_on_exit result_released(result);
    add_key_members(result, dbid, key);
    media::ldb::database::finish(write, outcome);
    add_failure(result, outcome);
    request.result = std::move(result);
    return true;
}

cmd_db_put::cmd_db_put() noexcept : cmd_db_write(media::ldb::row_put) {}

std::shared_ptr<rpc_command> cmd_db_put::create()
{
    return std::make_shared<cmd_db_put>();
}

cmd_db_ins::cmd_db_ins() noexcept : cmd_db_write(media::ldb::row_insert) {}

std::shared_ptr<rpc_command> cmd_db_ins::create()
{
    return std::make_shared<cmd_db_ins>();
}

cmd_db_del::cmd_db_del() noexcept : cmd_db_write(media::ldb::row_delete) {}

std::shared_ptr<rpc_command> cmd_db_del::create()
{
    return std::make_shared<cmd_db_del>();
}

std::shared_ptr<rpc_command> cmd_db_query::create()
{
    return std::make_shared<cmd_db_query>();
}

void cmd_db_query::execute(rpc_request& request)
{
    const auto names = properties();
    const std::string dbid = required_text(request, names->dbid);
    const auto db = get_database(request, true);

    media::ldb::query_options query;
    (void)get_string(request, names->prefix, query.prefix);
    // A bound given as an empty text switches both bounds of its side off.
    if (!get_string(request, names->gte, query.gte)) (void)get_string(request, names->gt, query.gt);
    if (!get_string(request, names->lte, query.lte)) (void)get_string(request, names->lt, query.lt);
    std::int32_t limit = 300;
    (void)get_int(request, names->limit, limit);
    query.limit = limit < 0 ? media::ldb::query_options::no_limit : static_cast<std::uint64_t>(limit);
    (void)get_bool(request, names->keys, query.keys);
    (void)get_bool(request, names->values, query.values);
    (void)get_bool(request, names->reverse, query.reverse);

    // The blocks of large values are counted before leveldb reads them,
    // the largest known in the range before the walk begins: a call that
    // finds no room reads nothing more. The rows are counted once measured,
    // beside the blocks that the walk that copies them holds.
    counted_beyond_parse room(request);
    std::uint64_t blocks = db->largest_known_large(query);
    std::uint64_t rows_bytes = 0;
    room.at_least(blocks);
    media::ldb::db_row_list rows;
    media::ldb::database::row_check check;
    check.blocks = [&](std::uint64_t bytes) {
        blocks = std::max(blocks, bytes);
        room.at_least(blocks + rows_bytes);
        return true;
    };
    check.measure = &query_row_bytes;
    check.admit = [&](std::uint64_t bytes) {
        rows_bytes = bytes;
        room.at_least(blocks + rows_bytes);
    };
    db->query(query, rows, check);

    json result = json::object();
    const json_released_on_exit result_released(result);
    result[names->dbid] = dbid;
    result[names->count] = rows.count;
    if (query.keys || query.values) {
        json items = json::array();
        const json_released_on_exit items_released(items);
        for (const auto& row : rows.rows) {
            if (query.keys && query.values)
                append_object(items, [&](json& pair) {
                    pair[names->key] = std::move(row->key);
                    pair[names->value] = std::move(row->value);
                });
            else if (query.keys)
                items.push_back(std::move(row->key));
            else
                items.push_back(std::move(row->value));
        }
        move_member(result, names->items, items);
    }
    request.result = std::move(result);
}

std::shared_ptr<rpc_command> cmd_db_batch::create()
{
    return std::make_shared<cmd_db_batch>();
}

void cmd_db_batch::execute(rpc_request& request)
{
    const auto names = properties();
    const std::string dbid = required_text(request, names->dbid);
    const auto db = get_database(request, true);

    // Malformed elements are skipped, not refused: the rows that are well
    // formed still go in one write. Their values are taken out of the
    // parameters (a copy of them when the request gives none to take).
    media::ldb::db_row_list rows;
    json copy;
    json& params = request.params_to_take != nullptr ? *request.params_to_take : (copy = request.params);
    std::size_t largest = 0;
    const auto items = params.is_object() ? params.find(names->items) : params.end();
    if (params.is_object() && items != params.end() && items->is_array()) {
        for (json& element : *items) {
            if (!element.is_object()) continue;
            const auto type = element.find(names->type);
            const auto key = element.find(names->key);
            if (type == element.end() || !type->is_string() || key == element.end() || !key->is_string()) continue;
            const auto& key_text = key->get_ref<const std::string&>();
            if (key_text.empty()) continue;
            const auto& type_text = type->get_ref<const std::string&>();
            std::int32_t kind = 0;
            if (type_text == "del")
                kind = media::ldb::row_delete;
            else if (type_text == "put")
                kind = media::ldb::row_put;
            else if (type_text == "ins")
                kind = media::ldb::row_insert;
            else
                continue;
            std::string value;
            if (kind != media::ldb::row_delete) {
                const auto found = element.find(names->value);
                if (found != element.end() && found->is_string()) value = std::move(found->get_ref<std::string&>());
            }
            largest = std::max(largest, value.size());
            rows.append(kind, key_text, std::move(value));
        }
    }
    // Settled values are settled one after another.
    std::size_t replaced = 0;
    for (const auto& row : rows.rows) replaced = std::max(replaced, db->known_large(row->key));
    const std::uint64_t held = write_bytes(largest, replaced);
    claim_beside_settles(request, held);

    json result = json::object();
    const json_released_on_exit result_released(result);
    result[names->dbid] = dbid;
    if (!rows.rows.empty()) {
        const auto mode = read_sync(request);
        op_result outcome;
        refused_for_now_without_room(
            [&] { db->write_batch(rows, mode, outcome, hold_until_settled(request, held)); });
        add_failure(result, outcome);
    }
    request.result = std::move(result);
}

}  // namespace media::remoting
