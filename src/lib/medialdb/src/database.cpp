#include <medialdb/database.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <boost/filesystem/operations.hpp>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <cutl/log_channel.hpp>
#include <cutl/memory_budget.hpp>
#include <cutl/memory_reserve.hpp>
#include <cutl/windows_helpers.hpp>
#include <medialdb/engine.hpp>

#include "background_work.hpp"
#include "block_storage.hpp"
#include "settle_lane.hpp"

namespace media::ldb {

namespace {

using cutl::log_level;

void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Counts, for its scope, a holder of the lock that may hold it long.
class waiting_holder {
public:
    waiting_holder(std::atomic<int>& count, bool may_wait) : count_(may_wait ? &count : nullptr)
    {
        if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
    }
    ~waiting_holder()
    {
        if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
    }
    waiting_holder(const waiting_holder&) = delete;
    waiting_holder& operator=(const waiting_holder&) = delete;

private:
    std::atomic<int>* count_;
};

// Client keys and values never reach a log: lines name their size only.
void set_not_found(op_result& result, const std::shared_ptr<cutl::log_channel>& log, const std::string& key)
{
    result.status = 404;
    result.code = "not_found";
    result.reason = "missing";
    result.message = "The specified key was not found.";
    CUTL_LOG(log, log_level::error) << result.code << ' ' << result.reason << " key bytes:" << key.size();
}

void set_conflict(op_result& result, const std::shared_ptr<cutl::log_channel>& log, const std::string& key)
{
    result.status = 409;
    result.code = "conflict";
    result.reason = "already_exist";
    result.message = "The specified key already exist.";
    CUTL_LOG(log, log_level::error) << result.code << ' ' << result.reason << " key bytes:" << key.size();
}

void set_ok(op_result& result)
{
    result.status = 200;
    result.code.clear();
    result.reason.clear();
    result.message = "OK";
}

void check_key(const std::string& key)
{
    if (key.empty()) throw std::invalid_argument("the specified key is empty");
}

[[noreturn]] void fail(const std::shared_ptr<cutl::log_channel>& log, const char* what, const leveldb::Status& status)
{
    CUTL_LOG(log, log_level::error) << what << ' ' << status.ToString();
    throw std::runtime_error(what);
}

bool starts_with(const leveldb::Slice& key, const std::string& prefix)
{
    return key.starts_with(leveldb::Slice(prefix));
}

int compare(const leveldb::Slice& key, const std::string& bound) { return key.compare(leveldb::Slice(bound)); }

// The least key above every key that begins with prefix; empty when there is
// none (a prefix of 0xFF bytes only).
std::string prefix_end(std::string prefix)
{
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// Puts the iterator on the first key of the walk. Only the bound of the
// starting side is applied here; the walk checks the far side and the prefix.
void seek_start(leveldb::Iterator& it, const query_options& q)
{
    if (!q.reverse) {
        if (!q.gte.empty()) {
            it.Seek(q.gte);
        } else if (!q.gt.empty()) {
            it.Seek(q.gt);
            while (it.Valid() && compare(it.key(), q.gt) <= 0) it.Next();
        } else if (!q.prefix.empty()) {
            it.Seek(q.prefix);
        } else {
            it.SeekToFirst();
        }
        return;
    }

    // Descending: the last key at or below the upper bound.
    const auto seek_back = [&it](const std::string& bound, bool inclusive) {
        it.Seek(bound);
        if (!it.Valid()) {
            it.SeekToLast();
            return;
        }
        while (it.Valid() && (inclusive ? compare(it.key(), bound) > 0 : compare(it.key(), bound) >= 0)) it.Prev();
    };
    if (!q.lte.empty()) {
        seek_back(q.lte, true);
    } else if (!q.lt.empty()) {
        seek_back(q.lt, false);
    } else if (!q.prefix.empty()) {
        // The key before the prefix range's end; when the range is empty it
        // does not begin with the prefix and the walk yields nothing.
        const std::string end = prefix_end(q.prefix);
        if (end.empty()) {
            it.SeekToLast();
        } else {
            it.Seek(end);
            if (it.Valid())
                it.Prev();
            else
                it.SeekToLast();
        }
    } else {
        it.SeekToLast();
    }
}

// Puts the iterator on the key that follows `last` in the walk's direction.
void seek_past(leveldb::Iterator& it, const query_options& q, const std::string& last)
{
    it.Seek(last);
    if (!q.reverse) {
        if (it.Valid() && compare(it.key(), last) == 0) it.Next();
        return;
    }
    if (!it.Valid()) {
        it.SeekToLast();
        while (it.Valid() && compare(it.key(), last) >= 0) it.Prev();
        return;
    }
    while (it.Valid() && compare(it.key(), last) >= 0) it.Prev();
}

bool past_far_bound(const leveldb::Slice& key, const query_options& q)
{
    if (!q.reverse) {
        return (!q.lte.empty() && compare(key, q.lte) > 0) || (!q.lt.empty() && compare(key, q.lt) >= 0);
    }
    return (!q.gte.empty() && compare(key, q.gte) < 0) || (!q.gt.empty() && compare(key, q.gt) <= 0);
}

// Whether a walk in either direction may meet the key: within the prefix
// and the bound of each side that a walk starting there reads.
bool in_range(const leveldb::Slice& key, const query_options& q)
{
    if (!q.prefix.empty() && !starts_with(key, q.prefix)) return false;
    if (!q.gte.empty() ? compare(key, q.gte) < 0 : !q.gt.empty() && compare(key, q.gt) <= 0) return false;
    return !q.lte.empty() ? compare(key, q.lte) <= 0 : q.lt.empty() || compare(key, q.lt) < 0;
}

// leveldb's iterator, whose steps open tables and read blocks: each one a
// call into leveldb. What it gives of the current entry allocates nothing.
class stepping_iterator final : public leveldb::Iterator {
public:
    explicit stepping_iterator(leveldb::Iterator* taken) noexcept : it_(taken) {}

    bool Valid() const override { return it_->Valid(); }
    void SeekToFirst() override { detail::call_storage([this] { it_->SeekToFirst(); }); }
    void SeekToLast() override { detail::call_storage([this] { it_->SeekToLast(); }); }
    void Seek(const leveldb::Slice& target) override { detail::call_storage([&] { it_->Seek(target); }); }
    void Next() override { detail::call_storage([this] { it_->Next(); }); }
    void Prev() override { detail::call_storage([this] { it_->Prev(); }); }
    leveldb::Slice key() const override { return it_->key(); }
    leveldb::Slice value() const override { return it_->value(); }
    leveldb::Status status() const override { return detail::call_storage([this] { return it_->status(); }); }

private:
    std::unique_ptr<leveldb::Iterator> it_;
};

// What a read may allocate inside leveldb beside the blocks of large
// values, which its caller counts: a table opened on a miss with its
// index, a few blocks, the iterators over them.
constexpr std::uint64_t read_room = 256 << 10;

// The bytes of leveldb's logs in the folder. Asked before an open, which
// it may refuse: it allocates nothing itself.
std::uint64_t logs_bytes(const std::string& folder) noexcept
{
    DIR* const listing = ::opendir(folder.c_str());
    if (listing == nullptr) return 0;
    std::uint64_t logs = 0;
    constexpr std::string_view log_suffix = ".log";
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        struct stat info {};
        if (name.size() > log_suffix.size() && name.ends_with(log_suffix) &&
            ::fstatat(::dirfd(listing), entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode))
            logs += static_cast<std::uint64_t>(info.st_size);
    }
    ::closedir(listing);
    return logs;
}

// What an open may allocate inside leveldb: it reads its logs into a
// memtable, each record beside its copy in a batch, and writes the
// memtable out as a table when it fills.
std::uint64_t open_room(const std::string& folder) noexcept
{
    return (std::uint64_t{1} << 20) + 2 * logs_bytes(folder);
}

}  // namespace

database::database(std::string dbid, std::string folder, std::string log_directory, std::string log_file_name,
                   const db_options& options, std::weak_ptr<engine> owner)
    : dbid_(std::move(dbid)),
      folder_(std::move(folder)),
      log_directory_(std::move(log_directory)),
      log_file_name_(std::move(log_file_name)),
      options_(options),
      owner_(std::move(owner)),
      background_need_(std::make_unique<detail::background_need>())
{
}

database::~database() = default;

std::chrono::system_clock::time_point database::opened_at() const
{
    std::lock_guard lock(mutex_);
    return opened_at_;
}

std::shared_ptr<cutl::log_channel> database::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

void database::check_open() const
{
    if (!opened_ || closed_) throw std::logic_error("the database is closed");
    // A reopen after a failed write did not succeed: the next call tries again.
    if (!db_) throw std::runtime_error("cannot open leveldb database");
}

leveldb::Status database::open_storage(bool first)
{
    const detail::call_room room(open_room(folder_));
    if (!room.held()) throw room_refused();
    leveldb::Options options;
    // A reopen finds the database that was open: it neither makes one nor
    // minds that one exists.
    options.create_if_missing = first && options_.create_if_missing;
    options.error_if_exists = first && options_.error_if_exists;
    // The size leveldb gives its own cache.
    if (!block_cache_) block_cache_ = detail::make_block_cache(8 << 20);
    options.block_cache = block_cache_.get();
    // max_open_files keeps leveldb's default: the environment bounds the
    // descriptors of every database's tables together, which leaves the
    // cache of tables holding only their indexes, a small part of the store.
    options.env = detail::table_reading_env();
    detail::background_opening();
    struct opening {
        const void* owner;
        bool done = false;
        ~opening()
        {
            if (!done) detail::background_closed(nullptr, owner);
        }
    } counted{this};
    leveldb::DB* raw = nullptr;
    const leveldb::Status status = detail::call_storage([&] { return leveldb::DB::Open(options, folder_, &raw); });
    std::unique_ptr<leveldb::DB> handle(raw);
    if (status.ok() && handle) {
        detail::background_known(handle.get(), this);
        db_ = std::move(handle);
        counted.done = true;
    }
    return status;
}

void database::log_open_failure(const leveldb::Status& status) const
{
    CUTL_LOG(log_, log_level::error) << status.ToString();
    CUTL_LOG(log_, log_level::error) << "cannot open leveldb database at " << folder_;
}

bool database::room_to_reopen() const
{
    // A reopen writes what leveldb's logs hold as a table, then a new
    // manifest: at most the logs' size, and a little more for the rest.
    const std::uint64_t logs = logs_bytes(folder_);
    struct statvfs disk {};
    if (::statvfs(folder_.c_str(), &disk) != 0) return true;
    const std::uint64_t room = std::uint64_t{disk.f_bavail} * disk.f_frsize;
    return room >= logs && room - logs >= reopen_margin_;
}

bool database::recover_locked()
{
    if (!failure_ || !opened_ || closed_) return true;
    // While the disk is still full the open would fail too, and nothing could
    // be read meanwhile: writes are refused until there is room.
    if (db_ && !room_to_reopen()) return false;
    const waiting_holder holder(holders_that_may_wait_, true);
    CUTL_LOG(log_, log_level::warning) << "reopen database after a failed write";
    {
        std::lock_guard in_use(storage_use_);
        release_storage();
    }
    memtable_bound_.reset();
    const leveldb::Status status = open_storage(false);
    if (!db_) {
        log_open_failure(status);
        failure_ = std::make_unique<leveldb::Status>(status);
        return false;
    }
    failure_.reset();
    return true;
}

leveldb::Status database::storage_write(const leveldb::WriteOptions& options, leveldb::WriteBatch& batch)
{
    // The memtable's copy of a value comes from the reserve that the write
    // held, at a shortage.
    return detail::call_storage([&] { return db_->Write(options, &batch); });
}

leveldb::Status database::write_locked(const leveldb::WriteOptions& options, leveldb::WriteBatch& batch)
{
    // leveldb takes no write well after one failed: its log may have lost
    // bytes, or it holds the failure against every write. Until it is opened
    // anew (each write's caller has just tried), writes fail as the last one did.
    if (failure_) return *failure_;
    const auto failed = [this](const leveldb::Status& status) { failure_ = std::make_unique<leveldb::Status>(status); };
    leveldb::Status status = storage_write(options, batch);
    if (status.ok()) return status;
    failed(status);
    // Opened anew, it takes the write again; a part of it that reached the
    // log before is written the same twice.
    if (!recover_locked()) return status;
    status = storage_write(options, batch);
    if (!status.ok()) failed(status);
    return status;
}

void database::open()
{
    std::lock_guard lock(mutex_);
    if (opened_) return;
    if (closed_) throw std::logic_error("the database is closed");
    const waiting_holder holder(holders_that_may_wait_, true);

    if (!boost::filesystem::exists(folder_)) boost::filesystem::create_directories(folder_);
    cutl::ensure_directory(log_directory_);
    log_ = cutl::log_channel::create(log_directory_, log_file_name_, "database_" + dbid_);

    const leveldb::Status status = open_storage(true);
    if (!db_) {
        log_open_failure(status);
        // Nothing writes to a database that did not open; a later open makes
        // the channel anew.
        log_.reset();
        throw std::runtime_error("cannot open leveldb database");
    }
    CUTL_LOG(log_, log_level::info) << "database opened at " << folder_;
    if (opened_at_ == std::chrono::system_clock::time_point{}) opened_at_ = std::chrono::system_clock::now();
    opened_ = true;
}

void database::close_storage()
{
    if (opened_) {
        CUTL_LOG(log_, log_level::info) << "close database";
        std::lock_guard in_use(storage_use_);  // a settle's wait for leveldb ends first
        release_storage();
        opened_ = false;
    }
    log_.reset();
}

void database::release_storage() noexcept
{
    const leveldb::DB* storage = db_.get();
    if (!storage) return;
    detail::call_storage([this] { db_.reset(); });  // closes leveldb, waiting for its background work
    // Only now: the work that the close waited for let its waiters go.
    detail::background_closed(storage, this);
}

void database::close(duration bound, bool& pending)
{
    pending = false;
    // Operations queued behind a running one find the database closed rather
    // than holding the close off. The engine's lock is not held while the
    // close waits: the other databases' calls go on meanwhile, and an open of
    // this folder waits for the engine's word that the close is done.
    closed_ = true;
    {
        std::unique_lock lock(mutex_, std::defer_lock);
        if (!lock.try_lock_for(bound)) {
            pending = true;
            lock.lock();
            CUTL_LOG(log_, log_level::warning) << "closing a database with pending activity";
        }
        const waiting_holder holder(holders_that_may_wait_, true);
        close_storage();
    }
    if (const std::shared_ptr<engine> owner = owner_.lock()) owner->closed(*this);
}

bool database::get(const std::string& key, std::string& value, op_result& result, const value_check& check)
{
    value.clear();
    check_key(key);
    std::shared_lock lock(mutex_);
    reopen_for_reading(lock);
    const detail::call_room room(read_room);
    if (!room.held()) throw room_refused();
    return read_locked(key, value, result, check);
}

void database::reopen_for_reading(std::shared_lock<std::shared_timed_mutex>& lock)
{
    if (db_ || !failure_) return;
    lock.unlock();
    {
        std::lock_guard alone(mutex_);
        (void)recover_locked();
    }
    lock.lock();
}

bool database::get_at_once(const std::string& key, std::string& value, op_result& result, const value_check& check)
{
    value.clear();
    check_key(key);
    std::shared_lock lock(mutex_, std::try_to_lock);
    // A storage that failed to reopen is tried again by the waiting read.
    if (!lock || (failure_ && !db_)) return false;
    const detail::call_room room(read_room);
    if (!room.held()) return false;
    return read_locked(key, value, result, check);
}

bool database::read_locked(const std::string& key, std::string& value, op_result& result, const value_check& check)
{
    check_open();
    std::optional<detail::block_gate> gate;
    if (check.blocks) gate.emplace(0);
    leveldb::Status status;
    for (;;) {
        status = detail::call_storage([&] { return db_->Get(leveldb::ReadOptions(), key, &value); });
        const std::uint64_t wanted = gate ? gate->refused() : 0;
        if (wanted == 0) break;
        // Turned back before a large block was read: its size is a hint of
        // the value's, which a later read can make room for first.
        value.clear();
        note_value(key, wanted);
        if (!check.blocks(wanted)) return false;
        gate->allow(wanted);
    }
    if (status.IsNotFound()) {
        value.clear();
        note_value(key, 0);
        set_not_found(result, log_, key);
        return true;
    }
    if (!status.ok()) {
        value.clear();
        fail(log_, "leveldb get failed", status);
    }
    note_value(key, value.size());
    if (check.value) {
        bool taken = false;
        try {
            taken = check.value(value);
        } catch (...) {
            std::string().swap(value);
            throw;
        }
        if (!taken) {
            std::string().swap(value);
            return false;
        }
    }
    set_ok(result);
    return true;
}

std::size_t database::known_large(std::string_view key) const
{
    if (!any_large_keys_.load(std::memory_order_relaxed)) return 0;
    std::lock_guard lock(large_keys_mutex_);
    const auto found = large_keys_.find(key);
    return found != large_keys_.end() ? found->second : 0;
}

std::size_t database::largest_known_large(const query_options& query) const
{
    if (!any_large_keys_.load(std::memory_order_relaxed)) return 0;
    std::lock_guard lock(large_keys_mutex_);
    std::size_t largest = 0;
    for (const auto& [key, bytes] : large_keys_)
        if (in_range(leveldb::Slice(key), query)) largest = std::max(largest, bytes);
    return largest;
}

void database::note_value(std::string_view key, std::size_t bytes)
{
    const bool large = bytes >= large_value;
    if (!large && !any_large_keys_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(large_keys_mutex_);
    if (large)
        large_keys_.insert_or_assign(std::string(key), bytes);
    else if (const auto found = large_keys_.find(key); found != large_keys_.end())
        large_keys_.erase(found);
    any_large_keys_.store(!large_keys_.empty(), std::memory_order_relaxed);
}

leveldb::Status database::find_key(const std::string& key)
{
    // A large value is not copied to learn that it is there: Get, which
    // copies, is turned back before it reads a block of one.
    if (known_large(key) == 0) {
        const detail::block_gate gate(0);
        std::string value;
        const leveldb::Status status =
            detail::call_storage([&] { return db_->Get(leveldb::ReadOptions(), key, &value); });
        if (gate.refused() == 0) return status;
        note_value(key, gate.refused());
    }
    stepping_iterator it(detail::call_storage([this] { return db_->NewIterator(leveldb::ReadOptions()); }));
    it.Seek(key);
    if (it.Valid() && it.key() == leveldb::Slice(key)) return leveldb::Status::OK();
    const leveldb::Status status = it.status();
    return status.ok() ? leveldb::Status::NotFound(leveldb::Slice()) : status;
}

namespace {
// A database writes synchronously unless the call asks otherwise.
leveldb::WriteOptions write_options(sync_mode mode)
{
    leveldb::WriteOptions options;
    options.sync = mode != sync_off;
    return options;
}

// The record and exception of a single call whose write failed.
void set_failure(grouped_write& write, const char* what, const leveldb::Status& status)
{
    write.record = std::string(what) + ' ' + status.ToString();
    write.error = std::make_exception_ptr(std::runtime_error(what));
}

const char* write_failure(const grouped_write& write)
{
    return write.type == row_delete ? "leveldb delete failed" : "leveldb put failed";
}

// Whether an earlier write of the group left the key present; nothing when
// none wrote it.
std::optional<bool> present_after(std::span<const grouped_write> earlier, const std::string& key)
{
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it)
        if (it->written && it->key == key) return it->type != row_delete;
    return std::nullopt;
}

}  // namespace

void database::put(const std::string& key, std::string value, sync_mode mode, op_result& result,
                   std::shared_ptr<const void> hold)
{
    check_key(key);
    grouped_write write(row_put, key, std::move(value), mode);
    write.hold_until_settled = std::move(hold);
    apply({&write, 1});
    finish(write, result);
}

void database::insert(const std::string& key, std::string value, sync_mode mode, op_result& result,
                      std::shared_ptr<const void> hold)
{
    check_key(key);
    grouped_write write(row_insert, key, std::move(value), mode);
    write.hold_until_settled = std::move(hold);
    apply({&write, 1});
    finish(write, result);
}

void database::remove(const std::string& key, sync_mode mode, op_result& result)
{
    check_key(key);
    // A key that is not there is no failure: its removal succeeds.
    grouped_write write(row_delete, key, {}, mode);
    apply({&write, 1});
    finish(write, result);
}

namespace {
// leveldb sleeps a write from this many files at level 0 (its own constant,
// which its headers do not give).
constexpr std::uint64_t level0_slowdown_files = 8;

// Calls leveldb: its caller makes it one call (call_storage, or
// run_storage_work for the store's own work).
bool read_count(leveldb::DB& db, const char* property, std::uint64_t& count)
{
    std::string text;
    if (!db.GetProperty(property, &text)) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    return error == std::errc() && end == text.data() + text.size();
}
}  // namespace

bool database::take_room_for(std::span<const grouped_write> writes)
{
    // With the lock held alone, this thread is leveldb's only writer and the
    // block cache takes nothing in: the cache's charge, read first, can only
    // make the memtables' share look larger. leveldb takes a write at once
    // while its current memtable is at most write_buffer_size, whatever the
    // previous one's state. Such writes never start a memtable, so the
    // background work can add at most one file to level 0 until a write
    // that may start one, when the bound is read anew.
    static const std::uint64_t memtable_limit = leveldb::Options().write_buffer_size;
    if (settled_.exchange(false)) memtable_bound_.reset();
    if (!memtable_bound_ || *memtable_bound_ > memtable_limit) {
        memtable_bound_.reset();
        const std::uint64_t cache = block_cache_ ? block_cache_->TotalCharge() : 0;
        std::uint64_t memory = 0;
        std::uint64_t level0 = 0;
        const auto read = [this](const char* property, std::uint64_t& count) {
            return detail::call_storage([&] { return read_count(*db_, property, count); });
        };
        if (!read("leveldb.approximate-memory-usage", memory) || !read("leveldb.num-files-at-level0", level0) ||
            level0 + 1 >= level0_slowdown_files)
            return false;
        memtable_bound_ = memory > cache ? memory - cache : 0;
        if (*memtable_bound_ > memtable_limit) return false;
    }
    // A record takes two pieces of the memtable's arena, each of which may
    // start a block of 4 KiB, and a few dozen bytes beside its key and value.
    constexpr std::uint64_t record_growth = 2 * (4096 + 8) + 256;
    for (const auto& write : writes) *memtable_bound_ += write.key.size() + write.value.size() + record_growth;
    return true;
}

void database::hold_room_for(std::size_t largest_value, std::uint64_t settle_need)
{
    // A settled value's room is its caller's, held until the settle's work
    // is done (grouped_write::hold_until_settled). A smaller one's stays with
    // the database: it lingers in the upper levels, merged with others. The
    // write's own allocations in leveldb borrow too (its memtable's copy of
    // the value), beside the work's.
    const bool lingers = largest_value >= large_value && largest_value < settled_value;
    const std::uint64_t need = lingers ? detail::background_need_of(largest_value) : 0;
    const std::uint64_t beside = lingers ? largest_value : 0;
    // The settles and the images under way give their room back as they
    // end: worth waiting for a while, as the calls' budget waits for them.
    // No wait helps where the room could not be held at rest either.
    constexpr auto longest = std::chrono::seconds(10);
    constexpr auto between = std::chrono::milliseconds(20);
    const auto until = std::chrono::steady_clock::now() + longest;
    while (!background_need_->raise_to(need, beside)) {
        if (!detail::background_need::could_raise_to(need, beside, settle_need)) throw std::bad_alloc();
        const bool coming_back = detail::settles_beside(settle_need) || cutl::memory_budget::held_by_all() != 0;
        if (!coming_back || std::chrono::steady_clock::now() >= until) throw room_refused();
        std::this_thread::sleep_for(between);
    }
}

bool database::apply_at_once(grouped_write& write)
{
    // An insert over a large value reads its block to learn that it is there.
    if (write_options(write.mode).sync || write.value.size() >= settled_value ||
        (write.type == row_insert && known_large(write.key) != 0))
        return false;
    // Another write at once holds the lock for a few microseconds: worth
    // waiting for, which keeps this write off the pool, even behind one from
    // each other HTTP thread. A holder that may hold it long is not.
    std::unique_lock lock(mutex_, std::defer_lock);
    constexpr auto bound = std::chrono::microseconds(100);
    const auto start = std::chrono::steady_clock::now();
    for (unsigned tries = 1; !lock.try_lock(); ++tries) {
        if (holders_that_may_wait_.load(std::memory_order_relaxed) > 0) return false;
        if (tries % 32 == 0 && std::chrono::steady_clock::now() - start > bound) return false;
        spin_pause();
    }
    if (!opened_ || closed_ || failure_ || !take_room_for({&write, 1}) || !background_need_->raise_to(0, 0))
        return false;
    apply_locked({&write, 1});
    return true;
}

namespace {
std::atomic<unsigned> unsettled{0};

// What a write held beside the background work's room goes back once the
// write is done, however it ended (a reopen refused, a batch that found no
// memory).
struct written_back {
    written_back() = default;
    written_back(const written_back&) = delete;
    written_back& operator=(const written_back&) = delete;
    ~written_back() { detail::background_need::write_done(); }
};

// What the caller of a write holds until its settle is done, the write
// counted as unsettled meanwhile: the hold goes first, so that whoever sees
// the count fall finds its room.
struct unsettled_write {
    unsettled_write(std::uint64_t need, std::shared_ptr<const void> held) noexcept : room(need), hold(std::move(held))
    {
        unsettled.fetch_add(1, std::memory_order_relaxed);
    }
    ~unsettled_write()
    {
        hold.reset();
        unsettled.fetch_sub(1, std::memory_order_release);
    }
    unsettled_write(const unsettled_write&) = delete;
    unsettled_write& operator=(const unsettled_write&) = delete;

