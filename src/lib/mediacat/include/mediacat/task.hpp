#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

class task_manager;

// One unit of work run by the task manager on one of its executor threads.
// Tasks are always held by shared pointers; an executor holds a queued task
// until it has run it.
class task {
public:
    explicit task(std::shared_ptr<cutl::log_channel> log);
    task(const task&) = delete;
    task& operator=(const task&) = delete;
    virtual ~task();

    // The work. Runs on an executor thread; whatever it throws is caught by
    // run() and logged as "task error:" with the text.
    virtual void execute() = 0;

    // Runs the task under its own lock and never throws. Called by the
    // executors; manager may be null (the task then never pauses).
    void run(const std::shared_ptr<task_manager>& manager) noexcept;

    // Blocks until the task is neither queued nor running.
    void wait();

    // While the task runs under a manager, blocks as long as that manager is
    // paused. Returns at once outside a run.
    void wait_if_paused();

    // The manager running the task: set only during a run (read it from execute()).
    const std::shared_ptr<task_manager>& manager() const noexcept { return manager_; }
    const std::shared_ptr<cutl::log_channel>& log() const noexcept { return log_; }
    std::uint32_t id() const noexcept { return id_.load(); }
    bool queued() const noexcept { return queued_.load(); }
    bool running() const noexcept { return running_.load(); }
    // Local wall-clock time of the last run's start; not-a-date-time before
    // it. Read it from execute() or after the run (the run holds the task's
    // lock throughout, so these two do not take it).
    boost::posix_time::ptime start_time() const;
    // The same moment on the monotonic clock, for durations.
    std::chrono::steady_clock::time_point steady_start_time() const;

private:
    friend class task_manager;
    friend class task_executor;

    // Submission bookkeeping, written by the manager under its own lock.
    void mark_queued(std::uint32_t id) noexcept;
    // A queued task that will never run (its executor went away): wake its waiters.
    void abandon() noexcept;

    std::shared_ptr<task_manager> manager_;
    mutable boost::mutex mutex_;
    boost::condition_variable done_;
    boost::posix_time::ptime start_time_;
    std::chrono::steady_clock::time_point steady_start_{};
    std::shared_ptr<cutl::log_channel> log_;
    std::atomic<std::uint32_t> id_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> queued_{false};
};

// A task that hands parts of its work to sub-tasks and waits for them.
class parent_task : public task {
public:
    explicit parent_task(std::shared_ptr<cutl::log_channel> log);
    ~parent_task() override;

    // Keeps the child and submits it as a sub-task. False when no manager
    // took it (the child then never runs, and waiting for it returns at once).
    bool submit_child(const std::shared_ptr<task>& child, std::int32_t priority);
    // Waits for every kept child in submission order, then drops them.
    void release_children();

    const std::vector<std::shared_ptr<task>>& children() const noexcept { return children_; }

private:
    std::vector<std::shared_ptr<task>> children_;
};

// Hand a procedure's root task, or a sub-task, to the process task manager
// (task_manager::current). Without one the task is not queued and false comes back.
bool submit_root_task(const std::shared_ptr<task>& t, std::int32_t priority);
bool submit_sub_task(const std::shared_ptr<task>& t, std::int32_t priority);

}  // namespace media::cataloging
