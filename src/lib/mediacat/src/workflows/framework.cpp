#include <mediacat/workflows/framework.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <cutl/heap.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/memory_budget.hpp>
#include <cutl/work_pool.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/dir_task.hpp>
#include <mediacat/lock_order.hpp>
#include <mediacat/workflows/job.hpp>
#include <mediacat/workflows/pending_outputs.hpp>
#include <mediacat/exception_text.hpp>

namespace media::cataloging::workflows {

using cutl::log_level;

namespace {

// Made before any run: told when there is no memory left to make it.
const std::string memory_text(not_enough_memory);

// The text of the exception being handled; the shortage's when there is no
// memory to make it, empty when not even for that. Inside a catch block.
std::string failure_text() noexcept
{
    try {
        return current_exception_text();
    } catch (...) {
    }
    try {
        return memory_text;
    } catch (...) {
    }
    return {};
}

}  // namespace

void run_steps(step_list& steps, job& j)
{
    for (auto& [enabled, s] : steps) enabled = s && s->enabled(j);
    for (auto& [enabled, s] : steps) {
        if (j.status() != 0) break;
        if (enabled) s->run(j);
    }
}

// ---- basic_proc ----

basic_proc::basic_proc(std::shared_ptr<catalog> owner, std::string id, const workflow_kind& kind,
                       std::shared_ptr<const workflows::settings> settings)
    : procedure(owner, kind.name, id),
      kind_(kind),
      prefix_(std::string(kind.name) + "(" + id + ")"),
      context_(std::make_shared<context>(std::move(settings), owner))
{
}

basic_proc::~basic_proc() = default;

context_ptr basic_proc::run_context() const
{
    std::lock_guard lock(lock_);
    return context_;
}

void basic_proc::do_start()
{
    std::lock_guard lock(lock_);
    if (running()) throw std::logic_error("procedure is already running");
    if (!context_) throw std::logic_error("procedure is closed");
    validate(*context_->settings);
    // Running before the task is queued: a task that ends at once finds the
    // mark and clears it.
    set_running(true);
    try {
        clock_.restart();
        const auto root = make_root_task(context_);
        if (!submit_root_task(root, context_->settings->priority))
            throw std::runtime_error("task manager not available");
    } catch (...) {
        set_running(false);
        throw;
    }
}

void basic_proc::do_close()
{
    std::lock_guard lock(lock_);
    if (running()) throw std::logic_error("procedure is running");
    if (context_) CUTL_LOG(context_->log, log_level::info) << prefix_ << " closed";
    outputs_.clear();
    outputs_.shrink_to_fit();
    records_.clear();
    records_.shrink_to_fit();
    context_.reset();
}

void basic_proc::do_cancel()
{
    std::lock_guard lock(lock_);
    if (!running() || !context_) return;
    CUTL_LOG(context_->log, log_level::info) << prefix_ << " cancelled";
    context_->cancel();
}

void basic_proc::lap()
{
    std::lock_guard lock(lock_);
    clock_.lap();
}

void basic_proc::saving()
{
    std::lock_guard lock(lock_);
    ++saving_;
}

void basic_proc::saved(const std::string& error, const std::vector<media_item_ptr>& items,
                       const std::vector<record_ptr>& records)
{
    // Told even when the outputs find no memory: the run waits for it.
    struct told {
        basic_proc& proc;
        ~told()
        {
            std::lock_guard lock(proc.lock_);
            if (proc.saving_ > 0) --proc.saving_;
            proc.saved_.notify_all();
        }
    } done{*this};
    if (!error.empty()) {
        // Nobody sees the records before they join the outputs below.
        const auto run = run_context();
        for (const auto& record : records)
            if (record && run) record->set_string(run->status_key, "error");
        CUTL_LOG(run ? run->log : nullptr, log_level::error) << prefix_ << " not saved:" << error;
    }
    std::lock_guard lock(lock_);
    if (!error.empty() && run_error_.empty()) run_error_ = error;
    for (const auto& item : items)
        if (item) outputs_.push_back(item);
    for (const auto& record : records)
        if (record) records_.push_back(record);
}

void basic_proc::failed(std::string error) noexcept
{
    std::lock_guard lock(lock_);
    if (run_error_.empty()) run_error_.swap(error);
}

void basic_proc::wait_saved()
{
    lock_order::expect_none("waiting for commits");
    std::unique_lock lock(lock_);
    while (saving_ > 0) saved_.wait(lock);
}

template <class Entry>
void basic_proc::get_entries(const std::vector<Entry>& outputs, output_page<Entry>& page, std::uint64_t first,
                             std::uint64_t count) const
{
    std::lock_guard lock(lock_);
    page.complete = !running();
    page.throughput = clock_.throughput();
    page.available = outputs.size();
    page.error = run_error_;
    const page_bounds bounds = page_of(outputs.size(), first, count);
    page.entries.clear();
    if (bounds.size() == 0) return;
    page.entries.assign(outputs.begin() + static_cast<std::ptrdiff_t>(bounds.begin),
                        outputs.begin() + static_cast<std::ptrdiff_t>(bounds.end));
}

void basic_proc::get_output(item_page& page, std::uint64_t first, std::uint64_t count) const
{
    get_entries(outputs_, page, first, count);
}

void basic_proc::get_output(record_page& page, std::uint64_t first, std::uint64_t count) const
{
    get_entries(records_, page, first, count);
}

void basic_proc::finish()
{
    // The catalog first and without the procedure's lock, which comes after
    // the catalog mutex.
    if (const auto& owner = this->owner()) owner->procedure_finished(id());
    std::lock_guard lock(lock_);
    set_running(false);
}

// ---- basic_task ----

basic_task::basic_task(basic_proc_ptr proc, context_ptr run)
    : parent_task(run->log), proc_(std::move(proc)), context_(std::move(run))
{
}

basic_task::~basic_task() = default;

void basic_task::execute()
{
    CUTL_LOG(log(), log_level::info) << proc_->prefix() << " start";
    std::exception_ptr error;
    try {
        collect();
    } catch (...) {
        error = std::current_exception();
        proc_->failed(failure_text());
    }
    // Whatever happened to the collecting, the batches handed out are waited
    // for, with their commits, and the procedure ends, so that it can be
    // closed.
    release_children();
    proc_->wait_saved();
    const std::int64_t microseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - steady_start_time())
            .count();
    CUTL_LOG(log(), log_level::info) << proc_->prefix() << " end " << walk_end_text(context_->files(), microseconds);
    proc_->finish();
    if (error) std::rethrow_exception(error);
}

