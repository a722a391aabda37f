#include "ceiling.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

using zandor_test::ceiling;

void* allocate(std::size_t size, bool nothrow)
{
    if (size == 0) size = 1;
    if (ceiling::refuses(size)) {
        ++ceiling::refused;
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size);
    if (!p) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    if (ceiling::armed) {
        ceiling::held += static_cast<std::int64_t>(::malloc_usable_size(p));
        if (ceiling::held > ceiling::peak) ceiling::peak = ceiling::held;
    }
    return p;
}

void deallocate(void* p) noexcept
{
    if (!p) return;
    if (ceiling::armed) ceiling::held -= static_cast<std::int64_t>(::malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, true); }
void operator delete(void* p) noexcept { deallocate(p); }
void operator delete[](void* p) noexcept { deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deallocate(p); }

// The C library records the destructor of a thread's object the first time
// the thread touches it, in memory of its own that the ceiling cannot
// refuse, and ends the process when that finds none. The compiler's calls
// come here first: the record's room is asked of the ceiling, and the end
// is the C library's.
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso) noexcept;
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso) noexcept
{
    void* record = allocate(4 * sizeof(void*), true);
    if (!record) {
        std::fputs("Fatal glibc error: failed to register TLS destructor: out of memory\n", stderr);
        std::abort();
    }
    deallocate(record);
    return __cxa_thread_atexit_impl(destructor, object, dso);
}
