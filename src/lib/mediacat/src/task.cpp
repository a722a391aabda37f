/*
 * Runs a unit of work and lets other threads wait for its end. A task is marked queued, then run()
 * takes it through running to finished, while abandon() releases the waiters of a queued task
 * without running it. A parent_task keeps the children it submits so that it can wait for them
 * later. The submit functions pass tasks to the current task_manager and return false when there
 * is none.
 */
#include <mediacat/task.hpp>

#include <new>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem/exception.hpp>

#include <cutl/heap.hpp>
#include <cutl/log_channel.hpp>
#include <mediacat/lock_order.hpp>
#include <mediacat/media_exception.hpp>
#include <mediacat/task_manager.hpp>
#include <mediacat/exception_text.hpp>

namespace media::cataloging {

task::task(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log)) {}

task::~task() = default;

// Holds mutex_ throughout execute(), so wait() on another thread blocks until the end, and
// execute() must not wait for its own task. An exception from execute() is logged at most and does
// not reach the caller.
void task::run(const std::shared_ptr<task_manager>& manager) noexcept
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    manager_ = manager;
    try {
        start_time_ = boost::posix_time::microsec_clock::local_time();
    } catch (...) {
        // A default ptime is not_a_date_time.
        start_time_ = boost::posix_time::ptime();
    }
    steady_start_ = std::chrono::steady_clock::now();
    running_ = true;
    queued_ = false;

    std::string error;
    try {
        CUTL_LOG(log_, cutl::log_level::info) << "run task (" << id_.load() << ")";
        execute();
    } catch (...) {
        try {
            error = current_exception_text();
        } catch (...) {
            // Out of memory while making the text: the task still ends normally.
        }
    }
    if (!error.empty()) {
        try {
            CUTL_LOG(log_, cutl::log_level::error) << "task error:" << error;
        } catch (...) {
        }
    }

    running_ = false;
    manager_.reset();
    done_.notify_all();
}

void task::wait()
{
    lock_order::expect_none("waiting for a task");
    boost::unique_lock<boost::mutex> lock(mutex_);
    while (queued_) done_.wait(lock);
    while (running_) done_.wait(lock);
}

void task::wait_if_paused()
{
    // Read only on the running thread, from within execute().
    if (manager_) manager_->wait_if_paused();
}

boost::posix_time::ptime task::start_time() const
{
    return start_time_;
}

std::chrono::steady_clock::time_point task::steady_start_time() const
{
    return steady_start_;
}

void task::mark_queued(std::uint32_t id) noexcept
{
    id_ = id;
    queued_ = true;
}

void task::abandon() noexcept
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    queued_ = false;
    done_.notify_all();
}

parent_task::parent_task(std::shared_ptr<cutl::log_channel> log) : task(std::move(log)) {}

parent_task::~parent_task() = default;

bool parent_task::submit_child(const std::shared_ptr<task>& child, std::int32_t priority)
{
    if (children_.empty() && children_.capacity() < 32) children_.reserve(32);
    // Stored before submission: if push_back throws, no child runs that release_children() does
    // not know of.
    children_.push_back(child);
    return submit_sub_task(child, priority);
}

void parent_task::release_children()
{
    // The list is cleared only after each wait has returned; a throw from wait() leaves it whole.
    for (const auto& child : children_) child->wait();
    children_.clear();
}

bool submit_root_task(const std::shared_ptr<task>& t, std::int32_t priority)
{
    const auto manager = task_manager::current();
    return manager && t && manager->submit_root(t, priority);
}

bool submit_sub_task(const std::shared_ptr<task>& t, std::int32_t priority)
{
    const auto manager = task_manager::current();
    return manager && t && manager->submit_sub(t, priority);
}

}  // namespace media::cataloging
