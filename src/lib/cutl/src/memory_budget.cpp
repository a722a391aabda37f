/*
 * Admits work against a byte limit shared by threads. A hold queues a waiter and is granted once
 * its bytes fit; a release gives bytes back and wakes the waiters to try again. Pieces are counted
 * apart from this, by how many run, so that one can ask to run with no other beside it. The counts
 * are changed under lock_, while waiting, waking and the make_room_ call happen outside it.
 */
#include <cutl/memory_budget.hpp>

#include <algorithm>
#include <atomic>

#include <cutl/work_pool.hpp>

namespace cutl {

namespace {
std::atomic<std::uint64_t> held_in_process{0};
std::atomic<std::uint64_t> given_back_in_process{0};
}  // namespace

bool memory_budget::fits(std::uint64_t bytes) const noexcept
{
    // With nothing held any size is let in, so a request above the whole limit runs by itself
    // instead of waiting forever.
    if (held_ == 0) return true;
    const std::uint64_t limit = room_ ? std::min(limit_, room_(held_)) : limit_;
    // The first test keeps limit - bytes from wrapping below zero.
    return bytes <= limit && held_ <= limit - bytes;
}

// Needs lock_ held and w already queued. A later waiter may pass the front one while passes_ is
// below passes_allowed; after that only the front may hold, so a large request is not starved by
// small ones.
bool memory_budget::try_hold(waiter& w) noexcept
{
    if (!fits(w.bytes)) return false;
    const auto at = std::find(waiting_.begin(), waiting_.end(), &w);
    if (at == waiting_.begin()) {
        passes_ = 0;
    } else if (passes_ < passes_allowed) {
        ++passes_;
    } else {
        return false;
    }
    waiting_.erase(at);
    held_ += w.bytes;
    held_in_process.fetch_add(w.bytes, std::memory_order_relaxed);
    return true;
}

void memory_budget::hold(std::uint64_t bytes)
{
    if (bytes == 0) return;
    waiter w{bytes};
    {
        const std::lock_guard<std::mutex> lock(lock_);
        waiting_.push_back(&w);
        if (try_hold(w)) return;
    }
    if (make_room_) make_room_();
    try {
        helpers_.wait_aside([this, &w] {
            const std::lock_guard<std::mutex> lock(lock_);
            return try_hold(w);
        });
    } catch (...) {
        const std::lock_guard<std::mutex> lock(lock_);
        // The queue points at w on this stack frame, so the entry must be gone before the frame
        // unwinds.
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &w), waiting_.end());
        throw;
    }
    // The next waiting may fit beside this one, or may now pass.
    helpers_.notify();
}

void memory_budget::release(std::uint64_t bytes) noexcept
{
    if (bytes == 0) return;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // Giving back more than is held counts only what is held, in the process totals too, so
        // none of them wraps.
        bytes = std::min(bytes, held_);
        held_ -= bytes;
        held_in_process.fetch_sub(bytes, std::memory_order_relaxed);
        given_back_in_process.fetch_add(bytes, std::memory_order_relaxed);
    }
    helpers_.notify();
}

memory_budget::piece::piece(memory_budget& budget) : budget_(budget)
{
    const auto may_begin = [this] {
        const std::lock_guard<std::mutex> lock(budget_.lock_);
        // A piece waiting to run alone also stops new ones, or a steady stream of them would keep
        // running_ above zero.
        if (budget_.alone_ || budget_.waiting_alone_ != 0) return false;
        company_ = budget_.running_ != 0;
        started_ = ++budget_.begun_;
        ++budget_.running_;
        return true;
    };
    if (!may_begin()) budget_.helpers_.wait_aside(may_begin);
}

memory_budget::piece::~piece()
{
    {
        const std::lock_guard<std::mutex> lock(budget_.lock_);
        --budget_.running_;
        if (alone_) budget_.alone_ = false;
    }
    budget_.helpers_.notify();
}

bool memory_budget::piece::had_company() const noexcept
{
    const std::lock_guard<std::mutex> lock(budget_.lock_);
    return company_ || budget_.begun_ != started_ || budget_.running_ > 1;
}

void memory_budget::piece::run_alone()
{
    if (alone_) return;
    {
        const std::lock_guard<std::mutex> lock(budget_.lock_);
        // A waiting piece does not count as running. If two running pieces both ask, running_
        // falls from 2 to 0 and one can start; counted, each would block the other.
        --budget_.running_;
        ++budget_.waiting_alone_;
    }
    // Another waiting to run alone may go first: this one then waits for it.
    budget_.helpers_.notify();
    const auto may_run = [this] {
        const std::lock_guard<std::mutex> lock(budget_.lock_);
        if (budget_.running_ != 0 || budget_.alone_) return false;
        --budget_.waiting_alone_;
        ++budget_.running_;
        budget_.alone_ = alone_ = true;
        return true;
    };
    try {
        budget_.helpers_.wait_aside(may_run);
    } catch (...) {
        // Running again as before, so that the destructor's count holds.
        const std::lock_guard<std::mutex> lock(budget_.lock_);
        --budget_.waiting_alone_;
        ++budget_.running_;
        throw;
    }
}

std::uint64_t memory_budget::held() const noexcept
{
    const std::lock_guard<std::mutex> lock(lock_);
    return held_;
}

std::uint64_t memory_budget::held_by_all() noexcept
{
    return held_in_process.load(std::memory_order_relaxed);
}

std::uint64_t memory_budget::given_back_by_all() noexcept
{
    return given_back_in_process.load(std::memory_order_relaxed);
}

std::size_t memory_budget::waiting() const noexcept
{
    const std::lock_guard<std::mutex> lock(lock_);
    return waiting_.size();
}

bool memory_budget::wanted() const noexcept
{
    const std::lock_guard<std::mutex> lock(lock_);
    return !waiting_.empty() || waiting_alone_ != 0 || alone_;
}

}  // namespace cutl
