#pragma once

#include <chrono>
#include <cstdint>

#include <cutl/memory_ceiling.hpp>

namespace cutl {

// Address space held apart, under a limit on the address space (ulimit -v),
// for work that cannot survive an allocation the system refuses midway: a
// library that keeps its locks and queues through a failed allocation, and
// hangs or ends the process after it. While a thread borrows (a
// reserve_borrowing on its stack), an allocation the system refuses it is
// given room from the reserve, and tried again; other threads are refused
// as ever. Without such a limit, nothing is held: an allocation is then
// never refused for want of room (a cgroup's limit is kept by counting),
// and one refused even so is a moment's, which a borrower waits out.
namespace memory_reserve {

// Whether a limit on the address space is in force, as hold sees it:
// looked at anew a few times a second, and cheap to ask.
bool in_force() noexcept;
// Holds at least that many bytes apart; false, holding what it could, when
// the system refuses the rest even once the large blocks kept for reuse
// are given back (nobody uses them).
bool hold(std::uint64_t bytes) noexcept;
// Gives back what is held past that many bytes.
void keep_at_most(std::uint64_t bytes) noexcept;
// The process's ceilings now (read_memory_ceilings), and in `held` the
// bytes held apart at that moment (what was lent is no longer held): what
// the ceilings count of the reserve is what it holds.
memory_ceilings read_ceilings(std::uint64_t& held) noexcept;

// What the reserve is to hold at rest, for work that may come at any time
// (its user says): the rest of what it holds is for work under way, and
// goes back as that ends.
void set_held_at_rest(std::uint64_t bytes) noexcept;
// What of that it holds now.
std::uint64_t held_at_rest() noexcept;
// The ceilings now, and in `going` the bytes the process maps now that it
// would not at rest, once the work under way ends: the heap's blocks
// mapped apart (values, replies), the large blocks and those kept for
// reuse (images), and what the reserve holds past what it holds at rest.
memory_ceilings read_ceilings_at_rest(std::uint64_t& going) noexcept;
// Whether the reserve could hold that many bytes at rest (as
// read_ceilings_at_rest counts it); always without a limit on the address
// space.
bool could_hold_at_rest(std::uint64_t bytes) noexcept;

// Has operator new lend from the reserve to a thread that borrows. Call it
// once, before the threads start.
void lend_on_shortage() noexcept;

}  // namespace memory_reserve

// For its scope, the calling thread may borrow from the reserve. An
// allocation that finds nothing left to lend waits for room, a millisecond
// at a time, and is tried again: for `longest` in all over the scope, then
// it is refused (std::bad_alloc); by default for as long as it takes.
class reserve_borrowing {
public:
    static constexpr std::chrono::milliseconds no_end = std::chrono::milliseconds::max();

    explicit reserve_borrowing(std::chrono::milliseconds longest = no_end) noexcept;
    ~reserve_borrowing();
    reserve_borrowing(const reserve_borrowing&) = delete;
    reserve_borrowing& operator=(const reserve_borrowing&) = delete;

private:
    std::chrono::milliseconds outer_longest_;
    std::chrono::steady_clock::duration outer_waited_;
};

}  // namespace cutl
