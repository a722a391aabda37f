#include <cutl/io/page_cache.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

// The resident bytes of the mapping that holds `address`, from
// /proc/self/smaps; 0 when none does.
std::uint64_t resident_bytes_around(const void* address)
{
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = start <= at && at < end;
            continue;
        }
        if (inside && line.rfind("Rss:", 0) == 0) return std::stoull(line.substr(4)) * 1024;
    }
    return 0;
}

}  // namespace

TEST(PageCache, LoadsARangeAndSaysWhenTheFileEndsFirst)
{
    zandor_test::temp_dir dir;
    const std::string path = dir / "file";
    constexpr std::uint64_t size = 300 * 1024 + 7;  // several of the loader's reads, and a part
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct range_case {
        std::uint64_t offset;
        std::uint64_t length;
        bool loaded;
    };
    const range_case cases[] = {
        {0, size, true},
        {5, 1, true},
        {64 * 1024 - 3, 200 * 1024, true},
        {size - 1, 1, true},
        {0, size + 1, false},
        {size, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cutl::io::load_pages(fd, c.offset, c.length), c.loaded) << c.offset << "+" << c.length;
        if (c.loaded) {
            EXPECT_FALSE(cutl::io::read_may_wait(fd, c.offset, c.length)) << c.offset << "+" << c.length;
        }
    }
    ::close(fd);
}

TEST(PageCache, AThreadHoldsNoBufferOfTheLoader)
{
    // Every thread of the process reserves and zeroes the static storage of
    // thread_local variables in its stack block: a loader's buffer there
    // would take that much memory in each of them, whether it loads or not.
    std::mutex mutex;
    std::condition_variable changed;
    const void* stack = nullptr;
    bool measured = false;
    std::thread idle([&] {
        int local = 0;
        std::unique_lock lock(mutex);
        stack = &local;
        changed.notify_all();
        changed.wait(lock, [&] { return measured; });
    });
    std::uint64_t resident = 0;
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stack != nullptr; });
        resident = resident_bytes_around(stack);
        measured = true;
        changed.notify_all();
    }
    idle.join();
    EXPECT_GT(resident, 0u);
    EXPECT_LT(resident, 48u * 1024) << "resident in a new thread's stack block";
}
