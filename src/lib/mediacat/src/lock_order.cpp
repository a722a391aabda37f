/*
 * Checks in debug builds that each thread takes its locks in rising rank order, and aborts with a
 * message when it does not. The counts are thread-local, so the checks need no lock of their own.
 * Call acquire before blocking on a lock, so that a wrong order is reported instead of hanging.
 */
#include <mediacat/lock_order.hpp>

#ifndef NDEBUG

#include <array>
#include <cstdio>
#include <cstdlib>

namespace media::cataloging::lock_order {

namespace {

// Relies on item being the last rank: one added after it would index past the arrays.
constexpr std::size_t rank_count = static_cast<std::size_t>(lock_rank::item) + 1;

// How many locks of each rank the thread holds.
thread_local std::array<unsigned, rank_count> held{};

const char* name_of(std::size_t rank) noexcept
{
    static const char* const names[rank_count] = {"?",         "engine",     "tile cache",
                                                  "catalog",   "procedure",  "repository", "item"};
    return rank < rank_count ? names[rank] : "?";
}

[[noreturn]] void fail(const char* what, std::size_t holding) noexcept
{
    std::fprintf(stderr, "lock order: %s while holding the %s lock\n", what, name_of(holding));
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void acquire(lock_rank rank) noexcept
{
    const auto r = static_cast<std::size_t>(rank);
    // Only later ranks are refused. With rank 4 held, taking 3 aborts, while 4 again or 5 passes.
    for (std::size_t later = r + 1; later < rank_count; ++later) {
        if (held[later] == 0) continue;
        char what[64];
        std::snprintf(what, sizeof what, "taking the %s lock", name_of(r));
        fail(what, later);
    }
    ++held[r];
}

void release(lock_rank rank) noexcept
{
    auto& count = held[static_cast<std::size_t>(rank)];
    // A lock may be let go by another thread than the one that took it.
    if (count > 0) --count;
}

void expect_none(const char* what) noexcept
{
    // Rank 0 is left out of this check.
    for (std::size_t r = 1; r < rank_count; ++r)
        if (held[r] != 0) fail(what, r);
}

}  // namespace media::cataloging::lock_order

#endif
