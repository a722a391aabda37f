#pragma once

// Runs the calling thread, and the threads it starts, on the first n
// processors that it may use now; the earlier mask comes back at the end.

#include <sched.h>

#include <cstddef>
#include <filesystem>

namespace zandor_test {

class restricted_affinity {
public:
    explicit restricted_affinity(unsigned n)
    {
        CPU_ZERO(&before_);
        if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0; cpu < CPU_SETSIZE && count_ < n; ++cpu) {
            if (!CPU_ISSET(cpu, &before_)) continue;
            CPU_SET(cpu, &fewer);
            ++count_;
        }
        restricted_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
    }
    restricted_affinity(const restricted_affinity&) = delete;
    restricted_affinity& operator=(const restricted_affinity&) = delete;
    ~restricted_affinity()
    {
        if (restricted_) sched_setaffinity(0, sizeof before_, &before_);
    }

    // False when the mask could not be changed (the test then shows nothing).
    bool restricted() const noexcept { return restricted_; }
    // The processors now allowed: n, or fewer when fewer were allowed before.
    unsigned count() const noexcept { return count_; }
    // How many the mask allowed before.
    unsigned before() const noexcept { return static_cast<unsigned>(CPU_COUNT(&before_)); }

private:
    cpu_set_t before_;
    unsigned count_ = 0;
    bool restricted_ = false;
};

// The threads of this process now.
inline std::size_t thread_count()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace zandor_test
