// Preloaded into a program (LD_PRELOAD), fails chosen allocations once a
// test arms it: the nth made by any thread after the arming, or a run of
// them from there. The test drives it through a small file named by
// ZANDOR_FAILING_ALLOC_CONTROL that both map (struct control): it stays
// idle until armed, so that the program's start is not swept.
// malloc, calloc, realloc and the aligned forms fail; operator new goes
// through malloc. What the C library allocates for itself (its own valloc,
// its internal buffers) passes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

// The layout of the control file, 8-byte fields in the machine's order.
struct control {
    uint64_t armed;        // the test's: nonzero while allocations are counted
    uint64_t first;        // the test's: the first to fail, counted from 1; 0 counts only
    uint64_t failing;      // the test's: how many fail from there
    uint64_t made;         // counted since the test last set it to 0
    uint64_t failed;       // failed since the test last set it to 0
    uint64_t in_store;     // how many of those failed leveldb asked for
};

static struct control* shared;
static __thread int inside;  // the check's own allocations pass

static void map_control(void) __attribute__((constructor));
static void map_control(void)
{
    const char* path = getenv("ZANDOR_FAILING_ALLOC_CONTROL");
    if (!path) return;
    // What the failure's backtrace needs is loaded now, not at the first failure.
    void* first[1];
    (void)backtrace(first, 1);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* mapped = mmap(NULL, sizeof(struct control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped != MAP_FAILED) shared = mapped;
}

// Whether leveldb, or snappy under it, made the allocation.
static int made_by_store(void)
{
    void* frames[64];
    const int depth = backtrace(frames, 64);
    for (int i = 2; i < depth; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0 || !info.dli_fname) continue;
        if (strstr(info.dli_fname, "libleveldb") || strstr(info.dli_fname, "libsnappy")) return 1;
    }
    return 0;
}

static int refuses(void)
{
    struct control* c = shared;
    if (!c || !__atomic_load_n(&c->armed, __ATOMIC_ACQUIRE) || inside) return 0;
    const uint64_t n = __atomic_add_fetch(&c->made, 1, __ATOMIC_RELAXED);
    const uint64_t first = __atomic_load_n(&c->first, __ATOMIC_RELAXED);
    const uint64_t failing = __atomic_load_n(&c->failing, __ATOMIC_RELAXED);
    uint64_t failed = __atomic_load_n(&c->failed, __ATOMIC_RELAXED);
    if (first == 0 || n < first || failed >= failing) return 0;
    // Only the candidates pay for the look at their callers.
    inside = 1;
    const int store = made_by_store();
    inside = 0;
    while (failed < failing)
        if (__atomic_compare_exchange_n(&c->failed, &failed, failed + 1, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            if (store) __atomic_add_fetch(&c->in_store, 1, __ATOMIC_RELAXED);
            errno = ENOMEM;
            return 1;
        }
    return 0;
}

void* malloc(size_t size)
{
    return refuses() ? NULL : __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    return refuses() ? NULL : __libc_calloc(count, size);
}

void* realloc(void* block, size_t size)
{
    // A realloc to nothing frees: it cannot fail.
    if (size != 0 && refuses()) return NULL;
    return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size)
{
    return refuses() ? NULL : __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void** block, size_t alignment, size_t size)
{
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* made = memalign(alignment, size);
    if (!made) return ENOMEM;
    *block = made;
    return 0;
}
