#pragma once

#include <cstdint>

namespace media::cataloging {

// What a drop (of a catalog or of a key-value database) found below a folder
// and what became of it. The root is never counted in folders_total or
// folders_omitted, only in folders_removed or folders_failed.
struct cleanup_counts {
    std::int32_t folders_total = 0;    // folders found (in the folders the cleaner entered)
    std::int32_t files_total = 0;      // other entries found there
    std::int32_t folders_omitted = 0;  // left in place, not entered: not the system's own
    std::int32_t files_omitted = 0;    // files left alone, and links, FIFOs, sockets, devices
    std::int32_t folders_removed = 0;
    std::int32_t files_removed = 0;
    std::int32_t folders_failed = 0;
    std::int32_t files_failed = 0;

    friend bool operator==(const cleanup_counts&, const cleanup_counts&) = default;
};

}  // namespace media::cataloging
