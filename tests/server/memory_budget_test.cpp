#include <server/memory_budget.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <cutl/memory_budget.hpp>
#include <cutl/work_pool.hpp>

namespace {

using media::remoting::memory_budget;

constexpr std::uint64_t MiB = 1u << 20;

// Shares past a small one that find no room wait in line: the first to come
// is the first served once room is back, though a few that fit may pass it
// while it waits for more than they need; then the rest queue behind it.
TEST(memory_budget_line, large_shares_are_served_in_turn)
{
    const auto budget = std::make_shared<memory_budget>(10 * MiB, 0);
    memory_budget::share holder = budget->take(8 * MiB);
    ASSERT_TRUE(holder);

    memory_budget::waiter big;
    memory_budget::waiter later;
    EXPECT_FALSE(budget->take_in_turn(6 * MiB, big));
    EXPECT_TRUE(big.in_line());
    // Room for the later one alone: the line lets it pass the first.
    memory_budget::share passed = budget->take_in_turn(2 * MiB, later);
    EXPECT_TRUE(passed);
    EXPECT_FALSE(later.in_line());
    passed.release();

    // The passes allowed, then the others wait for the first.
    std::vector<memory_budget::share> passing;
    std::vector<std::unique_ptr<memory_budget::waiter>> passers;
    for (int i = 0; i < 12; ++i) {
        passers.push_back(std::make_unique<memory_budget::waiter>());
        memory_budget::share s = budget->take_in_turn(MiB / 8, *passers.back());
        if (s) passing.push_back(std::move(s));
    }
    EXPECT_EQ(passing.size(), 7u);  // eight in all, the one above included
    passing.clear();

    // Room for the first comes back: it goes in, and the line moves on.
    holder.release();
    memory_budget::share first = budget->take_in_turn(6 * MiB, big);
    EXPECT_TRUE(first);
    EXPECT_FALSE(big.in_line());
    // The first of those that queued (the eighth: seven passed) is next;
    // the ones behind it wait.
    EXPECT_FALSE(budget->take_in_turn(MiB / 8, *passers.back()));
    memory_budget::share next = budget->take_in_turn(MiB / 8, *passers[7]);
    EXPECT_TRUE(next);
}

// Room that comes back while the first in line waits for it goes to the
// first, whoever asks sooner: those in line ask only now and then, and a
// request that needs as much as the first, or more, passing it each time
// left the first waiting until its wait ran out.
TEST(memory_budget_line, room_back_for_the_first_goes_to_the_first)
{
    for (const std::uint64_t later_bytes : {4 * MiB, 5 * MiB}) {
        const auto budget = std::make_shared<memory_budget>(10 * MiB, 0);
        memory_budget::share holder = budget->take(8 * MiB);
        memory_budget::waiter first;
        EXPECT_FALSE(budget->take_in_turn(4 * MiB, first));
        holder.release();

        memory_budget::waiter later;
        EXPECT_FALSE(budget->take_in_turn(later_bytes, later)) << later_bytes;
        EXPECT_TRUE(later.in_line());
        EXPECT_TRUE(budget->take_in_turn(4 * MiB, first));
    }
}

// A waiter that leaves (its request answered otherwise, or gone) no longer
// holds up those behind it, and small shares never wait for the line.
TEST(memory_budget_line, leaving_frees_the_line_and_small_shares_pass)
{
    const auto budget = std::make_shared<memory_budget>(4 * MiB, 0);
    memory_budget::share holder = budget->take(3 * MiB);
    auto first = std::make_unique<memory_budget::waiter>();
    EXPECT_FALSE(budget->take_in_turn(2 * MiB, *first));
    memory_budget::waiter second;
    EXPECT_FALSE(budget->take_in_turn(2 * MiB, second));

    memory_budget::waiter small;
    const memory_budget::share beside = budget->take_in_turn(memory_budget::small_share, small);
    EXPECT_TRUE(beside);

    first.reset();  // destroyed in line
    holder.release();
    const memory_budget::share served = budget->take_in_turn(2 * MiB, second);
    EXPECT_TRUE(served);
    EXPECT_EQ(budget->used(), 2 * MiB + memory_budget::small_share);
}

// Room under the ceilings as a test sets it: what the shares may count now,
// and what is kept for reuse by nobody (given back when a share finds no
// room).
std::uint64_t free_room = 0;
std::uint64_t kept_room = 0;
std::uint64_t room_now(std::uint64_t) noexcept { return free_room; }
std::uint64_t room_at_rest(std::uint64_t) noexcept { return free_room + kept_room; }
void give_back_kept() noexcept
{
    free_room += kept_room;
    kept_room = 0;
}

// Whether a share could ever fit is judged at rest, with what nobody uses
// given back; a share that finds no room has it given back, and goes in.
// One larger than the room at rest could never fit.
TEST(memory_budget_room, a_share_short_of_room_has_what_nobody_uses_given_back)
{
    free_room = 4 * MiB;
    kept_room = 8 * MiB;
    const auto budget = std::make_shared<memory_budget>(64 * MiB, 0, &room_now, &room_at_rest, &give_back_kept);
    EXPECT_TRUE(budget->could_fit(10 * MiB));
    EXPECT_FALSE(budget->could_fit(13 * MiB));
    const memory_budget::share fits_now = budget->take(3 * MiB);
    EXPECT_TRUE(fits_now);
    EXPECT_EQ(kept_room, 8 * MiB) << "given back while a share fitted";
    memory_budget::waiter w;
    const memory_budget::share made_room = budget->take_in_turn(7 * MiB, w);
    EXPECT_TRUE(made_room);
    EXPECT_EQ(kept_room, 0u);
    EXPECT_FALSE(budget->take(4 * MiB));
}

// Company is what other work held beside a piece of work from its start:
// the images' pieces and the other shares, held now or given back since.
TEST(memory_budget_company, counts_what_others_held_since_the_start)
{
    const auto calls = std::make_shared<memory_budget>(64 * MiB, 0);
    cutl::memory_budget images(64 * MiB, cutl::work_pool::shared());
    memory_budget::share own = calls->take(MiB);
    memory_budget::share other;
    struct company_case {
        const char* what;
        bool image_before, image_after, call_before, call_after;
        bool beside;
    };
    const std::vector<company_case> cases = {
        {"alone", false, false, false, false, false},
        {"an image held throughout", true, true, false, false, true},
        {"an image ended since", true, false, false, false, true},
        {"an image begun since", false, true, false, false, true},
        {"a call held throughout", false, false, true, true, true},
        {"a call ended since", false, false, true, false, true},
        {"a call begun since", false, false, false, true, true},
    };
    for (const auto& c : cases) {
        if (c.image_before) images.hold(MiB);
        if (c.call_before) other = calls->take(MiB);
        const media::remoting::company_seen company(*calls);
        if (c.image_before && !c.image_after) images.release(MiB);
        if (!c.image_before && c.image_after) images.hold(MiB);
        if (c.call_before && !c.call_after) other.release();
        if (!c.call_before && c.call_after) other = calls->take(MiB);
        EXPECT_EQ(company.beside(*calls, own.bytes()), c.beside) << c.what;
        if (c.image_after) images.release(MiB);
        other.release();
    }
    // The piece's own share, grown or not, is no company.
    const media::remoting::company_seen company(*calls);
    ASSERT_TRUE(own.fit_to(2 * MiB));
    EXPECT_FALSE(company.beside(*calls, own.bytes()));
}

}  // namespace
