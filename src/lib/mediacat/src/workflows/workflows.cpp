/*
 * Gathers the items of the file-based workflows: a folder tree for scanfs, one file for review,
 * and a catalog selection for range_task. Each collect adds its items and then submits the batch.
 * In scanfs the walk is recursive: walk lists a folder and sends its entries to folder_entry or
 * file_entry, and an accepted folder returns through scan_path_safe. Cancellation is tested
 * between entries, and a failure in one folder does not end the scan of the others.
 */
#include <mediacat/workflows/workflows.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/folder_listing.hpp>
#include <mediacat/path_resolver.hpp>
#include <mediacat/exception_text.hpp>

namespace media::cataloging::workflows {

using cutl::log_level;

void require_source(const workflows::settings& run)
{
    struct stat info {};
    if (run.source.empty() || ::stat(cutl::encoding::to_utf8(run.source).c_str(), &info) != 0)
        throw std::invalid_argument("source path does not exists");
}

// ---------------------------------------------------------------------------
// scanfs

namespace scanfs {

const workflow_kind kind{"scanfs", 18, "file:", &build_item_steps};




void task::collect()
{
    scan_path_safe(cutl::encoding::to_utf8(context_->settings->source), 0);
    // This is reached even when the source could not be scanned, since scan_path_safe lets no
    // exception of the walk out.
    submit_batch();
}

void task::scan_path_safe(const std::string& folder, std::int32_t depth)
{
    // Every sub-folder comes through here as well, so an exception costs only the rest of the
    // folder where it arose; its parent goes on with the next entry.
    try {
        scan_path(folder, depth);
    } catch (...) {
        const std::string text = current_exception_text();
        if (!text.empty()) CUTL_LOG(log(), log_level::error) << text << ": " << folder;
    }
}

task_impl::task_impl(basic_proc_ptr proc, context_ptr run) : task(std::move(proc), std::move(run))
{
    // The catalog's own files are no source: its folder (and, when the scan
    // starts in it, its kind folders) are passed by when met in the tree.
    const auto& owner = context_->owner;
    // Without an owner the root stays empty and no folder is noted as the catalog's.
    if (!owner) return;
    catalog_root_ = owner->root().narrow;
    std::unique_ptr<path_resolver> resolver;
    make_path_resolver(owner, resolver);
    std::vector<std::string> folders{catalog_root_};
    for (std::size_t kind = folder_source; kind < folder_count; ++kind) {
        folders.push_back(join_path(catalog_root_, resolver->folder_names()[kind].narrow));
    }
    for (const auto& folder : folders) {
        // Folders are noted by device and inode, not by path, so the catalog is recognised under
        // another spelling of its path too. Kind folders that do not exist yet are left out.
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            catalog_folders_.emplace(info.st_dev, info.st_ino);
    }
}

void task_impl::scan_path(const std::string& folder, std::int32_t depth)
{
    if (context_->is_cancelled()) return;
    // The folder is counted before it is read, so one that cannot be listed counts too.
    context_->count_folder();
    CUTL_LOG(log(), log_level::info) << "scan directory:" << folder;
    walk(folder, depth);
}

void task_impl::walk(const std::string& folder, std::int32_t depth)
{
    if (context_->is_cancelled()) return;
    // The source may be reached through a link (the client named it); a
    // sub-folder never is.
    folder_listing listing;
    const listing_result listed =
        read_folder(folder, depth > 0, [this] { return context_->is_cancelled(); }, listing);
    if (listed == listing_result::cancelled) return;
    if (listed == listing_result::failed) {
        // The error object must be made before anything is logged, because further calls may
        // overwrite errno.
        cutl::windows::win32_error error;  // errno of the failed call
        const std::string message = error.text();
        CUTL_LOG(log(), log_level::error) << "cannot access path:" << folder;
        if (!message.empty()) CUTL_LOG(log(), log_level::error) << message;
        return;
    }

    // From the last name back to the first.
    const int dir_fd = listing.folder.get();
    // The listing's descriptor is needed for later entries, so it stays open while sub-folders are
    // walked: a branch four folders deep holds four at once.
    for (auto e = listing.entries.rbegin(); e != listing.entries.rend(); ++e) {
        if (context_->is_cancelled()) break;
        struct stat info {};
        bool have_info = false;
        const entry_kind kind = classify_entry(dir_fd, *e, info, have_info);
        if (kind == entry_kind::folder) {
            // folder_entry needs the device and inode. When the classification did not fetch them
            // they are read now, relative to the open folder and without following a link; an
            // entry that has vanished is skipped.
            if (!have_info && ::fstatat(dir_fd, e->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(info.st_mode)) continue;  // replaced since the listing
            folder_entry(join_path(folder, e->name), e->name, depth + 1, info.st_dev, info.st_ino);
        } else if (kind == entry_kind::file) {
            file_entry(join_path(folder, e->name), e->name, folder);
        }
        // FIFOs, sockets and devices are neither files nor folders here.
    }
}

void task_impl::folder_entry(const std::string& path, const std::string& name, std::int32_t depth, dev_t device,
                             ino_t inode)
{
    const workflows::settings& run = *context_->settings;
    // The source has depth 0 and is not tested here. A limit of 1 therefore takes only the files
    // directly in it, and a limit of 2 also those of its immediate sub-folders.
    if (depth >= run.depth) return;
    if (run.omitHidden && !name.empty() && name[0] == '.') {
        CUTL_LOG(log(), log_level::warning) << "hidden directory:" << path;
        return;
    }
    if (context_->folder_filter && !context_->folder_filter->matches(cutl::dual_string(name))) return;
    // This test is made for sub-folders only, so a scan may still start in the catalog's own
    // folder.
    if (catalog_folders_.count({device, inode}) != 0) {
        CUTL_LOG(log(), log_level::warning) << "catalog directory:" << path;
        return;
    }
    scan_path_safe(path, depth);
}

// The database test compares ten characters, the length of catalog.db, so names that continue it,
// such as catalog.db-wal, are passed by as well. It applies only directly in the catalog's root; a
// file of that name elsewhere is taken.
void task_impl::file_entry(const std::string& path, const std::string& name, const std::string& folder)
{
    const workflows::settings& run = *context_->settings;
    if (run.omitHidden && !name.empty() && name[0] == '.') {
        CUTL_LOG(log(), log_level::warning) << "hidden file:" << path;
        return;
    }
    const cutl::dual_string text(name);
    if (context_->file_filter && !context_->file_filter->matches(text)) return;
    // A scan that starts in the catalog's folder passes its database by.
    if (folder == catalog_root_ && name.compare(0, 10, "catalog.db") == 0) return;
    add_item_safe(cutl::dual_string(path));
}

}  // namespace scanfs

// ---------------------------------------------------------------------------
// review

namespace review {

const workflow_kind kind{"review", 1, "file:", &build_item_steps};




void task::collect()
{
    // The file was named explicitly, so the hidden-name and filter tests of file_entry are not
    // made here.
    add_item_safe(cutl::dual_string(context_->settings->source));
    submit_batch();
}

}  // namespace review

// ---------------------------------------------------------------------------
// import and optimize

void range_task::collect()
{
    // A null selection adds nothing, and the batch is still submitted. After a cancellation the
    // items added so far stay in it.
    const auto selection = context_->owner->select(context_->settings->range);
    if (selection && !context_->is_cancelled()) {
        for (const auto& item : selection->items()) {
            if (context_->is_cancelled()) break;
            add_item(item);
        }
    }
    submit_batch();
}

namespace import {

const workflow_kind kind{"import", 1, "", &build_item_steps};

}  // namespace import

namespace optimize {

// possible_outputs compares this step function's address to tell that a workflow writes renders.
// Another function here, even one building the same steps, would make it list the item outputs
// instead.
const workflow_kind kind{"optimize", 1, "", &build_optimize_steps, true};

}  // namespace optimize

}  // namespace media::cataloging::workflows
