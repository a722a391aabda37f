#pragma once

namespace cutl {

// Gives the freed memory of glibc's arenas back to the system. Does nothing
// under AddressSanitizer, whose heap is its own: glibc's arenas hold nothing
// there, and the first trims of a process, made at once, race to set them up.
void trim_heap() noexcept;

}  // namespace cutl
