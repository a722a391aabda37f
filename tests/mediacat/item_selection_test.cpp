/*
 * Checks how lists of id ranges become selections of media items, how pages are cut from them
 * without overflow, and how an open catalog keeps its current selection. The first two tests feed
 * tables of rows to free functions, and ids_of flattens a selection to its ids so that order and
 * duplicates show in one comparison. The last test runs against a catalog in a temporary
 * directory, where each step starts from the selection the previous one left, so the order of its
 * calls matters.
 */
#include <mediacat/item_selection.hpp>

#include <limits>

#include <gtest/gtest.h>

#include "catalog_fixture.hpp"

namespace mc = media::cataloging;
using namespace mediacat_test;

namespace {

constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// Each call makes a new object, so two items with the same id are still told apart by pointer.
mc::media_item_ptr make_item(std::int32_t id)
{
    return std::make_shared<mc::basic_media_item>(id, cutl::dual_string(), "file://v/" + std::to_string(id), "U",
                                                  cutl::dual_string(), cutl::dual_string());
}

std::map<std::int32_t, mc::media_item_ptr> items_with_ids(std::initializer_list<std::int32_t> ids)
{
    std::map<std::int32_t, mc::media_item_ptr> items;
    for (const auto id : ids) items.emplace(id, make_item(id));
    return items;
}

// Dereferences each entry unchecked, so it relies on a selection never holding a null item.
std::vector<std::int32_t> ids_of(const mc::item_selection& selection)
{
    std::vector<std::int32_t> ids;
    for (const auto& item : selection.items()) ids.push_back(item->id);
    return ids;
}

}  // namespace

TEST(ItemSelection, RangesTakeExistingIdsInRangeOrder)
{
    struct row {
        const char* what;
        std::map<std::int32_t, mc::media_item_ptr> items;
        mc::item_range_list ranges;
        std::vector<std::int32_t> expected;
    };
    const auto five = items_with_ids({1, 2, 3, 4, 5});
    // Range bounds are unsigned while ids are signed 32-bit, so {2147483000, max32} must still
    // find id 2147483647, and a range from 2147483648 up can match nothing. A 0 at either end
    // empties the whole range: {0, 5} does not become 1 to 5.
    const row rows[] = {
        {"overlaps once, first position", five, {{1, 3}, {2, 2}, {5, 5}}, {1, 2, 3, 5}},
        {"past the end", five, {{4, 9}}, {4, 5}},
        {"single id without item", five, {{9, 9}}, {}},
        {"single id", five, {{3, 3}}, {3}},
        {"range order, not id order", five, {{4, 5}, {1, 2}}, {4, 5, 1, 2}},
        {"0 end", five, {{0, 5}}, {}},
        {"0 alone", five, {{0, 0}}, {}},
        {"reversed", five, {{5, 3}}, {}},
        {"no ranges", five, {}, {}},
        {"whole 32-bit range plus one", five, {{1, max32}, {1, 1}}, {1, 2, 3, 4, 5}},
        {"top single id", five, {{max32, max32}}, {}},
        {"above signed ids", five, {{2147483648u, max32}}, {}},
        // After removals ids no longer run 1 to count: a range still finds them.
        {"gaps", items_with_ids({1, 4, 5}), {{1, 5}}, {1, 4, 5}},
        {"ids above the count", items_with_ids({10, 20, 30}), {{1, 25}}, {10, 20}},
        {"largest id", items_with_ids({2147483647}), {{2147483000u, max32}}, {2147483647}},
        {"empty repository", {}, {{1, 10}}, {}},
    };
    for (const auto& r : rows) {
        const auto selection = mc::select_ranges(r.items, r.ranges);
        // Even when nothing matches, the result is an empty selection, not null.
        ASSERT_TRUE(selection) << r.what;
        EXPECT_EQ(ids_of(*selection), r.expected) << r.what;
    }
}

