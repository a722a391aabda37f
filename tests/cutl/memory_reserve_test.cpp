// The reserve read beside the process's ceilings: what the ceilings count
// of it is what it says it holds, while another thread grows and cuts it.

#include <cutl/memory_reserve.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    // is mapped, a reading may count it in one and not in the other. Each
    // state is kept until a reading has ended since it began: the thread
    // that changes it would otherwise mostly take the lock straight back,
    // and a reader on a busy machine might never see it held.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> readings{0};
    const auto after_a_reading = [&] {
        const std::uint64_t seen = readings.load();
        while (readings.load() == seen && !stop.load()) std::this_thread::yield();
    };
    std::thread changing([&] {
        while (!stop.load()) {
            (void)cutl::memory_reserve::hold(64 * MiB);
            after_a_reading();
            cutl::memory_reserve::keep_at_most(0);
            after_a_reading();
        }
    });
    std::uint64_t least = UINT64_MAX;
    std::uint64_t most = 0;
    // Readings that found the reserve held, and found it given back.
    int held_seen = 0;
    int empty_seen = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((held_seen < 3000 || empty_seen < 3000) && std::chrono::steady_clock::now() < until) {
        std::uint64_t held = 0;
        const cutl::memory_ceilings now = cutl::memory_reserve::read_ceilings(held);
        readings.fetch_add(1);
        least = std::min(least, now.address_mapped - held);
        most = std::max(most, now.address_mapped - held);
        ++(held >= 64 * MiB ? held_seen : empty_seen);
    }
    stop = true;
    changing.join();
    cutl::memory_reserve::keep_at_most(0);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    // The reserve was seen held and given back, again and again, in a
    // process that maps something...
    EXPECT_GE(held_seen, 3000);
    EXPECT_GE(empty_seen, 3000);
    EXPECT_GT(least, 0u);
    // ...and what the process maps beside it barely moves meanwhile.
    EXPECT_LT(most - least, 16 * MiB);
}

}  // namespace
