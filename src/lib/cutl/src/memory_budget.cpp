#include <cutl/memory_budget.hpp>

#include <algorithm>

#include <cutl/work_pool.hpp>

namespace cutl {

bool memory_budget::try_hold(std::uint64_t ticket, std::uint64_t bytes) noexcept
{
    if (ticket != turn_ || (held_ != 0 && (bytes > limit_ || held_ > limit_ - bytes))) return false;
    held_ += bytes;
    ++turn_;
    return true;
}

void memory_budget::hold(std::uint64_t bytes)
{
    if (bytes == 0) return;
    std::uint64_t ticket = 0;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        ticket = next_ticket_++;
        if (try_hold(ticket, bytes)) return;
    }
    helpers_.wait_aside([this, ticket, bytes] {
        const std::lock_guard<std::mutex> lock(lock_);
        return try_hold(ticket, bytes);
    });
    // The next in turn may fit beside this one.
    helpers_.notify();
}

void memory_budget::release(std::uint64_t bytes) noexcept
{
    if (bytes == 0) return;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        held_ -= std::min(bytes, held_);
    }
    helpers_.notify();
}

std::uint64_t memory_budget::held() const noexcept
{
    const std::lock_guard<std::mutex> lock(lock_);
    return held_;
}

}  // namespace cutl
