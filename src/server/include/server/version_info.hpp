#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <cutl/encoding.hpp>

namespace media::remoting {

using version_array = std::array<std::int32_t, 4>;  // major, minor, build, revision

// The program's version texts and numbers, read at start-up from the
// version text compiled into the program.
class version_info {
public:
    struct entry {
        std::string key;
        cutl::dual_string value;
    };

    static constexpr std::array<std::string_view, 8> key_names{
        "CompanyName",    "FileDescription",  "FileVersion", "InternalName",
        "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};

    // The entry of that key, else an entry with empty key and value.
    const entry& lookup(const std::string& key) const;

    // The four numbers in decimal joined by the separator.
    static std::string to_text(const version_array& numbers, char separator);
    // Up to four groups of digits from a version text (e.g. "1, 2, 3, 4").
    static version_array parse_numbers(std::string_view text);

    std::string module_path;  // the running program
    version_array numbers{};
    std::map<std::string, entry> entries;

private:
    entry empty_;
};

// The version text compiled into zandor (one "key = value" per line).
extern const char* const embedded_version_text;

// Reads the embedded text as INI lines; "FileVersion" also sets the numbers.
// Throws the INI reader's exception for a malformed text. When the program's
// own path cannot be found the result is empty.
version_info read_version_info(const std::string& embedded_text);

}  // namespace media::remoting
