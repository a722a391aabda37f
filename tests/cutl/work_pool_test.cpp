// The pool the process's work shares, and the memory budget whose waiters
// leave their turn to another thread.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <cutl/memory_budget.hpp>
#include <cutl/work_pool.hpp>

namespace {

// How many more threads the process may make; below zero, any number. A
// thread refused is one without room for its stack, as under a ceiling.
std::atomic<int> threads_left{-1};

}  // namespace

// In the C library's place for every thread the process makes, std::thread's
// among them, so that a test can refuse threads as a ceiling would.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    using create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<create>(::dlsym(RTLD_NEXT, "pthread_create"));
    for (int left = threads_left.load(); left >= 0;) {
        if (left == 0) return EAGAIN;
        if (threads_left.compare_exchange_weak(left, left - 1)) break;
    }
    return next(thread, attributes, start, argument);
}

namespace {

// No more than `allowed` threads are made while it lives.
struct thread_bound {
    explicit thread_bound(int allowed) { threads_left = allowed; }
    ~thread_bound() { threads_left = -1; }
    thread_bound(const thread_bound&) = delete;
    thread_bound& operator=(const thread_bound&) = delete;
};

// Until the condition holds, or ten seconds.
template <class Condition>
bool eventually(Condition holds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holds() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return holds();
}

// Holds the pool's one thread until opened, so that what is posted meanwhile
// stays queued.
struct gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    void block(cutl::work_pool& pool)
    {
        std::promise<void> started;
        auto running = started.get_future();
        pool.post([this, &started] {
            started.set_value();
            open.wait();
        });
        running.wait();
    }
};

TEST(WorkPool, UrgentWorkGoesFirstAndAFailingTaskHarmsNothing)
{
    cutl::work_pool pool(1);
    gate g;
    g.block(pool);
    std::mutex lock;
    std::vector<char> order;
    const auto record = [&](char c) {
        return [&, c] {
            const std::lock_guard<std::mutex> hold(lock);
            order.push_back(c);
        };
    };
    pool.post(record('a'));
    pool.post([] { throw std::runtime_error("lost"); }, true);
    pool.post(record('U'), true);
    pool.post(record('b'));
    g.opened.set_value();
    pool.wait_until([&] {
        const std::lock_guard<std::mutex> hold(lock);
        return order.size() == 3;
    });
    EXPECT_EQ(order, (std::vector<char>{'U', 'a', 'b'}));
}

TEST(WorkPool, AThreadWaitingAsideLeavesItsTurnToAnother)
{
    // The pool's one thread waits aside inside its task for work queued
    // behind it: without another thread taking its turn it would wait forever.
    cutl::work_pool pool(1);
    std::atomic<bool> later{false}, first{false};
    pool.post([&] {
        pool.wait_aside([&] { return later.load(); });
        first = true;
    });
    pool.post([&] { later = true; });
    pool.wait_until([&] { return first.load(); });
    EXPECT_TRUE(later.load());
}

TEST(WorkPool, ThreadsItCouldNotMakeAtItsStartAreMadeOnceWorkComes)
{
    std::atomic<int> running{0};
    std::optional<cutl::work_pool> pool;
    {
        const thread_bound one(1);
        pool.emplace(3);
    }
    // Three tasks that stay until the end of the test run side by side only
    // on three threads. Made after the pool, the promise goes first and
    // lets them end however the test ends.
    std::promise<void> end;
    const std::shared_future<void> ended = end.get_future().share();
    for (int i = 1; i <= 3; ++i) {
        pool->post([&running, ended] {
            ++running;
            ended.wait();
        });
        ASSERT_TRUE(eventually([&] { return running.load() == i; })) << "task " << i << " found no thread";
    }
}

TEST(WorkPool, AThreadWaitingAsideDoesTheUrgentWorkNoThreadTakes)
{
    // No thread can be made to take the waiting one's turn: the urgent work
    // it waits for is left to it.
    cutl::work_pool pool(1);
    const thread_bound none(0);
    std::atomic<bool> aside{false}, urgent_done{false}, given_up{false};
    pool.post([&] {
        aside = true;
        pool.wait_aside([&] { return urgent_done.load() || given_up.load(); });
    });
    ASSERT_TRUE(eventually([&] { return aside.load(); }));
    pool.post([&] { urgent_done = true; }, true);
    const bool done = eventually([&] { return urgent_done.load(); });
    given_up = true;
    pool.notify();
    EXPECT_TRUE(done) << "the urgent work waited for a thread that could not be made";
}

