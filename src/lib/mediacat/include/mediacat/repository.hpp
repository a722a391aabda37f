#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>
#include <cutl/encoding.hpp>
#include <mediacat/item_selection.hpp>
#include <mediacat/lock_order.hpp>
#include <mediacat/media_item.hpp>
#include <mediacat/path_resolver.hpp>
#include <mediacat/sqlite_helpers.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

class catalog_base;

// A file that a batch may write for one of its items before its commit
// records it. Handed over with its absolute path; recorded, and read back,
// with its path below the catalog's root (row numbers the record).
struct pending_file {
    std::int32_t item_id = 0;
    std::string path;
    std::int64_t row = 0;
};

// A catalog's items in memory, indexed by id and uri, mirrored in
// "catalog.db" when the catalog is persistent. Every operation takes the
// repository's lock; a commit holds it for its whole transaction.
class repository : public std::enable_shared_from_this<repository> {
public:
    // database_path: the catalog root joined with "catalog.db". The catalog's
    // log channel is taken now.
    repository(const std::shared_ptr<catalog_base>& catalog, cutl::dual_string database_path,
               sqlite_wait_policy policy = {});
    repository(const repository&) = delete;
    repository& operator=(const repository&) = delete;
    ~repository();

    // Once: makes the path resolver and, when persistent, opens (or creates)
    // the database and reads every row.
    void initialize(bool persistent);

    // A new item with the next id, a new uid and the layout's folder and name;
    // not yet in the repository.
    media_item_ptr new_item(const cutl::dual_string& volume, const std::string& uri);
    // Enters the item; an id or uri already present keeps its first item.
    void add_item(const media_item_ptr& item);
    // The item of the uri, made (new_item, with the source path) and entered
    // when there is none, in one step: two callers with one uri get one item.
    // Null once the repository is closed; added tells whether it was made.
    media_item_ptr find_or_add_item(const cutl::dual_string& volume, const std::string& uri,
                                    const cutl::dual_string& source_path, bool& added);
    bool find_item(std::int32_t id, media_item_ptr& item);
    // As find_item without waiting: false, and item left alone, when the
    // repository's lock is held (by a commit, say); else true, with item
    // null when there is none of that id.
    bool try_find_item(std::int32_t id, media_item_ptr& item);
    bool find_item_by_uri(const std::string& uri, media_item_ptr& item);
    // Every item in load and creation order; null when there are none.
    item_selection_ptr all_items();
    std::uint64_t item_count();
    item_selection_ptr select(const item_range_list& ranges);
    // Takes the items of the ranges out of the catalog, and out of its
    // database when persistent, so that they stay removed after a reopen.
    // Returns them.
    item_selection_ptr remove_items(const item_range_list& ranges);
    // Writes the batch's new and changed items in one transaction. A failure
    // rolls the transaction back, leaves the items as they were (to be
    // written by a later commit) and is rethrown. Items no longer in the
    // repository are not written. False, with nothing written, when the
    // database was closed before the batch came.
    bool commit(const std::shared_ptr<item_batch>& batch);
    // After a failed commit: takes the batch's items that the database has
    // never held out of memory, so that the catalog lists only what it keeps.
    // Returns them.
    item_selection_ptr forget_unsaved(const item_batch& batch);
    // Before a batch writes any file: records, in one transaction, the files
    // it may write for its items, so that the next open can tell them from a
    // user's when the process dies before the commit. The commit forgets
    // those of the items it writes or finds unchanged. Paths outside the
    // catalog's root are not recorded. Nothing without a database; throws
    // when the database is closed or refuses.
    void pend(std::uint32_t batch, const std::vector<pending_file>& files);
    // The pending files that no commit settled, as recorded; at the open,
    // those of a process that died.
    std::vector<pending_file> pending_files();
    // Forgets the records of those rows, and leaves the others for a later
    // open under a batch number that no batch of this run has.
    void forget_pending(const std::vector<std::int64_t>& rows);
    void close();

    // Creates "catalog.db" with the catalog schema; a failed creation leaves
    // no file behind.
    void create_database();
    // Creates the database when the file is missing or empty (zero bytes);
    // otherwise the file must be a catalog database (inspect_database_file):
    // anything else is refused with "not a catalog database" and left exactly
    // as it is.
    void open();

    bool opened() const;
    bool persistent() const;
    std::int32_t last_id() const;
    const cutl::dual_string& database_path() const noexcept { return database_path_; }

private:
    void write_schema(bool created);
    void read_all_locked();
    media_item_ptr new_item_locked(const cutl::dual_string& volume, const std::string& uri);
    void add_item_locked(const media_item_ptr& item);
    void erase_locked(const item_selection& items);
    void open_connection();

    std::weak_ptr<catalog_base> catalog_;  // the catalog owns the repository
    const cutl::dual_string database_path_;
    std::shared_ptr<cutl::log_channel> log_;
    sqlite_wait_policy policy_;
    sqlite_database connection_;
    bool opened_ = false;
    bool persistent_ = false;
    std::int32_t last_id_ = 0;
    std::vector<media_item_ptr> items_;
    std::map<std::string, media_item_ptr> by_uri_;
    std::map<std::int32_t, media_item_ptr> by_id_;
    // After the catalog mutex, before the item locks (lock_order.hpp).
    mutable ranked_mutex<lock_rank::repository> mutex_;
    item_selection_ptr all_items_;
    std::unique_ptr<path_resolver> resolver_;
};

using repository_ptr = std::shared_ptr<repository>;

// What lies at the path of a catalog database.
enum class database_file {
    missing,  // nothing
    empty,    // a regular file of zero bytes
    catalog,  // a database with the catalog's tables and columns
    foreign,  // anything else: not this service's to write or delete
};

// Tells what lies at path without changing it or anything beside it: the file
// is read as it lies on disk, with no lock taken and no journal or log of it
// read, rolled back or made. A file that cannot be read at all throws
// media_exception "cannot open database" (logged on log).
database_file inspect_database_file(const std::string& path, const std::shared_ptr<cutl::log_channel>& log);

// The items that the catalog database at path records, with their renders;
// read for a drop, once the catalog is closed. SQLite failures throw
// media_exception (logged on log).
std::vector<media_item_ptr> read_recorded_items(const std::string& path, const std::shared_ptr<cutl::log_channel>& log);

// The pending files that the catalog database at path records (none in a
// database of an earlier version); read for a drop, as read_recorded_items.
std::vector<pending_file> read_pending_files(const std::string& path, const std::shared_ptr<cutl::log_channel>& log);

// The folders of a catalog known to exist; a known folder is not looked at
// on disk again.
class folder_manager {
public:
    explicit folder_manager(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log)) {}

    // cutl::ensure_directory unless the folder is known (its errors included).
    void ensure(const cutl::dual_string& folder);

private:
    std::shared_ptr<cutl::log_channel> log_;
    boost::shared_mutex mutex_;
    std::set<std::string> known_;
};

}  // namespace media::cataloging
