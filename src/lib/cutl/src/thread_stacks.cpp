/*
 * Changes only the stack size in the process-wide defaults for new threads; on false those
 * defaults stay as they were.
 */
#include <cutl/thread_stacks.hpp>

#include <pthread.h>

namespace cutl {

bool size_thread_stacks(std::size_t bytes) noexcept
{
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) != 0) return false;
    const bool sized =
        ::pthread_attr_setstacksize(&attributes, bytes) == 0 && ::pthread_setattr_default_np(&attributes) == 0;
    ::pthread_attr_destroy(&attributes);
    return sized;
}

}  // namespace cutl
