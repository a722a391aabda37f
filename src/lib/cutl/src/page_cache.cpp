#include <cutl/io/page_cache.hpp>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

namespace cutl::io {

namespace {

// The system call that counts a range's pages in memory (Linux 6.5), which
// the C library of Debian 12 does not name yet.
#ifndef SYS_cachestat
constexpr long cachestat_call = 451;
#else
constexpr long cachestat_call = SYS_cachestat;
#endif

struct cachestat_range {
    std::uint64_t off;
    std::uint64_t len;
};

struct cachestat_counts {
    std::uint64_t nr_cache;
    std::uint64_t nr_dirty;
    std::uint64_t nr_writeback;
    std::uint64_t nr_evicted;
    std::uint64_t nr_recently_evicted;
};

std::atomic<bool> cachestat_missing{false};

// A byte read only when its page is in memory: 1 when it is, 0 when it is
// not, -1 when the file system cannot tell.
int byte_in_memory(int fd, std::uint64_t offset) noexcept
{
    char byte = 0;
    iovec part{&byte, 1};
    ssize_t n = -1;
    do {
        n = ::preadv2(fd, &part, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return 1;  // read, or past the end: nothing to wait for
    return errno == EAGAIN ? 0 : -1;
}

bool kept_in_memory(int fd) noexcept
{
    struct statfs status {};
    return ::fstatfs(fd, &status) == 0 && (status.f_type == TMPFS_MAGIC || status.f_type == RAMFS_MAGIC);
}

}  // namespace

bool read_may_wait(int fd, std::uint64_t offset, std::uint64_t length) noexcept
{
    if (length == 0) return false;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (!cachestat_missing.load(std::memory_order_relaxed)) {
        cachestat_range range{offset, length};
        cachestat_counts counts{};
        if (::syscall(cachestat_call, fd, &range, &counts, 0) == 0)
            return counts.nr_cache < (offset + length - 1) / page - offset / page + 1;
        if (errno == ENOSYS) cachestat_missing.store(true, std::memory_order_relaxed);
    }
    // The first and last pages tell, as the system reads a file's pages in
    // runs.
    const int first = byte_in_memory(fd, offset);
    const int last = first == 1 ? byte_in_memory(fd, offset + length - 1) : first;
    if (last >= 0) return last == 0;
    return !kept_in_memory(fd);
}

bool load_pages(int fd, std::uint64_t offset, std::uint64_t length) noexcept
{
    // The system reads the whole range in large requests meanwhile.
    (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
    // The reads below wait for the pages; what they copy is thrown away.
    // The buffer lives for the call alone: one kept by every thread (a
    // thread_local) would be in every thread's stack block and memory.
    // Without the heap's, a page of the stack does, in more reads.
    constexpr std::size_t piece = 64 << 10;
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[piece]);
    char page[4096];
    char* const into = buffer ? buffer.get() : page;
    const std::size_t size = buffer ? piece : sizeof page;
    while (length != 0) {
        const ssize_t n = ::pread(fd, into, std::min<std::uint64_t>(length, size), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace cutl::io
