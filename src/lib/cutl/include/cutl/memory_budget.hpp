#pragma once

#include <mutex>
#include <cstdint>

namespace cutl {

class work_pool;

// The memory that pieces of work running at once may hold together, so that
// running more of them side by side keeps the process within a known size.
// Pieces are let in in the order they ask, so that a large one is not passed
// over for ever by small ones that keep fitting. One that must wait waits
// aside (another pool thread works meanwhile) until enough is given back; a
// piece larger than the whole budget runs when nothing else holds any, alone.
class memory_budget {
public:
    memory_budget(std::uint64_t limit, work_pool& helpers) noexcept : limit_(limit), helpers_(helpers) {}
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    void hold(std::uint64_t bytes);
    // At most what the caller holds.
    void release(std::uint64_t bytes) noexcept;

    std::uint64_t held() const noexcept;
    std::uint64_t limit() const noexcept { return limit_; }

private:
    // Under lock_: whether the turn is the ticket's and the bytes fit.
    bool try_hold(std::uint64_t ticket, std::uint64_t bytes) noexcept;

    const std::uint64_t limit_;
    work_pool& helpers_;
    mutable std::mutex lock_;
    std::uint64_t held_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t turn_ = 0;
};

}  // namespace cutl