    detail::settle_room room;
    std::shared_ptr<const void> hold;
};
}  // namespace

unsigned database::unsettled_writes() noexcept { return unsettled.load(std::memory_order_acquire); }

struct database::settle_job {
    std::weak_ptr<database> db;
    std::vector<std::string> keys;
    detail::background_wait done;  // holds what the writes' callers hold
};

void database::prepare_settle(std::list<std::function<void()>>& work, std::vector<std::string> keys,
                              std::uint64_t need, std::shared_ptr<const void> hold, settle_job*& job)
{
    job = nullptr;
    if (keys.empty()) return;
    (void)detail::settle_lane::ready();
    // Let go once leveldb's work after the settle is done, or with the
    // settle when it is dropped.
    auto made = std::make_shared<settle_job>(
        settle_job{weak_from_this(), std::move(keys),
                   detail::make_background_wait(
                       [held = std::make_shared<unsettled_write>(need, std::move(hold))] {})});
    work.emplace_back([made] {
        if (const auto db = made->db.lock()) db->settle(*made);
    });
    job = made.get();
}

void database::apply(std::span<grouped_write> writes)
{
    // Made ready first: once written, a value is settled whatever memory
    // is left, and the caller learns of the write as it happened.
    std::vector<std::string> keys;
    std::uint64_t need = 0;
    std::shared_ptr<const void> hold;
    for (auto& write : writes) {
        if (write.type == row_delete || write.value.size() < settled_value) continue;
        keys.push_back(write.key);
        need += settle_need(write.value.size(), known_large(write.key));
        if (write.hold_until_settled) hold = std::move(write.hold_until_settled);
    }
    detail::settle_lane::work settling;
    settle_job* job = nullptr;
    prepare_settle(settling, std::move(keys), need, std::move(hold), job);
    std::size_t largest = 0;
    for (const auto& write : writes) largest = std::max(largest, write.value.size());
    hold_room_for(largest, need);
    {
        const written_back done;
        std::lock_guard lock(mutex_);
        (void)recover_locked();
        const bool sync = std::any_of(writes.begin(), writes.end(),
                                      [](const grouped_write& write) { return write_options(write.mode).sync; });
        const bool room = opened_ && !closed_ && db_ && !failure_ && take_room_for(writes);
        const waiting_holder holder(holders_that_may_wait_, sync || !room);
        apply_locked(writes);
        // The write may have started a memtable.
        if (!room) memtable_bound_.reset();
    }
    if (job == nullptr) return;
    std::erase_if(job->keys, [&writes](const std::string& key) {
        return std::none_of(writes.begin(), writes.end(),
                            [&key](const grouped_write& write) { return write.written && write.key == key; });
    });
    if (!job->keys.empty()) detail::settle_lane::ready().post(settling);
}

void database::settle(settle_job& job)
{
    std::shared_lock lock(mutex_);
    if (!opened_ || closed_ || !db_ || failure_) return;
    const std::shared_lock in_use(storage_use_);
    leveldb::DB& storage = *db_;
    // Writes, reads and a close go on meanwhile: the close waits for
    // in_use before it closes the storage.
    lock.unlock();
    // The memtable goes out first, and alone: the range below every key
    // (none is empty) merges nothing. The table that holds the values
    // lands at level 0 only beside tables there that it overlaps, and
    // only then is merged down, through every level that holds the keys.
    const auto compact = [&storage](const leveldb::Slice& bound) {
        detail::run_storage_work([&] { storage.CompactRange(&bound, &bound); });
    };
    compact(leveldb::Slice());
    std::uint64_t level0 = 0;
    if (!detail::run_storage_work([&] { return read_count(storage, "leveldb.num-files-at-level0", level0); }) ||
        level0 != 0) {
        for (const auto& key : job.keys) compact(leveldb::Slice(key));
    }
    settled_ = true;
    detail::after_background(&storage, std::move(job.done));
}

void database::after_settled(std::function<void()> then)
{
    detail::settle_lane::work waiting;
    waiting.emplace_back([self = weak_from_this(), then = std::move(then)]() mutable {
        const auto db = self.lock();
        if (!db) return then();
        std::shared_lock lock(db->mutex_);
        if (!db->db_) {
            lock.unlock();
            return then();
        }
        detail::after_background(db->db_.get(), std::move(then));
    });
    detail::settle_lane::ready().post(waiting);
}

void database::apply_locked(std::span<grouped_write> writes)
{
    for (auto& write : writes) {
        write.applied = true;
        write.log = log_;
    }
    try {
        check_open();
    } catch (...) {
        for (auto& write : writes) write.error = std::current_exception();
        return;
    }

    // An insert reads the database only for keys that the group has not
    // written yet. A read that failed says nothing about the key; writing
    // could replace a value that an insert must keep.
    const auto exists = [this](grouped_write& write) -> std::optional<bool> {
        const leveldb::Status found = find_key(write.key);
        if (found.ok()) return true;
        if (found.IsNotFound()) return false;
        set_failure(write, "leveldb get failed", found);
        return std::nullopt;
    };
    leveldb::WriteBatch batch;
    bool sync = false;
    bool any = false;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        grouped_write& write = writes[i];
        if (write.type == row_insert) {
            std::optional<bool> present = present_after(writes.first(i), write.key);
            write.seen_in_group = present.has_value();
            if (!present) present = exists(write);
            if (!present) continue;
            if (*present) {
                write.conflict = true;
                continue;
            }
        }
        if (write.type == row_delete) {
            batch.Delete(write.key);
            note_value(write.key, 0);
        } else {
            const std::size_t bytes = write.value.size();
            batch.Put(write.key, write.value);
            note_value(write.key, bytes);
            // The batch has its copy: the value goes before leveldb makes
            // another in its memtable.
            if (bytes >= large_value) std::string().swap(write.value);
        }
        write.written = true;
        any = true;
        sync = sync || write_options(write.mode).sync;
    }
    if (!any) return;

