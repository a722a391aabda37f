#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cutl/threads.hpp>

namespace media::cataloging {

class task;
class task_manager;

// Priorities: numbers, higher runs first; the named ones of parse_priority.
inline constexpr std::int32_t default_priority = 50;

// One entry of an executor's ready heap.
struct ready_entry {
    std::uint32_t sequence;
    std::shared_ptr<task> t;
    std::int32_t priority;
};

// Heap orders ("a below b"): the heap's top is the highest priority, and
// among equal priorities the oldest (fifo) or the newest (lifo) push.
bool fifo_ordering(const ready_entry& a, const ready_entry& b) noexcept;
bool lifo_ordering(const ready_entry& a, const ready_entry& b) noexcept;

// A queue served by its own worker threads. Every push posts one handler to
// the I/O context; each handler runs whatever is at the top of the heap when
// it runs, so the heap alone decides the order.
class task_executor {
public:
    // sub_tasks: the executor serves sub-tasks, which the manager counts
    // until they have run (see task_manager::stop).
    task_executor(task_manager& owner, std::size_t worker_threads, bool newest_first, bool sub_tasks);
    task_executor(const task_executor&) = delete;
    task_executor& operator=(const task_executor&) = delete;
    ~task_executor();

    void push(const std::shared_ptr<task>& t, std::int32_t priority);
    // Starts the worker threads; throws when not even one can be made.
    void start();
    // Drops the work guard and joins the threads once every posted handler
    // ran; tasks left in the heap (none, unless a handler was lost) are
    // abandoned so that their waiters return.
    void stop();

    bool newest_first() const noexcept { return newest_first_; }
    bool sub_tasks() const noexcept { return sub_tasks_; }

private:
    void run_one() noexcept;

    boost::mutex mutex_;
    task_manager& owner_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<cutl::thread> workers_;
    std::size_t worker_count_;
    std::vector<ready_entry> heap_;
    bool newest_first_;
    bool sub_tasks_;
    std::uint32_t last_sequence_ = 0;
};

// Runs every task of the process on four executors: two for procedures'
// root tasks, two for sub-tasks (batches, commits), so that a root task
// waiting for its children never keeps them from running. In each pair,
// priorities up to 50 are served oldest first, higher ones newest first.
class task_manager : public std::enable_shared_from_this<task_manager> {
public:
    // Executors in field order.
    enum slot : std::size_t { root_low = 0, root_high = 1, sub_low = 2, sub_high = 3 };
    static constexpr std::size_t worker_threads_per_executor = 2;

    task_manager() = default;
    task_manager(const task_manager&) = delete;
    task_manager& operator=(const task_manager&) = delete;
    ~task_manager();

    // Creates and starts the four executors. The manager must be held by a
    // shared pointer (std::bad_weak_ptr otherwise); a second start does nothing.
    void start();

    // Orderly stop, never hanging and losing nothing submitted:
    //  1. new root tasks are refused, pause is lifted;
    //  2. cancel (when given) runs, without the manager's lock: the engine
    //     cancels its running procedures there;
    //  3. the root executors stop once every root task queued has run (they
    //     wait for their own children, which the sub-task executors still serve);
    //  4. once no sub-task is queued or running, new sub-tasks are refused and
    //     the sub-task executors stop. Sub-tasks submitted by running
    //     sub-tasks (a batch's commit) therefore still run.
    // Only the first call stops; later calls return at once.
    void stop(const std::function<void()>& cancel = {});

    // Queue a task; false (and the task left unqueued) when the executor is
    // not started or the manager is stopping.
    bool submit_root(const std::shared_ptr<task>& t, std::int32_t priority);
    bool submit_sub(const std::shared_ptr<task>& t, std::int32_t priority);

    void pause();
    void resume();
    bool paused() const noexcept { return paused_.load(); }
    // True from the start of stop().
    bool stopping() const noexcept { return stopping_.load(); }
    // Returns once the manager is not paused (or is stopping), looking every 0.5 s.
    void wait_if_paused() const;

    // Which executor serves a submission.
    static slot route(bool root, std::int32_t priority) noexcept
    {
        const bool high = priority > default_priority;
        return root ? (high ? root_high : root_low) : (high ? sub_high : sub_low);
    }

    // The process task manager that submit_root_task and submit_sub_task use;
    // the cataloging engine installs its own and clears it when it goes.
    static void set_current(std::shared_ptr<task_manager> manager);
    static std::shared_ptr<task_manager> current();

private:
    friend class task_executor;

    bool submit(bool root, const std::shared_ptr<task>& t, std::int32_t priority);
    // Called by an executor after each task it ran.
    void task_done(bool sub_task) noexcept;
    void stop_executors(std::initializer_list<slot> slots);

    mutable boost::mutex mutex_;
    boost::condition_variable idle_;
    std::unique_ptr<task_executor> executors_[4];
    std::uint32_t last_task_id_ = 0;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    bool roots_closed_ = false;
    bool subs_closed_ = false;
    std::size_t subs_outstanding_ = 0;  // queued or running sub-tasks
};

// Converts a client's priority text: digits as a signed 32-bit number
// (boost::bad_lexical_cast when not entirely a number in range), otherwise a
// name in any letter case: "normal" 50, "high" 90, "low" 10, "lowest" 0,
// "default" 50, "highest" 100, "immediate" 2147483647, "above_normal" 51.
// False (value 0) for an empty text or an unknown name.
bool parse_priority(const std::string& text, std::int32_t& value);

}  // namespace media::cataloging
