#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>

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
    std::string value;
    sync_mode mode;

    bool applied = false;
    bool written = false;   // in the shared write
    bool conflict = false;  // an insert of a key that exists
    bool seen_in_group = false;  // the insert's key was decided by an earlier write of the group
    std::exception_ptr error;    // what the single call throws
    std::string record;          // the database's error record logged before it
    std::shared_ptr<cutl::log_channel> log;
};

// One key-value database in a folder. Every operation holds the database's
// mutex for its whole run, so the operations of one database are serialised.
// Closing is final for the object: a later open of the folder makes a new one.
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
    // errors, or std::logic_error "the database is closed" after close.
    void open();
    // Waits up to bound for a running operation; pending tells whether one
    // outlasted it (the close then waits for it to end). Closes the storage,
    // releases the log channel and leaves the engine's registries.
    void close(duration bound, bool& pending);

    // Single-key operations. An empty key throws std::invalid_argument "the
    // specified key is empty"; a closed database std::logic_error "the
    // database is closed"; a storage failure std::runtime_error.
    void get(const std::string& key, std::string& value, op_result& result);
    // get, on a thread that must not wait: false, with nothing done or
    // logged, when a write, an open or a close holds the database.
    bool get_at_once(const std::string& key, std::string& value, op_result& result);
    void put(const std::string& key, const std::string& value, sync_mode mode, op_result& result);
    // Writes only when the key is absent; 409 otherwise.
    void insert(const std::string& key, const std::string& value, sync_mode mode, op_result& result);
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
    // the caller's to refuse.
    void apply(std::span<grouped_write> writes);
    // The outcome of an applied write as the single call gives it: result
    // filled, or the database's record logged and the exception thrown.
    // The write lets go of the database's log: a caller may hold it after
    // the database is closed or dropped.
    static void finish(grouped_write& write, op_result& result);

    // Appends the rows of the range that query describes.
    void query(const query_options& query, db_row_list& rows);
    // Applies the insert, put and delete rows atomically: all or none. An
    // insert row whose key exists answers 409 and nothing is written; success
    // leaves result as the caller made it.
    void write_batch(const db_row_list& rows, sync_mode mode, op_result& result);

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
    bool room_to_reopen() const;
    // With the lock shared: when a reopen failed, takes the lock alone to
    // try again, then shared again.
    void reopen_for_reading(std::shared_lock<std::shared_timed_mutex>& lock);
    // get's work; the lock may be shared.
    void read_locked(const std::string& key, std::string& value, op_result& result);
    // apply's work; the lock is held alone.
    void apply_locked(std::span<grouped_write> writes);
    // Whether leveldb takes the writes now without sleeping or waiting for
    // its background work; if so, counts them into memtable_bound_. With the
    // lock held alone.
    bool take_room_for(std::span<const grouped_write> writes);

    const std::string dbid_;
    const std::string folder_;
    const std::string log_directory_;
    const std::string log_file_name_;
    const db_options options_;
    const std::weak_ptr<engine> owner_;

    // Reads (get, query) share it: leveldb takes concurrent reads itself.
    // Writes hold it alone, which costs less than leveldb's queue of writers.
    mutable std::shared_timed_mutex mutex_;
    // The holders of the lock that may hold it long (an open, a close, a
    // range, a synchronous write, one that leveldb may hold up): a write at
    // once gives up rather than wait for them.
    std::atomic<int> holders_that_may_wait_{0};
    // Above the size of leveldb's current memtable while the writes since it
    // was read could not start another; empty when unknown.
    std::optional<std::uint64_t> memtable_bound_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> closed_{false};  // set when close begins; never cleared
    // The last write's failure, until the storage is opened anew: leveldb
    // refuses writes from then on, so it is reopened before the next one.
    std::unique_ptr<leveldb::Status> failure_;
    // The room a reopen needs beside leveldb's logs (a new manifest, the
    // table's own overhead).
    std::uint64_t reopen_margin_ = 1 << 20;
    std::chrono::system_clock::time_point opened_at_{};
    std::shared_ptr<cutl::log_channel> log_;
    // Ours rather than leveldb's own, so that its share of the memory that
    // leveldb reports can be told apart from the memtables'. Outlives db_.
    std::unique_ptr<leveldb::Cache> block_cache_;
    std::unique_ptr<leveldb::DB> db_;
};

}  // namespace media::ldb
