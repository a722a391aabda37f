#pragma once

#include <cstddef>
#include <string_view>

namespace cutl {

// False when arrays and objects in the JSON text are nested deeper than
// limit; brackets inside strings do not count. Stops at the first bracket
// past the limit. Parsers that recurse once a level check a text with it
// before they read it.
bool json_nesting_within(std::string_view text, std::size_t limit) noexcept;

}  // namespace cutl
