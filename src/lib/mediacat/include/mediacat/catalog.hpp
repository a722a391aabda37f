#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/mutex.hpp>

#include <cutl/encoding.hpp>
#include <mediacat/catalog_base.hpp>
#include <mediacat/cleanup_counts.hpp>
#include <mediacat/dir_task.hpp>
#include <mediacat/path_resolver.hpp>
#include <mediacat/procedure.hpp>
#include <mediacat/repository.hpp>
#include <mediacat/task.hpp>

namespace media::cataloging {

class engine;

namespace workflows {
struct settings;
}

// Priority of the commit task that writes a batch: above every batch, so a
// commit never waits for the batches queued after it (a kill then loses only
// the batches in flight, not a whole run).
inline constexpr std::int32_t commit_priority = std::numeric_limits<std::int32_t>::max();

// One open catalog folder: its repository of items, layout, log channel,
// item locks, selection, the procedures running on it and the item batches
// waiting for their commit.
//
// The catalog mutex guards short bookkeeping only (lock order in
// lock_order.hpp): it is never held while waiting, while a procedure is
// cancelled or closed, nor while the engine, the repository or an item is
// locked; only the set-up, which nobody else reaches, opens the repository
// under it.
class catalog final : public catalog_base {
public:
    // path_key: the engine's registry key (the canonical folder); root: the
    // same folder as its dual text. Nothing is opened.
    catalog(std::string catid, std::string path_key, cutl::dual_string root, cutl::dual_string log_path,
            std::string log_file_name, std::int32_t layout, std::weak_ptr<engine> owner = {});
    ~catalog() override;

    std::shared_ptr<catalog> self() { return std::static_pointer_cast<catalog>(shared_from_this()); }

    const std::string& path_key() const noexcept { return path_key_; }
    bool is_open() const;
    // From the start of a close on: no set-up and no new procedure then.
    // Neither takes the catalog mutex, so the engine may ask under its own.
    bool closing() const;
    // Whether the items are kept in "catalog.db" (the set-up's persist flag).
    bool persistent() const;
    // Local time of the set-up, whole seconds; not-a-date-time before it.
    boost::posix_time::ptime open_time() const;

    // ---- life (the engine's) ----

    // Opens the catalog once: log channel "catalog_<catid>", folders, the
    // repository (its database opened or created and read when persist is
    // true). A failure leaves the catalog closed with nothing held and
    // removes the folders it made (a new log folder stays only when the
    // channel wrote the reason into it). std::runtime_error "catalog is
    // closing" once a close has begun (the folder is opened anew after it).
    void set_up(bool persist);
    // Cancels the running procedures, waits (each wait up to the bound) for
    // them and for the batches waiting for their commit, writes the batches
    // whose commit never started, closes the procedures, tears the catalog
    // down and unregisters it. pending: activity was still going on when the
    // bound ran out; the close completes anyway.
    void close(wait_bound bound, bool& pending);
    // Teardown without cancelling, waiting or unregistering (the engine's
    // release, once every task has run).
    void close_now();
    // Sets the stop flag of every running procedure (not under the catalog mutex).
    void cancel_running();

    // ---- items ----

    // The item of the uri scheme + "//" + volume + path, made and added (in
    // memory) when there is none. Null when the catalog is closed.
    media_item_ptr find_or_add_item(const std::string& scheme, const cutl::dual_string& volume,
                                    const cutl::dual_string& path);
    media_item_ptr find_or_add_item(const std::string& scheme, const cutl::dual_string& volume,
                                    const std::u16string& path);
    // Takes the items of the ranges out of the catalog (and its database);
    // when any went, the selection is dropped and, with delete_files, their
    // derived files deleted. Returns them (empty when none; null when closed).
    item_selection_ptr remove_items(const item_range_list& ranges, bool delete_files);
    // Deletes the files the items' records name (recorded_outputs), never
    // through a link; a file that cannot be deleted is logged as "cannot
    // delete:" and skipped. Never the source.
    void delete_item_files(const item_selection& items);
    // Makes sure a folder of the catalog exists (nothing when closed).
    void ensure_folder(const cutl::dual_string& path);

    // ---- batches ----

    std::shared_ptr<item_batch> new_item_batch(std::uint64_t capacity);
    // Before the batch writes any file: the files it may write for its items
    // (repository::pend), so that a process that dies before the commit
    // leaves none that the next open cannot tell from a user's. Throws when
    // the catalog is closed or its database refuses: the batch then writes
    // nothing.
    void pend_batch(const item_batch& batch, const std::vector<pending_file>& files);
    // Persistent catalogs: the batch waits for its commit task (a sub-task
    // at commit_priority). When no task manager takes it, it is written on
    // the caller's thread: a batch handed over is never lost. The batch's
    // on_saved hears how it ended: at once for a catalog that keeps no
    // database (saved) or that is closed (not saved), else once it is written.
    void commit_batch(const std::shared_ptr<item_batch>& batch);
    // The commit task's work: writes the batch unless the close wrote it
    // already, then forgets it. A failed commit is rolled back and rethrown:
    // the batch's items that no commit saved are marked "error", those that
    // the database never held leave the catalog with the files made for them,
    // and on_saved hears why.
    void write_batch(const std::shared_ptr<item_batch>& batch);
    std::size_t pending_batches() const;

