#include <mediacat/lock_table.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace mc = media::cataloging;

namespace {

mc::media_item_ptr make_item(std::int32_t id)
{
    return std::make_shared<mc::basic_media_item>(id, cutl::dual_string(), "file://v/" + std::to_string(id), "U",
                                                  cutl::dual_string(), cutl::dual_string());
}

// Long enough for a wrongly granted lock to show; a pass never depends on it.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

TEST(LockTable, SharedHoldersTogetherExclusiveWaitsForAll)
{
    mc::lock_table table;
    const auto item = make_item(1);
    auto reader1 = table.lock(item, true);
    auto reader2 = std::async(std::launch::async, [&] { return table.lock(item, true); }).get();  // not blocked

    std::atomic<bool> granted{false};
    std::thread writer([&] {
        auto handle = table.lock(item, false);
        granted = true;
    });
    settle();
    EXPECT_FALSE(granted);
    reader1.reset();
    settle();
    EXPECT_FALSE(granted);  // one reader is still there
    reader2.reset();
    writer.join();
    EXPECT_TRUE(granted);
}

TEST(LockTable, WaitingWriterHoldsBackNewReaders)
{
    mc::lock_table table;
    const auto item = make_item(1);
    auto reader = table.lock(item, true);
    std::atomic<bool> writer_granted{false};
    std::atomic<bool> late_reader_granted{false};
    std::thread writer([&] {
        auto handle = table.lock(item, false);
        writer_granted = true;
    });
    settle();
    // The reader holding the item does not let a later reader in beside it
    // while the writer waits; who goes first after the release is open.
    std::thread late_reader([&] {
        auto handle = table.lock(item, true);
        late_reader_granted = true;
    });
    settle();
    EXPECT_FALSE(late_reader_granted);
    EXPECT_FALSE(writer_granted);
    reader.reset();
    writer.join();
    late_reader.join();
    EXPECT_TRUE(writer_granted);
    EXPECT_TRUE(late_reader_granted);
}

TEST(LockTable, RecordsAreSharedPerItemAndReused)
{
    mc::lock_table table;
    const auto a = make_item(1);
    const auto b = make_item(2);
    {
        auto first = table.lock(a, true);
        auto second = table.lock(a, true);
        EXPECT_EQ(first->record(), second->record());
        EXPECT_EQ(first->record()->count(), 2);
    }
    EXPECT_EQ(table.record_count(), 1u);
    auto on_b = table.lock(b, false);
    EXPECT_EQ(table.record_count(), 1u);  // a's free record went to b
    EXPECT_EQ(on_b->record()->item(), b);
    EXPECT_EQ(on_b->record()->count(), 1);
    auto on_a = table.lock(a, false);  // b's record is busy: a new one
    EXPECT_EQ(table.record_count(), 2u);
    const auto b_record = on_b->record();
    on_b.reset();
    EXPECT_EQ(b_record->count(), 0);
    EXPECT_EQ(table.lock(b, true)->record(), b_record);
    EXPECT_EQ(table.record_count(), 2u);
}

// A lock that found no memory for a handle gives back the counts it took on
// its records, which then serve the next items.
TEST(LockTable, ALockThatCannotBeMadeLeavesItsRecordsFree)
{
    for (const bool several : {false, true}) {
        SCOPED_TRACE(several ? "lock_all" : "lock");
        mc::lock_table table;
        table.refuse_locks(1);
        if (several)
            EXPECT_THROW(table.lock_all({make_item(1), make_item(2)}, false), std::bad_alloc);
        else
            EXPECT_THROW(table.lock(make_item(1), false), std::bad_alloc);
        const std::size_t records = table.record_count();
        const auto c = make_item(3);
        const auto held = table.lock_all({c, make_item(4)}, false);
        EXPECT_EQ(table.record_count(), std::max<std::size_t>(records, 2)) << "a record stayed taken";
        EXPECT_EQ(held->front()->record()->item(), c);
        EXPECT_EQ(held->front()->record()->count(), 1);
    }
}

// Made in place, for a holder without memory, a lock takes the item's own
// record or a free one and never makes one: with every record held it
// waits for one to come free.
TEST(LockTable, ALockMadeInPlaceUsesTheRecordsThereAreAndWaitsForOne)
{
    mc::lock_table table;
    const auto a = make_item(1);
    const auto b = make_item(2);
    auto reader = table.lock(a, true);
    {
        std::optional<mc::locked_record> beside;
        table.lock_in_place(a, true, beside);
        ASSERT_TRUE(beside.has_value());
        EXPECT_EQ(beside->record(), reader->record());
        EXPECT_EQ(reader->record()->count(), 2);
    }
    ASSERT_EQ(table.record_count(), 1u);

    std::atomic<bool> granted{false};
    std::thread other([&] {
        std::optional<mc::locked_record> held;
        table.lock_in_place(b, false, held);
        granted = held.has_value() && held->record()->item() == b;
    });
    settle();
    EXPECT_FALSE(granted) << "a record was made, or a held one taken";
    reader.reset();
    other.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(table.record_count(), 1u);
}

TEST(LockTable, NullItemIsRefused)
{
    mc::lock_table table;
    try {
        table.lock(nullptr, true);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "cannot be null");
    }
}

TEST(LockTable, LockAllHoldsEveryItemOnceUntilReleased)
{
    mc::lock_table table;
    const auto a = make_item(1);
    const auto b = make_item(2);
    EXPECT_TRUE(table.lock_all({}, false)->empty());
    // Nulls are skipped; an item listed twice must not wait for itself.
    auto held = table.lock_all({a, nullptr, b, a}, false);
    ASSERT_EQ(held->size(), 2u);

    std::atomic<bool> granted{false};
    std::thread other([&] {
        auto handle = table.lock(b, true);
        granted = true;
    });
    settle();
    EXPECT_FALSE(granted);
    held.reset();
    other.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(table.lock(a, false)->record()->count(), 1);
}
