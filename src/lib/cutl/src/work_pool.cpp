#include <cutl/work_pool.hpp>

#include <algorithm>
#include <exception>

#include <cutl/processors.hpp>

namespace cutl {

work_pool::work_pool(unsigned threads) : size_(std::max(1u, threads))
{
    threads_.reserve(size_);
    for (unsigned i = 0; i < size_; ++i) threads_.emplace_back([this] { run_thread(); });
}

work_pool::~work_pool()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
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
            threads_.emplace_back([this] { run_thread(); });
        } catch (const std::exception&) {
        }
    }
    ++aside_;
    ready_.notify_one();
    changed_.wait(lock, done);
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
            ready_.wait(lock);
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
