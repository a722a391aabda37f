/*
 * Reads and changes the items of a catalog by selection, page or range. The two paging commands
 * share one path: page_rows fetches a page and has a row function write each item, then
 * page_result moves the rows into the reply. The two commands that take ranges parse the whole
 * text before they touch the catalog, and answer with its id and a count.
 */
#include <remoting/cmd_selection.hpp>

#include <stdexcept>

#include <mediacat/catalog.hpp>

#include <remoting/cmd_procedure.hpp>
#include <remoting/media_columns.hpp>
#include <server/json_reader.hpp>

namespace media::remoting {

namespace mc = media::cataloging;

namespace {

// Appends the rows of page_of(items, first, count) written by write_row.
void page_rows(rpc_request& request, const mc::catalog_ptr& owner, const mc::item_selection_ptr& items,
               std::int32_t first, std::int32_t count, row_function write_row, json& rows)
{
    // No selection means no rows, not an error; get_selection relies on this for a filter it does
    // not know.
    if (!items) return;
    const auto page = items->page(static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(count));
    const row_converter converter(owner);
    cmd_get_output::convert_page(request, converter, page.begin(), page.end(), rows, write_row);
}

// The result of a page: its members, then the rows moved in. Rows and
// result go without allocating when a step fails (json_released_on_exit).
void page_result(rpc_request& request, json& rows, const std::string& catid, const std::string& type,
                 std::uint64_t available)
{
    const auto names = properties();
    json result = json::object();
    const json_released_on_exit result_released(result);
    result[names->catid] = catid;
    result[names->type] = type;
    // The size must be read before move_member below takes the rows away.
    result[names->count] = static_cast<std::uint64_t>(rows.size());
    result[names->available] = available;
    move_member(result, names->items, rows);
    request.result = std::move(result);
}

json catid_and_count(const std::string& catid, std::uint64_t count)
{
    const auto names = properties();
    return make_object([&](json& result) {
        result[names->catid] = catid;
        result[names->count] = count;
    });
}

}  // namespace

// ---- set_selection ----

std::shared_ptr<rpc_command> cmd_set_selection::create()
{
    return std::make_shared<cmd_set_selection>();
}

void cmd_set_selection::execute(rpc_request& request)
{
    const auto names = properties();
    const auto owner = get_catalog(request, true, 2, true);
    std::string text;
    // Read with get_string, unlike the filter of get_selection, so an empty text is not refused at
    // this point but left to the parser.
    if (!get_string(request, names->range, text)) throw std::invalid_argument("range");
    mc::item_range_list ranges;
    // A text that does not parse throws here and leaves the selection as it was.
    parse_range_list(text, ranges);
    const std::uint64_t count = owner->set_selection(ranges);
    request.result = catid_and_count(owner->catid(), count);
}

// ---- get_selection ----

std::shared_ptr<rpc_command> cmd_get_selection::create()
{
    return std::make_shared<cmd_get_selection>();
}

void cmd_get_selection::execute(rpc_request& request)
{
    const auto names = properties();
    const auto owner = get_catalog(request, true, 0, true);
    const std::int32_t first = read_page_number(request, names->first);
    const std::int32_t count = read_page_number(request, names->count);
    std::string filter;
    // Refusing an empty filter here is also what makes the front() calls below valid.
    if (!get_nonempty_string(request, names->filter, filter)) throw std::invalid_argument("filter");

    mc::item_selection_ptr items;
    // Only the first character counts, so "*abc" acts like "*". With any other first character
    // items stays null and the page comes back empty.
    if (filter.front() == '*')
        items = owner->all_items();
    else if (filter.front() == '?')
        items = owner->get_selection();
    json rows = json::array();
    // Declared right after rows, so it is destroyed before them and covers a failure in either
    // step below.
    const json_released_on_exit rows_released(rows);
    page_rows(request, owner, items, first, count, &media_columns::item_to_properties, rows);
    page_result(request, rows, owner->catid(), names->media, owner->item_count());
}

// ---- get_stats ----

std::shared_ptr<rpc_command> cmd_get_stats::create()
{
    return std::make_shared<cmd_get_stats>();
}

void cmd_get_stats::execute(rpc_request& request)
{
    const auto names = properties();
    const auto owner = get_catalog(request, true, 0, true);
    const std::int32_t first = read_page_number(request, names->first);
    const std::int32_t count = read_page_number(request, names->count);
    json rows = json::array();
    const json_released_on_exit rows_released(rows);
    page_rows(request, owner, owner->all_items(), first, count, &stats_columns::stats_to_properties, rows);
    // Here available is the size of this page. It is passed by value, so it is read before
    // page_result empties rows.
    page_result(request, rows, owner->catid(), names->stats, rows.size());
}

// ---- remove_items ----

std::shared_ptr<rpc_command> cmd_remove_items::create()
{
    return std::make_shared<cmd_remove_items>();
}

void cmd_remove_items::execute(rpc_request& request)
{
    const auto names = properties();
    // Cache mode 1, as for the workflows that change items: the catalog's cached collections are
    // dropped.
    const auto owner = get_catalog(request, true, 1, true);
    std::string text;
    if (!get_string(request, names->range, text)) throw std::invalid_argument("range");
    bool delete_files = false;
    // A delete_files that is missing or unreadable counts as false, whatever the failed read left
    // in the variable, so files are deleted only on an explicit true.
    if (!get_bool(request, names->delete_files, delete_files)) delete_files = false;
    mc::item_range_list ranges;
    parse_range_list(text, ranges);
    // Stays 0 when the list of ranges is empty, in which case the catalog is not asked at all, and
    // when remove_items returns null.
    std::uint64_t count = 0;
    if (!ranges.empty()) {
        // Removed from the database as well: a reopened catalog does not
        // bring them back.
        if (const auto removed = owner->remove_items(ranges, delete_files)) count = removed->size();
    }
    request.result = catid_and_count(owner->catid(), count);
}

}  // namespace media::remoting
