#include <mediacat/catalog.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <mediacat/devices.hpp>
#include <mediacat/dir_proc.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/lock_table.hpp>
#include <mediacat/exception_text.hpp>

#include "catalog_folder.hpp"

namespace media::cataloging {

namespace {
// Why a batch that reaches a closed catalog is not kept.
const std::string closed_text = "catalog is closed";
}  // namespace

catalog::catalog(std::string catid, std::string path_key, cutl::dual_string root, cutl::dual_string log_path,
                 std::string log_file_name, std::int32_t layout, std::weak_ptr<engine> owner)
    : catalog_base(std::move(catid), std::move(root), std::move(log_path), std::move(log_file_name), layout),
      path_key_(std::move(path_key)),
      engine_(std::move(owner))
{
}

catalog::~catalog() = default;

bool catalog::is_open() const
{
    return open_.load();
}

bool catalog::closing() const
{
    return closing_.load();
}

bool catalog::persistent() const
{
    std::lock_guard lock(mutex_);
    return persistent_;
}

boost::posix_time::ptime catalog::open_time() const
{
    std::lock_guard lock(mutex_);
    return open_time_;
}

// ---- life ----

void catalog::set_up(bool persist)
{
    std::lock_guard lock(mutex_);
    if (open_) return;
    // A catalog being closed is about to leave the registry; opening it again
    // would leave an open catalog that nobody can find or close.
    if (closing_) throw std::runtime_error("catalog is closing");
    // The folders this set-up makes, so that a failure takes them back.
    std::vector<std::string> made;
    std::string log_file;
    bool log_folder_made = false;
    try {
        std::unique_ptr<path_resolver> resolver;
        make_path_resolver(shared_from_this(), resolver);
        cutl::ensure_directory(root().narrow, &made);
        const std::size_t made_before_log = made.size();
        cutl::ensure_directory(log_path().narrow, &made);
        log_folder_made = made.size() > made_before_log;
        auto log = cutl::log_channel::create(log_path().narrow, log_file_name(), "catalog_" + catid());
        log_file = log->path().string();
        set_log_channel(log);
        set_lock_table(std::make_shared<lock_table>());
        auto repo = std::make_shared<repository>(shared_from_this(), resolver->database_path());
        set_repository(repo);
        folders_.store(std::make_shared<folder_manager>(log));

        cutl::ensure_directory(resolver->thumbnail_root().narrow, &made);
        cutl::ensure_directory(resolver->metadata_root().narrow, &made);
        cutl::ensure_directory(resolver->preview_root().narrow, &made);
        cutl::ensure_directory(resolver->original_root().narrow, &made);
        cutl::ensure_directory(resolver->render_root().narrow, &made);

        repo->initialize(persist);
        remove_unfinished_files(shared_from_this(), *repo, log);
        open_time_ = boost::posix_time::second_clock::local_time();
        persistent_ = persist;
        open_ = true;
    } catch (...) {
        // Nothing is kept from a failed set-up: the next open starts afresh,
        // and the channel is not held by a catalog that never opened.
        if (const auto repo = teardown_locked()) repo->close();
        // A log folder made just now holds only this channel's file; an empty
        // one goes with it, one that tells why the set-up failed stays.
        struct stat info {};
        if (log_folder_made && !log_file.empty() && ::stat(log_file.c_str(), &info) == 0 && info.st_size == 0)
            (void)::unlink(log_file.c_str());
        cutl::remove_created_directories(made);
        throw;
    }
}

repository_ptr catalog::teardown_locked()
{
    repository_ptr repo = get_repository();
    set_repository(nullptr);
    set_lock_table(nullptr);
    set_log_channel(nullptr);
    folders_.store(nullptr);
    open_ = false;
    return repo;
}

void catalog::cancel_running()
{
    std::vector<procedure_ptr> running;
    {
        std::lock_guard lock(mutex_);
        running.reserve(running_.size());
        for (const auto& [id, proc] : running_) running.push_back(proc);
    }
    // Outside the catalog mutex: a procedure's cancel takes its own lock,
    // which its finishing run holds while it reports to the catalog.
    for (const auto& proc : running) {
        try {
            proc->cancel();
        } catch (...) {
            CUTL_LOG(log_channel(), cutl::log_level::error) << "cancel failed:" << current_exception_text();
        }
    }
}

bool catalog::wait_while(const std::function<bool()>& condition, wait_bound bound)
{
    const auto holds = [&] {
        std::lock_guard lock(mutex_);
        return condition();
    };
    if (!holds()) return true;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const bool over = wait_step_exceeds(start, bound);
        if (!holds()) return true;
        if (over) return false;
    }
}

