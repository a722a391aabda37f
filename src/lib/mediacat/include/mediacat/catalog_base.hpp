#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <cutl/encoding.hpp>
#include <mediacat/item_selection.hpp>
#include <mediacat/lock_order.hpp>
#include <mediacat/lock_table.hpp>
#include <mediacat/media_item.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

class repository;

// Catalog layout numbers; any value other than flat and legacy is the default.
enum layout : std::int32_t {
    layout_default = 0,
    layout_flat = 1,
    layout_legacy = 2,
};

// What an open catalog shares with its repository, path resolvers and item
// users: its identity and folders, its log channel, repository, item lock
// table and current selection. The catalog proper builds on it and sets the
// members in its set-up and clears them in its teardown; after teardown the
// operations here find nothing (null selections, count 0, empty lock handles).
//
// The members are read without the catalog mutex: it comes before the
// repository's lock and the item locks (lock_order.hpp), so a commit holding
// the repository's lock, or a job holding an item's, never reaches back for it.
class catalog_base : public std::enable_shared_from_this<catalog_base> {
public:
    // root: the normalised catalog folder; log_path: the folder of the log
    // file as the caller passed it.
    catalog_base(std::string catid, cutl::dual_string root, cutl::dual_string log_path, std::string log_file_name,
                 std::int32_t layout);
    catalog_base(const catalog_base&) = delete;
    catalog_base& operator=(const catalog_base&) = delete;
    virtual ~catalog_base();

    const std::string& catid() const noexcept { return catid_; }
    const cutl::dual_string& root() const noexcept { return root_; }
    const cutl::dual_string& log_path() const noexcept { return log_path_; }
    const std::string& log_file_name() const noexcept { return log_file_name_; }
    std::int32_t layout() const noexcept { return layout_; }

    std::shared_ptr<cutl::log_channel> log_channel() const { return log_.load(); }
    std::shared_ptr<repository> get_repository() const { return repository_.load(); }

    // Items, through the repository.
    bool find_item(std::int32_t id, media_item_ptr& item) const;
    // Without waiting (repository::try_find_item); a closed catalog answers
    // at once that it has no such item.
    bool try_find_item(std::int32_t id, media_item_ptr& item) const;
    item_selection_ptr all_items() const;
    std::uint64_t item_count() const;
    // The items whose ids fall in the ranges; null without a repository.
    item_selection_ptr select(const item_range_list& ranges) const;

    // The current selection.
    item_selection_ptr get_selection() const;
    // An empty list drops the selection and gives 0; otherwise the items of
    // the ranges become the selection and their number is returned.
    std::uint64_t set_selection(const item_range_list& ranges);
    void clear_selection();

    // Counters that move on every change of the items (added, changed by a
    // committed batch, removed) and of the selection. Whatever was built from
    // the items is current exactly while they stay as they were read before
    // the build.
    std::uint64_t items_revision() const noexcept { return items_revision_.load(); }
    std::uint64_t selection_revision() const noexcept { return selection_revision_.load(); }
    void items_changed() noexcept { ++items_revision_; }

    // Item locks: shared for readers, exclusive for a batch rewriting the
    // item's files. Empty when the catalog has no lock table (closed).
    locked_record_ptr lock_item(const media_item_ptr& item, bool shared) const;
    // As lock_item when making the lock found no memory: made in the
    // holder's storage (lock_table::lock_in_place); left empty when the
    // catalog has no lock table.
    void lock_item_in_place(const media_item_ptr& item, bool shared, std::optional<locked_record>& held) const;
    // Without waiting for the item's lock: false when another holds it or
    // waits for it (lock_table::try_lock).
    bool try_lock_item(const media_item_ptr& item, bool shared, locked_record_ptr& held) const;
    std::shared_ptr<locked_record_list> lock_items(const item_batch* batch, bool shared) const;

protected:
    friend struct catalog_test_access;  // reaches the lock table, to make its locks fail

    void set_log_channel(std::shared_ptr<cutl::log_channel> log) { log_.store(std::move(log)); }
    void set_repository(std::shared_ptr<repository> repo) { repository_.store(std::move(repo)); }
    void set_lock_table(std::shared_ptr<lock_table> table) { lock_table_.store(std::move(table)); }
    std::shared_ptr<lock_table> get_lock_table() const { return lock_table_.load(); }

    // The catalog mutex; guards the selection here and the catalog's own
    // state, for short bookkeeping only (see catalog.hpp).
    mutable ranked_mutex<lock_rank::catalog> mutex_;
    item_selection_ptr selection_;

private:
    const std::string catid_;
    const cutl::dual_string root_;
    const cutl::dual_string log_path_;
    const std::string log_file_name_;
    const std::int32_t layout_;

    std::atomic<std::shared_ptr<cutl::log_channel>> log_;
    std::atomic<std::shared_ptr<repository>> repository_;
    std::atomic<std::shared_ptr<lock_table>> lock_table_;
    std::atomic<std::uint64_t> items_revision_{0};
    std::atomic<std::uint64_t> selection_revision_{0};
};

using catalog_base_ptr = std::shared_ptr<catalog_base>;

}  // namespace media::cataloging