void basic_task::append(const media_item_ptr& item)
{
    if (!batch_) batch_ = context_->owner->new_item_batch(proc_->kind().capacity);
    batch_->items.push_back(item);
    if (batch_->full()) submit_batch();
}

void basic_task::add_item(const cutl::dual_string& path)
{
    if (context_->is_cancelled()) return;
    context_->count_file();
    const auto item = context_->owner->find_or_add_item(proc_->kind().prefix, context_->settings->volume, path);
    if (!item) throw std::runtime_error("catalog is closed");
    append(item);
}

void basic_task::add_item(const media_item_ptr& item)
{
    if (context_->is_cancelled() || !item) return;
    context_->count_file();
    append(item);
}

void basic_task::add_item_safe(const cutl::dual_string& path)
{
    try {
        add_item(path);
    } catch (...) {
        const std::string text = current_exception_text();
        if (!text.empty()) CUTL_LOG(log(), log_level::error) << text << " - " << path.narrow;
    }
}

void basic_task::submit_batch()
{
    if (!batch_ || batch_->items.empty()) return;
    CUTL_LOG(log(), log_level::info) << proc_->prefix() << " run batch files:" << batch_->items.size();
    auto child = std::make_shared<basic_batch>(proc_, context_, std::move(batch_));
    batch_.reset();
    submit_child(child, context_->settings->priority);
}

// ---- basic_batch ----

