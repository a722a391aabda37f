/*
 * Finds the running executable's path and turns an embedded "key = value" text into entries that
 * can be looked up, plus a numeric file version. read_version_info() does both and uses
 * parse_numbers() for the numbers; to_text() goes the other way.
 */
#include <server/version_info.hpp>

#include <climits>
#include <sstream>

#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace media::remoting {

const char* const embedded_version_text =
    "CompanyName = Tolvan\n"
    "FileDescription = Zandor local media service\n"
    "FileVersion = 0.1.0.0\n"
    "InternalName = zandor\n"
    "LegalCopyright = Copyright (C) Tolvan. All rights reserved.\n"
    "OriginalFilename = zandor\n"
    "ProductName = Zandor\n"
    "ProductVersion = 0.1.0.0\n";

// An unknown key gives a reference to the shared empty entry and adds nothing to the map.
const version_info::entry& version_info::lookup(const std::string& key) const
{
    const auto it = entries.find(key);
    return it == entries.end() ? empty_ : it->second;
}

std::string version_info::to_text(const version_array& numbers, char separator)
{
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i != 0) text.push_back(separator);
        text += std::to_string(numbers[i]);
    }
    return text;
}

// Anything but a digit separates groups, and groups not found stay 0: "v1.2-3" gives 1, 2, 3 and
// then zeros.
version_array version_info::parse_numbers(std::string_view text)
{
    version_array numbers{};
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    while (i < text.size() && !is_digit(text[i])) ++i;
    // Reading stops 80 characters after the first digit, even inside a group.
    const std::size_t end = std::min(text.size(), i + 80);
    for (std::size_t group = 0; group < numbers.size() && i < end; ++group) {
        long long value = 0;
        bool overflow = false;
        while (i < end && is_digit(text[i])) {
            if (!overflow) {
                value = value * 10 + (text[i] - '0');
                // Checked after each digit, so value cannot overflow long long. 2147483648 is
                // stored as 0, and its remaining digits are still skipped so that the next group
                // starts in the right place.
                overflow = value > INT32_MAX;
            }
            ++i;
        }
        numbers[group] = overflow ? 0 : static_cast<std::int32_t>(value);
        while (i < end && !is_digit(text[i])) ++i;
    }
    return numbers;
}

version_info read_version_info(const std::string& embedded_text)
{
    version_info info;
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // Without the path the text is not read either, and the result stays empty. readlink() adds no
    // terminator, so n gives the length.
    if (n <= 0) return info;
    info.module_path.assign(path, static_cast<std::size_t>(n));

    if (embedded_text.empty()) return info;
    std::istringstream in(embedded_text);
    boost::property_tree::ptree tree;
    // Malformed text makes this throw, and the exception goes to the caller.
    boost::property_tree::ini_parser::read_ini(in, tree);
    for (const auto& [key, node] : tree) {
        if (!node.empty()) continue;  // a section, not a top-level key
        const std::string value = node.data();
        info.entries.try_emplace(key, version_info::entry{key, cutl::dual_string(value)});
        if (key == "FileVersion") info.numbers = version_info::parse_numbers(value);
    }
    return info;
}

}  // namespace media::remoting
