#pragma once

#include <cstdint>
#include <exception>

namespace cutl {

// Whether an exception says that memory ran out, or the threads whose stacks
// are memory: std::bad_alloc, and a system error of EAGAIN or ENOMEM, the
// standard library's or Boost's (a thread that Boost.Thread could not make).
bool out_of_memory(const std::exception& e) noexcept;

// What such a failure reads wherever a user sees it: an item's status, the
// error of a call.
inline constexpr char not_enough_memory[] = "not enough memory";

// The code that end_for_shortage ends the process with (1 until set).
void set_shortage_exit_code(int code) noexcept;
// Ends the process at once, with "error: " and the text on standard error,
// nothing unwound: for a shortage met where nothing can be answered nor
// unwound (a library that holds its locks through a failed allocation).
// What the process wrote to its files stays.
[[noreturn]] void end_for_shortage(const char* text) noexcept;

// Blocks of this size and more (decoded images, their levels, whole files,
// a progressive JPEG's coefficients) are mapped apart from glibc's heap, in
// huge pages from 4 MiB, and kept for reuse in a cache that every thread
// shares, up to 64 MiB, while the work that reuses them is under way. The
// threads keep their own arenas, so that small blocks never wait for one
// another, while no arena holds an image's worth of freed memory; and the
// next image's block needs neither page faults nor zeroing.
constexpr std::uint64_t large_block_min = std::uint64_t{1} << 20;

// Whether a block of this many bytes is taken from the large blocks (never
// under a sanitizer, whose heap checks every access).
bool is_large_block(std::uint64_t bytes) noexcept;
// The size a large block of at least `bytes` is made: whole runs of 64 KiB,
// or from 4 MiB whole huge pages.
std::uint64_t large_block_size(std::uint64_t bytes) noexcept;
// A block of `bytes` (a size from large_block_size); throws std::bad_alloc.
void* take_large_block(std::uint64_t bytes);
// The block made `to` bytes, keeping its content; it may move. Throws
// std::bad_alloc, leaving the block as it was.
void* grow_large_block(void* block, std::uint64_t bytes, std::uint64_t to);
void give_back_large_block(void* block, std::uint64_t bytes) noexcept;
// Freed large blocks are kept only while `keeping` says so (never while it
// is null): the work that takes one block after another, such as images,
// says when it is under way; elsewhere, such as a large call's body, a
// kept block would only add to the peak. Returns the rule it replaces.
using large_block_rule = bool (*)() noexcept;
large_block_rule keep_large_blocks_while(large_block_rule keeping) noexcept;
// The bytes of the freed large blocks kept now (with those that are being
// given back to the system meanwhile).
std::uint64_t kept_large_blocks() noexcept;
// The bytes of the large blocks taken and not given back.
std::uint64_t large_blocks_held() noexcept;
// The bytes of the heap's blocks that glibc mapped apart from its arenas
// (map_large_allocations) and holds now; 0 under a sanitizer.
std::uint64_t heap_mapped_apart() noexcept;
// Gives the kept large blocks back to the system.
void drop_kept_large_blocks() noexcept;

// Gives the kept large blocks and the freed memory of glibc's arenas back to
// the system. The arenas are left alone under AddressSanitizer, whose heap is
// its own: they hold nothing there, and the first trims of a process, made at
// once, race to set them up.
void trim_heap() noexcept;

// Keeps glibc's heap to a few arenas, which the threads share: eight, or
// the first alone under a limit on the address space (ulimit -v) below
// 2 GiB. Each arena but the first reserves 64 MiB of address space, which
// costs nothing but under such a limit, where it is room the images and
// the calls lose. The large blocks live apart. A count the user gave glibc
// (MALLOC_ARENA_MAX, the glibc.malloc.arena_max tunable) stands. Call it
// once, before the threads start.
void share_heap() noexcept;

// Has glibc map every allocation of large_block_min or more apart and give
// it back to the system when it is freed: a large value copied, or a block
// read, then freed, leaves nothing resident behind (the arenas would keep
// it until a trim), so that what the process holds is what its work holds
// now. The top of an arena is trimmed only past twice that size (down to
// that size unless an address-space limit is near), so that the smaller
// blocks freed and taken again there are not faulted in anew each time.
// Call it once, before the threads start.
void map_large_allocations() noexcept;

}  // namespace cutl
