#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <condition_variable>
#include <mutex>

#include <cutl/properties.hpp>
#include <mediacat/item_selection.hpp>
#include <mediacat/lock_order.hpp>
#include <mediacat/media_item.hpp>
#include <mediacat/procedure.hpp>
#include <mediacat/task.hpp>
#include <mediacat/workflows/context.hpp>
#include <mediacat/workflows/settings.hpp>

namespace media::cataloging {
class catalog;
}

// The frame every workflow is built on: a procedure that the client sees, a
// root task that collects items into batches, batch tasks that process the
// items one by one through an activity, which runs the workflow's steps over
// a job. The workflows differ in what they plug in: how items are collected,
// the batch capacity, the uri prefix and the steps.
namespace media::cataloging::workflows {

class job;

struct workflow_traits {};

// One thing done to an item. Steps hold no state: everything lives in the
// job and the item.
class step : public workflow_traits {
public:
    virtual ~step() = default;
    // Whether the step applies to this item; asked for every step before any runs.
    virtual bool enabled(job& j) = 0;
    virtual void run(job& j) = 0;
};

// Steps with the answers of their `enabled`.
using step_list = std::vector<std::pair<bool, std::shared_ptr<step>>>;

// Asks every step whether it is enabled, then runs the enabled ones in
// order while the item has not failed.
void run_steps(step_list& steps, job& j);

// What a workflow fixes.
struct workflow_kind {
    const char* name;          // the procedure name
    std::uint64_t capacity;    // items per batch
    const char* prefix;        // uri prefix of the items it makes ("" when it makes none)
    void (*build_steps)(step_list& steps);
    // The outputs are the jobs' records, not the items.
    bool records = false;
};

// The six item steps in order: identify, copy_source, metadata, thumbnail,
// preview, tiles.
void build_item_steps(step_list& steps);
// identify, copy_source, optimize.
void build_optimize_steps(step_list& steps);

using record_ptr = std::shared_ptr<cutl::properties::props>;

// One page of a workflow procedure's outputs: items, or records.
template <class Entry>
struct output_page {
    std::vector<Entry> entries;  // shared with the procedure
    bool complete = false;
    double throughput = 0;
    std::uint64_t available = 0;
    // Why some of the run's items were not saved or not made at all; empty
    // when every item was.
    std::string error;
};

using item_page = output_page<media_item_ptr>;
using record_page = output_page<record_ptr>;

class basic_task;

// The procedure of a workflow run.
class basic_proc : public procedure, public std::enable_shared_from_this<basic_proc> {
public:
    // Makes the run's context: a filter that does not compile throws here.
    basic_proc(std::shared_ptr<catalog> owner, std::string id, const workflow_kind& kind,
               std::shared_ptr<const workflows::settings> settings);
    ~basic_proc() override;

    const workflow_kind& kind() const noexcept { return kind_; }
    // "name(id)", the start of every line of the run.
    const std::string& prefix() const noexcept { return prefix_; }
    // Null once the procedure is closed.
    context_ptr run_context() const;

    // Laps the clock: an item is processed.
    void lap();
    // A batch's items (or records) go to the catalog to be saved; they join
    // the outputs only once it is known whether they were (saved).
    void saving();
    // The outcome of a batch that saving() announced: its processed items
    // (or records) join the outputs, those of a batch that was not saved
    // marked "error" (the catalog marked the items), and the first error
    // is kept for every later page.
    void saved(const std::string& error, const std::vector<media_item_ptr>& items,
               const std::vector<record_ptr>& records);
    // Waits until every batch announced has been told saved.
    void wait_saved();
    // A part of the run that ended before its items did (a batch, the
    // collecting): its error is kept as a save error is, so that a run cut
    // short does not look complete. Never throws: it is told of shortages.
    void failed(std::string error) noexcept;
    // complete, throughput, available, the run's error and the outputs of
    // [first, first + count).
    void get_output(item_page& page, std::uint64_t first, std::uint64_t count) const;
    void get_output(record_page& page, std::uint64_t first, std::uint64_t count) const;
    // The root task's last act: the catalog forgets the procedure as running
    // (without the procedure's lock), then running is cleared under it.
    void finish();

protected:
    // std::logic_error "procedure is already running"; validate's errors;
    // std::runtime_error "task manager not available" when the root task is
    // refused. The procedure is then not running.
    void do_start() override;
    // std::logic_error "procedure is running"; writes the close line, empties
    // the outputs and drops the context.
    void do_close() override;
    // While running: writes the cancel line and marks the context cancelled.
    void do_cancel() override;