// Until that many pieces wait, or ten seconds: the checks after it fail then.
void until_waiting(const cutl::memory_budget& budget, std::size_t pieces)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (budget.waiting() != pieces && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(MemoryBudget, PiecesWaitForRoomAndOneLargerThanTheWholeRunsAlone)
{
    cutl::work_pool pool(1);
    cutl::memory_budget budget(100, pool);
    budget.hold(60);
    budget.hold(40);
    EXPECT_EQ(budget.held(), 100u);

    // The release comes from queued work while the pool's one thread is
    // held: the waiter's turn goes to another thread, or it waits forever.
    gate g;
    g.block(pool);
    pool.post([&] { budget.release(60); });
    budget.hold(50);
    EXPECT_EQ(budget.held(), 90u);
    g.opened.set_value();

    // Pieces that fit pass one that waits for more room, eight of them; the
    // ninth queues behind it.
    budget.hold(10);  // 100 of 100 held
    std::atomic<bool> large_in{false}, ninth_in{false};
    std::thread large_first([&] {
        budget.hold(80);
        large_in = true;
    });
    until_waiting(budget, 1);
    budget.release(40);  // 60 held: the large piece waits for 80
    for (int i = 0; i < 8; ++i) budget.hold(1);
    std::thread ninth([&] {
        budget.hold(1);
        ninth_in = true;
    });
    until_waiting(budget, 2);
    EXPECT_FALSE(large_in.load());
    EXPECT_FALSE(ninth_in.load()) << "a ninth piece passed the waiting one";
    budget.release(68);  // room for the large piece, then the ninth beside it
    large_first.join();
    ninth.join();
    EXPECT_EQ(budget.held(), 81u);

    std::atomic<bool> alone{false};
    std::thread large([&] {
        budget.hold(500);
        alone = budget.held() == 500;
        budget.release(500);
    });
    until_waiting(budget, 1);
    EXPECT_FALSE(alone.load()) << "ran beside pieces already held";
    budget.release(81);
    large.join();
    EXPECT_TRUE(alone.load());
    EXPECT_EQ(budget.held(), 0u);
}

std::atomic<int> rooms_made{0};
void make_room() noexcept { ++rooms_made; }

// Memory the budget does not count, such as freed blocks kept for reuse, is
// given back when a piece must wait, and only then.
TEST(MemoryBudget, APieceThatMustWaitFirstHasRoomMadeOutsideTheBudget)
{
    cutl::work_pool pool(2);
    cutl::memory_budget budget(100, pool, make_room);
    rooms_made = 0;
    budget.hold(60);
    budget.hold(40);
    EXPECT_EQ(rooms_made.load(), 0) << "room made for pieces that fit";
    std::thread waiting([&] { budget.hold(30); });
    until_waiting(budget, 1);
    // Made by the waiting piece itself, just after it queued.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rooms_made.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rooms_made.load(), 1);
    budget.release(60);
    waiting.join();
    EXPECT_EQ(budget.held(), 70u);
    EXPECT_EQ(rooms_made.load(), 1);
}

std::atomic<std::uint64_t> room_now{0};
std::atomic<std::uint64_t> held_asked{0};
std::uint64_t room_rule(std::uint64_t held) noexcept
{
    held_asked = held;
    return room_now.load();
}

// A room rule (the room under the process's ceilings) lowers the limit
// whenever it is lower, is asked with what the pieces hold, and never keeps a
// piece out when nothing is held: such a piece runs alone and may fail, but
// never waits for ever.
TEST(MemoryBudget, ARoomRuleLowersTheLimitWhileItIsLower)
{
    cutl::work_pool pool(2);
    cutl::memory_budget budget(100, pool, nullptr, room_rule);
    room_now = 0;
    budget.hold(40);  // alone: the rule is not even asked
    room_now = 60;
    budget.hold(20);
    EXPECT_EQ(held_asked.load(), 40u);
    std::atomic<bool> in{false};
    std::thread waiting([&] {
        budget.hold(30);  // 60 + 30 > 60
        in = true;
    });
    until_waiting(budget, 1);
    EXPECT_FALSE(in.load());
    room_now = 1000;  // above the limit: the limit bounds
    budget.release(10);
    waiting.join();
    EXPECT_EQ(budget.held(), 80u);
    EXPECT_EQ(held_asked.load(), 50u);
    budget.release(80);
}

// A piece that ran short beside others runs again once they have ended, and
// none begins while it waits for them or runs alone; a piece that ran by
// itself throughout had no company.
TEST(MemoryBudget, APieceRunsAloneOnceTheOthersEndAndNoneBeginsMeanwhile)
{
    cutl::work_pool pool(2);
    cutl::memory_budget budget(100, pool);
    {
        const cutl::memory_budget::piece by_itself(budget);
        EXPECT_FALSE(by_itself.had_company());
    }
    auto other = std::make_unique<cutl::memory_budget::piece>(budget);
    std::promise<void> finish;
    std::atomic<bool> begun{false}, company{false}, alone{false}, later_begun{false};
    std::thread solo([&] {
        cutl::memory_budget::piece mine(budget);
        company = mine.had_company();
        begun = true;
        mine.run_alone();
        alone = true;
        finish.get_future().wait();
    });
    ASSERT_TRUE(eventually([&] { return begun.load(); }));
    EXPECT_TRUE(company.load());
    std::thread later([&] {
        const cutl::memory_budget::piece piece(budget);
        later_begun = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alone.load()) << "ran alone beside a piece still running";
    EXPECT_FALSE(later_begun.load()) << "began while a piece waited to run alone";
    other.reset();
    EXPECT_TRUE(eventually([&] { return alone.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(later_begun.load()) << "began beside the piece that runs alone";
    finish.set_value();
    solo.join();
    later.join();
    EXPECT_TRUE(later_begun.load());
}

}  // namespace
