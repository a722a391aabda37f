/*
 * Answers item lookups, selections and item locks by passing them on to the repository and lock
 * table that the catalog holds at that moment. Each call first takes its own pointer to the one it
 * needs, so a teardown that clears the catalog's pointer midway does not pull the object from
 * under it. Before set-up and after teardown there is neither, and the calls give an empty result
 * instead of throwing.
 */
#include <mediacat/catalog_base.hpp>

#include <mutex>

#include <cutl/log_channel.hpp>
#include <mediacat/repository.hpp>

namespace media::cataloging {

catalog_base::catalog_base(std::string catid, cutl::dual_string root, cutl::dual_string log_path,
                           std::string log_file_name, std::int32_t layout)
    : catid_(std::move(catid)),
      root_(std::move(root)),
      log_path_(std::move(log_path)),
      log_file_name_(std::move(log_file_name)),
      layout_(layout)
{
}

catalog_base::~catalog_base() = default;

bool catalog_base::find_item(std::int32_t id, media_item_ptr& item) const
{
    if (const auto repo = get_repository()) return repo->find_item(id, item);
    item.reset();
    return false;
}

// Without a repository this returns true with an empty item, where find_item returns false: true
// alone does not mean that an item was found.
bool catalog_base::try_find_item(std::int32_t id, media_item_ptr& item) const
{
    if (const auto repo = get_repository()) return repo->try_find_item(id, item);
    item.reset();
    return true;
}

item_selection_ptr catalog_base::all_items() const
{
    const auto repo = get_repository();
    return repo ? repo->all_items() : nullptr;
}

std::uint64_t catalog_base::item_count() const
{
    const auto repo = get_repository();
    return repo ? repo->item_count() : 0;
}

item_selection_ptr catalog_base::select(const item_range_list& ranges) const
{
    const auto repo = get_repository();
    return repo ? repo->select(ranges) : nullptr;
}

item_selection_ptr catalog_base::get_selection() const
{
    std::lock_guard guard(mutex_);
    return selection_;
}

std::uint64_t catalog_base::set_selection(const item_range_list& ranges)
{
    // Selected before the catalog mutex is taken, which guards short
    // bookkeeping only: a commit holds the repository's lock while it waits
    // for the items of its batch.
    const auto repo = get_repository();
    // Empty ranges clear the selection, as does a missing repository; the count returned is then
    // 0.
    item_selection_ptr selected = ranges.empty() || !repo ? nullptr : repo->select(ranges);
    std::lock_guard guard(mutex_);
    // Raised even when the same ranges are selected again, and under the same lock as the
    // selection, so that the two change together.
    ++selection_revision_;
    selection_ = std::move(selected);
    return selection_ ? selection_->size() : 0;
}

void catalog_base::clear_selection()
{
    std::lock_guard guard(mutex_);
    ++selection_revision_;
    selection_.reset();
}

locked_record_ptr catalog_base::lock_item(const media_item_ptr& item, bool shared) const
{
    const auto table = get_lock_table();
    return table ? table->lock(item, shared) : nullptr;
}

void catalog_base::lock_item_in_place(const media_item_ptr& item, bool shared,
                                      std::optional<locked_record>& held) const
{
    // Let go before the next lock is asked for, so that the caller does not keep one item while it
    // waits for another.
    held.reset();
    if (const auto table = get_lock_table()) table->lock_in_place(item, shared, held);
}

bool catalog_base::try_lock_item(const media_item_ptr& item, bool shared, locked_record_ptr& held) const
{
    const auto table = get_lock_table();
    // True with an empty held: the caller may go on, but holds no lock.
    if (!table) {
        held.reset();
        return true;
    }
    return table->try_lock(item, shared, held);
}

std::shared_ptr<locked_record_list> catalog_base::lock_items(const item_batch* batch, bool shared) const
{
    const auto table = get_lock_table();
    if (!batch || !table) return nullptr;
    return table->lock_all(batch->items, shared);
}

}  // namespace media::cataloging
