#include "ceiling.hpp"

#include <malloc.h>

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
