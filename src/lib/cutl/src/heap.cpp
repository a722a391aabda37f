#include <cutl/heap.hpp>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define CUTL_HEAP_IS_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUTL_HEAP_IS_SANITIZERS 1
#endif
#endif

namespace cutl {

namespace {

std::atomic<int> shortage_exit_code{1};

// All of it, without allocating.
void write_whole(int fd, const char* text, std::size_t length) noexcept
{
    while (length != 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

constexpr std::uint64_t huge_page = std::uint64_t{2} << 20;
// What stays mapped for the next image once its blocks are given back.
constexpr std::uint64_t kept_limit = std::uint64_t{64} << 20;

// Freed large blocks, oldest first, for the next block of their size or
// less: pages kept are neither faulted in nor zeroed again.
class block_cache {
public:
    void* take(std::uint64_t bytes)
    {
        void* block = nullptr;
        std::uint64_t found = 0;
        {
            std::lock_guard lock(mutex_);
            std::size_t best = kept_.size();
            for (std::size_t i = 0; i < kept_.size(); ++i) {
                if (kept_[i].bytes >= bytes && (best == kept_.size() || kept_[i].bytes < kept_[best].bytes)) best = i;
            }
            if (best != kept_.size()) {
                block = kept_[best].data;
                found = kept_[best].bytes;
                kept_bytes_ -= found;
                leaving_ += found - std::min(found, bytes);
                kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
            }
        }
        if (block) {
            if (found > bytes) {
                (void)::munmap(static_cast<char*>(block) + bytes, found - bytes);
                leaving_ -= found - bytes;
            }
            return block;
        }
        return map(bytes);
    }

    void give_back(void* data, std::uint64_t bytes) noexcept
    {
        const auto keeping = keeping_.load();
        if (!keeping || !keeping()) {
            (void)::munmap(data, bytes);
            return;
        }
        std::vector<kept> gone;
        {
            std::lock_guard lock(mutex_);
            try {
                kept_.push_back({data, bytes});
                kept_bytes_ += bytes;
            } catch (...) {
                gone.push_back({data, bytes});
                leaving_ += bytes;
            }
            while (kept_bytes_ > kept_limit && !kept_.empty()) {
                kept_bytes_ -= kept_.front().bytes;
                try {
                    gone.push_back(kept_.front());
                    leaving_ += kept_.front().bytes;
                } catch (...) {
                    (void)::munmap(kept_.front().data, kept_.front().bytes);
                }
                kept_.erase(kept_.begin());
            }
        }
        unmap(gone);
    }

    // Those being unmapped among them: still in the process's size.
    std::uint64_t kept_bytes() noexcept
    {
        std::lock_guard lock(mutex_);
        return kept_bytes_ + leaving_.load();
    }

    void clear() noexcept
    {
        std::vector<kept> gone;
        {
            std::lock_guard lock(mutex_);
            gone.swap(kept_);
            leaving_ += kept_bytes_;
            kept_bytes_ = 0;
        }
        unmap(gone);
    }

    std::atomic<large_block_rule> keeping_{nullptr};

private:
    struct kept {
        void* data;
        std::uint64_t bytes;
    };

    // A block of several huge pages is aligned to one, so that every 2 MiB
    // of it can be one.
    static void* map(std::uint64_t bytes)
    {
        const bool huge = bytes >= 2 * huge_page;
        const std::uint64_t extra = huge ? huge_page : 0;
        void* raw = ::mmap(nullptr, bytes + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        if (!huge) return raw;
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const auto begin = (start + huge_page - 1) & ~(huge_page - 1);
        if (begin > start) (void)::munmap(raw, begin - start);
        const std::uint64_t after = start + bytes + extra - (begin + bytes);
        if (after) (void)::munmap(reinterpret_cast<void*>(begin + bytes), after);
        void* block = reinterpret_cast<void*>(begin);
        (void)::madvise(block, bytes, MADV_HUGEPAGE);
        return block;
    }

    // Unmapped outside the lock, counted until they are.
    void unmap(const std::vector<kept>& gone) noexcept
    {
        for (const kept& k : gone) {
            (void)::munmap(k.data, k.bytes);
            leaving_ -= k.bytes;
        }
    }

    std::mutex mutex_;
    std::vector<kept> kept_;
    std::uint64_t kept_bytes_ = 0;
    std::atomic<std::uint64_t> leaving_{0};
};

block_cache& large_blocks()
{
    static block_cache* cache = new block_cache;  // outlives every static buffer
    return *cache;
}

std::atomic<std::uint64_t> large_blocks_in_use{0};

}  // namespace

bool out_of_memory(const std::exception& e) noexcept
{
    if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
    int code = 0;
    if (const auto* failed = dynamic_cast<const std::system_error*>(&e))
        code = failed->code().value();
    else if (const auto* failed_boost = dynamic_cast<const boost::system::system_error*>(&e))
        code = failed_boost->code().value();
    return code == EAGAIN || code == ENOMEM;
}

bool is_large_block(std::uint64_t bytes) noexcept
{
#ifdef CUTL_HEAP_IS_SANITIZERS
    // The sanitizer's heap checks every access to an image's pixels.
    (void)bytes;
    return false;
#else
    return bytes >= large_block_min;
#endif
}

std::uint64_t large_block_size(std::uint64_t bytes) noexcept
{
    constexpr std::uint64_t page_run = std::uint64_t{64} << 10;
    const std::uint64_t unit = bytes >= 2 * huge_page ? huge_page : page_run;
    return (bytes + unit - 1) & ~(unit - 1);
}

// Counted while mapped, and a while before and after: whoever reads the
// count beside the process's size finds every block the size holds in it.
void* take_large_block(std::uint64_t bytes)
{
    large_blocks_in_use += bytes;
    try {
        return large_blocks().take(bytes);
    } catch (...) {
        large_blocks_in_use -= bytes;
        throw;
    }
}

void* grow_large_block(void* block, std::uint64_t bytes, std::uint64_t to)
{
    // Moved by the page tables, as realloc moves its mapped blocks: neither
    // copied nor mapped twice.
    large_blocks_in_use += to;
    void* grown = ::mremap(block, bytes, to, MREMAP_MAYMOVE);
    large_blocks_in_use -= grown == MAP_FAILED ? to : bytes;
    if (grown == MAP_FAILED) throw std::bad_alloc();
    if (to >= 2 * huge_page) (void)::madvise(grown, to, MADV_HUGEPAGE);
    return grown;
}

void give_back_large_block(void* block, std::uint64_t bytes) noexcept
{
    if (!block) return;
    large_blocks().give_back(block, bytes);
    large_blocks_in_use -= bytes;
}

std::uint64_t large_blocks_held() noexcept { return large_blocks_in_use.load(); }

std::uint64_t heap_mapped_apart() noexcept
{
#ifdef CUTL_HEAP_IS_SANITIZERS
    return 0;
#else
    return ::mallinfo2().hblkhd;
#endif
}

large_block_rule keep_large_blocks_while(large_block_rule keeping) noexcept
{
    return large_blocks().keeping_.exchange(keeping);
}

std::uint64_t kept_large_blocks() noexcept { return large_blocks().kept_bytes(); }

void drop_kept_large_blocks() noexcept { large_blocks().clear(); }

void trim_heap() noexcept
{
    drop_kept_large_blocks();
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

#ifndef CUTL_HEAP_IS_SANITIZERS
namespace {

// Whether a limit on the address space is near enough that what the heap
// reserves or keeps is room the work loses: below 2 GiB (see share_heap).
bool address_limit_is_near() noexcept
{
    constexpr rlim_t far_limit = rlim_t{2} << 30;
    rlimit limit{};
    return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur < far_limit;
}

// glibc reads both before main.
bool heap_arenas_set_by_user() noexcept
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return std::getenv("MALLOC_ARENA_MAX") ||
           (tunables && std::string_view(tunables).find("glibc.malloc.arena_max") != std::string_view::npos);
}

}  // namespace
#endif

void share_heap() noexcept
{
#ifndef CUTL_HEAP_IS_SANITIZERS
    if (heap_arenas_set_by_user()) return;
    // Without a limit, eight: one arena for every thread made a large
    // photograph's tile encoders wait for each other's small blocks (its
    // review took a quarter longer), and reserved space costs nothing.
    // Under a near one, the main arena alone, which grows by what it holds.
    // A second one took 64 MiB of the limit from the images, so that from
    // some 250 MB a higher limit scanned fewer photographs than a lower
    // one. Below that glibc cannot reserve it (128 MiB at once, to align
    // it): a thread then maps every block it allocates apart and tries
    // again at each one, and that transient reservation took the room of
    // threads being made, so that starts failed now and then. Scans of
    // photographs take as long on one as on two (bench/bench_ceiling.sh).
    // Eight reserve 448 MiB more at rest (604 MiB against 156): under
    // 700 MB a large photograph's review then ran short, under 1 GB the
    // images had less than their 320 MiB and a scan took 1.1 times as
    // long; from 1.5 GB scans and reviews took as long with eight as with
    // one, and eight reviewed a fifth faster without a limit. From 2 GiB
    // the images (320 MiB), the calls' budget (512 MiB) and the arenas fit
    // side by side (bench/workflows_client.py, MALLOC_ARENA_MAX 1 and 8).
    (void)::mallopt(M_ARENA_MAX, address_limit_is_near() ? 1 : 8);
#endif
}

void map_large_allocations() noexcept
{
#ifndef CUTL_HEAP_IS_SANITIZERS
    // glibc raises its threshold to the size of each mapped block freed, up
    // to 32 MiB, after which such blocks come from the arenas, and stay
    // there once freed until a trim.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(large_block_min));
    // A threshold set turns off the rule that moves the trimming with it,
    // which leaves 128 KiB: every block of a few hundred KiB freed at the
    // top of an arena was given back and faulted in again at the next one
    // (bench/bench_heap.sh). glibc's rule trims past twice its threshold;
    // what a trim leaves serves any block below it. Under a near limit a
    // trim leaves glibc's own pad: a free top kept is room that calls and
    // starts lose (a start needed a MB more, a call under no room found
    // some), and the scan's faults fell as far without it.
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * large_block_min));
    if (!address_limit_is_near()) (void)::mallopt(M_TOP_PAD, static_cast<int>(large_block_min));
#endif
}

void set_shortage_exit_code(int code) noexcept { shortage_exit_code.store(code, std::memory_order_relaxed); }

void end_for_shortage(const char* text) noexcept
{
    char line[512] = "error: ";
    std::size_t length = std::strlen(line);
    const std::size_t room = sizeof line - length - 1;
    const std::size_t taken = std::min(std::strlen(text), room);
    std::memcpy(line + length, text, taken);
    length += taken;
    line[length++] = '\n';
    write_whole(STDERR_FILENO, line, length);
    std::_Exit(shortage_exit_code.load(std::memory_order_relaxed));
}

}  // namespace cutl
