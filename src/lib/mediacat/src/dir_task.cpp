/*
 * Walks a source folder depth first and hands the procedure one dir_entry for the source and for
 * each folder and file that passes the filters. execute adds the source's entry and starts the
 * recursion, in which list_directory_safe, list_directory, walk and add_folder call one another
 * until the depth limit or a cancellation stops them. The ids, the counters and the filters live
 * in the shared dir_context. When the run ends, even by an exception, the procedure is told
 * through walk_finished.
 */
#include <mediacat/dir_task.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/date_time/posix_time/conversion.hpp>

#include <cutl/log_channel.hpp>
#include <cutl/unique_fd.hpp>
#include <cutl/windows_helpers.hpp>
#include <mediacat/folder_listing.hpp>
#include <mediacat/exception_text.hpp>

namespace media::cataloging {

boost::posix_time::ptime modified_time(const struct stat& info)
{
    // Keeps whole seconds, in UTC; the nanoseconds of st_mtim are dropped.
    return boost::posix_time::from_time_t(info.st_mtim.tv_sec);
}

std::shared_ptr<dir_context> make_dir_context(std::shared_ptr<dir_output_sink> procedure,
                                              std::shared_ptr<const dir_settings> settings,
                                              std::shared_ptr<cutl::log_channel> log)
{
    auto context = std::make_shared<dir_context>();
    context->procedure = std::move(procedure);
    // The filters are made before settings is moved from; after the move below, the local pointer
    // is empty.
    context->folder_filter = make_name_filter(settings->folder_filter);
    context->file_filter = make_name_filter(settings->file_filter);
    context->settings = std::move(settings);
    context->log = std::move(log);
    return context;
}

// ---------------------------------------------------------------------------
// dir_task

dir_task::dir_task(std::shared_ptr<dir_context> context)
    : parent_task(context->log),
      context_(std::move(context)),
      settings_(context_->settings),
      folder_filter_(context_->folder_filter),
      file_filter_(context_->file_filter),
      procedure_(context_->procedure),
      depth_limit_(settings_->depth),
      omit_hidden_(settings_->omit_hidden),
      volume_(settings_->volume),
      source_(cutl::encoding::to_utf8(settings_->source))
{
}

dir_task::~dir_task() = default;

void dir_task::execute()
{
    // The procedure hears of the end however the run ends, so it never stays
    // running after its task is gone.
    bool finished = false;
    // Covers the exits by exception. Its destructor swallows errors from walk_finished, because an
    // exception that leaves a destructor during unwinding ends the program.
    struct end_guard {
        dir_task& self;
        bool& finished;
        ~end_guard()
        {
            if (finished || !self.procedure_) return;
            try {
                self.procedure_->walk_finished();
            } catch (...) {
                // The run's own error is the one reported.
            }
        }
    } guard{*this, finished};

    CUTL_LOG(log(), cutl::log_level::info) << "dir start:" << source_;
    struct stat info {};
    // A source that went away since the start still gets its root entry; its
    // listing then reports the error.
    const boost::posix_time::ptime modified =
        ::stat(source_.c_str(), &info) == 0 ? modified_time(info) : boost::posix_time::ptime();
    const std::int32_t root = context_->next_id.fetch_add(1);
    add_entry(root, 0, source_, cutl::dual_string(), 0, modified, 0);
    list_directory_safe(root, source_, 0);
    release_children();
    write_end_line();
    // Set before the call, so that if walk_finished throws here the guard does not call it a
    // second time.
    finished = true;
    if (procedure_) procedure_->walk_finished();
}

void dir_task::list_directory_safe(std::int32_t parent, const std::string& folder, std::int32_t depth)
{
    try {
        list_directory(parent, folder, depth);
    } catch (...) {
        // The error stops at the folder where it arose: its remaining entries are given up, while
        // the parent's loop goes on with the next one. Entries already appended stay.
        const std::string text = current_exception_text();
        if (!text.empty()) CUTL_LOG(log(), cutl::log_level::error) << text << ":" << folder;
    }
}

bool dir_task::want_folder(const std::string& path, const std::string& name)
{
    if (hidden(name)) {
        CUTL_LOG(log(), cutl::log_level::warning) << "hidden directory:" << path;
        return false;
    }
    return folder_filter_ && folder_filter_->matches(cutl::dual_string(name));
}

void dir_task::add_folder(std::int32_t parent, const std::string& path, std::int32_t depth, const struct stat& info)
{
    add_entry(context_->next_id.fetch_add(1), parent, path, cutl::dual_string(), depth, modified_time(info), 0);
    // A folder at the limit gets its entry but is not listed. With a limit of 2, /s/a at depth 1
    // is listed, and /s/a/b at depth 2 is only recorded. Files carry the depth of the folder they
    // lie in, so those directly in the source have 0.
    if (depth < depth_limit_) list_directory_safe(parent, path, depth);
}

bool dir_task::want_file(const std::string& path, const std::string& name, cutl::dual_string& text)
{
    // Counted before the tests, so the total in the end line includes hidden and filtered files.
    context_->files_seen.fetch_add(1);
    if (hidden(name)) {
        CUTL_LOG(log(), cutl::log_level::warning) << "hidden file:" << path;
        return false;
    }
    if (!file_filter_) return false;
    // Handed back through text, so that the caller can use the same conversion as the entry's
    // name.
    text = cutl::dual_string(name);
    return file_filter_->matches(text);
}

void dir_task::add_file(std::int32_t parent, const std::string& path, cutl::dual_string name, std::int32_t depth,
                        const struct stat& info)
{
    add_entry(context_->next_id.fetch_add(1), parent, path, std::move(name), depth, modified_time(info),
              static_cast<std::uint64_t>(info.st_size));
}

void dir_task::add_entry(std::int32_t id, std::int32_t parent, const std::string& path, cutl::dual_string name,
                         std::int32_t depth, const boost::posix_time::ptime& modified, std::uint64_t size)
{
    if (!procedure_) return;
    auto entry = std::make_shared<dir_entry>();
    entry->id = id;
    entry->parent = parent;
    entry->depth = depth;
    entry->volume = volume_;
    entry->folder = cutl::dual_string(path);
    entry->name = std::move(name);
    entry->modified = modified;
    entry->size = size;
    procedure_->append_output(entry);
}

std::string walk_end_text(std::int64_t files, std::int64_t microseconds)
{
    // Whole-number division throughout: 3000 files in 1500000 microseconds give 1500 ms, 2000
    // files/sec and 0 ms/file. With no files or no elapsed time, the quotients that would divide
    // by zero are 0.
    const std::int64_t ms = microseconds / 1000;
    const std::int64_t ms_per_file = files > 0 ? ms / files : 0;
    // Not 1000 / ms_per_file: a walk quicker than a millisecond a file
    // would always show 0.
    const std::int64_t files_per_second = microseconds > 0 ? files * 1'000'000 / microseconds : 0;
    return std::to_string(files) + " files " + std::to_string(ms) + " ms " +
           std::to_string(files_per_second) + " files/sec " + std::to_string(ms_per_file) + " ms/file";
}

void dir_task::write_end_line()
{
    // The steady clock is not moved by changes to the system time. Microseconds are kept because
    // the rate in walk_end_text would otherwise be lost for runs shorter than a millisecond.
    const std::int64_t microseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - steady_start_time())
            .count();
    CUTL_LOG(log(), cutl::log_level::info) << "dir end " << walk_end_text(context_->files_seen.load(), microseconds);
}

