#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <medialdb/cleanup_counts.hpp>
#include <medialdb/database.hpp>
#include <medialdb/types.hpp>

namespace media::ldb {

// The registry of open databases, by dbid and by canonical folder. Its mutex
// is taken before a database's mutex, and never held while a close waits
// for a database's running operation.
class engine : public std::enable_shared_from_this<engine> {
public:
    engine() = default;
    // Closes the storage of every database still registered.
    ~engine();
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;

    // The process-wide engine: made once, released by destroy_instance (the
    // object goes with its last holder). instance() is null when there is none.
    static bool create_instance();
    static void destroy_instance();
    static std::shared_ptr<engine> instance();

    // The open database of the folder, else a new one (next dbid) registered
    // and opened. path must be absolute; it is canonicalised (symbolic links
    // resolved, letter case kept) and the folder created when missing. The
    // log directory, file name and options serve only a new database; null
    // options are the defaults. Throws std::invalid_argument "invalid path" or
    // "path must be absolute", std::runtime_error when another open database
    // would take the descriptors kept for connections and tables, file-system
    // errors and those of database::open.
    std::shared_ptr<database> open(const std::string& path, const std::string& log_directory,
                                   const std::string& log_file_name,
                                   std::shared_ptr<const db_options> options = nullptr);
    std::shared_ptr<database> find(const std::string& dbid) const;
    // find, on a thread that must not wait: false while an open or another
    // change of the registries holds them.
    bool find_at_once(const std::string& dbid, std::shared_ptr<database>& found) const;
    // Throws std::invalid_argument "dbid" when nothing is registered under it.
    void close(const std::string& dbid, duration bound, bool& pending);
    // Closes every registered database, in dbid order; pending tells whether
    // any had activity that outlasted the bound.
    void close_all(duration bound, bool& pending);
    // Closes the database and deletes leveldb's own files in its folder, then
    // the folder when it is empty; whatever else is there stays and is counted
    // as omitted. Throws std::invalid_argument "dbid".
    cataloging::cleanup_counts drop(const std::string& dbid);
    // Snapshot in dbid order.
    std::vector<std::shared_ptr<database>> all_databases() const;

    std::int32_t status() const noexcept { return status_; }

private:
    friend class database;

    // Numeric order of the decimal dbids.
    struct dbid_less {
        bool operator()(const std::string& a, const std::string& b) const noexcept
        {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        }
    };

    // These expect mutex_ to be held.
    // Throws std::runtime_error when the stores open take all the
    // descriptors that stores may (see detail::stores_within_limit).
    void check_room_for_store() const;
    std::shared_ptr<database> registered(const std::string& dbid) const;
    void register_database(const std::shared_ptr<database>& db);
    void unregister_database(const database& db);
    // A database's close is done: it leaves the registries and opens of its
    // folder that waited go on.
    void closed(const database& db);

    // Lookups share it; opens, closes and drops take it alone.
    mutable std::shared_mutex mutex_;
    std::condition_variable_any closed_changed_;
    std::map<std::string, std::shared_ptr<database>> by_folder_;
    std::map<std::string, std::shared_ptr<database>, dbid_less> by_id_;
    std::uint64_t counter_ = 0;  // the last dbid handed out
    std::int32_t status_ = 0;
};

}  // namespace media::ldb
