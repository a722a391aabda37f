#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <mediacat/media_item.hpp>

namespace media::cataloging {

// A reader-writer lock that the table assigns to one item at a time.
class lock_record {
public:
    explicit lock_record(media_item_ptr item) : item_(std::move(item)) {}
    lock_record(const lock_record&) = delete;
    lock_record& operator=(const lock_record&) = delete;

    // Live handles on the record plus those being made.
    std::int32_t count() const noexcept { return count_.load(); }
    const media_item_ptr& item() const noexcept { return item_; }

private:
    friend class lock_table;
    friend class locked_record;

    media_item_ptr item_;  // kept after release until the record is reassigned
    std::atomic<std::int32_t> count_{1};
    boost::shared_mutex lock_;  // a waiting exclusive locker holds back new shared ones
};

// The lock on one item, held exactly as long as the handle lives.
class locked_record {
public:
    locked_record(std::shared_ptr<lock_record> record, bool shared) : record_(std::move(record)), shared_(shared) {}
    locked_record(const locked_record&) = delete;
    locked_record& operator=(const locked_record&) = delete;
    ~locked_record();

    bool shared() const noexcept { return shared_; }
    const std::shared_ptr<lock_record>& record() const noexcept { return record_; }

private:
    friend class lock_table;
    void acquire();
    bool try_acquire();

    std::shared_ptr<lock_record> record_;
    bool shared_;
    bool held_ = false;
};

using locked_record_ptr = std::shared_ptr<locked_record>;
using locked_record_list = std::vector<locked_record_ptr>;

// One per open catalog: hands out item locks from a pool of records that only
// grows to the largest number of items locked at one time.
class lock_table {
public:
    // With one record from the start: a lock made in place always finds one in time.
    lock_table();
    lock_table(const lock_table&) = delete;
    lock_table& operator=(const lock_table&) = delete;

    // Blocks until granted. Throws std::invalid_argument "cannot be null".
    locked_record_ptr lock(const media_item_ptr& item, bool shared);
    // As lock, but false at once (held empty) where lock would wait for the
    // item's lock; the table's own brief lock is waited for.
    bool try_lock(const media_item_ptr& item, bool shared, locked_record_ptr& held);
    // As lock, for a holder that found no memory to make its lock: the lock
    // is made in the holder's storage, of the item's record or a free one,
    // allocating nothing. With every record held by other items it waits for
    // one to come free. Blocks until granted.
    void lock_in_place(const media_item_ptr& item, bool shared, std::optional<locked_record>& held);
    // Locks every non-null item in order; all are held while the list lives.
    std::shared_ptr<locked_record_list> lock_all(const std::vector<media_item_ptr>& items, bool shared);

    std::size_t record_count() const;

    // For the tests of what a holder does when memory runs out: the next
    // `count` locks throw std::bad_alloc where making their handle would.
    void refuse_locks(std::uint32_t count) noexcept { refusals_.store(count); }

private:
    // The item's record, or a free one given to it; a new one only when
    // `grow` lets it, or null.
    std::shared_ptr<lock_record> get_record(const media_item_ptr& item, bool grow = true);
    std::vector<std::shared_ptr<lock_record>> collect_records(const std::vector<media_item_ptr>& items);

    bool take_refusal() noexcept;
    // The handle on a record whose count was taken for it; the count goes
    // back when the handle cannot be made.
    locked_record_ptr make_handle(const std::shared_ptr<lock_record>& record, bool shared);

    std::vector<std::shared_ptr<lock_record>> records_;
    std::atomic<std::uint32_t> refusals_{0};
    // After every lock of lock_order.hpp: nothing is waited for under it.
    mutable boost::mutex mutex_;
};

}  // namespace media::cataloging
