#pragma once

// The ceiling of the allocation-failure tests: every allocation past it
// fails, as it does under an address-space limit. The program replaces the
// global operator new, the C library's aligned_alloc (asio's handler
// memory) and pthread_create to put it in place (ceiling.cpp), which is why
// it stands alone.

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace zandor_test {

// While armed, the calling thread may hold at most `limit` bytes more than it
// held when armed; memory it frees meanwhile makes room again.
// Or, with a count, the count-th allocation of the thread fails (and as many
// after it as the burst holds), and those before and after go through:
// leveldb's own allocations among them, as a moment's shortage meets them.
// Or memory runs out at the count-th allocation: from there on the limit is
// what the thread held then. Unlike a limit in bytes, this meets the same
// allocations in every build.
// Or, on every thread at once, the allocations of all threads are counted
// together and a run of them fails from the count-th on: for the hand-overs
// between a service's threads, whichever thread makes the allocation.
// A failed allocation is offered to the new_handler first, as the standard
// operator new does (ceiling.cpp): the service's lends from the memory
// reserve, or waits for room, to a thread inside leveldb. Memory that stays
// short on this thread alone would keep such a thread waiting: a limit in
// bytes passes over leveldb's allocations.
struct ceiling {
    static inline thread_local bool armed = false;
    static inline thread_local std::int64_t held = 0;
    static inline thread_local std::int64_t peak = 0;
    static inline thread_local std::int64_t limit = 0;
    static inline thread_local std::uint64_t refused = 0;
    static inline thread_local bool counting = false;    // by count, not by bytes
    static inline thread_local std::uint64_t count = 0;  // the one that fails; 0 for none
    static inline thread_local std::uint64_t burst = 1;  // how many fail from there
    static inline thread_local std::uint64_t made = 0;   // allocations counted since armed
    // Each thread started while it is not 0 fails its allocation of that
    // count, as a thread made at a start first runs once memory is short
    // (ceiling.cpp arms it as it starts, before its own code). Counted: the
    // threads so started, and the allocations refused on them.
    static inline std::atomic<std::uint64_t> new_threads_fail_at{0};
    static inline std::atomic<std::uint64_t> new_threads_started{0};
    static inline std::atomic<std::uint64_t> new_threads_refused{0};
    static inline thread_local bool new_thread = false;

    static void arm(std::int64_t bytes) noexcept
    {
        void* first[1];
        (void)::backtrace(first, 1);  // loads what in_store needs once, before the ceiling
        held = peak = 0;
        limit = bytes;
        refused = 0;
        counting = false;
        count = made = 0;
        burst = 1;
        armed = true;
    }
    // Counts allocations, and with nth fails the nth and the `failing` - 1
    // after it; 0 counts only.
    static void fail_at(std::uint64_t nth, std::uint64_t failing = 1) noexcept
    {
        arm(INT64_MAX);
        counting = true;
        count = nth;
        burst = failing;
    }
    // Runs out at the nth allocation; 0 counts them only.
    static void run_out_at(std::uint64_t nth) noexcept
    {
        arm(INT64_MAX);
        count = nth;
    }
    static void disarm() noexcept { armed = false; }

    static inline std::atomic<bool> everywhere{false};
    static inline std::atomic<std::uint64_t> everywhere_first{0};  // 0 counts only
    static inline std::atomic<std::uint64_t> everywhere_failing{0};
    static inline std::atomic<std::uint64_t> everywhere_made{0};
    static inline std::atomic<std::uint64_t> everywhere_refused{0};
    // Fails `failing` allocations of any thread from the nth counted on; 0
    // counts them only.
    static void fail_everywhere_at(std::uint64_t nth, std::uint64_t failing = 1) noexcept
    {
        void* first[1];
        (void)::backtrace(first, 1);
        everywhere_made = 0;
        everywhere_refused = 0;
        everywhere_first = nth;
        everywhere_failing = failing;
        everywhere = true;
    }
    static void disarm_everywhere() noexcept { everywhere = false; }

    static bool refuses(std::size_t size) noexcept
    {
        if (everywhere.load(std::memory_order_relaxed)) {
            const std::uint64_t n = ++everywhere_made;
            const std::uint64_t first = everywhere_first.load(std::memory_order_relaxed);
            if (first != 0 && n >= first && n - first < everywhere_failing.load(std::memory_order_relaxed)) {
                ++everywhere_refused;
                return true;
            }
        }
        if (!armed) return false;
        if (new_thread) {
            if (in_store() || ++made != count) return false;
            // Its one refusal made: the thread's later allocations go
            // through without the cost of looking at their frames.
            armed = false;
            new_threads_refused.fetch_add(1);
            return true;
        }
        if (counting) return ++made >= count && made - count < burst && count != 0;
        if (++made == count) limit = held;
        return held + static_cast<std::int64_t>(size) > limit && !in_store();
    }
    // Whether the allocation is made by leveldb or by what it calls.
    static bool in_store() noexcept
    {
        void* frames[48];
        const int depth = ::backtrace(frames, 48);
        for (int i = 1; i < depth; ++i) {
            Dl_info info{};
            if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
            const std::string_view file(info.dli_fname);
            if (file.find("libleveldb") != std::string_view::npos || file.find("libsnappy") != std::string_view::npos)
                return true;
        }
        return false;
    }
};

}  // namespace zandor_test
