#include <cutl/processors.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

namespace cutl {

unsigned usable_processors() noexcept
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A mask wider than cpu_set_t (more than 1024 processors) fails here.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace cutl