// What a batch's items share while they run, after the batch's task has
// ended: the last to finish commits.
struct basic_batch::run_state {
    basic_proc_ptr proc;
    context_ptr context;
    std::shared_ptr<item_batch> batch;
    std::shared_ptr<cutl::log_channel> log;
    std::vector<record_ptr> records;
    std::vector<unsigned char> processed;
    // The items posted and not done, and one for the batch's thread until it
    // has posted them all.
    std::atomic<std::size_t> remaining{1};
    // Set once the batch's thread posts no more: an activity given back then
    // would serve no other item.
    std::atomic<bool> all_posted{false};
    std::mutex activities_lock;
    std::vector<std::unique_ptr<basic_activity>> activities;

    run_state(basic_proc_ptr p, context_ptr run, std::shared_ptr<item_batch> b, std::shared_ptr<cutl::log_channel> l)
        : proc(std::move(p)), context(std::move(run)), batch(std::move(b)), log(std::move(l)),
          records(batch->items.size()), processed(batch->items.size(), 0)
    {
    }

    std::unique_ptr<basic_activity> take_activity();
    void give_back(std::unique_ptr<basic_activity> activity);
    // The steps over the item with an activity of the batch; false when the
    // item failed (logged, status "error").
    bool run_item(const media_item_ptr& item, record_ptr& record);
    void run(std::size_t index);
    // One of the remaining is done; the last commits.
    void leave() noexcept;
    // The processed items in the batch's order go to the catalog with the
    // batch, to be saved.
    void commit() noexcept;
};

std::unique_ptr<basic_activity> basic_batch::run_state::take_activity()
{
    {
        const std::lock_guard<std::mutex> lock(activities_lock);
        if (!activities.empty()) {
            auto activity = std::move(activities.back());
            activities.pop_back();
            return activity;
        }
    }
    auto activity = std::make_unique<basic_activity>(proc->kind(), context);
    // A batch that runs several items at once gives every buffer back after
    // each item: kept by each job they would add up, given back they serve
    // whichever job is next.
    if (batch->items.size() > 1) activity->worker()->keep_buffers_up_to(0);
    return activity;
}

void basic_batch::run_state::give_back(std::unique_ptr<basic_activity> activity)
{
    // The batch keeps an activity for each of its items that ran at once
    // while it posts, and none after: a batch whose last items run long
    // would otherwise keep them all (their jobs' decoders and encoders)
    // beside the other batches' items, as many batches as items under way.
    if (all_posted.load()) {
        activity->release();
        return;
    }
    const std::lock_guard<std::mutex> lock(activities_lock);
    activities.push_back(std::move(activity));
}

bool basic_batch::run_state::run_item(const media_item_ptr& item, record_ptr& record)
{
    if (!item) return false;
    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    bool exhausted = false;
    std::unique_ptr<basic_activity> activity;
    {
        locked_record_ptr lock;
        // The item's lock made without memory, when making `lock` found none.
        std::optional<locked_record> lock_in_place;
        try {
            try {
                lock = context->owner->lock_item(item, false);
            } catch (const std::bad_alloc&) {
                // The failure below is written under the lock all the same.
                context->owner->lock_item_in_place(item, false, lock_in_place);
                throw;
            }
            activity = take_activity();
            record = activity->run_item(item);
            item->run_values[run_processing] =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                    .count();
        } catch (const std::exception& e) {
            failure = std::current_exception();
            exhausted = out_of_memory(e);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Still under the item's lock, made in place when there was no
            // memory to make it: nobody reads the item half-failed. "error"
            // fits the string's own room; the memory status may not.
            item->status = "error";
            if (exhausted) {
                try {
                    item->status = not_enough_memory;
                } catch (...) {
                }
            }
        }
    }
    if (activity) {
        try {
            give_back(std::move(activity));
        } catch (...) {
            // No room to keep it: it went, and what it held with it.
        }
    }
    if (failure) {
        try {
            std::string text;
            try {
                std::rethrow_exception(failure);
            } catch (...) {
                text = current_exception_text();
            }
            CUTL_LOG(log, log_level::error) << proc->prefix() << " " << (text.empty() ? "unknown exception" : text)
                                            << ":" << item->source_path.narrow;
        } catch (...) {
        }
        // Out of memory before the steps (the activity, the item's lock), the
        // item still ends with its row.
        return exhausted;
    }
    proc->lap();
    try {
        CUTL_LOG(log, log_level::info) << proc->prefix() << " done "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count()
                                       << " ms file:" << item->source_path.narrow;
    } catch (...) {
        // A line lost, not the item's row.
    }
    return true;
}

