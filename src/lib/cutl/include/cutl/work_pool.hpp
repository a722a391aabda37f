#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <cutl/threads.hpp>

namespace cutl {

// Threads that the work of the whole process shares, so that several jobs
// running at once never ask for more threads than there are processors.
//
// Work comes in two kinds. Urgent work is a piece of something a thread is
// already waiting for (a tile of an image being written): it is taken before
// the rest. Other work (a whole item of a batch) waits its turn.
class work_pool {
public:
    using task = std::function<void()>;

    // At least one thread: without memory for any stack, the shortage is
    // thrown (std::system_error); with some, the pool starts with those.
    explicit work_pool(unsigned threads);
    work_pool(const work_pool&) = delete;
    work_pool& operator=(const work_pool&) = delete;
    // Runs what is queued, then joins the threads.
    ~work_pool();

    // The pool of the process: a thread for each processor it may use; the
    // threads that hand work out only wait. Made on first use and never
    // destroyed, so that threads still running at exit find it there.
    static work_pool& shared();

    // The threads that run work at once, besides those waiting aside.
    unsigned size() const noexcept { return size_; }

    // An exception that leaves a task is dropped: a task reports its own
    // failures to whoever waits for it.
    void post(task work, bool urgent = false);

    // Waits until done() holds, woken whenever a task ends and by notify().
    // done() is asked with the pool's lock held, so it must take no lock that
    // a task holds while calling notify().
    void wait_until(const std::function<bool()>& done);

    // Waits until done() holds for something other than the pool's work (the
    // memory other work holds), without taking other work: another pool
    // thread, made when none is idle, takes this one's turn meanwhile, so the
    // processors stay busy; when that thread cannot start, the turn goes
    // unused and the wait is the same. Urgent work queued meanwhile, which
    // someone waits for, is done here rather than left for a thread that may
    // never come. done() is asked as in wait_until.
    void wait_aside(const std::function<bool()>& done);

    // Wakes the threads in wait_until and wait_aside to ask their done() again: whoever
    // changes what one waits for calls it.
    void notify();

private:
    void run_thread();
    // Takes the next task, urgent first; false when there is none.
    bool take(task& work);
    static void run(task& work) noexcept;

    std::mutex mutex_;
    std::condition_variable ready_;    // the pool's threads: work came, or a turn
    std::condition_variable changed_;  // waiters: work ended, or notify()
    std::deque<task> urgent_;
    std::deque<task> normal_;
    bool stop_ = false;
    const unsigned size_;
    unsigned running_ = 0;  // pool threads in a task
    unsigned aside_ = 0;    // threads in wait_aside
    unsigned idle_ = 0;     // pool threads waiting for work
    std::vector<cutl::thread> threads_;
};

}  // namespace cutl
