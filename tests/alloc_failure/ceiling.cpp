#include "ceiling.hpp"

#include <cutl/memory_reserve.hpp>

#include <malloc.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

using zandor_test::ceiling;

// As the standard operator new: a refusal goes to the new_handler, which
// makes room and has the allocation tried again, or throws.
void* allocate(std::size_t size, bool nothrow)
{
    if (size == 0) size = 1;
    for (;;) {
        void* p = nullptr;
        if (ceiling::refuses(size))
            ++ceiling::refused;
        else
            p = std::malloc(size);
        if (p) {
            if (ceiling::armed) {
                ceiling::held += static_cast<std::int64_t>(::malloc_usable_size(p));
                if (ceiling::held > ceiling::peak) ceiling::peak = ceiling::held;
            }
            return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (!handler) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
        if (!nothrow) {
            handler();
            continue;
        }
        try {
            handler();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
}

// The service's, set as it starts.
[[maybe_unused]] const bool lending = (cutl::memory_reserve::lend_on_shortage(), true);

void deallocate(void* p) noexcept
{
    if (!p) return;
    if (ceiling::armed) ceiling::held -= static_cast<std::int64_t>(::malloc_usable_size(p));
    std::free(p);
}

struct new_thread_start {
    void* (*start)(void*);
    void* arg;
    std::uint64_t fail_at;
};

void* start_new_thread(void* given)
{
    const new_thread_start s = *static_cast<new_thread_start*>(given);
    std::free(given);
    ceiling::fail_at(s.fail_at);
    ceiling::new_thread = true;
    return s.start(s.arg);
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

// asio's handler memory is aligned, asked of the C library: refused as the
// rest, and not counted in what the thread holds, as the C library frees it.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    using aligned_function = void* (*)(std::size_t, std::size_t);
    static const auto aligned = reinterpret_cast<aligned_function>(::dlsym(RTLD_NEXT, "aligned_alloc"));
    if (ceiling::refuses(size)) {
        ++ceiling::refused;
        errno = ENOMEM;
        return nullptr;
    }
    return aligned(alignment, size);
}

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

// Every thread of the program is made here, whoever makes it (std::thread,
// boost::thread): one made while new_threads_fail_at is set is armed before
// anything of its own runs.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* arg)
{
    using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<create_function>(::dlsym(RTLD_NEXT, "pthread_create"));
    const std::uint64_t fail_at = ceiling::new_threads_fail_at.load();
    if (fail_at == 0) return create(thread, attributes, start, arg);
    auto* s = static_cast<new_thread_start*>(std::malloc(sizeof(new_thread_start)));
    if (!s) return EAGAIN;
    *s = new_thread_start{start, arg, fail_at};
    const int made = create(thread, attributes, &start_new_thread, s);
    if (made == 0)
        ceiling::new_threads_started.fetch_add(1);
    else
        std::free(s);
    return made;
}
