#include <mediacat/item_selection.hpp>

#include <algorithm>
#include <limits>

namespace media::cataloging {

page_bounds page_of(std::uint64_t available, std::uint64_t first, std::uint64_t count) noexcept
{
    if (first >= available || count == 0) return {available, available};
    // count is cut to what is left before it is added, so the sum stays in range.
    return {first, first + std::min(count, available - first)};
}

item_selection::item_selection(const std::vector<media_item_ptr>& items, bool unique)
{
    items_.reserve(items.size());
    for (const auto& item : items) {
        if (!item) continue;
        const bool inserted = by_id_.emplace(item->id, item).second;
        if (inserted || !unique) items_.push_back(item);
    }
}

void item_selection::add(const media_item_ptr& item)
{
    if (item && by_id_.emplace(item->id, item).second) items_.push_back(item);
}

std::vector<media_item_ptr> item_selection::page(std::uint64_t first, std::uint64_t count) const
{
    const page_bounds bounds = page_of(items_.size(), first, count);
    return {items_.begin() + static_cast<std::ptrdiff_t>(bounds.begin),
            items_.begin() + static_cast<std::ptrdiff_t>(bounds.end)};
}

item_selection_ptr select_ranges(const std::map<std::int32_t, media_item_ptr>& by_id, const item_range_list& ranges)
{
    // Counted in 64 bits: "1-4294967295,1" must not wrap to an empty total.
    std::uint64_t total = 0;
    for (const auto& [first, last] : ranges)
        if (first <= last) total += std::uint64_t{last} - first + 1;

    auto selection = std::make_shared<item_selection>();
    if (total == 0) return selection;
    selection->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, by_id.size())));

    constexpr std::uint32_t max_id = std::numeric_limits<std::int32_t>::max();
    for (const auto& [first, last] : ranges) {
        if (first == last) {
            if (first > max_id) continue;
            const auto found = by_id.find(static_cast<std::int32_t>(first));
            if (found != by_id.end()) selection->add(found->second);
        } else if (first != 0 && last != 0 && first < last && first <= max_id) {
            // Walk the ids that exist, not every number: after removals ids
            // no longer run 1 to count, and a range may span billions.
            const auto end = by_id.upper_bound(static_cast<std::int32_t>(std::min(last, max_id)));
            for (auto it = by_id.lower_bound(static_cast<std::int32_t>(first)); it != end; ++it)
                selection->add(it->second);
        }
    }
    return selection;
}

}  // namespace media::cataloging
