#include <server/memory_budget.hpp>

#include <utility>

namespace media::remoting {

memory_budget::share::share(share&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0))
{
}

memory_budget::share& memory_budget::share::operator=(share&& other) noexcept
{
    if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void memory_budget::share::release() noexcept
{
    if (!budget_) return;
    budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
    budget_.reset();
    bytes_ = 0;
}

void memory_budget::share::grow_to(std::uint64_t bytes) noexcept
{
    if (!budget_ || bytes <= bytes_) return;
    budget_->used_.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    bytes_ = bytes;
}

memory_budget::share memory_budget::take(std::uint64_t bytes)
{
    const std::uint64_t limit = bytes <= small_share ? bound_ + reserve_ : bound_;
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit || used > limit - bytes) return share();
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    share granted;
    granted.budget_ = shared_from_this();
    granted.bytes_ = bytes;
    return granted;
}

}  // namespace media::remoting
