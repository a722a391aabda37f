#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cutl {

// What parsing a JSON text would make, found without parsing it. Parsers
// that recurse once a level, or that build every value, check a text with it
// before they read it.
struct json_measure {
    // False when arrays and objects are nested deeper than the limit; the
    // count then stops at the first bracket past it.
    bool within_nesting = true;
    // The values of a well-formed text: every member and element, and the
    // text's own value. Brackets and commas inside strings do not count.
    std::uint64_t values = 0;
};

json_measure measure_json(std::string_view text, std::size_t nesting_limit) noexcept;

}  // namespace cutl
