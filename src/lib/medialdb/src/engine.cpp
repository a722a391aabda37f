#include <medialdb/engine.hpp>

#include <atomic>
#include <stdexcept>
#include <string>

#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>

#include "block_storage.hpp"

namespace media::ldb {

namespace {
std::mutex instance_mutex;  // of making and releasing; every call reads the pointer
std::atomic<std::shared_ptr<engine>> instance_ptr;
}  // namespace

bool engine::create_instance()
{
    std::lock_guard lock(instance_mutex);
    auto made = instance_ptr.load();
    if (!made) {
        made = std::make_shared<engine>();
        instance_ptr.store(made);
    }
    return made->status_ == 0;
}

void engine::destroy_instance()
{
    std::shared_ptr<engine> released;
    {
        std::lock_guard lock(instance_mutex);
        released = instance_ptr.exchange(nullptr);
    }
    // The engine closes its databases here unless a caller still holds it.
}

std::shared_ptr<engine> engine::instance() { return instance_ptr.load(); }

engine::~engine()
{
    // Nobody can reach the registries any more; a database whose close runs
    // on another thread now finds no owner and skips them.
    for (const auto& [dbid, db] : by_id_) {
        std::lock_guard lock(db->mutex_);
        db->closed_ = true;
        db->close_storage();
    }
    by_id_.clear();
    by_folder_.clear();
}

std::shared_ptr<database> engine::open(const std::string& path, const std::string& log_directory,
                                       const std::string& log_file_name, std::shared_ptr<const db_options> options)
{
    std::unique_lock lock(mutex_);
    std::string folder;
    cutl::normalize_path(path, folder);

    // The database of a folder that is closing still holds leveldb's lock
    // on it: wait until its close is done, then make a new one.
    closed_changed_.wait(lock, [&] {
        const auto found = by_folder_.find(folder);
        return found == by_folder_.end() || !found->second->closed_;
    });

    std::shared_ptr<database> db;
    if (const auto found = by_folder_.find(folder); found != by_folder_.end()) {
        db = found->second;
        if (!db->is_open()) check_room_for_store();
    } else {
        check_room_for_store();
        // A bad log directory is refused before the database is registered.
        std::string checked;
        cutl::validate_path(log_directory, checked);
        if (checked.front() != '/') throw std::invalid_argument("path must be absolute");

        const db_options copy = options ? *options : db_options{};
        db = std::make_shared<database>(std::to_string(++counter_), folder, log_directory, log_file_name, copy,
                                        weak_from_this());
        register_database(db);
    }
    // A database whose earlier open failed stays registered and is tried again.
    if (!db->is_open()) db->open();
    return db;
}

void engine::check_room_for_store() const
{
    std::size_t open = 0;
    for (const auto& entry : by_id_) open += entry.second->is_open() ? 1 : 0;
    const detail::store_room room = detail::stores_within_limit();
    if (open < room.stores) return;
    throw std::runtime_error("too many databases open: the " + std::to_string(open) + " open take the share of the " +
                             std::to_string(room.open_files) +
                             " open files that databases may use, and the rest is kept for connections and "
                             "tables; close one, or raise the limit of open files");
}

std::shared_ptr<database> engine::find(const std::string& dbid) const
{
    std::shared_lock lock(mutex_);
    return registered(dbid);
}

bool engine::find_at_once(const std::string& dbid, std::shared_ptr<database>& found) const
{
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    found = registered(dbid);
    return true;
}

void engine::close(const std::string& dbid, duration bound, bool& pending)
{
    pending = false;
    const auto db = find(dbid);
    if (!db) throw std::invalid_argument("dbid");
    db->close(bound, pending);
}

void engine::close_all(duration bound, bool& pending)
{
    pending = false;
    for (const auto& db : all_databases()) {
        bool one = false;
        db->close(bound, one);
        pending = pending || one;
    }
}

std::vector<std::shared_ptr<database>> engine::all_databases() const
{
    std::shared_lock lock(mutex_);
    std::vector<std::shared_ptr<database>> all;
    all.reserve(by_id_.size());
    for (const auto& entry : by_id_) all.push_back(entry.second);
    return all;
}

std::shared_ptr<database> engine::registered(const std::string& dbid) const
{
    const auto found = by_id_.find(dbid);
    return found == by_id_.end() ? nullptr : found->second;
}

void engine::register_database(const std::shared_ptr<database>& db)
{
    // In both registries or in neither: entries made apart first, then
    // moved in, which allocates nothing.
    decltype(by_id_) id_entry;
    decltype(by_folder_) folder_entry;
    id_entry.emplace(db->dbid(), db);
    folder_entry.emplace(db->folder(), db);
    by_id_.insert(id_entry.extract(id_entry.begin()));
    by_folder_.insert(folder_entry.extract(folder_entry.begin()));
}

void engine::closed(const database& db)
{
    {
        std::lock_guard lock(mutex_);
        unregister_database(db);
    }
    closed_changed_.notify_all();
}

void engine::unregister_database(const database& db)
{
    if (const auto found = by_id_.find(db.dbid()); found != by_id_.end() && found->second.get() == &db)
        by_id_.erase(found);
    // The folder may by now belong to a newer database of the same folder.
    if (const auto found = by_folder_.find(db.folder()); found != by_folder_.end() && found->second.get() == &db)
        by_folder_.erase(found);
}

}  // namespace media::ldb
