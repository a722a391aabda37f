#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <medialdb/types.hpp>

namespace leveldb {
class Cache;
class DB;
class Status;
class WriteBatch;
struct WriteOptions;
}
namespace cutl {
class log_channel;
}

namespace media::ldb {

class engine;
namespace detail {
class background_need;
}

// One single-key write of a group that database::apply writes in one piece.
// The caller fills the first members; apply fills the rest, which
// database::finish turns into the single call's outcome.
struct grouped_write {
    grouped_write(std::int32_t type, std::string key, std::string value, sync_mode mode)
        : type(type), key(std::move(key)), value(std::move(value)), mode(mode)
    {
    }

    std::int32_t type;  // row_put, row_insert or row_delete
    std::string key;
    std::string value;  // a large one goes once the write has its copy
    sync_mode mode;
    // What the caller holds until the value written is settled (a count of
    // memory, for one): let go once leveldb's work after the settle is
    // done, or with the write when nothing is settled.
    std::shared_ptr<const void> hold_until_settled;

    bool applied = false;
    bool written = false;   // in the shared write
    bool conflict = false;  // an insert of a key that exists
    bool seen_in_group = false;  // the insert's key was decided by an earlier write of the group
    std::exception_ptr error;    // what the single call throws
    std::string record;          // the database's error record logged before it
    std::shared_ptr<cutl::log_channel> log;
};

// A call refused, nothing done, because the system has no room now for the
// work that it would do or set off in leveldb: it may pass once others give
// theirs back.
class room_refused : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "no room now for the store's work"; }
};

// One key-value database in a folder. Every operation holds the database's
// mutex for its whole run, so the operations of one database are serialised.
// Closing is final for the object: a later open of the folder makes a new one.
// A call that finds no memory is refused whole: whatever leveldb allocates
// within it is made to succeed (it cannot be unwound), and the call is
// refused before leveldb is called when there is no room for it.
class database : public std::enable_shared_from_this<database> {
public:
    // Made by the engine; folder is the canonical path, owner the engine
    // whose registries hold it (may be empty).
    database(std::string dbid, std::string folder, std::string log_directory, std::string log_file_name,
             const db_options& options, std::weak_ptr<engine> owner);
    ~database();
    database(const database&) = delete;
    database& operator=(const database&) = delete;

    // Opens the storage when it is not open: creates the folder and the log
    // directory when missing, makes the log channel "database_" + dbid.
    // Throws std::runtime_error "cannot open leveldb database", file-system
    // errors, room_refused, or std::logic_error "the database is closed"
    // after close.
    void open();
    // Waits up to bound for a running operation; pending tells whether one
    // outlasted it (the close then waits for it to end). Closes the storage,
    // releases the log channel and leaves the engine's registries.
    void close(duration bound, bool& pending);

    // What a read tells its caller, who makes room for what it will make of
    // the value. Both may throw, which ends the read with nothing copied.
    struct value_check {
        // Before the read takes in blocks of large values: room for `bytes`
        // of them held at once, and for a copy of a value from them. False
        // turns the read down; empty, every block is read.
        std::function<bool(std::uint64_t bytes)> blocks;
        // The value found, copied: false turns it down, and the copy goes.
        std::function<bool(std::string_view value)> value;
    };
    // What a query tells its caller before it copies rows: room for the
    // blocks of large values it reads (as value_check::blocks, and a
    // refusal throws), each row in place (its key or value empty when the
    // query keeps none), for the bytes that the caller will make of it;
    // then their sum, which an exception refuses.
    struct row_check {
        std::function<bool(std::uint64_t bytes)> blocks;
        std::function<std::uint64_t(std::string_view key, std::string_view value)> measure;
        std::function<void(std::uint64_t bytes)> admit;
    };
    // From this size a value is large. The database keeps the keys whose
    // values were large when last written or read (a hint, which a failed
    // write may leave wrong), so that a caller can make room before it
    // reads them. Blocks of large values never stay in leveldb's cache of
    // blocks, where they would push out the small values' blocks.
    static constexpr std::size_t large_value = 64 * 1024;
    // From this size a value written is settled after its write, one
    // settle of the process at a time, on a thread of their own: leveldb's
    // memtable holding it is written out, and where the table holding it
    // lands at level 0 it is merged down past it: leveldb's own merges of
    // level 0 read all of its tables side by side, many such values at
    // once, at times no call counts.
    static constexpr std::size_t settled_value = 1u << 20;
    // What settling a value of that size may map at once, under a limit on
    // the address space: the memtable that holds it, written out beside
    // leveldb's block of it and that block compressed, then merged with the
    // block of the value it replaces (`replaced` bytes, when known),
    // leveldb's buffers counted at the capacity they double to as they grow.
    // Measured with bench/bench_ldb_large.sh: 4.2 times the value (4.7
    // times one of 4 MiB).
    static std::uint64_t settle_need(std::size_t value, std::size_t replaced) noexcept
    {
        return std::uint64_t{value} * 9 / 2 + (4u << 20) + replaced;
    }

