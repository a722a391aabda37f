#pragma once

#include <cstddef>

namespace cutl {

// The stack of every thread the process makes after size_thread_stacks,
// its own and those of the libraries, which make theirs without attributes.
// glibc's default is the stack limit (ulimit -s, often 8 MiB), reserved
// for each thread: some thirty threads then reserve more address space than
// the images they work on get under a limit on it (ulimit -v).
//
// What runs on these threads stays well within 1 MiB. The decoders (libjpeg,
// libpng, libtiff, OpenCV's resizer) and Exiv2 keep their data on the heap:
// a scan of photographs with every output touches at most 112 KiB of a
// thread's stack, an XMP packet nested 100000 deep or a JSON call at the
// dispatcher's nesting bound of 512 no more. The deepest is a PDF page of
// nested forms as deep as MuPDF draws them (82; its error stack refuses
// deeper ones): 172 KiB. A build with sanitizers, whose frames are several
// times larger, takes 924 KiB for that page: it gets 4 MiB. MuPDF's scan of
// a page for transparency, as it loads it, recurses through nested forms
// without a bound (6,100 levels fill 1 MiB): the PDF decoder refuses pages
// nested deeper than 500 before that. SQLite bounds its expressions' depth,
// and leveldb does not recurse.
#if defined(__SANITIZE_ADDRESS__)
#define CUTL_STACKS_FOR_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUTL_STACKS_FOR_SANITIZERS 1
#endif
#endif
#ifdef CUTL_STACKS_FOR_SANITIZERS
inline constexpr std::size_t thread_stack_size = std::size_t{4} << 20;
#else
inline constexpr std::size_t thread_stack_size = std::size_t{1} << 20;
#endif

// Makes `bytes` the stack size of the threads made from now on without a
// size of their own; the main thread keeps its stack. Call it before any
// thread starts. False when the system refuses it, which leaves its default.
bool size_thread_stacks(std::size_t bytes = thread_stack_size) noexcept;

}  // namespace cutl