    leveldb::WriteOptions options;
    options.sync = sync;
    const leveldb::Status status = write_locked(options, batch);
    if (status.ok()) return;
    // Alone, every write of the group would have failed the same way, and an
    // insert decided by one of them would have seen the database unchanged.
    for (auto& write : writes) {
        const bool was_written = std::exchange(write.written, false);
        if (write.type == row_insert && write.seen_in_group && !db_) {
            set_failure(write, write_failure(write), status);
        } else if (write.type == row_insert && write.seen_in_group) {
            write.conflict = false;
            const std::optional<bool> present = exists(write);
            if (!present) continue;
            if (*present) {
                write.conflict = true;
                continue;
            }
            set_failure(write, write_failure(write), status);
        } else if (was_written) {
            set_failure(write, write_failure(write), status);
        }
    }
}

void database::finish(grouped_write& write, op_result& result)
{
    if (!write.applied) throw std::logic_error("the write was not applied");
    const std::shared_ptr<cutl::log_channel> log = std::move(write.log);
    if (write.error) {
        if (!write.record.empty()) CUTL_LOG(log, log_level::error) << write.record;
        std::rethrow_exception(write.error);
    }
    if (write.conflict) {
        set_conflict(result, log, write.key);
        return;
    }
    set_ok(result);
}

