#include <server/global_ptr.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using media::remoting::global_ptr;
using media::remoting::thread_copies;

// Records the thread that destroyed it.
struct tracked {
    explicit tracked(int v, std::atomic<int>* alive) : value(v), alive(alive) { ++*alive; }
    ~tracked()
    {
        --*alive;
        destroyed_on = std::this_thread::get_id();
    }
    int value;
    std::atomic<int>* alive;
    static inline std::thread::id destroyed_on;
};

// The threads keep their own references, as the threads that serve do.
TEST(global_ptr, copies_on_other_threads_follow_changes_and_keep_what_they_hold)
{
    thread_copies mine;
    std::atomic<int> alive{0};
    global_ptr<tracked> holder;
    holder.set(std::make_shared<tracked>(1, &alive));

    std::promise<void> replaced;
    std::promise<void> checked;
    std::shared_ptr<tracked> held_there;
    int seen_after = 0;
    std::thread other([&] {
        thread_copies theirs;
        held_there = holder.get();  // the thread's own reference, then a copy of it
        replaced.get_future().wait();
        seen_after = holder.get()->value;
        checked.set_value();
    });

    // What another thread holds outlives the change.
    while (!held_there) std::this_thread::yield();
    holder.set(std::make_shared<tracked>(2, &alive));
    EXPECT_EQ(holder.get()->value, 2);
    EXPECT_EQ(held_there->value, 1);
    EXPECT_EQ(alive.load(), 2);
    replaced.set_value();
    checked.get_future().wait();
    other.join();
    EXPECT_EQ(seen_after, 2);
    held_there.reset();
    EXPECT_EQ(alive.load(), 1);

    // A set on this thread drops this thread's own reference to what it
    // replaces, although this thread read it before.
    EXPECT_EQ(holder.get()->value, 2);
    holder.set(std::make_shared<tracked>(3, &alive));
    EXPECT_EQ(alive.load(), 1);

    // The release on this thread destroys the object here once the other
    // threads have ended, although this thread read it before.
    EXPECT_EQ(holder.get()->value, 3);
    auto last = holder.take();
    EXPECT_FALSE(holder.get());
    last.reset();
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(tracked::destroyed_on, std::this_thread::get_id());
}

TEST(global_ptr, holders_of_one_type_on_one_thread_keep_their_own_objects)
{
    thread_copies mine;
    // Both holders are at the same version after one set each.
    std::atomic<int> alive{0};
    global_ptr<tracked> first;
    global_ptr<tracked> second;
    first.set(std::make_shared<tracked>(1, &alive));
    second.set(std::make_shared<tracked>(2, &alive));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(first.get()->value, 1);
        EXPECT_EQ(second.get()->value, 2);
    }
    first.take();
    second.take();
    EXPECT_EQ(alive.load(), 0);
}

// Half of the readers keep references of their own, as the threads that
// serve do; the others read the shared pointer.
TEST(global_ptr, readers_during_set_and_take_see_a_live_object_or_none_and_then_the_last)
{
    constexpr int last_value = 1000;
    std::atomic<int> alive{0};
    std::atomic<bool> stop{false};
    global_ptr<tracked> holder;
    std::vector<std::thread> readers;
    std::vector<int> seen_last(4, -1);
    std::atomic<long> bad{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            std::optional<thread_copies> own;
            if (t % 2 == 0) own.emplace();
            while (!stop.load(std::memory_order_acquire)) {
                if (auto p = holder.get()) {
                    if (p->value < 0 || p->value > last_value) ++bad;
                }
            }
            // The last set happened before the stop: a reader that kept an
            // older object would never see it.
            const auto p = holder.get();
            seen_last[t] = p ? p->value : -1;
        });
    for (int i = 0; i < last_value; ++i) {
        holder.set(std::make_shared<tracked>(i, &alive));
        if (i % 3 == 0) holder.take();
    }
    holder.set(std::make_shared<tracked>(last_value, &alive));
    stop.store(true, std::memory_order_release);
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    for (const int value : seen_last) EXPECT_EQ(value, last_value);
    EXPECT_EQ(alive.load(), 1);  // the readers' own references went with them
    holder.take();
    EXPECT_EQ(alive.load(), 0);
}

}  // namespace
