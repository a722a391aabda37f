/*
 * Holds the model behind a pivot collection: typed facet values, items that carry facets, and the
 * collection that orders and indexes the items. A facet_value is tagged by its kind, and present
 * and write read only the field that belongs to that kind. add_item registers the facets of an
 * item as categories, so one name keeps one type across the collection, and then files the item
 * under its id and its morton number.
 */
#include <tiling/pivot.hpp>

#include <charconv>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace media::tiling::pivot {

// The names serve as the Type of a category and as the element name of a value in the collection
// document, so both must stay in step. An unknown type falls back to String.
const char* facet_type_name(std::int32_t type) noexcept
{
    switch (type) {
    case facet_number: return "Number";
    case facet_date_time: return "DateTime";
    case facet_link: return "Link";
    default: return "String";
    }
}

facet_value facet_value::of_text(std::string text)
{
    facet_value v;
    v.kind = kind_text;
    v.text = std::move(text);
    return v;
}

facet_value facet_value::of_int32(std::int32_t value)
{
    facet_value v;
    v.kind = kind_int32;
    v.integer = value;
    return v;
}

facet_value facet_value::of_int64(std::int64_t value)
{
    facet_value v;
    v.kind = kind_int64;
    v.integer = value;
    return v;
}

facet_value facet_value::of_real(double value)
{
    facet_value v;
    v.kind = kind_real;
    v.real = value;
    return v;
}

facet_value facet_value::of_date_time(const boost::posix_time::ptime& time)
{
    facet_value v;
    v.kind = kind_date_time;
    v.time = time;
    return v;
}

// Numbers count as present even at 0; empty text and special times such as not_a_date_time do not.
bool facet_value::present() const noexcept
{
    switch (kind) {
    case kind_text: return !text.empty();
    case kind_int32:
    case kind_int64:
    case kind_real: return true;
    case kind_date_time: return !time.is_special();
    default: return false;
    }
}

void facet_value::write(cutl::string_builder& out) const
{
    switch (kind) {
    case kind_text: out.append(text); break;
    case kind_int32:
    case kind_int64: out.append_int64(integer); break;
    case kind_real: {
        // Not printf: the process locale must not choose the decimal mark.
        char digits[400];
        // 12.5 becomes 12.500. The largest double has 309 digits before the point, so with sign,
        // point and decimals it needs 314 characters and fits.
        const auto done = std::to_chars(digits, digits + sizeof digits, real, std::chars_format::fixed, 3);
        if (done.ec == std::errc()) out.append(std::string_view(digits, static_cast<std::size_t>(done.ptr - digits)));
        break;
    }
    case kind_date_time:
        // Boost writes the fraction only when it is not zero.
        if (!time.is_special()) out.append(boost::posix_time::to_iso_extended_string(time));
        break;
    default: break;
    }
}

bool pivot_item::add_facet(facet f)
{
    // A second facet of the same name is refused, and the first keeps its values.
    for (const facet& existing : facets)
        if (existing.name == f.name) return false;
    facets.push_back(std::move(f));
    return true;
}

bool pivot_item::has_facet_values() const noexcept
{
    for (const facet& f : facets)
        if (!f.values.empty()) return true;
    return false;
}

void collection::add_category(const std::string& name, std::int32_t type)
{
    if (name.empty() || name == "Name" || name == "Description") throw std::invalid_argument("Invalid category name.");
    const auto found = categories_.find(name);
    if (found != categories_.end()) {
        // Adding a category again with the same type changes nothing, so options set earlier
        // survive.
        if (found->second.type != type) throw std::invalid_argument("Invalid facet type.");
        return;
    }
    categories_.emplace(name, facet_category{name, type, {}});
}

bool collection::set_category_options(const std::string& name, const category_options& options)
{
    // Options can be set only once add_category or add_item has made the category.
    const auto found = categories_.find(name);
    if (found == categories_.end()) return false;
    found->second.options = options;
    return true;
}

void collection::add_item(const pivot_item_ptr& item)
{
    if (!item) throw std::invalid_argument("Undefined argument.");
    if (by_id_.count(item->id) != 0) throw std::invalid_argument("Duplicate item id.");
    if (by_morton_.count(item->morton) != 0) throw std::invalid_argument("Duplicate morton number.");
    // Runs before the item is stored, so a facet whose type clashes with its category throws while
    // the item is still out of the list and both indexes.
    for (const facet& f : item->facets) add_category(f.name, f.type);
    // Taken before the push, so it equals the item's position in items_.
    item->index = items_.size();
    items_.push_back(item);
    by_id_.emplace(item->id, item);
    by_morton_.emplace(item->morton, item);
}

pivot_item_ptr collection::find_item(std::uint32_t id) const
{
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : found->second;
}

pivot_item_ptr collection::find_item_by_morton(std::uint32_t morton) const
{
    const auto found = by_morton_.find(morton);
    return found == by_morton_.end() ? nullptr : found->second;
}

}  // namespace media::tiling::pivot
