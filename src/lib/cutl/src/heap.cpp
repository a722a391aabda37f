#include <cutl/heap.hpp>

#include <malloc.h>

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
    ::malloc_trim(0);
#endif
}

}  // namespace cutl
