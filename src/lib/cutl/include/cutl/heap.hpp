#pragma once

namespace cutl {

// Gives the freed memory of glibc's arenas back to the system. Does nothing
// under AddressSanitizer, whose heap is its own: glibc's arenas hold nothing
// there, and the first trims of a process, made at once, race to set them up.
void trim_heap() noexcept;

// Settles glibc's heap for a process whose threads take turns with the same
// large blocks (decoded images, encoded files): one arena, so that a block
// freed by one thread serves the next thread instead of growing a second
// arena beside it; blocks of up to 32 MiB from the heap and freed memory kept
// up to 128 MiB, so that an image's buffers are reused rather than mapped,
// faulted in page by page and unmapped again for every image. Call it once,
// before the threads start.
void share_heap() noexcept;

}  // namespace cutl
