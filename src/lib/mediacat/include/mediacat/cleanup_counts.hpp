#pragma once

#include <cstdint>

namespace media::cataloging {

// What a drop found below a folder and what became of it. Catalog and
// key-value drops alike count every file and folder they find, the root
// among the folders, once: as removed, as failed, or as omitted when it is
// left in place, so that each total is the sum of the other three.
struct cleanup_counts {
    std::int32_t folders_total = 0;    // folders found
    std::int32_t files_total = 0;      // other entries found
    std::int32_t folders_omitted = 0;  // left in place: not the system's own, or still holding something
    std::int32_t files_omitted = 0;    // left alone: not the system's own, or no regular file
    std::int32_t folders_removed = 0;
    std::int32_t files_removed = 0;
    std::int32_t folders_failed = 0;
    std::int32_t files_failed = 0;

    friend bool operator==(const cleanup_counts&, const cleanup_counts&) = default;
};

}  // namespace media::cataloging
