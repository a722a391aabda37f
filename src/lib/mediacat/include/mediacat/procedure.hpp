#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

class catalog;

// Bounds of the waits for pending activity (closing procedures and catalogs).
using wait_bound = std::chrono::microseconds;

// The step of every wait for pending activity: there are no timers, a wait
// looks again every half second against a deadline on the monotonic clock.
inline constexpr std::chrono::milliseconds wait_step{500};

// Sleeps one wait step and tells whether the bound is used up, measured on
// the monotonic clock from start.
bool wait_step_exceeds(std::chrono::steady_clock::time_point start, wait_bound bound);

// The pace of a procedure's outputs: the durations of its last ten laps.
class progress_clock {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t capacity = 10;

    progress_clock() : last_(clock::now()) {}

    // Forgets the laps; the next lap is measured from now.
    void restart(clock::time_point now = clock::now()) noexcept;
    // Records the time since the previous lap (or the restart).
    void lap(clock::time_point now = clock::now()) noexcept;
    // Laps per millisecond: the laps held divided by their sum in whole
    // milliseconds; 0 when that sum is 0.
    double throughput() const noexcept;
    std::size_t laps() const noexcept { return count_; }

private:
    std::array<std::chrono::microseconds, capacity> laps_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    clock::time_point last_;
};

// One user-visible job on a catalog: a directory listing or a workflow. It
// submits one root task and returns; the task appends outputs that clients
// page through; closing releases them once the job has ended.
//
// Locks: a procedure's lock comes after the catalog mutex (lock_order.hpp),
// so a procedure never calls its catalog while it holds its own lock; the
// catalog calls cancel and wait_close without its mutex.
class procedure {
public:
    procedure(std::shared_ptr<catalog> owner, std::string name, std::string id);
    procedure(const procedure&) = delete;
    procedure& operator=(const procedure&) = delete;
    virtual ~procedure();

    // Clears the stop flag and starts the job. do_start marks the procedure
    // running before it hands out its root task (a task that ends at once
    // then finds it running and clears the mark), and leaves it not running
    // when it throws; the exception reaches the caller.
    void start();
    // Sets the stop flag and asks the job's tasks to stop; does not wait.
    void cancel();
    // Called once the root task's work is done: the catalog forgets the
    // procedure as running, then the running flag is cleared.
    void finished();
    // Waits while the job runs, looking every half second; when the bound
    // runs out first, pending is set and nothing else happens. Otherwise
    // pending is cleared, the outputs are released (do_close) and the
    // catalog forgets the procedure. Throws only what do_close throws.
    void wait_close(wait_bound bound, bool& pending);

    const std::shared_ptr<catalog>& owner() const noexcept { return catalog_; }
    std::shared_ptr<cutl::log_channel> log() const;
    const std::string& name() const noexcept { return name_; }
    const std::string& id() const noexcept { return id_; }
    bool running() const noexcept { return running_.load(); }
    // Reported to clients as "cancelled".
    bool stop_requested() const noexcept { return stop_.load(); }

protected:
    virtual void do_start() = 0;
    // Releases the outputs; throws std::logic_error "procedure is running"
    // while the job runs.
    virtual void do_close() = 0;
    virtual void do_cancel() = 0;

    void set_running(bool value) noexcept { running_.store(value); }

private:
    const std::shared_ptr<catalog> catalog_;
    std::atomic<std::shared_ptr<cutl::log_channel>> log_;  // dropped once closed
    const std::string name_;
    const std::string id_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
};

using procedure_ptr = std::shared_ptr<procedure>;

}  // namespace media::cataloging
