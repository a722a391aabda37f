#pragma once

// Freed large blocks kept for reuse while it lives. The rule is the whole
// process's: however the test ends, the earlier rule comes back and what was
// kept goes, so that no later test finds blocks kept or a rule it never set.

#include <cutl/heap.hpp>

namespace zandor_test {

class keeping_large_blocks {
public:
    keeping_large_blocks() noexcept : before_(cutl::keep_large_blocks_while([]() noexcept { return true; })) {}
    keeping_large_blocks(const keeping_large_blocks&) = delete;
    keeping_large_blocks& operator=(const keeping_large_blocks&) = delete;
    ~keeping_large_blocks()
    {
        cutl::keep_large_blocks_while(before_);
        cutl::drop_kept_large_blocks();
    }

private:
    cutl::large_block_rule before_;
};

}  // namespace zandor_test