void basic_batch::run_state::run(std::size_t index)
{
    struct leaving {
        run_state& state;
        ~leaving()
        {
            state.context->items_under_way.fetch_sub(1);
            state.leave();
        }
    } done{*this};
    try {
        // Posted, an item runs even when the run is cancelled meanwhile: it
        // was under way, and its steps stop at their own checks.
        if (run_item(batch->items[index], records[index])) processed[index] = 1;
    } catch (...) {
        // An interrupted thread: the item was left as it was.
    }
}

void basic_batch::run_state::leave() noexcept
{
    if (remaining.fetch_sub(1) == 1) commit();
}

void basic_batch::run_state::commit() noexcept
{
    std::vector<media_item_ptr> items;
    std::vector<record_ptr> kept;
    bool handed = false;
    std::string failure;
    try {
        for (std::size_t i = 0; i < processed.size(); ++i) {
            if (!processed[i]) continue;
            if (proc->kind().records) {
                if (records[i]) kept.push_back(std::move(records[i]));
            } else {
                items.push_back(batch->items[i]);
            }
        }
        {
            // A finished batch holds no memory while its commit waits.
            const std::lock_guard<std::mutex> lock(activities_lock);
            for (auto& activity : activities) activity->release();
            activities.clear();
        }
        CUTL_LOG(log, log_level::info) << proc->prefix() << " end batch(" << batch->number << ")";
        // The processed items reach the outputs once the commit tells whether
        // they were saved, so that the client is told what the catalog keeps.
        batch->on_saved = [proc = proc, items = std::move(items), records = std::move(kept)](
                              const std::string& error) { proc->saved(error, items, records); };
        handed = true;
        context->owner->commit_batch(batch);
        return;
    } catch (...) {
        try {
            failure = current_exception_text();
            CUTL_LOG(log, log_level::error) << "task error:" << failure;
        } catch (...) {
        }
    }
    // The commit did not tell it, or the batch never reached the catalog
    // (no memory for its lists): the procedure is told all the same, or its
    // run would wait for this batch for ever.
    const std::string& why = failure.empty() ? memory_text : failure;
    try {
        if (handed)
            batch->saved(why);
        else
            proc->saved(why, items, kept);
    } catch (...) {
    }
}

basic_batch::basic_batch(basic_proc_ptr proc, context_ptr run, std::shared_ptr<item_batch> batch)
    : task(run->log), proc_(std::move(proc)), context_(std::move(run)), batch_(std::move(batch))
{
}

basic_batch::~basic_batch() = default;

void basic_batch::execute()
{
    const std::uint32_t number = batch_ ? batch_->number : 0;
    CUTL_LOG(log(), log_level::info) << proc_->prefix() << " start batch(" << number
                                     << ") files:" << (batch_ ? batch_->items.size() : 0);
    // A batch that never began processes and commits nothing; one that began
    // commits every item it holds, the finished ones with their outputs.
    if (batch_ && !context_->is_cancelled()) {
        try {
            const auto state = std::make_shared<run_state>(proc_, context_, batch_, log());
            // Announced before this task ends: the run waits for the commit.
            proc_->saving();
            struct posted {
                run_state& state;
                ~posted()
                {
                    state.all_posted.store(true);
                    state.leave();
                }
            } guard{*state};
            // Before the first file: a process that dies before the commit leaves
            // files that the next open can tell from a user's. A batch that cannot
            // record them throws here and writes none.
            context_->owner->pend_batch(*batch_, possible_outputs(*context_, proc_->kind(), *batch_));
            post_items(state);
        } catch (...) {
            // Items of the batch that never ran have no row: the run says why.
            proc_->failed(failure_text());
            throw;
        }
    } else {
        CUTL_LOG(log(), log_level::info) << proc_->prefix() << " end batch(" << number << ")";
    }
    batch_.reset();
    context_.reset();
    proc_.reset();
}

