#include <server/memory_budget.hpp>

#include <algorithm>
#include <utility>

#include <cutl/heap.hpp>
#include <cutl/memory_budget.hpp>
#include <cutl/memory_ceiling.hpp>
#include <cutl/memory_reserve.hpp>

namespace media::remoting {

namespace {
// What the calls' holds do not count: memtables and caches of the open
// stores, the threads' small blocks, a connection's buffers.
constexpr std::uint64_t calls_margin = std::uint64_t{32} << 20;
}  // namespace

namespace {
std::uint64_t room_beside(std::uint64_t used, bool idle) noexcept
{
    std::uint64_t reserve = 0;
    const cutl::memory_ceilings now = cutl::memory_reserve::read_ceilings(reserve);
    if (now.address_limit == cutl::unbounded_bytes && now.cgroup_room == cutl::unbounded_bytes)
        return cutl::unbounded_bytes;
    // Large blocks are mapped apart from the heap's arenas: those of the
    // calls' values and replies are in the process's size already, and so
    // is the reserve that the writes' room holds for leveldb's work. Idle,
    // every one of them is given back.
    const std::uint64_t apart = cutl::heap_mapped_apart() + reserve;
    return cutl::room_for_pieces(now, idle ? std::max(used, apart) : used, apart, calls_margin);
}
}  // namespace

std::uint64_t room_under_ceilings(std::uint64_t used) noexcept { return room_beside(used, false); }

std::uint64_t room_under_ceilings_when_idle(std::uint64_t used) noexcept { return room_beside(used, true); }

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

memory_budget::share memory_budget::share::split(std::uint64_t bytes) noexcept
{
    share part;
    if (!budget_) return part;
    part.budget_ = budget_;
    part.bytes_ = std::min(bytes, bytes_);
    bytes_ -= part.bytes_;
    return part;
}

bool memory_budget::share::fit_to(std::uint64_t bytes) noexcept
{
    if (!budget_) return true;
    memory_budget& budget = *budget_;
    const std::uint64_t limit = bytes >= budget.bound_ ? budget.bound_ + budget.reserve_ : budget.limit_of(bytes);
    bytes = std::min(bytes, budget.bound_);
    if (bytes == bytes_) return true;
    if (bytes < bytes_) {
        budget.used_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
    } else if (!budget.admit(bytes - bytes_, limit)) {
        return false;
    }
    bytes_ = bytes;
    return true;
}

bool memory_budget::admit(std::uint64_t more, std::uint64_t limit) noexcept
{
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    // The room is read once: a race with another share that goes in
    // meanwhile is what the rule's margin is for.
    if (room_ != nullptr && more > small_share) limit = std::min(limit, room_(used));
    do {
        if (more > limit || used > limit - more) return false;
    } while (!used_.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    return true;
}

bool memory_budget::could_fit(std::uint64_t bytes) const noexcept
{
    if (room_ == nullptr || bytes <= small_share) return true;
    // What every share counts would be given back, and all that the large
    // blocks of the heap hold with it (values, replies, leveldb's memtables
    // and the buffers of its work); so would what the pieces of other work
    // (images) hold.
    const std::uint64_t used = used_.load(std::memory_order_relaxed);
    const std::uint64_t room = idle_room_ ? idle_room_(used) : room_(used);
    return bytes <= room || bytes - room <= cutl::memory_budget::held_by_all();
}

void memory_budget::waiter::leave() noexcept
{
    if (!budget_) return;
    memory_budget& budget = *budget_;
    {
        const std::lock_guard lock(budget.line_mutex_);
        if (budget.first_ == this) budget.passes_ = 0;
        (previous_ ? previous_->next_ : budget.first_) = next_;
        (next_ ? next_->previous_ : budget.last_) = previous_;
        previous_ = next_ = nullptr;
    }
    budget_.reset();
}

memory_budget::share memory_budget::take_in_turn(std::uint64_t bytes, waiter& w)
{
    {
        const std::lock_guard lock(line_mutex_);
        if (!w.budget_) {
            w.budget_ = shared_from_this();
            w.previous_ = last_;
            (last_ ? last_->next_ : first_) = &w;
            last_ = &w;
        }
        w.bytes_ = bytes;
        // Small shares may go past the bound: nobody waits for them. One
        // larger than the bound counts the bound, as fit_to counts it.
        // Whoever asks first once room is back would otherwise take it:
        // those in line ask only now and then.
        const bool first = first_ == &w;
        if (bytes > small_share && !first && (passes_ >= passes_allowed || bytes >= first_->bytes_)) return share();
        const std::uint64_t limit = bytes >= bound_ ? bound_ + reserve_ : limit_of(bytes);
        bytes = std::min(bytes, bound_);
        if (!admit(bytes, limit)) return share();
        if (bytes > small_share && !first) ++passes_;
    }
    w.leave();
    share granted;
    granted.budget_ = shared_from_this();
    granted.bytes_ = bytes;
    return granted;
}

memory_budget::share memory_budget::take(std::uint64_t bytes)
{
    if (!admit(bytes, limit_of(bytes))) return share();
    share granted;
    granted.budget_ = shared_from_this();
    granted.bytes_ = bytes;
    return granted;
}

}  // namespace media::remoting
