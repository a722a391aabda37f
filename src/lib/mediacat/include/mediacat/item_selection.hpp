#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <mediacat/media_item.hpp>

namespace media::cataloging {

// Item id ranges (first, last); a single id has first equal to last.
using item_range = std::pair<std::uint32_t, std::uint32_t>;
using item_range_list = std::vector<item_range>;

// The page [begin, end) of a sequence of `available` entries asked for by
// first and count; empty (begin == end) when first is past the end or count
// is 0. Never overflows, whatever first and count are.
struct page_bounds {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t size() const noexcept { return end - begin; }
};
page_bounds page_of(std::uint64_t available, std::uint64_t first, std::uint64_t count) noexcept;

// An ordered snapshot of catalog items, each id once when built by add.
class item_selection {
public:
    item_selection() = default;
    // Null items are skipped; with unique, so is an item whose id is present.
    // Without it every item is kept and the id map holds an id's first item.
    item_selection(const std::vector<media_item_ptr>& items, bool unique);

    // Appends a non-null item whose id is not yet present.
    void add(const media_item_ptr& item);
    bool contains(std::int32_t id) const { return by_id_.count(id) != 0; }
    void reserve(std::size_t count) { items_.reserve(count); }

    const std::vector<media_item_ptr>& items() const noexcept { return items_; }
    const std::map<std::int32_t, media_item_ptr>& by_id() const noexcept { return by_id_; }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }

    // The items of page_of(size(), first, count), in selection order.
    std::vector<media_item_ptr> page(std::uint64_t first, std::uint64_t count) const;

private:
    std::vector<media_item_ptr> items_;
    std::map<std::int32_t, media_item_ptr> by_id_;
};

using item_selection_ptr = std::shared_ptr<item_selection>;

// The items of `by_id` whose ids fall in the ranges, in range order, each
// once. A range takes the ids that exist between its ends, however far the
// ends lie apart; a range with a 0 end (other than 0-0) or with first above
// last takes nothing.
item_selection_ptr select_ranges(const std::map<std::int32_t, media_item_ptr>& by_id, const item_range_list& ranges);

}  // namespace media::cataloging
