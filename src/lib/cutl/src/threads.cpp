#include <cutl/threads.hpp>

#include <pthread.h>

namespace cutl {

void thread::name_this_thread(const char* name) noexcept
{
    // The calling thread's own name is set through prctl: nothing allocated.
    (void)::pthread_setname_np(::pthread_self(), name);
}

}  // namespace cutl
