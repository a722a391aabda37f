#pragma once

namespace cutl {

// The processors this process may run on: the count of its affinity mask
// (taskset, a container's cpuset), so that pools sized by it do not
// oversubscribe a limited process. The machine's count where the mask cannot
// be read; at least 1.
unsigned usable_processors() noexcept;

}  // namespace cutl