// ---------------------------------------------------------------------------
// dir_task_impl

dir_task_impl::dir_task_impl(std::shared_ptr<dir_context> context) : dir_task(std::move(context)) {}

void dir_task_impl::list_directory(std::int32_t parent, const std::string& folder, std::int32_t depth)
{
    // Tested before the counter and the log line, so folders reached after a cancellation leave no
    // trace in either.
    if (cancelled()) return;
    context_->folders_listed.fetch_add(1);
    CUTL_LOG(log(), cutl::log_level::info) << "dir:" << folder;
    walk(parent, folder, depth);
}

void dir_task_impl::walk(std::int32_t parent, const std::string& folder, std::int32_t depth)
{
    if (cancelled()) return;
    // The source may be reached through a link (the caller asked for it);
    // a sub-folder never is.
    folder_listing listing;
    const listing_result listed = read_folder(folder, depth > 0, [this] { return cancelled(); }, listing);
    if (listed == listing_result::cancelled) return;
    if (listed == listing_result::failed) {
        cutl::windows::win32_error error;  // errno of the failed call
        const std::string message = error.text();
        CUTL_LOG(log(), cutl::log_level::error) << "cannot access path:" << folder;
        if (!message.empty()) CUTL_LOG(log(), cutl::log_level::error) << message;
        return;
    }

    // Borrowed from listing, which must stay alive for the whole loop. As the recursion runs
    // inside the loop, each level of the path keeps its folder open.
    const int dir_fd = listing.folder.get();
    for (const auto& e : listing.entries) {
        if (cancelled()) break;
        const std::string path = join_path(folder, e.name);
        const char* const name = e.name.c_str();
        struct stat info {};
        bool have_info = false;
        const entry_kind kind = classify_entry(dir_fd, e, info, have_info);
        if (kind == entry_kind::folder) {
            // The name is judged first, so a refused folder costs no fstatat here.
            if (!want_folder(path, e.name)) continue;
            if (!have_info && ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(info.st_mode)) continue;  // replaced since the listing
            add_folder(parent, path, depth + 1, info);
        } else if (kind == entry_kind::file) {
            cutl::dual_string text;
            if (!want_file(path, e.name, text)) continue;
            // When this call is needed, its flag 0 follows a link, so size and time come from the
            // target, unlike the folder case above. The regular-file test below then drops a
            // target of another kind.
            if (!have_info && ::fstatat(dir_fd, name, &info, 0) != 0) continue;
            if (!S_ISREG(info.st_mode)) continue;
            add_file(parent, path, std::move(text), depth, info);
        }
        // FIFOs, sockets and devices are neither files nor folders here.
    }
}

}  // namespace media::cataloging