TEST(ItemSelection, PagesNeverOverflow)
{
    struct row {
        std::uint64_t available, first, count, begin, end;
    };
    // Adding first and count plainly would wrap: 3 + max64 gives 2, an end before the beginning.
    // The page must instead stop at the 10 available, giving 3 to 10 with size 7.
    const row rows[] = {
        {10, 0, 5, 0, 5},
        {10, 8, 5, 8, 10},
        {10, 10, 1, 10, 10},  // first at the end: empty
        {10, 11, 1, 10, 10},
        {10, 2, 0, 10, 10},   // count 0: empty
        {0, 0, 1, 0, 0},
        {10, 3, max64, 3, 10},
        {max64, max64 - 1, max64, max64 - 1, max64},
        {max64, max64, 1, max64, max64},
    };
    for (const auto& r : rows) {
        const auto page = mc::page_of(r.available, r.first, r.count);
        const std::string context = std::to_string(r.available) + "," + std::to_string(r.first) + "," +
                                    std::to_string(r.count);
        EXPECT_EQ(page.size(), r.end - r.begin) << context;
        // For an empty page only the size counts; where it begins is left open.
        if (r.begin != r.end) {
            EXPECT_EQ(page.begin, r.begin) << context;
            EXPECT_EQ(page.end, r.end) << context;
        }
    }
    mc::item_selection selection;
    for (int id = 1; id <= 4; ++id) selection.add(make_item(id));
    // The first position counts from 0, so skipping two of the ids 1 to 4 leaves 3 and 4.
    const auto page = selection.page(2, max64);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]->id, 3);
    EXPECT_TRUE(selection.page(max64, max64).empty());
}

TEST(ItemSelection, UniqueAndPlainConstruction)
{
    const auto a = make_item(1);
    const auto a_again = make_item(1);
    const auto b = make_item(2);
    const std::vector<mc::media_item_ptr> items{a, nullptr, a_again, b};

    // Null entries are dropped in both modes; the flag decides only whether a repeated id is kept.
    const mc::item_selection unique(items, true);
    EXPECT_EQ(ids_of(unique), (std::vector<std::int32_t>{1, 2}));
    const mc::item_selection plain(items, false);
    EXPECT_EQ(ids_of(plain), (std::vector<std::int32_t>{1, 1, 2}));
    EXPECT_EQ(plain.by_id().at(1), a);  // the first of an id

    // Items added one by one follow the unique rule: the second item with id 1 and the null leave
    // the size at 1.
    mc::item_selection added;
    added.add(a);
    added.add(a_again);
    added.add(nullptr);
    EXPECT_EQ(added.size(), 1u);
    EXPECT_TRUE(added.contains(1));
    EXPECT_FALSE(added.contains(2));
}

TEST(ItemSelection, CatalogCurrentSelection)
{
    zandor_test::temp_dir dir;
    // Declared after dir, so the catalog is destroyed before the directory object.
    open_catalog cat(dir.path(), dir / "log", false);
    for (int i = 1; i <= 5; ++i) {
        auto item = cat.repo().new_item({}, "file://v/" + std::to_string(i));
        cat.repo().add_item(item);
    }
    EXPECT_EQ(cat->get_selection(), nullptr);
    // The return value counts selected items, not ids covered: the ranges cover five ids, but 2 is
    // taken once, which leaves 4.
    EXPECT_EQ(cat->set_selection({{1, 3}, {2, 2}, {5, 5}}), 4u);
    EXPECT_EQ(ids_of(*cat->get_selection()), (std::vector<std::int32_t>{1, 2, 3, 5}));

    // Matching nothing leaves an empty selection in place.
    EXPECT_EQ(cat->set_selection({{9, 9}}), 0u);
    ASSERT_NE(cat->get_selection(), nullptr);
    EXPECT_TRUE(cat->get_selection()->empty());

    EXPECT_EQ(cat->set_selection({{4, 9}}), 2u);
    // An empty range list removes the selection, so the getter returns null, unlike ranges that
    // match nothing.
    EXPECT_EQ(cat->set_selection({}), 0u);
    EXPECT_EQ(cat->get_selection(), nullptr);

    cat->set_selection({{1, 5}});
    cat->clear_selection();
    EXPECT_EQ(cat->get_selection(), nullptr);
    // Ranges can be resolved with no current selection set; the result is handed straight back.
    EXPECT_EQ(ids_of(*cat->select({{2, 3}})), (std::vector<std::int32_t>{2, 3}));
}
