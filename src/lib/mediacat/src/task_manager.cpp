#include <mediacat/task_manager.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/lexical_cast.hpp>

#include <mediacat/lock_order.hpp>
#include <mediacat/task.hpp>

namespace media::cataloging {

bool fifo_ordering(const ready_entry& a, const ready_entry& b) noexcept
{
    return a.priority < b.priority || (a.priority == b.priority && a.sequence > b.sequence);
}

bool lifo_ordering(const ready_entry& a, const ready_entry& b) noexcept
{
    return a.priority < b.priority || (a.priority == b.priority && a.sequence < b.sequence);
}

// ---------------------------------------------------------------------------
// task_executor

task_executor::task_executor(task_manager& owner, std::size_t worker_threads, bool newest_first, bool sub_tasks)
    : owner_(owner), worker_count_(worker_threads), newest_first_(newest_first), sub_tasks_(sub_tasks)
{
}

task_executor::~task_executor()
{
    stop();
}

void task_executor::push(const std::shared_ptr<task>& t, std::int32_t priority)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    ++last_sequence_;
    heap_.push_back(ready_entry{last_sequence_, t, priority});
    std::push_heap(heap_.begin(), heap_.end(), newest_first_ ? lifo_ordering : fifo_ordering);
    boost::asio::post(io_, [this] { run_one(); });
}

void task_executor::run_one() noexcept
{
    std::shared_ptr<task> t;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), newest_first_ ? lifo_ordering : fifo_ordering);
            t = std::move(heap_.back().t);
            heap_.pop_back();
        }
    }
    if (!t) return;
    // The task sees its manager through a pointer that does not own it: the
    // manager outlives every run (its stop and its destruction join the
    // workers), and a worker must never hold its last reference, or the
    // manager would be destroyed on, and join, its own thread.
    t->run(std::shared_ptr<task_manager>(std::shared_ptr<task_manager>(), &owner_));
    t.reset();
    owner_.task_done(sub_tasks_);
}

void task_executor::start()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!workers_.empty()) return;
    // The guard exists before the workers do, so a stop right after the
    // start always finds it.
    work_.emplace(boost::asio::make_work_guard(io_));
    // Made here, not by a thread of their own, so that what a shortage
    // throws meets the caller. Out of threads, the executor serves with
    // those made; with none, the start fails.
    workers_.reserve(worker_count_);
    try {
        for (std::size_t i = 0; i < worker_count_; ++i) workers_.emplace_back("tasks", [this] { io_.run(); });
    } catch (...) {
        if (workers_.empty()) throw;
    }
}

void task_executor::stop()
{
    std::vector<cutl::thread> workers;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        work_.reset();
        workers.swap(workers_);
    }
    // The workers leave run() only when no posted handler is left, so every
    // queued task has run when the joins return.
    for (auto& worker : workers) worker.join();
    std::vector<ready_entry> left;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        left.swap(heap_);
    }
    for (auto& entry : left) {
        entry.t->abandon();
        if (sub_tasks_) owner_.task_done(true);
    }
}

// ---------------------------------------------------------------------------
// task_manager

namespace {

std::mutex& current_mutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<task_manager>& current_slot()
{
    static std::shared_ptr<task_manager> manager;
    return manager;
}

}  // namespace

void task_manager::set_current(std::shared_ptr<task_manager> manager)
{
    {
        std::lock_guard<std::mutex> lock(current_mutex());
        current_slot().swap(manager);
    }
    // manager now holds the previous one; when this was its last reference it
    // stops here, outside the lock, so its tasks can still look the slot up.
}

std::shared_ptr<task_manager> task_manager::current()
{
    std::lock_guard<std::mutex> lock(current_mutex());
    return current_slot();
}

task_manager::~task_manager()
{
    stop();
}

void task_manager::start()
{
    const auto self = shared_from_this();  // std::bad_weak_ptr when not shared
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
    paused_ = false;
    for (std::size_t s = 0; s < 4; ++s) {
        const bool high = s == root_high || s == sub_high;
        const bool sub = s == sub_low || s == sub_high;
        executors_[s] = std::make_unique<task_executor>(*this, worker_threads_per_executor, high, sub);
    }
    for (auto& executor : executors_) executor->start();
}

bool task_manager::submit_root(const std::shared_ptr<task>& t, std::int32_t priority)
{
    return submit(true, t, priority);
}

bool task_manager::submit_sub(const std::shared_ptr<task>& t, std::int32_t priority)
{
    return submit(false, t, priority);
}

bool task_manager::submit(bool root, const std::shared_ptr<task>& t, std::int32_t priority)
{
    if (!t) return false;
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (root ? roots_closed_ : subs_closed_) return false;
    const auto& executor = executors_[route(root, priority)];
    if (!executor) return false;
    if (++last_task_id_ == 0) last_task_id_ = 1;  // 0 means "never submitted"
    // Marked before the push: a worker may start the task at once.
    t->mark_queued(last_task_id_);
    if (!root) ++subs_outstanding_;
    try {
        executor->push(t, priority);
    } catch (...) {
        if (!root) --subs_outstanding_;
        t->abandon();
        throw;
    }
    return true;
}

void task_manager::task_done(bool sub_task) noexcept
{
    if (!sub_task) return;
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (subs_outstanding_ > 0 && --subs_outstanding_ == 0) idle_.notify_all();
}

void task_manager::pause()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    paused_ = true;
}

void task_manager::resume()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    paused_ = false;
}

void task_manager::wait_if_paused() const
{
    lock_order::expect_none("waiting in a pause");
    // A pause never outlasts the start of a stop, so a stop cannot hang on a paused batch.
    while (paused_ && !stopping_)
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
}

void task_manager::stop_executors(std::initializer_list<slot> slots)
{
    for (const slot s : slots) {
        std::unique_ptr<task_executor> executor;
        {
            boost::lock_guard<boost::mutex> lock(mutex_);
            executor = std::move(executors_[s]);
        }
        // Stopped without the manager's lock: its tasks still submit and report.
        if (executor) executor->stop();
    }
}

void task_manager::stop(const std::function<void()>& cancel)
{
    lock_order::expect_none("stopping the task manager");
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        paused_ = false;
        roots_closed_ = true;
    }
    if (cancel) {
        try {
            cancel();
        } catch (...) {
            // A failed cancel must not keep the executors running.
        }
    }
    // Root tasks first: each waits for its children, which the sub-task
    // executors are still there to run.
    stop_executors({root_low, root_high});
    {
        boost::unique_lock<boost::mutex> lock(mutex_);
        // Only running sub-tasks can submit sub-tasks now; once none is left
        // queued or running nothing can, so closing here loses nothing.
        while (subs_outstanding_ > 0) idle_.wait(lock);
        subs_closed_ = true;
    }
    stop_executors({sub_low, sub_high});
}

// ---------------------------------------------------------------------------

bool parse_priority(const std::string& text, std::int32_t& value)
{
    value = 0;
    if (text.empty()) return false;
    if (text[0] >= '0' && text[0] <= '9') {
        value = boost::lexical_cast<std::int32_t>(text);
        return true;
    }
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const struct {
        const char* name;
        std::int32_t value;
    } names[] = {{"normal", 50},  {"high", 90},     {"low", 10},           {"lowest", 0},
                 {"default", 50}, {"highest", 100}, {"immediate", 2147483647}, {"above_normal", 51}};
    for (const auto& n : names) {
        if (lower == n.name) {
            value = n.value;
            return true;
        }
    }
    return false;
}

}  // namespace media::cataloging
