#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include <cutl/encoding.hpp>
#include <mediacat/name_pattern.hpp>
#include <mediacat/task.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

// What a directory listing lists (the `dir` command's parameters).
struct dir_settings {
    std::u16string source;           // the folder to list, absolute
    cutl::dual_string volume;        // copied into every entry
    cutl::dual_string folder_filter; // sub-folder names; empty: no sub-folder is listed or entered
    cutl::dual_string file_filter;   // file names; empty: no file is listed
    std::int32_t depth = 0;          // sub-folders at depth d are entered while d < depth
    std::int32_t priority = 50;
    bool omit_hidden = false;        // leave out names beginning with "."
};

// One listed folder or file.
struct dir_entry {
    std::int32_t id = 0;
    std::int32_t parent = 0;  // always the root's id, 0
    std::int32_t depth = 0;   // not sent to clients
    cutl::dual_string volume;
    cutl::dual_string folder;  // the entry's full path (also for files)
    cutl::dual_string name;    // a file's name; empty for folders
    boost::posix_time::ptime modified;  // UTC, whole seconds; not-a-date-time when unknown
    std::uint64_t size = 0;             // bytes; 0 for folders
};

// Where a listing's entries go: the directory procedure.
class dir_output_sink {
public:
    virtual ~dir_output_sink() = default;
    // Each entry in walk order, on the walk's thread.
    virtual void append_output(const std::shared_ptr<dir_entry>& entry) = 0;
    // Once at the end of every run, cancelled or failed ones included. The
    // walk holds none of its own locks here, so the procedure may take its
    // lock and then its catalog's without meeting the walk.
    virtual void walk_finished() = 0;
};

// The state one listing run shares between its procedure and its task.
struct dir_context {
    std::atomic<std::int32_t> folders_listed{0};
    std::atomic<std::int32_t> files_seen{0};
    std::atomic<std::int32_t> next_id{0};
    std::atomic<bool> cancelled{false};  // set by the procedure, seen before each folder and entry
    std::shared_ptr<dir_output_sink> procedure;
    std::shared_ptr<const dir_settings> settings;
    std::shared_ptr<const name_pattern> folder_filter;  // null when not given
    std::shared_ptr<const name_pattern> file_filter;
    std::shared_ptr<cutl::log_channel> log;  // the catalog's channel
};

// A context with the filters compiled (boost::regex_error for an invalid one).
std::shared_ptr<dir_context> make_dir_context(std::shared_ptr<dir_output_sink> procedure,
                                              std::shared_ptr<const dir_settings> settings,
                                              std::shared_ptr<cutl::log_channel> log);

// The root task of a directory listing: lists the source and, down to the
// depth limit, its sub-folders whose names pass the folder filter; appends
// one entry per listed folder or file. Entries come sorted by name, folders
// depth first; directory symbolic links are never followed; only regular
// files (or links to them) are files: FIFOs, sockets and devices are skipped
// and never opened.
class dir_task : public parent_task {
public:
    explicit dir_task(std::shared_ptr<dir_context> context);
    ~dir_task() override;

    void execute() override;

    // list_directory, with whatever it throws logged as the text, ":" and the
    // folder; the walk then goes on.
    void list_directory_safe(std::int32_t parent, const std::string& folder, std::int32_t depth);
    virtual void list_directory(std::int32_t parent, const std::string& folder, std::int32_t depth) = 0;

    const std::shared_ptr<dir_context>& context() const noexcept { return context_; }

protected:
    // A found sub-folder: false when hidden (with a warning) or when its name
    // does not pass the folder filter.
    bool want_folder(const std::string& path, const std::string& name);
    // Lists the folder and enters it while its depth is below the limit.
    void add_folder(std::int32_t parent, const std::string& path, std::int32_t depth, const struct stat& info);
    // A found regular file: counted; false when hidden (with a warning) or
    // when its name does not pass the file filter. Fills the name's text pair.
    bool want_file(const std::string& path, const std::string& name, cutl::dual_string& text);
    void add_file(std::int32_t parent, const std::string& path, cutl::dual_string name, std::int32_t depth,
                  const struct stat& info);
    bool hidden(const std::string& name) const noexcept { return omit_hidden_ && !name.empty() && name[0] == '.'; }
    void add_entry(std::int32_t id, std::int32_t parent, const std::string& path,
                   cutl::dual_string name, std::int32_t depth, const boost::posix_time::ptime& modified,
                   std::uint64_t size);
    bool cancelled() const noexcept { return context_->cancelled.load(std::memory_order_relaxed); }

    std::shared_ptr<dir_context> context_;
    std::shared_ptr<const dir_settings> settings_;
    std::shared_ptr<const name_pattern> folder_filter_;
    std::shared_ptr<const name_pattern> file_filter_;
    std::shared_ptr<dir_output_sink> procedure_;
    std::int32_t depth_limit_;
    bool omit_hidden_;
    cutl::dual_string volume_;
    std::string source_;  // narrow form of the source

private:
    void write_end_line();
};

// The POSIX walk.
class dir_task_impl : public dir_task {
public:
    explicit dir_task_impl(std::shared_ptr<dir_context> context);

    void list_directory(std::int32_t parent, const std::string& folder, std::int32_t depth) override;
    void walk(std::int32_t parent, const std::string& folder, std::int32_t depth);
};

// The end record's figures of a walk that saw `files` files in
// `microseconds` ("dir end " and a workflow's " end " come before them): the
// time in whole milliseconds, files per second from the whole count and
// time, milliseconds per file in whole milliseconds.
std::string walk_end_text(std::int64_t files, std::int64_t microseconds);

// Last-write time of a stat record as UTC whole seconds.
boost::posix_time::ptime modified_time(const struct stat& info);

}  // namespace media::cataloging
