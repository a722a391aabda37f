/*
 * Adds up the space-separated parts of a coordinate, each divided by the scale of its unit, and
 * lets a hemisphere letter set the sign.
 */
#pragma once

#include <locale>
#include <optional>
#include <sstream>
#include <string>

namespace imaging_test {

// "43° 28' 2.810" N" as signed decimal degrees; nullopt when unreadable.
inline std::optional<double> decimal_degrees(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    std::string token;
    double value = 0;
    bool any = false;
    while (in >> token) {
        if (token == "N" || token == "E") continue;
        if (token == "S" || token == "W") {
            // Negates the sum so far, so the letter must follow the numbers: 43° 30' S gives 43.5,
            // then -43.5.
            value = -value;
            continue;
        }
        std::size_t used = 0;
        const double number = std::stod(token, &used);
        const std::string unit = token.substr(used);
        const double scale = unit == "\u00B0" ? 1 : unit == "'" ? 60 : unit == "\"" ? 3600 : 0;
        if (scale == 0) return std::nullopt;
        value += number / scale;
        any = true;
    }
    return any ? std::optional<double>(value) : std::nullopt;
}

}  // namespace imaging_test
