#include <cutl/work_pool.hpp>

#include <algorithm>
#include <exception>

#include <cutl/processors.hpp>

namespace cutl {

work_pool::work_pool(unsigned threads) : size_(std::max(1u, threads))
{
    threads_.reserve(size_);
    // Short of memory for a stack, the pool runs with the threads it could
    // make, and post() makes the others once there is room: under a ceiling
    // fewer threads only make the work slower. None at all is the shortage.
    try {
        while (threads_.size() < size_) threads_.emplace_back("work pool", [this] { run_thread(); });
    } catch (const std::exception&) {
        if (threads_.empty()) throw;
    }
}

work_pool::~work_pool()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    ready_.notify_all();
    for (cutl::thread& t : threads_) t.join();
}

work_pool& work_pool::shared()
{
    static work_pool* const pool = new work_pool(usable_processors());
    return *pool;
}

void work_pool::post(task work, bool urgent)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : normal_).push_back(std::move(work));
        if (urgent && aside_ != 0) changed_.notify_all();
        // A thread the constructor could not make, now that one would start.
        if (threads_.size() < size_ && idle_ == 0 && !stop_) {
            try {
                threads_.emplace_back("work pool", [this] { run_thread(); });
            } catch (const std::exception&) {
            }
        }
    }
    ready_.notify_one();
}

bool work_pool::take(task& work)
{
    std::deque<task>* queue = !urgent_.empty() ? &urgent_ : !normal_.empty() ? &normal_ : nullptr;
    if (!queue) return false;
    work = std::move(queue->front());
    queue->pop_front();
    return true;
}

void work_pool::run(task& work) noexcept
{
    try {
        work();
    } catch (...) {
    }
    work = nullptr;  // what it holds goes before anyone is told it ran
}

void work_pool::wait_until(const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, done);
}

void work_pool::wait_aside(const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (done()) return;
    // Every thread busy: one more, kept for the next wait. One that cannot
    // start (no room for its stack) leaves the turn unused: waiting must not
    // fail the work that waits.
    if (running_ >= threads_.size() && !stop_) {
        try {
            threads_.emplace_back("work pool", [this] { run_thread(); });
        } catch (const std::exception&) {
        }
    }
    ++aside_;
    ready_.notify_one();
    task work;
    while (!done()) {
        // Urgent work is a piece of what another thread waits for: done
        // here when no thread takes it, as none may when none could be made.
        if (!urgent_.empty()) {
            work = std::move(urgent_.front());
            urgent_.pop_front();
            lock.unlock();
            run(work);
            lock.lock();
            changed_.notify_all();
            continue;
        }
        changed_.wait(lock);
    }
    --aside_;
}

void work_pool::notify()
{
    // Under the lock: a waiter that has just found its condition false is
    // then already waiting.
    const std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

void work_pool::run_thread()
{
    std::unique_lock<std::mutex> lock(mutex_);
    task work;
    for (;;) {
        // A thread that waits aside leaves its turn to another.
        if (running_ >= size_ + aside_ || !take(work)) {
            if (stop_ && urgent_.empty() && normal_.empty()) return;
            ++idle_;
            ready_.wait(lock);
            --idle_;
            continue;
        }
        ++running_;
        lock.unlock();
        run(work);
        lock.lock();
        --running_;
        ready_.notify_one();
        changed_.notify_all();
    }
}

}  // namespace cutl
