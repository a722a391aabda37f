#pragma once

#include <cstdint>

namespace cutl::io {

// Whether reading the range of the open file may wait for a device: false
// when every page of it is in memory now. Where the system cannot tell,
// true, but for file systems that keep their files in memory.
bool read_may_wait(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

// Reads the range of the open file into memory (the system's page cache),
// waiting until it is there: false when a read fails or the file ends first.
bool load_pages(int fd, std::uint64_t offset, std::uint64_t length) noexcept;

}  // namespace cutl::io