void database::query(const query_options& q, db_row_list& rows, const row_check& check)
{
    std::shared_lock lock(mutex_);
    reopen_for_reading(lock);
    const waiting_holder holder(holders_that_may_wait_, true);
    check_open();
    if (q.limit == 0) return;
    const detail::call_room room(read_room);
    if (!room.held()) throw room_refused();

    // The walks read one state of the store, however often they begin anew.
    const leveldb::Snapshot* snapshot = detail::call_storage([this] { return db_->GetSnapshot(); });
    const std::unique_ptr<const leveldb::Snapshot, std::function<void(const leveldb::Snapshot*)>> release(
        snapshot, [this](const leveldb::Snapshot* taken) { db_->ReleaseSnapshot(taken); });
    leveldb::ReadOptions options;
    options.snapshot = snapshot;
    std::optional<detail::block_gate> gate;  // outlives the iterators
    if (check.blocks) gate.emplace(0);
    std::optional<stepping_iterator> it;
    const auto fresh_iterator = [&] {
        it.reset();
        leveldb::Iterator* made = detail::call_storage([&] { return db_->NewIterator(options); });
        if (!made) {
            CUTL_LOG(log_, log_level::error) << "leveldb NewIterator failed";
            throw std::runtime_error("cannot create leveldb iterator");
        }
        it.emplace(made);
    };
    // A block turned back by the gate is skipped by leveldb's iterator:
    // once room is made, the walk goes on from the last key it visited,
    // with a new iterator.
    const auto walk = [&](const auto& visit) {
        std::string last;
        bool visited_any = false;
        std::uint64_t visited = 0;
        for (;;) {
            fresh_iterator();
            if (!visited_any)
                seek_start(*it, q);
            else
                seek_past(*it, q, last);
            bool turned_back = false;
            while (it->Valid()) {
                if (gate && gate->refused() != 0) {
                    turned_back = true;
                    break;
                }
                const leveldb::Slice key = it->key();
                if (!q.prefix.empty() && !starts_with(key, q.prefix)) break;
                if (past_far_bound(key, q)) break;
                visit(key);
                if (gate) {
                    last.assign(key.data(), key.size());
                    visited_any = true;
                }
                if (++visited == q.limit) break;
                if (q.reverse)
                    it->Prev();
                else
                    it->Next();
            }
            const std::uint64_t wanted = gate ? gate->refused() : 0;
            if (turned_back || (wanted != 0 && visited != q.limit)) {
                it.reset();
                if (!check.blocks(wanted)) throw std::length_error("no room for the query's blocks");
                gate->allow(wanted);
                continue;
            }
            const leveldb::Status status = it->status();
            if (!status.ok()) fail(log_, "leveldb iterator failed", status);
            return;
        }
    };
    const auto view = [](const leveldb::Slice& text) { return std::string_view(text.data(), text.size()); };
    const auto value_of = [&](const leveldb::Slice& key) {
        const leveldb::Slice value = it->value();
        if (value.size() >= large_value) note_value(view(key), value.size());
        return value;
    };
    const bool copies = q.keys || q.values;
    if (copies && check.measure) {
        std::uint64_t bytes = 0;
        walk([&](const leveldb::Slice& key) {
            const leveldb::Slice value = q.values ? value_of(key) : leveldb::Slice();
            bytes += check.measure(q.keys ? view(key) : std::string_view(), view(value));
        });
        if (check.admit) check.admit(bytes);
    }
    walk([&](const leveldb::Slice& key) {
        if (copies) {
            auto row = std::make_shared<db_row>();
            if (q.keys) row->key = key.ToString();
            if (q.values) row->value = value_of(key).ToString();
            rows.rows.push_back(std::move(row));
        }
        ++rows.count;
    });
}

