#include <cutl/memory_reserve.hpp>

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include <cutl/heap.hpp>
#include <cutl/memory_ceiling.hpp>

namespace cutl {

namespace {

// Lent a piece at a time: an allocation larger than one asks again.
constexpr std::uint64_t lent_piece = std::uint64_t{2} << 20;
constexpr std::uint64_t grain = std::uint64_t{1} << 20;
constexpr std::uint64_t page = 4096;

std::uint64_t round_up(std::uint64_t bytes, std::uint64_t to) noexcept { return (bytes + to - 1) / to * to; }

// Whether the address space is limited, looked at anew a few times a second
// at most: every write and read of a store asks, and the limit seldom
// changes. The kernel's coarse clock is read in a few nanoseconds.
bool limited() noexcept
{
    static std::atomic<std::int64_t> looked{0};
    static std::atomic<bool> was{false};
    timespec clock{};
    (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &clock);
    const std::int64_t now = std::int64_t{clock.tv_sec} * 1000 + clock.tv_nsec / 1000000;  // ms
    constexpr std::int64_t between = 50;
    const std::int64_t last = looked.load(std::memory_order_relaxed);
    if (last != 0 && now - last < between) return was.load(std::memory_order_relaxed);
    const bool is = address_space_limited();
    was.store(is, std::memory_order_relaxed);
    looked.store(now, std::memory_order_relaxed);
    return is;
}

// What of the heap goes back once the work under way ends: its blocks
// mapped apart (values, replies), the large blocks and those kept for reuse.
std::uint64_t gone_from_heap() noexcept { return heap_mapped_apart() + large_blocks_held() + kept_large_blocks(); }

// Mappings that nothing may touch, which count in the address space as
// they stand. Every one but the last is whole: lending cuts the last.
class reserve {
public:
    bool hold(std::uint64_t bytes) noexcept
    {
        if (held_.load(std::memory_order_relaxed) >= bytes || !limited()) return true;
        if (hold_mapping(bytes)) return true;
        // Outside the lock: a kept block's cache may borrow as it grows.
        drop_kept_large_blocks();
        return hold_mapping(bytes);
    }

