#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <mediacat/dir_task.hpp>
#include <mediacat/lock_order.hpp>
#include <mediacat/procedure.hpp>

namespace media::cataloging {

// One page of a directory procedure's outputs.
struct dir_output {
    std::vector<std::shared_ptr<dir_entry>> entries;  // shared with the procedure
    bool complete = false;                            // the listing has ended
    double throughput = 0;                            // entries per millisecond, lately
    std::uint64_t available = 0;                      // entries listed so far
};

// The "dir" procedure: lists a folder on a root task and keeps the entries
// for clients to page through.
class dir_proc final : public procedure,
                       public dir_output_sink,
                       public std::enable_shared_from_this<dir_proc> {
public:
    // Keeps its own copy of the settings.
    dir_proc(std::shared_ptr<catalog> owner, std::string id, const dir_settings& settings);
    ~dir_proc() override;

    // Fills complete, throughput and available; the entries [first,
    // first + count) that exist replace the page's entries, and when there are
    // none (first at or past the end, or count 0) the page's entries stay as
    // passed.
    void get_output(dir_output& page, std::uint64_t first, std::uint64_t count);

    // The walk's side.
    void append_output(const std::shared_ptr<dir_entry>& entry) override;
    void walk_finished() override;

    std::shared_ptr<const dir_settings> settings() const;
    // The current run's shared state (counters, cancel flag); null before
    // the first start and after close.
    std::shared_ptr<dir_context> context() const;

protected:
    // Throws std::logic_error "procedure is already running",
    // std::invalid_argument "source path does not exists", boost::regex_error
    // for an invalid filter, std::runtime_error "task manager not available"
    // when the root task is refused; the procedure is then not running.
    void do_start() override;
    void do_close() override;
    void do_cancel() override;

private:
    mutable ranked_mutex<lock_rank::procedure> output_lock_;
    std::shared_ptr<const dir_settings> settings_;
    std::shared_ptr<dir_context> context_;
    std::vector<std::shared_ptr<dir_entry>> outputs_;
    progress_clock clock_;
};

using dir_proc_ptr = std::shared_ptr<dir_proc>;

}  // namespace media::cataloging