    // Single-key operations. An empty key throws std::invalid_argument "the
    // specified key is empty"; a closed database std::logic_error "the
    // database is closed"; a storage failure std::runtime_error; no room
    // for the call room_refused. A read with a check gives false, with nothing found, when the check turned the
    // value or its blocks down.
    bool get(const std::string& key, std::string& value, op_result& result, const value_check& check = {});
    // get, on a thread that must not wait: false, with nothing done or
    // logged, when a write, an open or a close holds the database (or when
    // the check turned the value or its blocks down).
    bool get_at_once(const std::string& key, std::string& value, op_result& result,
                     const value_check& check = {});
    // The size of the key's value when last written or read, if it was
    // large then; 0 otherwise.
    std::size_t known_large(std::string_view key) const;
    // The largest of known_large over the keys in the query's range; 0 when
    // none is known large.
    std::size_t largest_known_large(const query_options& query) const;
    // The value is the write's: a large one goes once leveldb has its copy.
    // `hold` is held until the value is settled (grouped_write).
    void put(const std::string& key, std::string value, sync_mode mode, op_result& result,
             std::shared_ptr<const void> hold = {});
    // Writes only when the key is absent; 409 otherwise. Whether the key is
    // there is learned without copying its value.
    void insert(const std::string& key, std::string value, sync_mode mode, op_result& result,
                std::shared_ptr<const void> hold = {});
    void remove(const std::string& key, sync_mode mode, op_result& result);
    // apply for one write, on a thread that must not wait: false, with
    // nothing done, when the write asks to be synchronous, when another
    // operation holds the database longer than a moment, or when leveldb
    // could hold the write up (its memtable full, or level 0 near the count
    // of files that slows writes).
    bool apply_at_once(grouped_write& write);

    // Applies consecutive single-key writes as one leveldb write under one
    // take of the lock, synchronous when any of them asks for it. Each ends
    // as it would have alone, in order: an insert sees the earlier writes of
    // the group, a write that fails fails them all. Logs and throws nothing
    // for the writes themselves: finish does, write by write. Empty keys are
    // the caller's to refuse. Throws, with nothing written, when the settle
    // of a large value cannot be made ready.
    void apply(std::span<grouped_write> writes);
    // The outcome of an applied write as the single call gives it: result
    // filled, or the database's record logged and the exception thrown.
    // The write lets go of the database's log: a caller may hold it after
    // the database is closed or dropped.
    static void finish(grouped_write& write, op_result& result);

    // Appends the rows of the range that query describes; with a check, the
    // range is walked once to measure its rows before they are copied, in
    // one state of the store.
    void query(const query_options& query, db_row_list& rows, const row_check& check = {});
    // Applies the insert, put and delete rows atomically: all or none. An
    // insert row whose key exists answers 409 and nothing is written; success
    // leaves result as the caller made it. Rows of large values written are
    // emptied once the write has its copy; `hold` is held until they are
    // settled.
    void write_batch(const db_row_list& rows, sync_mode mode, op_result& result,
                     std::shared_ptr<const void> hold = {});
    // Writes of the process whose settle, or leveldb's work after it, is
    // not done yet: what they hold comes back as they are done.
    static unsigned unsettled_writes() noexcept;

    // Calls `then` once the settles of the database's earlier writes are
    // done, and leveldb's background work after them (the merges that its
    // levels call for, which read and write such values again): on the
    // settles' thread or leveldb's, or at once when the storage is closed.
    // `then` must be brief and must not throw.
    void after_settled(std::function<void()> then);

    const std::string& dbid() const noexcept { return dbid_; }
    // Canonical folder; it identifies the database in the engine.
    const std::string& folder() const noexcept { return folder_; }
    const std::string& log_directory() const noexcept { return log_directory_; }
    const std::string& log_file_name() const noexcept { return log_file_name_; }
    const db_options& options() const noexcept { return options_; }
    bool is_open() const noexcept { return opened_.load(); }
    // Time of the first successful open; the epoch before it.
    std::chrono::system_clock::time_point opened_at() const;
    // The channel while open, else null.
    std::shared_ptr<cutl::log_channel> log() const;

private:
    friend class engine;
    friend struct database_test_access;  // holds the lock as a running operation does