    bool hold_mapping(std::uint64_t bytes) noexcept
    {
        const std::lock_guard lock(mutex_);
        while (held_.load(std::memory_order_relaxed) < bytes) {
            const std::uint64_t more = round_up(bytes - held_.load(std::memory_order_relaxed), grain);
            if (count_ == pieces_.size()) return false;
            void* at = ::mmap(nullptr, more, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (at == MAP_FAILED) return false;
            pieces_[count_++] = {static_cast<char*>(at), more};
            held_.fetch_add(more, std::memory_order_relaxed);
        }
        return true;
    }

    void keep_at_most(std::uint64_t bytes) noexcept
    {
        // Asked after every piece of work: the lock only when there is
        // something to give back.
        if (held_.load(std::memory_order_relaxed) <= bytes) return;
        const std::lock_guard lock(mutex_);
        while (held_.load(std::memory_order_relaxed) > bytes) cut(held_.load(std::memory_order_relaxed) - bytes);
    }

    bool lend() noexcept
    {
        const std::lock_guard lock(mutex_);
        if (count_ == 0) return false;
        cut(lent_piece);
        return true;
    }

    void set_held_at_rest(std::uint64_t bytes) noexcept { at_rest_.store(bytes, std::memory_order_relaxed); }

    std::uint64_t held_at_rest() const noexcept
    {
        return std::min(held_.load(std::memory_order_relaxed), at_rest_.load(std::memory_order_relaxed));
    }

    // The ceilings, with the heap's blocks that go at rest (gone_from_heap)
    // and the reserve's bytes.
    memory_ceilings read_with_heap(std::uint64_t& heap, std::uint64_t& held) noexcept
    {
        // The heap's figures are read apart from the reserve's lock, which
        // a borrower takes with the heap's own locks held; before and after
        // the process's size, so that a block mapped or given back
        // meanwhile is counted as the size counts it.
        const std::uint64_t before = gone_from_heap();
        const memory_ceilings now = read_ceilings(held);
        heap = std::max(before, gone_from_heap());
        return now;
    }

    memory_ceilings read_ceilings_at_rest(std::uint64_t& going) noexcept
    {
        std::uint64_t heap = 0;
        std::uint64_t held = 0;
        const memory_ceilings now = read_with_heap(heap, held);
        going = heap + held - std::min(held, at_rest_.load(std::memory_order_relaxed));
        return now;
    }

    bool could_hold_at_rest(std::uint64_t bytes) noexcept
    {
        std::uint64_t heap = 0;
        std::uint64_t held = 0;
        const memory_ceilings now = read_with_heap(heap, held);
        if (now.address_limit == unbounded_bytes) return true;
        // The process at rest beside the reserve, which is then to hold
        // the bytes.
        const std::uint64_t resting = now.address_mapped - std::min(now.address_mapped, heap + held);
        return resting <= now.address_limit && bytes <= now.address_limit - resting;
    }

    // Read under the lock, so that no mapping of the reserve comes or goes
    // between the process's size and the count.
    memory_ceilings read_ceilings(std::uint64_t& held) noexcept
    {
        // The first reading looks up the cgroups, which allocates: never
        // under the lock, which a lend to a borrower takes.
        static const bool looked_up = (read_memory_ceilings(), true);
        (void)looked_up;
        const std::lock_guard lock(mutex_);
        const memory_ceilings now = read_memory_ceilings();
        held = held_.load(std::memory_order_relaxed);
        return now;
    }

private:
    struct mapping {
        char* start;
        std::uint64_t bytes;
    };

    // Unmaps up to that many bytes from the end of the last mapping.
    void cut(std::uint64_t bytes) noexcept
    {
        mapping& last = pieces_[count_ - 1];
        const std::uint64_t taken = std::min(round_up(bytes, page), last.bytes);
        (void)::munmap(last.start + (last.bytes - taken), taken);
        last.bytes -= taken;
        held_.fetch_sub(taken, std::memory_order_relaxed);
        if (last.bytes == 0) --count_;
    }

    std::mutex mutex_;
    std::array<mapping, 64> pieces_{};
    std::size_t count_ = 0;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> at_rest_{0};
};

reserve& the_reserve() noexcept
{
    static reserve kept;
    return kept;
}

thread_local unsigned borrowing = 0;
// The innermost borrowing scope's bound, and what it has waited so far.
thread_local std::chrono::milliseconds longest_wait = reserve_borrowing::no_end;
thread_local std::chrono::steady_clock::duration waited{};

// operator new's: room for the borrower, whose allocation is then tried
// again, or the refusal it would have met. A borrower is inside a library
// that cannot be unwound: where nothing is left to lend, it waits for
// others to give room back (or, with no limit, for the moment to pass).
void lend_or_refuse()
{
    if (borrowing == 0) throw std::bad_alloc();
    if (the_reserve().lend()) return;
    if (longest_wait != reserve_borrowing::no_end && waited >= longest_wait) throw std::bad_alloc();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waited += std::chrono::steady_clock::now() - start;
}

}  // namespace

namespace memory_reserve {

bool in_force() noexcept { return limited(); }

bool hold(std::uint64_t bytes) noexcept { return the_reserve().hold(bytes); }

void keep_at_most(std::uint64_t bytes) noexcept { the_reserve().keep_at_most(bytes); }

memory_ceilings read_ceilings(std::uint64_t& held) noexcept { return the_reserve().read_ceilings(held); }

void set_held_at_rest(std::uint64_t bytes) noexcept { the_reserve().set_held_at_rest(bytes); }

std::uint64_t held_at_rest() noexcept { return the_reserve().held_at_rest(); }

memory_ceilings read_ceilings_at_rest(std::uint64_t& going) noexcept
{
    return the_reserve().read_ceilings_at_rest(going);
}

bool could_hold_at_rest(std::uint64_t bytes) noexcept { return the_reserve().could_hold_at_rest(bytes); }

void lend_on_shortage() noexcept
{
    (void)the_reserve();
    std::set_new_handler(&lend_or_refuse);
}

}  // namespace memory_reserve

reserve_borrowing::reserve_borrowing(std::chrono::milliseconds longest) noexcept
    : outer_longest_(longest_wait), outer_waited_(waited)
{
    ++borrowing;
    longest_wait = longest;
    waited = {};
}

reserve_borrowing::~reserve_borrowing()
{
    --borrowing;
    longest_wait = outer_longest_;
    waited = outer_waited_;
}

}  // namespace cutl
