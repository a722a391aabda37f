#include <mediacat/lock_table.hpp>

#include <chrono>
#include <new>
#include <thread>
#include <stdexcept>

#include <mediacat/lock_order.hpp>

namespace media::cataloging {

void locked_record::acquire()
{
    lock_order::acquire(lock_rank::item);
    try {
        if (shared_)
            record_->lock_.lock_shared();
        else
            record_->lock_.lock();
    } catch (...) {
        lock_order::release(lock_rank::item);
        throw;
    }
    held_ = true;
}

bool locked_record::try_acquire()
{
    held_ = shared_ ? record_->lock_.try_lock_shared() : record_->lock_.try_lock();
    if (held_) lock_order::acquire(lock_rank::item);
    return held_;
}

locked_record::~locked_record()
{
    if (held_) {
        if (shared_)
            record_->lock_.unlock_shared();
        else
            record_->lock_.unlock();
        lock_order::release(lock_rank::item);
    }
    // Only now may the table hand the record to another item.
    record_->count_.fetch_sub(1);
}

lock_table::lock_table()
{
    auto free_record = std::make_shared<lock_record>(nullptr);
    free_record->count_.store(0);
    records_.push_back(std::move(free_record));
}

std::shared_ptr<lock_record> lock_table::get_record(const media_item_ptr& item, bool grow)
{
    for (const auto& record : records_) {
        if (record->item_ == item) {
            record->count_.fetch_add(1);
            return record;
        }
    }
    for (const auto& record : records_) {
        // A record whose count is 0 has no holder and, under the table mutex,
        // can gain none: every new holder goes through here.
        if (record->count_.load() == 0) {
            record->item_ = item;
            record->count_.store(1);
            return record;
        }
    }
    if (!grow) return nullptr;
    records_.push_back(std::make_shared<lock_record>(item));
    return records_.back();
}

bool lock_table::take_refusal() noexcept
{
    std::uint32_t left = refusals_.load();
    while (left > 0 && !refusals_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

locked_record_ptr lock_table::make_handle(const std::shared_ptr<lock_record>& record, bool shared)
{
    try {
        if (take_refusal()) throw std::bad_alloc();
        return std::make_shared<locked_record>(record, shared);
    } catch (...) {
        // The count taken for it goes back, or the record could never serve
        // another item.
        record->count_.fetch_sub(1);
        throw;
    }
}

locked_record_ptr lock_table::lock(const media_item_ptr& item, bool shared)
{
    if (!item) throw std::invalid_argument("cannot be null");
    std::shared_ptr<lock_record> record;
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        record = get_record(item);
    }
    auto handle = make_handle(record, shared);
    handle->acquire();  // never under the table mutex
    return handle;
}

void lock_table::lock_in_place(const media_item_ptr& item, bool shared, std::optional<locked_record>& held)
{
    if (!item) throw std::invalid_argument("cannot be null");
    held.reset();
    for (;;) {
        {
            boost::lock_guard<boost::mutex> guard(mutex_);
            if (auto record = get_record(item, false)) {
                held.emplace(std::move(record), shared);
                break;
            }
        }
        // Every record is held by an item under way, which lets it go.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    held->acquire();  // never under the table mutex
}

bool lock_table::try_lock(const media_item_ptr& item, bool shared, locked_record_ptr& held)
{
    if (!item) throw std::invalid_argument("cannot be null");
    std::shared_ptr<lock_record> record;
    {
        boost::lock_guard<boost::mutex> guard(mutex_);
        record = get_record(item);
    }
    // A handle that did not get the lock gives the record's count back.
    auto handle = make_handle(record, shared);
    if (!handle->try_acquire()) {
        held.reset();
        return false;
    }
    held = std::move(handle);
    return true;
}

std::vector<std::shared_ptr<lock_record>> lock_table::collect_records(const std::vector<media_item_ptr>& items)
{
    std::vector<std::shared_ptr<lock_record>> records;
    records.reserve(items.size());
    boost::lock_guard<boost::mutex> guard(mutex_);
    try {
        for (const auto& item : items) {
            if (!item) continue;
            // An item listed twice is locked once: a second exclusive hold of
            // the same record, or a shared one behind a waiting writer, would
            // wait for this very thread.
            bool seen = false;
            for (const auto& record : records) seen = seen || record->item_ == item;
            if (!seen) records.push_back(get_record(item));
        }
    } catch (...) {
        // No room for a new record: those taken go back.
        for (const auto& record : records) record->count_.fetch_sub(1);
        throw;
    }
    return records;
}

std::shared_ptr<locked_record_list> lock_table::lock_all(const std::vector<media_item_ptr>& items, bool shared)
{
    auto handles = std::make_shared<locked_record_list>();
    if (items.empty()) return handles;
    auto records = collect_records(items);
    handles->reserve(records.size());
    // Handles are made for every record first so that each count taken above
    // is given back even when a lock below throws; a handle that cannot be
    // made gives its own back, the records after it theirs.
    std::size_t made = 0;
    try {
        for (; made < records.size(); ++made) handles->push_back(make_handle(records[made], shared));
    } catch (...) {
        for (std::size_t i = made + 1; i < records.size(); ++i) records[i]->count_.fetch_sub(1);
        throw;
    }
    for (auto& handle : *handles) handle->acquire();
    return handles;
}

std::size_t lock_table::record_count() const
{
    boost::lock_guard<boost::mutex> guard(mutex_);
    return records_.size();
}

}  // namespace media::cataloging
