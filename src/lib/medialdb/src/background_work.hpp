#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

namespace leveldb {
class DB;
}

// leveldb's background work (the flushes of its memtables and its merges, a
// settle's among them) for every database of the process: one piece at a
// time, on a thread of ours, as leveldb's own environment runs it. leveldb
// schedules it with its locks held, and cannot survive an allocation that
// fails midway (it keeps its locks, cache handles and flags through one):
// queuing it allocates nothing, and it borrows from cutl's memory reserve,
// which a write holds for it before it can set the work off. Should an
// allocation find no room even after a while, the process ends
// (cutl::end_for_shortage) rather than hang every store's writes.
namespace media::ldb::detail {

// Env::Schedule's: queues the work; allocates nothing for a database that
// opened after background_opening (the queue has room for each one's).
void schedule_background(void (*function)(void* arg), void* arg) noexcept;

// Before a database opens: room in the queue for its work, and the thread,
// made on first use. Throws, as cutl::thread does, or std::bad_alloc.
void background_opening();
// Once it has opened, made by `owner`: its work is followed from now, a
// piece of its open's own already queued or running counted. Throws
// std::bad_alloc.
void background_known(const leveldb::DB* db, const void* owner);
// After it closed, or failed to open (db null): nothing more of its owner's
// work is followed (a new database in its place is another's).
void background_closed(const leveldb::DB* db, const void* owner) noexcept;

// Calls `then` once the background work that leveldb scheduled for the
// database (its flushes and merges, each followed by the next it calls for)
// is done: at once when none is, else on the background thread. `then`
// must be brief and must not throw.
void after_background(const leveldb::DB* db, std::function<void()> then);
// A wait of after_background made ahead, so that starting it allocates
// nothing: its function is called as `then` would be, and goes with what
// it holds once called (or with the wait, when it never starts).
using background_wait = std::multimap<const leveldb::DB*, std::function<void()>>::node_type;
background_wait make_background_wait(std::function<void()> then);
void after_background(const leveldb::DB* db, background_wait wait) noexcept;

// A call into leveldb for a client's call (an open, a read, a step of an
// iterator, a write, a close): no exception may leave it, which would leave
// leveldb's locks, cache handles or lock file held. What it allocates may
// come from the reserve, and an allocation that finds no room waits for
// some, for as long as it takes: the call's room is held before it
// (call_room, or a write's background_need), so that the wait is a
// moment's. Only leveldb is called inside: the caller's own allocations
// are refused as ever.
template <class Call>
auto call_storage(Call&& call) -> decltype(call());
// leveldb's own work, and the settles' calls that set it off: as
// call_storage, except that an allocation that has waited a while for room
// ends the process (storage_shortage), which would otherwise hold the
// background work of every store.
template <class Work>
auto run_storage_work(Work&& work) -> decltype(work());

// What the background work on values of that size that are not settled may
// take at once.
std::uint64_t background_need_of(std::uint64_t value) noexcept;

// A database's claim on the room of the background work, from its open to
// its close, for the values that stay in its upper levels: held in the
// memory reserve beside the other databases' (the largest of them, as the
// work runs one piece at a time). A settled value's room is its write's
// caller's to count (database::settled_value).
class background_need {
public:
    background_need() noexcept = default;
    ~background_need();
    background_need(const background_need&) = delete;
    background_need& operator=(const background_need&) = delete;

    // Before a write: the claim raised to `need` (background_need_of), and
    // the reserve held for it and for `beside` more, the write's own; false
    // when the system refuses that room, the claim as it was (the write is
    // not to be made). Throws std::bad_alloc.
    bool raise_to(std::uint64_t need, std::uint64_t beside);
    // Whether raise_to could hold its room at rest, once the work under way
    // has given back its memory: the writer's own settle (of `settle`
    // bytes) still to come, the others' done.
    static bool could_raise_to(std::uint64_t need, std::uint64_t beside, std::uint64_t settle) noexcept;
    // After the write: what was held beside the claims goes back.
    static void write_done() noexcept;

private:
    std::multiset<std::uint64_t>::iterator need_;
    bool counted_ = false;
};

// The room of the work that settles values (database::settled_value),
// counted in the reserve from before their write until that work is done:
// under a limit on the address space, the room their caller counts is not
// held apart, and others may map it meanwhile. The next raise_to holds it.
class settle_room {
public:
    explicit settle_room(std::uint64_t need) noexcept;
    ~settle_room();
    settle_room(const settle_room&) = delete;
    settle_room& operator=(const settle_room&) = delete;

private:
    std::uint64_t need_;
};

// Whether settles other than one of that need hold room now: theirs comes
// back as they end.
bool settles_beside(std::uint64_t own) noexcept;

// A call's own room inside leveldb (a read's tables and blocks, an open's
// recovery of its logs), counted in the reserve beside the background
// work's for the scope, under a limit on the address space; nothing is
// counted without one. A call that finds no room is refused before it
// calls into leveldb, where it could only wait (call_storage).
class call_room {
public:
    explicit call_room(std::uint64_t bytes) noexcept;
    ~call_room();
    call_room(const call_room&) = delete;
    call_room& operator=(const call_room&) = delete;

    bool held() const noexcept { return held_; }

private:
    std::uint64_t counted_ = 0;
    bool held_ = true;
};

// What the reserve is to hold now for leveldb: the room of its background
// work, of the settles and of the calls under way.
std::uint64_t storage_room() noexcept;

// An allocation that found no room in leveldb's own work: the process ends
// with a line that says why.
[[noreturn]] void storage_shortage() noexcept;

// How long leveldb's own work waits for room, in all, before it gives up.
inline constexpr std::chrono::milliseconds storage_work_waits{5000};

}  // namespace media::ldb::detail

#include <cutl/memory_reserve.hpp>

template <class Call>
auto media::ldb::detail::call_storage(Call&& call) -> decltype(call())
{
    const cutl::reserve_borrowing borrowing;
    return call();
}

template <class Work>
auto media::ldb::detail::run_storage_work(Work&& work) -> decltype(work())
{
    const cutl::reserve_borrowing borrowing(storage_work_waits);
    try {
        return work();
    } catch (...) {
        storage_shortage();
    }
}
