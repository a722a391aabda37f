// A thread that borrows from the memory reserve (a call inside leveldb),
// refused an allocation where the reserve has nothing to lend (ceiling.hpp,
// which holds no limit on the address space): it waits and tries again,
// and gives up only past its scope's bound.
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>

#include <gtest/gtest.h>

#include <cutl/memory_reserve.hpp>

#include "ceiling.hpp"

namespace {

using zandor_test::ceiling;

// Whether an allocation made with `failing` refusals from the first on
// went through, and how many refusals it met; in a borrowing scope of that
// bound, or in none.
struct outcome {
    bool made = false;
    std::uint64_t refused = 0;
};

outcome allocate_refused(std::uint64_t failing, std::optional<std::chrono::milliseconds> borrowing)
{
    outcome o;
    std::optional<cutl::reserve_borrowing> scope;
    ceiling::fail_at(1, failing);
    try {
        if (borrowing) scope.emplace(*borrowing);
        // Called by name: a new-expression whose result goes unused may be
        // left out.
        ::operator delete(::operator new(64));
        o.made = true;
    } catch (const std::bad_alloc&) {
    }
    scope.reset();
    ceiling::disarm();
    o.refused = ceiling::refused;
    return o;
}

TEST(reserve_borrowing, waits_out_refusals_and_gives_up_past_its_bound)
{
    const outcome alone = allocate_refused(25, std::nullopt);
    EXPECT_FALSE(alone.made);
    EXPECT_EQ(alone.refused, 1u) << "refused at once outside a borrowing scope";

    const outcome borrower = allocate_refused(25, cutl::reserve_borrowing::no_end);
    EXPECT_TRUE(borrower.made);
    EXPECT_EQ(borrower.refused, 25u);

    const outcome bounded = allocate_refused(UINT64_MAX / 2, std::chrono::milliseconds(20));
    EXPECT_FALSE(bounded.made);
    EXPECT_GT(bounded.refused, 1u) << "waited before it gave up";
}

}  // namespace
