#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace media::remoting {

// The value of a JSON text, exactly as nlohmann::json::parse(text, nullptr,
// false) gives it (a discarded value when the text is no JSON). The calls of
// the clients are small objects of short ASCII texts and integers: those are
// read directly, a character at a time; anything else (reals, escapes other
// than the short ones, non-ASCII text, errors) is left to the library,
// which reads the whole text again. The caller bounds the nesting depth.
nlohmann::json read_json(std::string_view text);

}  // namespace media::remoting
