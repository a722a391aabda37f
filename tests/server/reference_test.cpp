// docs/reference.md gives every JSON-RPC method and URL route an entry headed
// by a level-3 heading holding its name in backticks:
//
//   ### `method_name`
//   ### `GET ^/pattern$`        (the HTTP method and the pattern as registered)
//
// A heading that ends with " (not available yet)" names an entry that nothing
// registers yet. These tests hold that list and the server's tables together,
// and the HTTP statuses its tables name to the status lines the server sends.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <temp_dir.hpp>

#include <remoting/dispatch_tables.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/http_response.hpp>
#include <server/rpc_dispatcher.hpp>

#include "test_support.hpp"

namespace {

using media::remoting::handler_dispatcher;
using media::remoting::rpc_dispatcher;

// Relative to the source folder; the tests put ZANDOR_SOURCE_DIR in front to open the file, and
// messages show the short form.
constexpr std::string_view reference_path = "docs/reference.md";
constexpr std::string_view heading_start = "### `";
// The leading blank is part of the mark because it is compared with everything after the closing
// backtick. Messages that quote the mark drop the blank with substr(1).
constexpr std::string_view pending_mark = " (not available yet)";

// The tables as the start-up hands them to the dispatchers: one entry per
// method name, and one per route written as its HTTP method, a blank and its
// pattern.
std::vector<std::string> registered_entries(const std::shared_ptr<cutl::log_channel>& log)
{
    // Going through the dispatchers rather than the raw tables means the list holds what they
    // really registered. A route comes out as "GET ^/$", which must match the text between the
    // backticks of its heading exactly.
    std::vector<std::string> names = rpc_dispatcher(log, media::remoting::rpc_methods()).method_names();
    const handler_dispatcher routes(log, media::remoting::url_routes());
    for (const auto& route : routes.routes())
        names.push_back(std::string(media::remoting::method_name(route.method)) + " " + route.text);
    return names;
}

// Lines are counted from 1, as editors do, so that messages can point at the heading.
struct documented {
    bool pending = false;
    int line = 0;
};

struct reference {
    std::map<std::string, documented> entries;
    std::vector<std::string> problems;  // headings that could not be read
};

// Entry headings outside fenced code blocks.
reference read_reference(const std::string& text)
{
    reference out;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // Flipped by each line that starts with three backticks, before that line is looked at any
    // further. A fence left open would hide all headings after it.
    bool in_code = false;
    while (std::getline(lines, line)) {
        ++number;
        // With Windows line endings the carriage return would otherwise count as text after the
        // name, and a correct heading would be reported as malformed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("```")) in_code = !in_code;
        if (in_code || !line.starts_with(heading_start)) continue;
        const std::string where = std::string(reference_path) + " line " + std::to_string(number) + ": ";
        const auto close = line.find('`', heading_start.size());
        const std::string rest = close == std::string::npos ? "" : line.substr(close + 1);
        // Refused are a missing closing backtick, an empty name and any text after the name other
        // than the exact mark; even a single trailing blank counts as such text. The heading then
        // makes no entry, so a registered name behind it is also reported as undocumented.
        if (close == std::string::npos || close == heading_start.size() || (!rest.empty() && rest != pending_mark)) {
            out.problems.push_back(where + "write an entry heading as ### `name` or ### `name`" +
                                   std::string(pending_mark) + ", not: " + line);
            continue;
        }
        const std::string name = line.substr(heading_start.size(), close - heading_start.size());
        // For "### `ping`" the name starts at 5 and the closing backtick is at 9, giving 4
        // characters. What remains is either empty or the mark, so a non-empty rest means pending.
        // try_emplace keeps the first entry, whose line the duplicate message names.
        const auto [it, added] = out.entries.try_emplace(name, documented{!rest.empty(), number});
        if (!added)
            out.problems.push_back(where + "`" + name + "` has an entry already on line " +
                                   std::to_string(it->second.line) + "; keep one");
    }
    return out;
}

// Relies on routes being written with a blank between HTTP method and pattern, and on method names
// having none.
std::string kind_of(const std::string& name)
{
    return name.find(' ') == std::string::npos ? "method" : "route";
}

// What keeps the reference and the tables apart, each with what to change.
std::vector<std::string> mismatches(const reference& doc, const std::vector<std::string>& registered)
{
    std::vector<std::string> out = doc.problems;
    // The set drops repeated names and sorts them, so each missing entry is reported once and in a
    // stable order.
    const std::set<std::string> names(registered.begin(), registered.end());
    for (const auto& name : names) {
        const auto it = doc.entries.find(name);
        if (it == doc.entries.end())
            out.push_back("the " + kind_of(name) + " `" + name + "` is registered and has no entry in " +
                          std::string(reference_path) + ": add a section headed ### `" + name + "` with " +
                          (kind_of(name) == "method" ? "its parameters, result, errors and a curl example"
                                                     : "its path's parts, its answers and a curl example"));
        else if (it->second.pending)
            out.push_back("the " + kind_of(name) + " `" + name + "` is registered now: remove \"" +
                          std::string(pending_mark.substr(1)) + "\" from its heading on line " +
                          std::to_string(it->second.line) + " of " + std::string(reference_path) +
                          " and complete its entry");
    }
    for (const auto& [name, entry] : doc.entries) {
        // The other direction: entries without a registration. A pending entry may lack one, and a
        // pending entry that has one was already reported by the loop above.
        if (entry.pending || names.count(name) != 0) continue;
        out.push_back(std::string(reference_path) + " line " + std::to_string(entry.line) + " documents the " +
                      kind_of(name) + " `" + name +
                      "`, which is not registered: register it, or end its heading with \"" +
                      std::string(pending_mark.substr(1)) + "\"");
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(reference, has_an_entry_for_every_registered_method_and_route)
{
    const std::string path = std::string(ZANDOR_SOURCE_DIR) + "/" + std::string(reference_path);
    const std::string text = zandor_test::read_file(path);
    // Stops here, since an empty text would otherwise report each registered name as undocumented
    // and hide the real cause.
    ASSERT_FALSE(text.empty()) << "cannot read " << path;
    zandor_test::temp_dir dir;
    const auto registered = registered_entries(cutl::log_channel::create(dir.path(), "main"));
    ASSERT_FALSE(registered.empty());

    const auto found = mismatches(read_reference(text), registered);
    EXPECT_TRUE(found.empty()) << joined(found);
}

// A table row that begins with a status ("| 413 Request Entity Too Large | ...")
// shows the status line's text as the server writes it.
TEST(reference, statuses_in_its_tables_read_as_the_server_sends_them)
{
    const std::string path = std::string(ZANDOR_SOURCE_DIR) + "/" + std::string(reference_path);
    std::istringstream lines(zandor_test::read_file(path));
    int rows = 0;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Seven characters is the length of "| 200 |". The cast is needed because isdigit is
        // undefined for negative values, which bytes of UTF-8 text can be as plain char.
        if (line.size() < 7 || !line.starts_with("| ") || !std::isdigit(static_cast<unsigned char>(line[2])))
            continue;
        const auto end = line.find(" |", 2);
        const std::string shown = line.substr(2, end - 2);
        const int code = std::atoi(shown.c_str());
        // Passes over rows that begin with some other number, or with a bare code and no text. The
        // size is tested first, so reading shown[3] stays within the string.
        if (shown.size() < 5 || code < 100 || code > 599 || shown[3] != ' ') continue;
        ++rows;
        EXPECT_EQ(shown, media::remoting::http_status_table::find(code).text)
            << reference_path << " line " << number;
    }
    // Without this, the test would pass with nothing compared if the file could not be read or its
    // tables changed form.
    EXPECT_GT(rows, 0) << "no status rows in " << path;
}

TEST(reference, names_each_difference_and_its_remedy)
{
    // The expected messages count these lines from 1, so inserting a line shifts the numbers
    // below. The last heading ends in a carriage return and must still be recognised as pending.
    const std::string text =
        "# Title\n"
        "### `ping`\n"
        "### `GET ^/$`\n"
        "### `later`" + std::string(pending_mark) + "\n"
        "### `gone`\n"
        "### `ping`\n"
        "### `broken` and more\n"
        "### ``\n"
        "### Notes without backticks are no entries\n"
        "```\n"
        "### `in_code`\n"
        "```\n"
        "### `GET ^/soon$`" + std::string(pending_mark) + "\r\n";
    const std::vector<std::string> registered = {"ping", "GET ^/$", "later", "unlisted", "POST ^/x$"};

    const auto found = mismatches(read_reference(text), registered);
    const std::vector<std::string> expected_parts = {
        "line 6: `ping` has an entry already on line 2",
        "line 7: write an entry heading",
        "line 8: write an entry heading",
        "the method `later` is registered now: remove \"(not available yet)\" from its heading on line 4",
        "the method `unlisted` is registered and has no entry",
        "add a section headed ### `unlisted`",
        "the route `POST ^/x$` is registered and has no entry",
        "line 5 documents the method `gone`, which is not registered",
    };
    const std::string all = joined(found);
    for (const auto& part : expected_parts) EXPECT_NE(all.find(part), std::string::npos) << part << "\nin:\n" << all;
    EXPECT_EQ(found.size(), 7u) << all;
    EXPECT_EQ(all.find("in_code"), std::string::npos) << all;
    EXPECT_EQ(all.find("soon"), std::string::npos) << all;
}

}  // namespace