void database::write_batch(const db_row_list& rows, sync_mode mode, op_result& result,
                           std::shared_ptr<const void> hold)
{
    if (rows.rows.empty()) return;
    std::vector<std::string> keys;
    std::uint64_t need = 0;
    std::size_t largest = 0;
    for (const auto& row : rows.rows) {
        if (!row) continue;
        if ((row->type == row_put || row->type == row_insert) && row->value.size() >= settled_value) {
            keys.push_back(row->key);
            need += settle_need(row->value.size(), known_large(row->key));
        }
        largest = std::max(largest, row->value.size());
    }
    detail::settle_lane::work settling;
    settle_job* job = nullptr;
    prepare_settle(settling, std::move(keys), need, std::move(hold), job);
    hold_room_for(largest, need);
    const written_back done;
    std::unique_lock lock(mutex_);
    const waiting_holder holder(holders_that_may_wait_, true);
    (void)recover_locked();
    memtable_bound_.reset();
    check_open();

    // Every insert row is checked before anything is written, so a conflict
    // leaves the database as it was.
    for (const auto& row : rows.rows) {
        if (!row || row->type != row_insert) continue;
        const leveldb::Status found = find_key(row->key);
        if (found.ok()) {
            set_conflict(result, log_, row->key);
            return;
        }
        if (!found.IsNotFound()) fail(log_, "leveldb get failed", found);
    }

    std::size_t added = 0;
    {
        // Gone before the settle: leveldb keeps a batch's room once cleared.
        leveldb::WriteBatch batch;
        for (const auto& row : rows.rows) {
            if (!row) continue;
            switch (row->type) {
            case row_delete: batch.Delete(row->key); break;
            case row_put:
            case row_insert: batch.Put(row->key, row->value); break;
            default: continue;
            }
            const std::size_t bytes = row->type == row_delete ? 0 : row->value.size();
            note_value(row->key, bytes);
            // The batch has its copy: the value goes before leveldb makes
            // another in its memtable.
            if (bytes >= large_value) std::string().swap(row->value);
            ++added;
        }
        if (added == 0) return;
        const leveldb::Status status = write_locked(write_options(mode), batch);
        if (!status.ok()) fail(log_, "leveldb write batch failed", status);
    }
    lock.unlock();
    if (job != nullptr) detail::settle_lane::ready().post(settling);
}

}  // namespace media::ldb
