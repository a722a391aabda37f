#include <server/memory_budget.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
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

std::uint64_t room_under_ceilings(std::uint64_t) noexcept
{
    // The room beside the process at rest, less what the images hold: the
    // calls' shares, which the budget compares with it, and the images'
    // holds count what work maps for a while, mapped yet or not. Blocks
    // kept for reuse stay counted until a share that finds no room has
    // them given back.
    std::uint64_t going = 0;
    const cutl::memory_ceilings now = cutl::memory_reserve::read_ceilings_at_rest(going);
    going -= std::min(going, cutl::kept_large_blocks());
    const std::uint64_t room = cutl::room_for_pieces(now, going, going, calls_margin);
    const std::uint64_t images = cutl::memory_budget::held_by_all();
    return room == cutl::unbounded_bytes ? room : room - std::min(room, images);
}

namespace {
// The least that the process mapped at rest by the readings of the last
// moments (5 to 10 s), the reserve apart: what work holds for a moment and
// no count shows (its small blocks in the heap's arenas) makes a reading
// larger than the process at rest, which grows slowly (threads made as
// work comes) and is seen anew within the window.
std::uint64_t least_at_rest(std::uint64_t reading) noexcept
{
    using clock = std::chrono::steady_clock;
    static std::atomic<clock::rep> began{0};
    static std::atomic<std::uint64_t> least{cutl::unbounded_bytes};
    static std::atomic<std::uint64_t> before{cutl::unbounded_bytes};
    constexpr clock::rep half = std::chrono::duration_cast<clock::duration>(std::chrono::seconds(5)).count();
    const clock::rep now = clock::now().time_since_epoch().count();
    clock::rep start = began.load(std::memory_order_relaxed);
    if (now - start >= half && began.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
        before.store(least.exchange(reading, std::memory_order_relaxed), std::memory_order_relaxed);
    } else {
        std::uint64_t seen = least.load(std::memory_order_relaxed);
        while (reading < seen && !least.compare_exchange_weak(seen, reading, std::memory_order_relaxed)) {
        }
    }
    return std::min({reading, least.load(std::memory_order_relaxed), before.load(std::memory_order_relaxed)});
}
}  // namespace

std::uint64_t room_under_ceilings_at_rest(std::uint64_t) noexcept
{
    // What the calls count that is mapped goes back with the rest; what is
    // not mapped yet is not in the process's size.
    std::uint64_t going = 0;
    cutl::memory_ceilings now = cutl::memory_reserve::read_ceilings_at_rest(going);
    if (now.address_limit != cutl::unbounded_bytes) {
        // What the reserve holds at rest is known at once, and is there for
        // good from a store's first write.
        const std::uint64_t reserve = cutl::memory_reserve::held_at_rest();
        const std::uint64_t resting = now.address_mapped - std::min(now.address_mapped, going + reserve);
        now.address_mapped = least_at_rest(resting) + reserve + going;
    }
    return cutl::room_for_pieces(now, going, going, calls_margin);
}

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
    budget_->given_back_.fetch_add(bytes_, std::memory_order_relaxed);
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
    const std::uint64_t limit =
        bytes >= budget.bound_ ? budget.bound_ + budget.small_overdraft_ : budget.limit_of(bytes);
    bytes = std::min(bytes, budget.bound_);
    if (bytes == bytes_) return true;
    if (bytes < bytes_) {
        budget.used_.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
        budget.given_back_.fetch_add(bytes_ - bytes, std::memory_order_relaxed);
    } else if (!budget.admit(bytes - bytes_, limit)) {
        return false;
    }
    bytes_ = bytes;
    return true;
}

bool memory_budget::admit(std::uint64_t more, std::uint64_t limit) noexcept
{
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    // The room is read once (again after room is made): a race with
    // another share that goes in meanwhile is what the rule's margin is for.
    if (room_ != nullptr && more > small_share) {
        std::uint64_t room = room_(used);
        if (make_room_ != nullptr && (more > room || used > room - more)) {
            make_room_();
            room = room_(used);
        }
        limit = std::min(limit, room);
    }
    do {
        if (more > limit || used > limit - more) return false;
    } while (!used_.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    return true;
}

bool memory_budget::could_fit(std::uint64_t bytes) const noexcept
{
    if (room_ == nullptr || bytes <= small_share) return true;
    const std::uint64_t used = used_.load(std::memory_order_relaxed);
    return bytes <= (rest_room_ ? rest_room_(used) : room_(used));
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
        const std::uint64_t limit = bytes >= bound_ ? bound_ + small_overdraft_ : limit_of(bytes);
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

company_seen::company_seen(const memory_budget& calls) noexcept
    : images_gave_(cutl::memory_budget::given_back_by_all()), calls_gave_(calls.given_back())
{
}

bool company_seen::beside(const memory_budget& calls, std::uint64_t own) const noexcept
{
    return cutl::memory_budget::held_by_all() != 0 || calls.used() > own ||
           cutl::memory_budget::given_back_by_all() != images_gave_ || calls.given_back() != calls_gave_;
}

}  // namespace media::remoting
