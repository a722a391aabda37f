#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace cutl {

class work_pool;

// The memory that pieces of work running at once may hold together, so that
// running more of them side by side keeps the process within a known size.
// A piece that fits goes in at once, even past one that waits for more room,
// but only a few pass a waiting piece before the later ones queue behind it:
// small pieces keep the processors busy while a large one waits, and cannot
// keep it waiting for ever. One that must wait waits aside (another pool
// thread works meanwhile) until enough is given back; a piece larger than the
// whole budget (or than the room its rule leaves) runs when nothing else
// holds any, alone.
class memory_budget {
public:
    // `make_room`, when given, is called whenever a piece must wait: it gives
    // back memory that the budget does not count and nobody uses, such as
    // freed blocks kept for reuse, which would otherwise stay beside a full
    // budget. `room`, when given, lowers the limit to what it answers, asked
    // whenever a piece tries to go in with what the pieces hold then: the
    // room left under the process's memory ceilings, for instance.
    using room_rule = std::uint64_t (*)(std::uint64_t held) noexcept;
    memory_budget(std::uint64_t limit, work_pool& helpers, void (*make_room)() noexcept = nullptr,
                  room_rule room = nullptr) noexcept
        : limit_(limit), helpers_(helpers), make_room_(make_room), room_(room)
    {
    }
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    void hold(std::uint64_t bytes);
    // At most what the caller holds.
    void release(std::uint64_t bytes) noexcept;

    // A piece of work from its start to its end, whatever it holds
    // meanwhile: the memory it takes before its holds, and that the holds
    // miss, runs short beside other pieces. One that ran short beside others
    // may run again alone, when no other runs, as it would under the same
    // ceiling by itself; pieces that would start meanwhile wait for it.
    class piece {
    public:
        // Waits (aside) while a piece runs alone or waits to.
        explicit piece(memory_budget& budget);
        piece(const piece&) = delete;
        piece& operator=(const piece&) = delete;
        ~piece();

        // Whether another piece ran while this one did.
        bool had_company() const noexcept;
        // Waits (aside) until no other piece runs; then none starts until
        // this one ends. Hold nothing while calling it.
        void run_alone();

    private:
        memory_budget& budget_;
        std::uint64_t started_;  // the budget's pieces begun, this one included
        bool company_;           // others ran when it began
        bool alone_ = false;
    };

    std::uint64_t held() const noexcept;
    // What the pieces of every budget of the process hold now: memory that
    // other work, which must judge whether it could ever fit, will see
    // given back.
    static std::uint64_t held_by_all() noexcept;
    // What they have given back since the process began: whoever judges a
    // shortage after the fact learns whether memory came back meanwhile.
    static std::uint64_t given_back_by_all() noexcept;
    // Pieces waiting for room.
    std::size_t waiting() const noexcept;
    // Whether a piece waits for room or to run alone, or runs alone: what
    // pieces keep between them for the next had better be given back.
    bool wanted() const noexcept;
    std::uint64_t limit() const noexcept { return limit_; }

private:
    struct waiter {
        std::uint64_t bytes;
    };
    // Pieces that may pass the first one waiting before the rest queue.
    static constexpr unsigned passes_allowed = 8;

    // Under lock_.
    bool fits(std::uint64_t bytes) const noexcept;
    // Whether the waiter may go in now; it leaves the queue if so.
    bool try_hold(waiter& w) noexcept;

    const std::uint64_t limit_;
    work_pool& helpers_;
    void (*const make_room_)() noexcept;
    const room_rule room_;
    mutable std::mutex lock_;
    std::uint64_t held_ = 0;
    std::deque<waiter*> waiting_;
    unsigned passes_ = 0;  // since the first in waiting_ began to wait
    // Pieces: those running, those ever begun, whether one runs alone, and
    // how many wait to.
    unsigned running_ = 0;
    std::uint64_t begun_ = 0;
    bool alone_ = false;
    unsigned waiting_alone_ = 0;
};

}  // namespace cutl