void catalog::close_procedures(wait_bound bound)
{
    std::vector<procedure_ptr> procs;
    {
        std::lock_guard lock(mutex_);
        procs.reserve(procedures_.size());
        for (const auto& [id, proc] : procedures_) procs.push_back(proc);
    }
    // One bound for all: a procedure that does not stop uses it up, the ones
    // after it that have ended still close at once.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& proc : procs) {
        const auto used = std::chrono::duration_cast<wait_bound>(std::chrono::steady_clock::now() - start);
        const wait_bound left = used < bound ? bound - used : wait_bound(0);
        bool pending = false;
        try {
            proc->wait_close(left, pending);
        } catch (...) {
            CUTL_LOG(log_channel(), cutl::log_level::error)
                << "cannot close procedure " << proc->id() << ":" << current_exception_text();
        }
    }
}

void catalog::close(wait_bound bound, bool& pending)
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // However the close ends, the catalog is torn down and leaves the
    // registry, so that its folder opens anew ("catalog is closing" only
    // while a close runs). No catalog lock is held then: the engine's mutex
    // comes before them.
    struct finish_guard {
        catalog& self;
        ~finish_guard()
        {
            if (self.is_open()) {
                try {
                    self.close_now();
                } catch (...) {
                    // Torn down already; only the repository's close failed.
                }
            }
            if (const auto owner = self.engine_.lock()) owner->unregister_catalog(self.catid());
        }
    } finish{*this};
    cancel_running();
    wait_while([this] { return !running_.empty(); }, bound);
    wait_while([this] { return !pending_.empty(); }, bound);

    // Batches whose commit task has not begun yet are written here, so that
    // closing loses nothing the workflows handed over.
    std::vector<std::shared_ptr<item_batch>> unclaimed;
    {
        std::lock_guard lock(mutex_);
        for (auto& [number, entry] : pending_) {
            if (entry.claimed) continue;
            entry.claimed = true;
            unclaimed.push_back(entry.batch);
        }
    }
    for (const auto& batch : unclaimed) {
        try {
            write_claimed(batch);
        } catch (...) {
            CUTL_LOG(log_channel(), cutl::log_level::error) << "task error:" << current_exception_text();
        }
    }

    close_procedures(bound);
    {
        std::lock_guard lock(mutex_);
        pending = !procedures_.empty() || !pending_.empty();
    }
    close_now();
}

void catalog::close_now()
{
    std::map<std::string, procedure_ptr> procedures;
    std::map<std::string, procedure_ptr> running;
    repository_ptr repo;
    {
        std::lock_guard lock(mutex_);
        if (open_) repo = teardown_locked();
        procedures.swap(procedures_);
        running.swap(running_);
        selection_.reset();
    }
    // Outside the catalog mutex: the repository's close waits for a commit in
    // progress, which waits for item locks, and both come after the mutex.
    if (repo) repo->close();
}

// ---- items ----

media_item_ptr catalog::find_or_add_item(const std::string& scheme, const cutl::dual_string& volume,
                                         const std::u16string& path)
{
    return find_or_add_item(scheme, volume, cutl::dual_string(path));
}

media_item_ptr catalog::find_or_add_item(const std::string& scheme, const cutl::dual_string& volume,
                                         const cutl::dual_string& path)
{
    const std::string uri = scheme + "//" + volume.narrow + path.narrow;
    // The repository alone makes the lookup and the addition one step; the
    // catalog mutex is not held while a commit keeps the repository's lock
    // waiting for the items of its batch.
    const auto repo = get_repository();
    if (!repo) return nullptr;
    bool added = false;
    auto item = repo->find_or_add_item(volume, uri, path, added);
    if (added) items_changed();
    return item;
}

