/*
 * Compares the value count and nesting check of measure_json, which reads only the text, with the
 * tree that the JSON library builds from the same text.
 */
#include <cutl/json_text.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(json_measure, counts_every_value_a_parse_would_make)
{
    struct measure_case {
        std::string text;
        std::uint64_t values;
    };
    // Containers count as values and object keys do not: the object with "a" and "b" gives itself,
    // the array, 1, 2, the inner object and "x", so 6.
    const std::vector<measure_case> cases = {
        {"", 0},
        {" 7 ", 1},
        {"[]", 1},
        {"{ }", 1},
        {"[[],{},[ ]]", 4},
        {R"({"a":[1,2],"b":{"c":"x"}})", 6},
        {" [ 1 , [ 2 ] ] ", 4},
        // Commas and brackets in strings are text, also after escaped quotes.
        {R"(["a,b]","c",[d",{"e,":"\"}])", 5},
        {R"({"k":"}{,"})", 2},
    };
    for (const auto& c : cases) {
        const auto measured = cutl::measure_json(c.text, 8);
        EXPECT_TRUE(measured.within_nesting) << c.text;
        EXPECT_EQ(measured.values, c.values) << c.text;
        // Whatever the library makes of it holds as many values.
        const json parsed = json::parse(c.text, nullptr, false);
        // Text that the library rejects has no tree to count, so only the expected number applies.
        if (!parsed.is_discarded()) {
            std::uint64_t made = 0;
            const std::function<void(const json&)> count = [&](const json& v) {
                ++made;
                if (v.is_structured())
                    for (const auto& child : v) count(child);
            };
            count(parsed);
            EXPECT_EQ(made, c.values) << c.text;
        }
    }
    // Three levels against a limit of two.
    EXPECT_FALSE(cutl::measure_json("[[[]]]", 2).within_nesting);
}

}  // namespace
