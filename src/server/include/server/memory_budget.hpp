#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace media::remoting {

// The bytes that requests in flight hold, counted against a bound: what one
// request may make the service hold is bounded by its own checks, what all
// of them hold at once by this. Small shares may go a little past the
// bound (an overdraft), so that a few large requests do not turn away
// everyone's small ones.
class memory_budget : public std::enable_shared_from_this<memory_budget> {
public:
    // Shares of at most this many bytes may use the overdraft.
    static constexpr std::uint64_t small_share = 64 * 1024;

    // What one request holds of the budget, given back when it is destroyed.
    class share {
    public:
        share() noexcept = default;
        share(share&& other) noexcept;
        share& operator=(share&& other) noexcept;
        share(const share&) = delete;
        share& operator=(const share&) = delete;
        ~share() { release(); }

        // True when granted (also for a grant of no bytes).
        explicit operator bool() const noexcept { return budget_ != nullptr; }
        std::uint64_t bytes() const noexcept { return bytes_; }
        // Counts that many bytes in place of those it counts: false,
        // counting what it did, when more do not fit now, as for take. Fewer
        // always fit. A share that would count more than the bound counts
        // the bound, and fits while the others hold no more than small
        // shares may go past it. True, counting nothing, for an empty share.
        bool fit_to(std::uint64_t bytes) noexcept;
        // Whether it could count that many bytes were it the only share
        // (memory_budget::could_fit); true for an empty share.
        bool could_fit(std::uint64_t bytes) const noexcept { return !budget_ || budget_->could_fit(bytes); }
        // A share of that many of its bytes (all of them at most), which
        // it no longer counts: what outlives the rest of what it counts.
        share split(std::uint64_t bytes) noexcept;
        void release() noexcept;

    private:
        friend class memory_budget;
        std::shared_ptr<memory_budget> budget_;
        std::uint64_t bytes_ = 0;
    };

    // A request that waits for its share in line with the others that wait
    // (take_in_turn). It keeps its place until it is granted its share,
    // leaves, or is destroyed.
    class waiter {
    public:
        waiter() noexcept = default;
        waiter(const waiter&) = delete;
        waiter& operator=(const waiter&) = delete;
        ~waiter() { leave(); }

        bool in_line() const noexcept { return budget_ != nullptr; }
        void leave() noexcept;

    private:
        friend class memory_budget;
        std::shared_ptr<memory_budget> budget_;
        waiter* previous_ = nullptr;
        waiter* next_ = nullptr;
        std::uint64_t bytes_ = 0;  // what it last asked for
    };

    // What all shares may count at most when they count `used` now: the
    // room left under the process's memory ceilings, for one. Asked only
    // for shares larger than small_share.
    using room_rule = std::uint64_t (*)(std::uint64_t used) noexcept;

    // `at_rest`, when given, is the room rule of could_fit: what all shares
    // could count at rest, once every other piece of work has ended and
    // given its memory back (the calls', the images', leveldb's). `make_room`,
    // when given, is called when a share finds no room: it gives back
    // memory that nobody uses (blocks kept for reuse), which the rule at
    // rest counts as given back.
    memory_budget(std::uint64_t bound, std::uint64_t small_overdraft, room_rule room = nullptr,
                  room_rule at_rest = nullptr, void (*make_room)() noexcept = nullptr) noexcept
        : bound_(bound), small_overdraft_(small_overdraft), room_(room), rest_room_(at_rest), make_room_(make_room)
    {
    }
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    // A share of the bytes, or an empty share when they do not fit.
    share take(std::uint64_t bytes);
    // take, in turn: a share larger than a small one goes first to the
    // request that has waited longest, though a few that fit may pass it
    // while it waits for more room than they need (one that needs as much
    // waits: the room that fits it fits the first). Empty, with the waiter
    // in line (it joins at the end when it is not), when the bytes do not
    // fit now or the waiter is not yet due; once granted, it leaves the
    // line. Whoever waits asks again as room may have come back.
    share take_in_turn(std::uint64_t bytes, waiter& w);
    // Whether a share of that many bytes could fit were it the only one:
    // false when the room under the ceilings at rest (the rule at rest)
    // cannot hold it, however long it waits. Without a room rule, every
    // share can (one larger than the bound counts the bound).
    bool could_fit(std::uint64_t bytes) const noexcept;

    std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
    // What the shares have given back since the budget began.
    std::uint64_t given_back() const noexcept { return given_back_.load(std::memory_order_relaxed); }

private:
    // Shares that may pass the first waiting one before the rest queue.
    static constexpr unsigned passes_allowed = 8;

    // What all shares may count at most beside a share of that many bytes.
    std::uint64_t limit_of(std::uint64_t bytes) const noexcept
    {
        return bytes <= small_share ? bound_ + small_overdraft_ : bound_;
    }
    // Counts `more` bytes when the shares then count at most the limit,
    // and at most the room when more than a small share's.
    bool admit(std::uint64_t more, std::uint64_t limit) noexcept;

    const std::uint64_t bound_;
    const std::uint64_t small_overdraft_;
    const room_rule room_;
    const room_rule rest_room_;
    void (*const make_room_)() noexcept;
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> given_back_{0};
    std::mutex line_mutex_;  // of the line of waiters
    waiter* first_ = nullptr;
    waiter* last_ = nullptr;
    unsigned passes_ = 0;  // since the first in line began to wait
};

// The other work beside a piece of work, from the piece's start: the
// images' pieces and the other requests' shares. A shortage that the piece
// met beside them passes as they end, and it is judged after the fact: on
// a busy machine they may have ended, and given their memory back, by then.
class company_seen {
public:
    explicit company_seen(const memory_budget& calls) noexcept;
    // Whether others hold memory now, beside `own` bytes of the calls', or
    // gave some back since the start.
    bool beside(const memory_budget& calls, std::uint64_t own) const noexcept;

private:
    std::uint64_t images_gave_;
    std::uint64_t calls_gave_;
};

// The room rule of the calls' budget: what the room under the process's
// memory ceilings (ulimit -v, a cgroup's memory.max) holds beside the
// process at rest and what the images hold, less what the rest of the
// process may take meanwhile (memory that no count shows, leveldb's own);
// unbounded without a ceiling.
std::uint64_t room_under_ceilings(std::uint64_t used) noexcept;
// The same at rest (cutl::memory_reserve::read_ceilings_at_rest): its rule
// at rest.
std::uint64_t room_under_ceilings_at_rest(std::uint64_t used) noexcept;

}  // namespace media::remoting