    // The following expect mutex_ to be held.
    // std::logic_error "the database is closed"; std::runtime_error "cannot
    // open leveldb database" when a reopen failed.
    void check_open() const;
    void close_storage();
    // Closes leveldb; the lock on storage_use_ is the caller's to take.
    void release_storage() noexcept;
    // Opens leveldb on the folder; db_ is set when it opened. The first open
    // takes the database's options, a reopen neither creates nor refuses.
    leveldb::Status open_storage(bool first);
    void log_open_failure(const leveldb::Status& status) const;
    // After a failed write: opens the storage anew (the lock held alone),
    // unless the disk has too little room for that yet. Whether the storage
    // takes writes now.
    bool recover_locked();
    // Writes the batch; when leveldb fails it, opens the storage anew (when
    // there is room) and writes it once more.
    leveldb::Status write_locked(const leveldb::WriteOptions& options, leveldb::WriteBatch& batch);
    // leveldb's write itself.
    leveldb::Status storage_write(const leveldb::WriteOptions& options, leveldb::WriteBatch& batch);
    bool room_to_reopen() const;
    // With the lock shared: when a reopen failed, takes the lock alone to
    // try again, then shared again.
    void reopen_for_reading(std::shared_lock<std::shared_timed_mutex>& lock);
    // get's work; the lock may be shared.
    bool read_locked(const std::string& key, std::string& value, op_result& result, const value_check& check);
    // Whether the key is there (OK or NotFound), without copying a value
    // known to be large.
    leveldb::Status find_key(const std::string& key);
    // Notes the size of the key's value, written or read; a removed key's is 0.
    void note_value(std::string_view key, std::size_t bytes);
    // apply's work; the lock is held alone.
    void apply_locked(std::span<grouped_write> writes);
    // A settle of the keys, made ready before the write of their values:
    // what `hold` holds goes once it is done. Null in `keys` when there is
    // nothing to settle.
    struct settle_job;
    void prepare_settle(std::list<std::function<void()>>& work, std::vector<std::string> keys,
                        std::uint64_t need, std::shared_ptr<const void> hold, settle_job*& job);
    // On the settles' thread: writes the memtable out, then merges the keys
    // past level 0 where they landed there; failures surface as the next
    // write's.
    void settle(settle_job& job);
    // Whether leveldb takes the writes now without sleeping or waiting for
    // its background work; if so, counts them into memtable_bound_. With the
    // lock held alone.
    bool take_room_for(std::span<const grouped_write> writes);
    // Before a write of values up to that size: the room that leveldb's
    // background work after it may take, held apart under a limit on the
    // address space, with the room of its settle (prepare_settle, `settle_need`
    // bytes). Throws room_refused, nothing written, when the system has no
    // room for it, after a while when other settles or images may give
    // theirs back: the work could not be made whole after the write; and
    // std::bad_alloc when it could not hold that room at rest either.
    void hold_room_for(std::size_t largest_value, std::uint64_t settle_need);

    const std::string dbid_;
    const std::string folder_;
    const std::string log_directory_;
    const std::string log_file_name_;
    const db_options options_;
    const std::weak_ptr<engine> owner_;

    // Reads (get, query) share it: leveldb takes concurrent reads itself.
    // Writes hold it alone, which costs less than leveldb's queue of writers.
    mutable std::shared_timed_mutex mutex_;
    // A settle holds it shared, without mutex_, while it waits for
    // leveldb: whoever replaces or closes the storage, holding mutex_
    // alone, takes it alone too.
    std::shared_mutex storage_use_;
    // The holders of the lock that may hold it long (an open, a close, a
    // range, a synchronous write, one that leveldb may hold up): a write at
    // once gives up rather than wait for them.
    std::atomic<int> holders_that_may_wait_{0};
    // Above the size of leveldb's current memtable while the writes since it
    // was read could not start another; empty when unknown.
    std::optional<std::uint64_t> memtable_bound_;
    // A settle ran since memtable_bound_ was read: it is read anew.
    std::atomic<bool> settled_{false};
    std::atomic<bool> opened_{false};
    // The keys of large values (known_large); reads that take the database's
    // lock shared note them too.
    mutable std::mutex large_keys_mutex_;
    std::map<std::string, std::size_t, std::less<>> large_keys_;
    std::atomic<bool> any_large_keys_{false};  // large_keys_ is not empty
    std::atomic<bool> closed_{false};  // set when close begins; never cleared
    // The last write's failure, until the storage is opened anew: leveldb
    // refuses writes from then on, so it is reopened before the next one.
    std::unique_ptr<leveldb::Status> failure_;
    // The room a reopen needs beside leveldb's logs (a new manifest, the
    // table's own overhead).
    std::uint64_t reopen_margin_ = 1 << 20;
    std::chrono::system_clock::time_point opened_at_{};
    std::shared_ptr<cutl::log_channel> log_;
    // What the background work of the values written here that stay in its
    // upper levels (those not settled) may take, until the database closes.
    std::unique_ptr<detail::background_need> background_need_;
    // Ours rather than leveldb's own, so that its share of the memory that
    // leveldb reports can be told apart from the memtables'. Outlives db_.
    std::unique_ptr<leveldb::Cache> block_cache_;
    std::unique_ptr<leveldb::DB> db_;
};

}  // namespace media::ldb