std::size_t basic_batch::window() const
{
    // A portable device serves one transfer at a time, and one busy with
    // another answers "pending": its items go one by one, as its reads would.
    if (std::string_view(proc_->kind().prefix) == "wpd:") return 1;
    // One for each of the pool's threads: more would only wait in its queue.
    return cutl::work_pool::shared().size();
}

void basic_batch::post_items(const std::shared_ptr<run_state>& state)
{
    cutl::work_pool& pool = cutl::work_pool::shared();
    const std::size_t window = this->window();
    std::atomic<std::size_t>& under_way = context_->items_under_way;
    // The largest files first, so that the longest items do not start last
    // and leave the other threads idle at the end; the outputs keep the
    // batch's order. A device's items keep theirs, read one by one.
    const std::vector<media_item_ptr>& items = batch_->items;
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (window > 1) {
        std::vector<std::uint64_t> sizes(items.size(), 0);
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i]) sizes[i] = context_->source_info(items[i].get()).size;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    }
    for (const std::size_t i : order) {
        wait_if_paused();
        pool.wait_until([&] { return under_way.load() < window; });
        under_way.fetch_add(1);
        state->remaining.fetch_add(1);
        bool posted = false;
        try {
            pool.post([state, i] { state->run(i); });
            posted = true;
        } catch (...) {
        }
        // No memory for its place in the pool's queue: the item runs here, so
        // that it still ends with its row.
        if (!posted) state->run(i);
        // The item posted runs, as the one current when the cancel came.
        if (context_->is_cancelled()) break;
    }
}

bool basic_batch::process_item(const media_item_ptr& item)
{
    run_state state(proc_, context_, batch_ ? batch_ : std::make_shared<item_batch>(0, 0), log());
    record_ptr record;
    const bool processed = state.run_item(item, record);
    for (auto& activity : state.activities) activity->release();
    return processed;
}

// ---- basic_activity ----

basic_activity::basic_activity(const workflow_kind& kind, context_ptr run)
    : kind_(kind), job_(std::make_shared<job>(std::move(run)))
{
}

basic_activity::~basic_activity() = default;

bool basic_activity::run_steps_on(const media_item_ptr& item)
{
    job_->reset(item);
    try {
        if (steps_.empty()) {
            // Whole or not at all: the next item must not run half the steps.
            step_list steps;
            steps.reserve(6);
            kind_.build_steps(steps);
            steps_.swap(steps);
        }
        run_steps(steps_, *job_);
    } catch (const std::exception& e) {
        if (!out_of_memory(e)) {
            job_->release_item();
            throw;
        }
        return false;
    } catch (...) {
        job_->release_item();
        throw;
    }
    return true;
}

record_ptr basic_activity::run_item(const media_item_ptr& item)
{
    cutl::memory_budget::piece piece(image_memory());
    bool done = run_steps_on(item);
    if (!done && piece.had_company()) {
        // What an item takes besides its holds (its file's bytes, the
        // decoders' and encoders' own blocks) ran short beside the others:
        // one that fits under the ceiling alone is made alone, whatever the
        // batch, rather than fail by the others' chance.
        job_->free_item_memory();
        try {
            if (const auto& run = job_->run())
                CUTL_LOG(run->log, log_level::info) << "item again alone:" << item->source_path.narrow;
        } catch (...) {
            // A line lost, not the item.
        }
        piece.run_alone();
        // What the items before it kept for the next goes, as it would not
        // be there for the item alone.
        if (const auto& run = job_->run()) run->drop_kept_tilers();
        cutl::trim_heap();
        done = run_steps_on(item);
    }
    // Wherever it ran out, the item ends as a failure that the job
    // records: with its status and its row.
    if (!done) job_->fail_out_of_memory();
    auto record = job_->output();
    job_->release_item();
    return record;
}

void basic_activity::release()
{
    if (job_) job_->release();
    job_.reset();
    steps_.clear();
}

}  // namespace media::cataloging::workflows
