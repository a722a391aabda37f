#include <cutl/heap.hpp>

#include <malloc.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define CUTL_HEAP_IS_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUTL_HEAP_IS_SANITIZERS 1
#endif
#endif

namespace cutl {

void trim_heap() noexcept
{
#ifndef CUTL_HEAP_IS_SANITIZERS
    // malloc_trim gives back the free pages inside every arena and the end
    // of the main one; the end of a thread's own arena goes only when a
    // large block is freed in it, as one is here, in the calling thread's.
    if (void* large = std::malloc(64 * 1024)) {
        asm volatile("" : : "r"(large) : "memory");  // kept, not folded away
        std::free(large);
    }
    ::malloc_trim(0);
#endif
}

void share_heap() noexcept
{
#ifndef CUTL_HEAP_IS_SANITIZERS
    (void)::mallopt(M_ARENA_MAX, 1);
    (void)::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
#endif
}

}  // namespace cutl
