#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

namespace cutl {

inline constexpr std::uint64_t unbounded_bytes = std::numeric_limits<std::uint64_t>::max();

// What bounds the memory of the process from outside, at one moment: the
// soft limit on its address space (ulimit -v, RLIMIT_AS) beside what it
// maps now, and the room left under the limits of the memory cgroups (v2)
// it is in.
struct memory_ceilings {
    std::uint64_t address_limit = unbounded_bytes;
    std::uint64_t address_mapped = 0;  // VmSize, read beside a limit only
    // The least over the cgroups whose memory.max is set of that limit less
    // the cgroup's working set (memory.current less its inactive file
    // pages, which the kernel takes back before it fails an allocation).
    std::uint64_t cgroup_room = unbounded_bytes;
};

// The cgroup v2 folders that bound the process's memory, from its own up to
// the root of the hierarchy as it is mounted: those with a memory.max other
// than "max". `mountinfo` and `self_cgroup` are the texts of
// /proc/self/mountinfo and /proc/self/cgroup. None without a v2 hierarchy,
// or with one that has no memory controller.
std::vector<std::filesystem::path> limiting_cgroups(std::string_view mountinfo, std::string_view self_cgroup);

// The room under the limits of those folders now (see memory_ceilings).
std::uint64_t cgroup_room(const std::vector<std::filesystem::path>& cgroups);

// Whether a soft limit bounds the process's address space (ulimit -v),
// under which memory reserved and not yet used counts as well.
bool address_space_limited() noexcept;

// The ceilings of this process now; the cgroups are looked up once.
memory_ceilings read_memory_ceilings() noexcept;

// The most that pieces of work (images) may hold together under the
// ceilings, when they hold `held` bytes now, `mapped` of which the process
// has already mapped (and so counts in the ceilings' figures): the room left
// plus what they hold, less `margin` for what the pieces' holds do not count
// (other threads' memory, a new arena of the heap).
std::uint64_t room_for_pieces(const memory_ceilings& now, std::uint64_t held, std::uint64_t mapped,
                              std::uint64_t margin) noexcept;

}  // namespace cutl