    // Called under the procedure's lock.
    virtual void validate(const workflows::settings&) {}
    virtual std::shared_ptr<basic_task> make_root_task(const context_ptr& run) = 0;

private:
    const workflow_kind& kind_;
    const std::string prefix_;
    mutable ranked_mutex<lock_rank::procedure> lock_;
    std::condition_variable_any saved_;
    progress_clock clock_;
    template <class Entry>
    void get_entries(const std::vector<Entry>& outputs, output_page<Entry>& page, std::uint64_t first,
                     std::uint64_t count) const;

    std::vector<media_item_ptr> outputs_;
    std::vector<record_ptr> records_;
    std::size_t saving_ = 0;  // batches whose outcome is not yet told
    std::string run_error_;  // the first of saved() or failed()
    context_ptr context_;
};

using basic_proc_ptr = std::shared_ptr<basic_proc>;

// The root task: collects the items and hands them out in batches.
class basic_task : public parent_task {
public:
    basic_task(basic_proc_ptr proc, context_ptr run);
    ~basic_task() override;

    // Start line, collect, wait for the batches and for their commits, end
    // line, finish: a run that is complete has told every outcome.
    void execute() override;
    virtual void collect() = 0;

    // The item of the path (found or added under the workflow's prefix and
    // the run's volume) joins the current batch; a full batch is submitted.
    void add_item(const cutl::dual_string& path);
    // A catalog item joins the current batch.
    void add_item(const media_item_ptr& item);
    // add_item with any exception logged as its text, " - " and the path.
    void add_item_safe(const cutl::dual_string& path);
    // Submits the current batch when it holds an item.
    void submit_batch();

    const basic_proc_ptr& proc() const noexcept { return proc_; }
    const context_ptr& run() const noexcept { return context_; }

protected:
    void append(const media_item_ptr& item);

    basic_proc_ptr proc_;
    context_ptr context_;
    std::shared_ptr<item_batch> batch_;
};

class basic_activity;

// One batch of items, processed on the process's work pool, several at once,
// and committed in one transaction. The batch's thread only hands the items
// out and is free for the next batch while they run; the last item done
// commits. The items reach the outputs in the batch's order whichever
// finishes first.
class basic_batch : public task {
public:
    basic_batch(basic_proc_ptr proc, context_ptr run, std::shared_ptr<item_batch> batch);
    ~basic_batch() override;

    void execute() override;
    // Locks the item and runs the steps, as each item of the batch is run;
    // false when the item failed without a row. A failure is logged with the
    // source path and leaves the item's status "error", or "not enough
    // memory" for one that ran out (it keeps its row), written while the
    // item is still locked: under a lock made in place when there was no
    // memory to make it.
    bool process_item(const media_item_ptr& item);

private:
    struct run_state;
    // Items under way at once in a run: one for each thread that may run
    // them. The memory each holds is bounded apart (the jobs' image budget).
    std::size_t window() const;
    // Posts the items in order while the run is not cancelled.
    void post_items(const std::shared_ptr<run_state>& state);

    basic_proc_ptr proc_;
    context_ptr context_;
    std::shared_ptr<item_batch> batch_;
};

// Runs the steps over one item at a time with one job, kept for the batch.
class basic_activity {
public:
    basic_activity(const workflow_kind& kind, context_ptr run);
    ~basic_activity();

    // The job's output record (null for the item workflows). An item that
    // ran out of memory beside others runs once more alone.
    record_ptr run_item(const media_item_ptr& item);
    // Frees the job's buffers and drops its context.
    void release();

    const std::shared_ptr<job>& worker() const noexcept { return job_; }

private:
    // The steps over the item; false when it ran out of memory.
    bool run_steps_on(const media_item_ptr& item);

    const workflow_kind& kind_;
    step_list steps_;
    std::shared_ptr<job> job_;
};

}  // namespace media::cataloging::workflows