item_selection_ptr catalog::remove_items(const item_range_list& ranges, bool delete_files)
{
    const auto repo = get_repository();
    if (!repo) return nullptr;
    auto removed = repo->remove_items(ranges);
    if (removed) forget_items(*removed, delete_files);
    return removed;
}

void catalog::forget_items(const item_selection& gone, bool delete_files)
{
    if (gone.empty()) return;
    items_changed();
    clear_selection();
    if (delete_files) delete_item_files(gone);
}

void catalog::delete_item_files(const item_selection& items)
{
    std::unique_ptr<path_resolver> resolver;
    make_path_resolver(shared_from_this(), resolver);
    detail::catalog_folder folder(root().narrow);
    const auto log = log_channel();
    for (const auto& item : items.items()) {
        for (const auto& output : recorded_outputs(*resolver, *item)) {
            if (folder.remove_file(output.path.narrow) == detail::catalog_folder::outcome::failed)
                CUTL_LOG(log, cutl::log_level::error) << "cannot delete:" << output.path.narrow;
        }
    }
}

void catalog::ensure_folder(const cutl::dual_string& path)
{
    // Called under an item's lock: the catalog mutex comes before it.
    if (const auto folders = folders_.load()) folders->ensure(path);
}

// ---- batches ----

std::shared_ptr<item_batch> catalog::new_item_batch(std::uint64_t capacity)
{
    std::lock_guard lock(mutex_);
    return std::make_shared<item_batch>(++batch_counter_, capacity);
}

void catalog::pend_batch(const item_batch& batch, const std::vector<pending_file>& files)
{
    const auto repo = get_repository();
    if (!repo) throw std::runtime_error(closed_text);
    repo->pend(batch.number, files);
}

void catalog::commit_batch(const std::shared_ptr<item_batch>& batch)
{
    if (!batch) return;
    // The batch's items are final in memory now, whether or not a database
    // keeps them.
    items_changed();
    bool open = false;
    bool persistent = false;
    {
        // The catalog's own flag, not the repository's: asking the repository
        // would wait for the commit that holds its lock.
        std::lock_guard lock(mutex_);
        open = open_;
        persistent = persistent_;
        if (open && persistent) pending_[batch->number] = pending_batch{batch, false};
    }
    if (!open || !persistent) {
        batch->saved(open ? std::string() : closed_text);
        return;
    }
    bool queued = false;
    try {
        queued = submit_sub_task(std::make_shared<commit_batch_task>(self(), batch), commit_priority);
    } catch (...) {
        queued = false;
    }
    if (!queued) write_batch(batch);
}

bool catalog::claim_batch(std::uint32_t number)
{
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(number);
    if (found == pending_.end()) return true;  // never handed over: written as asked
    if (found->second.claimed) return false;
    found->second.claimed = true;
    return true;
}

void catalog::forget_batch(std::uint32_t number)
{
    std::lock_guard lock(mutex_);
    pending_.erase(number);
}

void catalog::write_claimed(const std::shared_ptr<item_batch>& batch)
{
    // Forgotten once the batch's outcome is told: a close that waits for the
    // pending batches waits for that too.
    struct forget_guard {
        catalog& self;
        std::uint32_t number;
        ~forget_guard() { self.forget_batch(number); }
    } guard{*this, batch->number};
    const auto repo = get_repository();
    if (!repo) {
        batch->saved(closed_text);
        return;
    }
    try {
        // A close that gave up waiting may have closed the database since.
        if (!repo->commit(batch)) {
            batch->saved(closed_text);
            return;
        }
    } catch (...) {
        const std::string error = current_exception_text();
        forget_unsaved(*repo, *batch);
        batch->saved(error);
        throw;
    }
    batch->saved({});
}

