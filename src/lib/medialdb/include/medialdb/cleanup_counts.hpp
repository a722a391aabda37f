#pragma once

#include <cstdint>

namespace media::cataloging {

// What a drop found below a folder and what became of it. The root itself is
// counted only in folders_removed or folders_failed.
struct cleanup_counts {
    std::int32_t folders_total = 0;
    std::int32_t files_total = 0;
    std::int32_t folders_omitted = 0;  // left in place: not the system's own
    std::int32_t files_omitted = 0;
    std::int32_t folders_removed = 0;
    std::int32_t files_removed = 0;
    std::int32_t folders_failed = 0;
    std::int32_t files_failed = 0;

    friend bool operator==(const cleanup_counts&, const cleanup_counts&) = default;
};

}  // namespace media::cataloging
