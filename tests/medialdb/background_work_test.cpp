#include "background_work.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "ldb_test_util.hpp"

namespace {

using namespace media::ldb;
using namespace std::chrono_literals;

// Pieces of background work scheduled, as leveldb schedules its own, with
// the database's leveldb pointer as their argument: the first waits until
// the test lets it end, then calls for the second (a merge that follows a
// flush) before it ends, as leveldb's own work does; the second waits too.
struct held_piece {
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::promise<void> began;

    void run()
    {
        began.set_value();
        going.wait();
    }
};
held_piece* flush_piece = nullptr;
held_piece* merge_piece = nullptr;

void merge(void*) { merge_piece->run(); }

void flush(void* db)
{
    flush_piece->run();
    if (merge_piece != nullptr) detail::schedule_background(&merge, db);
}

// What waits for a database's background work is let go once no piece of
// it is queued or running: not when the piece it found ends, while that
// piece called for another (the merges that follow a settle). Nor does it
// wait for another database's work.
TEST(background_work, waiters_go_once_the_work_they_found_and_what_it_called_for_ends)
{
    ldb_test::store s;
    const auto db = s.open("db");
    const auto other = s.open("other");
    leveldb::DB* storage = database_test_access::storage(*db).get();
    held_piece first;
    held_piece then;
    flush_piece = &first;
    merge_piece = &then;
    detail::schedule_background(&flush, storage);
    ASSERT_EQ(first.began.get_future().wait_for(10s), std::future_status::ready) << "the flush never ran";

    std::promise<void> let_go;
    auto gone = let_go.get_future();
    detail::after_background(storage, [&let_go] { let_go.set_value(); });
    EXPECT_EQ(gone.wait_for(50ms), std::future_status::timeout);
    bool other_let_go = false;
    detail::after_background(database_test_access::storage(*other).get(), [&] { other_let_go = true; });
    EXPECT_TRUE(other_let_go) << "held by another database's work";

    first.go.set_value();  // it calls for the merge as it ends
    ASSERT_EQ(then.began.get_future().wait_for(10s), std::future_status::ready) << "the merge never ran";
    EXPECT_EQ(gone.wait_for(50ms), std::future_status::timeout) << "let go while the merge that followed ran";
    then.go.set_value();
    EXPECT_EQ(gone.wait_for(10s), std::future_status::ready);
    flush_piece = merge_piece = nullptr;

    // With nothing queued, at once.
    bool at_once = false;
    detail::after_background(storage, [&at_once] { at_once = true; });
    EXPECT_TRUE(at_once);
}

// The waiters go in the order they came, each with what it holds (a
// settle's room) given back before the next is told: whoever waits for the
// settles finds their room free.
TEST(background_work, a_waiter_lets_go_of_what_it_holds_before_the_next_is_told)
{
    ldb_test::store s;
    const auto db = s.open("db");
    leveldb::DB* storage = database_test_access::storage(*db).get();
    held_piece first;
    flush_piece = &first;
    detail::schedule_background(&flush, storage);
    ASSERT_EQ(first.began.get_future().wait_for(10s), std::future_status::ready) << "the flush never ran";

    auto room = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = room;
    detail::after_background(storage, [room = std::move(room)] {});
    std::promise<bool> told;
    auto room_back = told.get_future();
    detail::after_background(storage, [&told, watched] { told.set_value(watched.expired()); });
    first.go.set_value();
    ASSERT_EQ(room_back.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(room_back.get()) << "told while the waiter before it still held its room";
    flush_piece = nullptr;
}

}  // namespace