    // ---- procedures ----

    // Validates the source (absolute, existing folder), normalises it in a
    // copy of the settings, fills an empty volume, then makes and starts the
    // "dir" procedure (start_procedure). std::invalid_argument "path must be
    // absolute", "source path does not exists", "source path is not a
    // directory"; the errors of start_procedure.
    procedure_ptr start_dir(dir_settings settings);

    // The workflow starts: each makes the workflow's procedure with the next
    // procid and starts it (start_procedure). std::invalid_argument "argument is null" without
    // settings. scanfs: the source must be an existing folder ("source path
    // does not exists", "source path is not a directory"); it is normalised,
    // the scheme becomes 1 and an empty volume the source's. review: the
    // source must be an existing regular file ("source path is not a file");
    // its folder is normalised and an empty volume filled. import checks
    // nothing more. The errors of start_procedure.
    procedure_ptr start_scanfs(const std::shared_ptr<workflows::settings>& settings);
    procedure_ptr start_review(const std::shared_ptr<workflows::settings>& settings);
    procedure_ptr start_import(const std::shared_ptr<workflows::settings>& settings);
    // Optimized copies of the items of the settings' range.
    procedure_ptr start_optimize(const std::shared_ptr<workflows::settings>& settings);
    // A portable device's scan: std::invalid_argument "windows portable
    // device not found" unless the source names a connected device, which
    // this build has none of.
    procedure_ptr start_scanpd(const std::shared_ptr<workflows::settings>& settings);

    // Makes a procedure of the catalog for the procid it is given; it runs
    // under the catalog mutex, so it only constructs.
    using procedure_maker = std::function<procedure_ptr(const std::shared_ptr<catalog>&, const std::string& procid)>;
    // The one way a procedure enters the catalog and starts. Under the catalog
    // mutex, which also tells whether a close has begun, the maker gets the
    // next procid and what it makes is entered among the procedures and the
    // running ones, so that a close either refuses the start or finds the
    // procedure to cancel and wait for. The start itself runs outside the
    // mutex; a close that began meanwhile cancels the procedure once it has
    // started. When the start throws, the procedure leaves the catalog, its
    // procid is given back (unless a later one has gone out meanwhile) and the
    // exception reaches the caller. std::runtime_error "catalog is closed"
    // once the catalog closes.
    procedure_ptr start_procedure(const procedure_maker& make);

    bool find_procedure(const std::string& procid, procedure_ptr& proc) const;
    void procedure_finished(const std::string& procid);
    void forget_procedure(const std::string& procid);
    std::size_t procedure_count() const;
    std::size_t running_count() const;

private:
    struct pending_batch {
        std::shared_ptr<item_batch> batch;
        bool claimed = false;  // its writing has begun
    };

    // Releases the members and marks the catalog closed; the repository comes
    // back detached, to be closed after the catalog mutex is released.
    repository_ptr teardown_locked();
    bool claim_batch(std::uint32_t number);
    void forget_batch(std::uint32_t number);
    void write_claimed(const std::shared_ptr<item_batch>& batch);
    void forget_unsaved(repository& repo, const item_batch& batch);
    // Items that left the repository: the collection and the selection follow,
    // and with delete_files their files go.
    void forget_items(const item_selection& gone, bool delete_files);
    // Waits while condition holds (looked at under the catalog mutex); false
    // when the bound ran out first.
    bool wait_while(const std::function<bool()>& condition, wait_bound bound);
    void close_procedures(wait_bound bound);

    const std::string path_key_;
    const std::weak_ptr<engine> engine_;

    // Written under the catalog mutex, read without it.
    std::atomic<bool> open_{false};
    std::atomic<bool> closing_{false};
    bool persistent_ = false;
    std::int32_t procid_counter_ = 0;
    std::uint32_t batch_counter_ = 0;
    boost::posix_time::ptime open_time_;
    std::atomic<std::shared_ptr<folder_manager>> folders_;
    std::map<std::string, procedure_ptr> procedures_;
    std::map<std::string, procedure_ptr> running_;
    std::map<std::uint32_t, pending_batch> pending_;
};

using catalog_ptr = std::shared_ptr<catalog>;

// The task that writes one batch to its catalog's database.
class commit_batch_task final : public task {
public:
    commit_batch_task(catalog_ptr owner, std::shared_ptr<item_batch> batch);
    void execute() override;

private:
    catalog_ptr catalog_;
    std::shared_ptr<item_batch> batch_;
};

// Deletes what the catalog made in its folder, once it is closed: the item
// files that its database records (recorded_outputs), the temporary files
// of the service's own form in its kind folders, the database with its
// journal and log files, then its folders wherever they are left empty (the
// root last). Any other file stays, whatever its name or folder; links are
// neither followed nor deleted; a catalog.db that is not this service's is
// neither read nor deleted. Every file and folder found is counted once, the
// root among the folders: as removed, as failed, or, when it is still there
// afterwards, as omitted. Logged on log; when the database cannot be read
// nothing is deleted.
cleanup_counts drop_catalog_files(const std::shared_ptr<const catalog_base>& catalog,
                                  const std::shared_ptr<cutl::log_channel>& log);

// The procedure of that procid in the catalog, or null.
procedure_ptr find_procedure(const catalog& owner, const std::string& procid);

}  // namespace media::cataloging