void catalog::forget_unsaved(repository& repo, const item_batch& batch)
{
    // Told as failed, under its lock so that no reader sees it half-changed;
    // an item saved before keeps its row and files.
    for (const auto& item : batch.items) {
        if (!item) continue;
        const auto lock = lock_item(item, false);
        if (item->state != record_stored) item->status = "error";
    }
    // This run made every file of an item that no commit ever saved.
    forget_items(*repo.forget_unsaved(batch), true);
}

void catalog::write_batch(const std::shared_ptr<item_batch>& batch)
{
    if (!batch) return;
    if (!claim_batch(batch->number)) return;  // the close is writing it
    write_claimed(batch);
}

std::size_t catalog::pending_batches() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

commit_batch_task::commit_batch_task(catalog_ptr owner, std::shared_ptr<item_batch> batch)
    : task(owner ? owner->log_channel() : nullptr), catalog_(std::move(owner)), batch_(std::move(batch))
{
}

void commit_batch_task::execute()
{
    if (catalog_) catalog_->write_batch(batch_);
}

// ---- procedures ----

procedure_ptr catalog::start_procedure(const procedure_maker& make)
{
    const auto me = self();
    procedure_ptr proc;
    std::int32_t number = 0;
    {
        std::lock_guard lock(mutex_);
        if (!open_ || closing_) throw std::runtime_error("catalog is closed");
        number = procid_counter_ + 1;
        const std::string procid = std::to_string(number);
        proc = make(me, procid);
        if (!proc) throw std::runtime_error("cannot make procedure");
        procid_counter_ = number;
        procedures_[procid] = proc;
        running_[procid] = proc;
    }
    try {
        proc->start();
    } catch (...) {
        // Not left behind: the close would wait its whole bound for a job
        // that never began, and the id is free for the next start.
        std::lock_guard lock(mutex_);
        running_.erase(proc->id());
        procedures_.erase(proc->id());
        if (procid_counter_ == number) --procid_counter_;
        throw;
    }
    bool closing = false;
    {
        std::lock_guard lock(mutex_);
        closing = closing_;
    }
    // A close that began after the entry may have cancelled the procedure
    // before its start, which clears the stop flag: it is cancelled again.
    if (closing) proc->cancel();
    return proc;
}

procedure_ptr catalog::start_dir(dir_settings settings)
{
    const std::string source = cutl::encoding::to_utf8(settings.source);
    if (source.empty() || source.front() != '/') throw std::invalid_argument("path must be absolute");
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) throw std::invalid_argument("source path does not exists");
    if (!S_ISDIR(info.st_mode)) throw std::invalid_argument("source path is not a directory");

    std::string normalized;
    cutl::normalize_path(source, normalized);
    settings.source = cutl::encoding::to_utf16(normalized);
    if (settings.volume.empty()) {
        if (const auto devices = device_manager::instance()) settings.volume = devices->volume_name(normalized);
    }
    return start_procedure([&settings](const std::shared_ptr<catalog>& owner, const std::string& procid) {
        return std::make_shared<dir_proc>(owner, procid, settings);
    });
}

bool catalog::find_procedure(const std::string& procid, procedure_ptr& proc) const
{
    std::lock_guard lock(mutex_);
    const auto found = procedures_.find(procid);
    proc = found == procedures_.end() ? nullptr : found->second;
    return proc != nullptr;
}

void catalog::procedure_finished(const std::string& procid)
{
    std::lock_guard lock(mutex_);
    running_.erase(procid);
}

void catalog::forget_procedure(const std::string& procid)
{
    procedure_ptr gone;  // released after the mutex
    std::lock_guard lock(mutex_);
    running_.erase(procid);
    if (const auto found = procedures_.find(procid); found != procedures_.end()) {
        gone = std::move(found->second);
        procedures_.erase(found);
    }
}

std::size_t catalog::procedure_count() const
{
    std::lock_guard lock(mutex_);
    return procedures_.size();
}

std::size_t catalog::running_count() const
{
    std::lock_guard lock(mutex_);
    return running_.size();
}

procedure_ptr find_procedure(const catalog& owner, const std::string& procid)
{
    procedure_ptr proc;
    owner.find_procedure(procid, proc);
    return proc;
}

}  // namespace media::cataloging
