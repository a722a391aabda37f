// The reserve read beside the process's ceilings: what the ceilings count
// of it is what it says it holds, while another thread grows and cuts it.

#include <cutl/memory_reserve.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

TEST(MemoryReserve, IsReadAtOneMomentWithWhatTheProcessMaps)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    // A ceiling that bounds nothing (a sanitizer's shadow memory alone maps
    // terabytes), under which the reserve holds what it is asked.
    rlimit high = saved;
    high.rlim_cur = saved.rlim_max == RLIM_INFINITY ? RLIM_INFINITY - 1 : saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &high), 0);

    // A stretch of 64 MiB comes and goes without end: read apart from what
    // is mapped, a reading may count it in one and not in the other.
    std::atomic<bool> stop{false};
    std::thread changing([&] {
        while (!stop.load()) {
            (void)cutl::memory_reserve::hold(64 * MiB);
            cutl::memory_reserve::keep_at_most(0);
        }
    });
    std::uint64_t least = UINT64_MAX;
    std::uint64_t most = 0;
    std::uint64_t most_held = 0;
    for (int i = 0; i < 3000; ++i) {
        std::uint64_t held = 0;
        const cutl::memory_ceilings now = cutl::memory_reserve::read_ceilings(held);
        least = std::min(least, now.address_mapped - held);
        most = std::max(most, now.address_mapped - held);
        most_held = std::max(most_held, held);
    }
    stop = true;
    changing.join();
    cutl::memory_reserve::keep_at_most(0);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    // The reserve was seen held, in a process that maps something...
    EXPECT_GE(most_held, 64 * MiB);
    EXPECT_GT(least, 0u);
    // ...and what the process maps beside it barely moves meanwhile.
    EXPECT_LT(most - least, 16 * MiB);
}

}  // namespace
