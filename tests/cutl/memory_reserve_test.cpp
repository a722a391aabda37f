// The reserve read beside the process's ceilings: what the ceilings count
// of it is what it says it holds, while another thread grows and cuts it;
// and what of the process goes back at rest.

#include <cutl/memory_reserve.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <cutl/heap.hpp>

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// For its scope, a ceiling on the address space that bounds nothing (a
// sanitizer's shadow memory alone maps terabytes), under which the reserve
// holds what it is asked.
class ceiling_that_bounds_nothing {
public:
    ceiling_that_bounds_nothing()
    {
        if (::getrlimit(RLIMIT_AS, &saved_) != 0) return;
        rlimit high = saved_;
        high.rlim_cur = saved_.rlim_max == RLIM_INFINITY ? RLIM_INFINITY - 1 : saved_.rlim_max;
        set_ = ::setrlimit(RLIMIT_AS, &high) == 0;
    }
    ~ceiling_that_bounds_nothing()
    {
        if (set_) (void)::setrlimit(RLIMIT_AS, &saved_);
    }
    ceiling_that_bounds_nothing(const ceiling_that_bounds_nothing&) = delete;
    ceiling_that_bounds_nothing& operator=(const ceiling_that_bounds_nothing&) = delete;
    bool set() const noexcept { return set_; }

private:
    rlimit saved_{};
    bool set_ = false;
};

TEST(MemoryReserve, IsReadAtOneMomentWithWhatTheProcessMaps)
{
    const ceiling_that_bounds_nothing ceiling;
    ASSERT_TRUE(ceiling.set());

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
    // The reserve was seen held and given back, again and again, in a
    // process that maps something...
    EXPECT_GE(held_seen, 3000);
    EXPECT_GE(empty_seen, 3000);
    EXPECT_GT(least, 0u);
    // ...and what the process maps beside it barely moves meanwhile.
    EXPECT_LT(most - least, 16 * MiB);
}

// What the process maps now and would not at rest: the large blocks taken,
// those kept for reuse, and what the reserve holds past its part at rest.
TEST(MemoryReserve, CountsWhatGoesBackAtRest)
{
    const ceiling_that_bounds_nothing ceiling;
    ASSERT_TRUE(ceiling.set());
    const auto going = [] {
        std::uint64_t bytes = 0;
        (void)cutl::memory_reserve::read_ceilings_at_rest(bytes);
        return bytes;
    };
    const std::uint64_t before = going();

    const std::uint64_t block_bytes = cutl::large_block_size(8 * MiB);
    void* block = cutl::take_large_block(block_bytes);
    EXPECT_EQ(going(), before + block_bytes);
    const cutl::large_block_rule was = cutl::keep_large_blocks_while([]() noexcept { return true; });
    cutl::give_back_large_block(block, block_bytes);
    EXPECT_EQ(going(), before + block_bytes) << "a block kept for reuse is given back at rest too";
    cutl::drop_kept_large_blocks();
    (void)cutl::keep_large_blocks_while(was);
    EXPECT_EQ(going(), before);

    // The reserve learns that the limit is there a few times a second.
    std::uint64_t held = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (held < 16 * MiB && std::chrono::steady_clock::now() < until) {
        (void)cutl::memory_reserve::hold(16 * MiB);
        (void)cutl::memory_reserve::read_ceilings(held);
    }
    ASSERT_GE(held, 16 * MiB);
    cutl::memory_reserve::set_held_at_rest(4 * MiB);
    EXPECT_EQ(going(), before + held - 4 * MiB);
    cutl::memory_reserve::set_held_at_rest(0);
    cutl::memory_reserve::keep_at_most(0);
    EXPECT_EQ(going(), before);
}

}  // namespace
