#pragma once

// The model of a catalog shown as one zoomable collection: its items with
// their facets and the facet categories. The ".cxml" document and the Deep
// Zoom collection (".dzc") are both written from it, and the collection's
// tiles are composed from its items' own tile files.
//
// A collection is filled once and then only read, by any number of threads.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <cutl/string_builder.hpp>

namespace media::tiling::pivot {

enum facet_type : std::int32_t {
    facet_string = 1,
    facet_number = 2,
    facet_date_time = 3,
    facet_link = 4,
};

// "String", "Number", "DateTime" or "Link"; any other value is "String".
const char* facet_type_name(std::int32_t type) noexcept;

// One value of a facet.
struct facet_value {
    enum kind_type : std::int32_t {
        kind_none = 0,
        kind_text = 1,
        kind_int32 = 2,
        kind_int64 = 4,
        kind_real = 6,
        kind_date_time = 7,
    };

    static facet_value of_text(std::string text);
    static facet_value of_int32(std::int32_t value);
    static facet_value of_int64(std::int64_t value);
    static facet_value of_real(double value);
    static facet_value of_date_time(const boost::posix_time::ptime& time);

    // Whether a document carries the value: non-empty text, any number, an
    // ordinary date-time.
    bool present() const noexcept;
    // Appends the text form: the text, decimal integers, a real with three
    // decimals, the ISO extended date-time (a fraction only when not zero).
    void write(cutl::string_builder& out) const;

    std::int32_t kind = kind_none;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
    boost::posix_time::ptime time{boost::posix_time::not_a_date_time};
};

struct facet {
    std::int32_t type = facet_string;
    std::string name;
    std::vector<facet_value> values;
};

struct category_options {
    std::string format;
    bool is_filter_visible = false;
    bool is_metadata_visible = false;
    bool is_word_wheel_visible = false;
};

struct facet_category {
    std::string name;
    std::int32_t type = facet_string;
    category_options options;
};

struct pivot_item {
    pivot_item(std::uint32_t morton, std::uint32_t id) : morton(morton), id(id) {}

    // False, and nothing added, when a facet of that name is there already.
    bool add_facet(facet f);
    // At least one facet with at least one value, present or not.
    bool has_facet_values() const noexcept;

    std::uint64_t index = 0;  // its place in the collection's list
    std::uint32_t morton;     // its place on the Deep Zoom canvas
    std::uint32_t id;         // the catalog item id
    // The size of the image its pyramid shows.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string name;
    std::string href;
    std::string description;
    std::vector<facet> facets;
};

using pivot_item_ptr = std::shared_ptr<pivot_item>;

class collection {
public:
    // The deepest level of the canvas: 2^8 × 2^8 cells, one item each.
    static constexpr std::uint32_t default_max_level = 8;
    static constexpr std::uint32_t default_tile_size = 256;

    // Failures are std::invalid_argument: "Undefined argument.", "Duplicate
    // item id.", "Duplicate morton number." (nothing changed), and those of
    // add_category for the item's facets.
    void add_item(const pivot_item_ptr& item);
    // "Invalid category name." for "", "Name" and "Description"; "Invalid
    // facet type." for a known name with another type.
    void add_category(const std::string& name, std::int32_t type);
    bool set_category_options(const std::string& name, const category_options& options);
    pivot_item_ptr find_item(std::uint32_t id) const;
    pivot_item_ptr find_item_by_morton(std::uint32_t morton) const;
    void reserve(std::size_t count) { items_.reserve(count); }

    const std::vector<pivot_item_ptr>& items() const noexcept { return items_; }
    // By name, in byte order.
    const std::map<std::string, facet_category>& categories() const noexcept { return categories_; }
    const std::string& name() const noexcept { return name_; }

    std::uint32_t max_level() const noexcept { return max_level_; }
    // The edge of the canvas's tiles, and so of a cell at the deepest level.
    std::uint32_t tile_size() const noexcept { return tile_size_; }
    // The extension of the canvas's tiles, which are JPEG.
    const std::string& format() const noexcept { return format_; }

private:
    std::vector<pivot_item_ptr> items_;
    std::map<std::uint32_t, pivot_item_ptr> by_id_;
    std::map<std::uint32_t, pivot_item_ptr> by_morton_;
    std::map<std::string, facet_category> categories_;
    std::string name_;
    std::uint32_t max_level_ = default_max_level;
    std::uint32_t tile_size_ = default_tile_size;
    std::string format_ = "jpg";
};

using collection_ptr = std::shared_ptr<collection>;

}  // namespace media::tiling::pivot
