/*
 * Checks how the parameters of a remoting call become typed values, looked-up objects, option maps
 * and range lists. The reader tests wrap JSON parameters in a request and compare both the
 * returned flag and the output, which is mostly seeded beforehand so that an untouched output can
 * be told from a written one. The readers answer false for a missing or unsuitable parameter,
 * while the lookups throw or give null as their last argument asks, and the range parser throws.
 * The closing test compares a predicted text size with what the JSON library really writes.
 */
#include <remoting/rpc_command.hpp>

#include <climits>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <gtest/gtest.h>

namespace {

using media::remoting::json;
using media::remoting::copy_param_option;
using media::remoting::rpc_request;

// Callers keep the parameters in a named variable for as long as they use the request, so the
// tests hold whether the request copies them or refers to them.
rpc_request request_with(const json& params)
{
    return rpc_request("m", "1", params);
}

// Integers wrap: 4294967297 is 2^32 + 1 and reads as 1, and 4294967295 has all 32 bits set and
// reads as -1. Reals are cut toward zero, so -2.9 gives -2, and they do not wrap: 1e12 is out of
// range and gives INT32_MIN. Texts, booleans and null are refused, even the text "5".
TEST(command_readers, get_int_takes_low_32_bits_and_truncates_reals)
{
    const json params = json::parse(
        R"({"a":4294967297,"b":4294967295,"c":2.9,"d":-2.9,"e":1e12,"f":"5","g":-7,"h":true,"i":null})");
    const auto request = request_with(params);
    struct int_case {
        const char* key;
        bool found;
        std::int32_t value;
    };
    for (const auto& c : std::vector<int_case>{{"a", true, 1},
                                                {"b", true, -1},
                                                {"c", true, 2},
                                                {"d", true, -2},
                                                {"e", true, INT32_MIN},
                                                {"f", false, 99},
                                                {"g", true, -7},
                                                {"h", false, 99},
                                                {"i", false, 99},
                                                {"missing", false, 99}}) {
        // No case expects 99 from a successful read, so finding it afterwards proves that a
        // refused read wrote nothing.
        std::int32_t out = 99;
        EXPECT_EQ(get_int(request, c.key, out), c.found) << c.key;
        EXPECT_EQ(out, c.value) << c.key;
    }
}

// An integer counts as true by its low 32 bits: 2 is true, but 4294967296 is 2^32, whose low half
// is zero, and reads as false. A real is refused even when whole, as 1.0 is, although get_int
// takes reals.
TEST(command_readers, get_bool_takes_booleans_and_integers_only)
{
    const json params = json::parse(R"({"a":2,"b":4294967296,"c":"true","d":1.0,"e":false,"f":true})");
    const auto request = request_with(params);
    bool out = false;
    EXPECT_TRUE(get_bool(request, "a", out) && out);
    EXPECT_TRUE(get_bool(request, "b", out) && !out);
    // The read before left false here; without this reset, a failed read that wrongly wrote false
    // would go unnoticed.
    out = true;
    EXPECT_FALSE(get_bool(request, "c", out));
    EXPECT_FALSE(get_bool(request, "d", out));
    EXPECT_TRUE(out) << "a failed read leaves the output";
    EXPECT_TRUE(get_bool(request, "e", out) && !out);
    EXPECT_TRUE(get_bool(request, "f", out) && out);
}

// Integers are written in full, up to 18446744073709551615, without the 32-bit wrap of get_int.
// Reals get 17 significant digits, so 0.1 shows its binary rounding as 0.10000000000000001 while
// 0.5, which is exact, stays short. Objects, arrays and null have no text and leave the output
// alone.
TEST(command_readers, get_string_writes_scalars_as_text)
{
    const json params =
        json::parse(R"({"t":true,"n":12,"h":0.5,"p":0.1,"o":{},"a":[1],"z":null,"e":"","s":"x","big":4294967298,
                               "neg":-12345678901,"max":18446744073709551615})");
    const auto request = request_with(params);
    struct string_case {
        const char* key;
        bool found;
        std::string text;
    };
    for (const auto& c : std::vector<string_case>{{"t", true, "true"},
                                                   {"n", true, "12"},
                                                   {"h", true, "0.5"},
                                                   {"p", true, "0.10000000000000001"},
                                                   {"big", true, "4294967298"},
                                                   {"neg", true, "-12345678901"},
                                                   {"max", true, "18446744073709551615"},
                                                   {"s", true, "x"},
                                                   {"e", true, ""},
                                                   {"o", false, "keep"},
                                                   {"a", false, "keep"},
                                                   {"z", false, "keep"}}) {
        std::string out = "keep";
        EXPECT_EQ(get_string(request, c.key, out), c.found) << c.key;
        EXPECT_EQ(out, c.text) << c.key;
    }
    // False from the nonempty readers does not mean an untouched output, as it does for
    // get_string: "keep" is overwritten by the empty text before the refusal.
    std::string out = "keep";
    EXPECT_FALSE(get_nonempty_string(request, "e", out));
    EXPECT_EQ(out, "") << "an empty text is left in the output";
    std::u16string wide;
    EXPECT_TRUE(get_wstring(request, "e", wide));
    EXPECT_FALSE(get_nonempty_wstring(request, "e", wide));
    // Starts with a text so that being empty afterwards shows that the read replaced it.
    cutl::dual_string dual("old");
    EXPECT_TRUE(get_dual_string(request, "e", dual));
    EXPECT_TRUE(dual.empty());
    // JSON has no way to write an infinity, so this one is passed to the converter directly.
    EXPECT_EQ(media::remoting::real_to_text(-std::numeric_limits<double>::infinity()), "-inf");
}

// An array is not indexed by a numeric key, so "0" does not find its first element, and a plain
// text equal to the key is not taken for the key.
TEST(command_readers, parameters_that_are_no_object_give_nothing)
{
    for (const json& params : {json::array({1, 2}), json(nullptr), json("catid")}) {
        const auto request = request_with(params);
        std::string text;
        std::int32_t number = 0;
        EXPECT_FALSE(get_string(request, "catid", text));
        EXPECT_FALSE(get_int(request, "0", number));
        // Caught by hand because the text matters as well as the type: it is the bare name of the
        // parameter that was not found.
        try {
            get_catalog(request, true, 0, true);
            ADD_FAILURE() << "no catid must throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "catid");
        }
    }
}

// Both ids are present but nothing is open under them. The last argument decides what that means
// for the caller: true throws, false gives a null that the caller has to check.
TEST(command_lookups, ids_name_no_open_catalog_or_database_yet)
{
    const json params = json::parse(R"({"catid":7,"dbid":"1"})");
    const auto request = request_with(params);
    EXPECT_THROW(get_catalog(request, true, 1, true), std::invalid_argument);
    EXPECT_EQ(get_catalog(request, true, 1, false), nullptr);
    EXPECT_THROW(get_database(request, true), std::invalid_argument);
    EXPECT_EQ(get_database(request, false), nullptr);
    // The parameters hold a catid but no procid, and the missing procid throws even though the
    // last argument is false.
    try {
        get_procedure(request, true, 0, false);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "procid") << "procid is read before the catalog is looked up";
    }
}

// Members of nested objects land in the map under their own names, without a prefix, so "depth"
// inside "inner" inside "opt" is found as "depth". Its 4294967297 wraps to 1, and true becomes 1
// as well. An array is skipped without failing the object around it.
TEST(command_params, copy_param_option_flattens_objects_and_keeps_first_values)
{
    const json params =
        json::parse(R"({"opt":{"copyMeta":true,"pixel":[1],"inner":{"depth":4294967297}},"nil":null,"quality":90,
                       "r":0.25})");
    cutl::properties::props props;
    // Set before the copy, this value wins over the 90 in the parameters, yet the copy still
    // returns true: the result tells that the parameter was usable, not that the map changed.
    props.set_string("quality", "80");
    EXPECT_TRUE(copy_param_option(params, "opt", props));
    EXPECT_FALSE(copy_param_option(params, "nil", props));
    EXPECT_FALSE(copy_param_option(params, "missing", props));
    EXPECT_TRUE(copy_param_option(params, "quality", props));
    EXPECT_TRUE(copy_param_option(params, "r", props));
    std::string text;
    ASSERT_TRUE(props.get_string("copyMeta", text));
    EXPECT_EQ(text, "1");
    EXPECT_EQ(props.find("pixel"), nullptr);
    ASSERT_TRUE(props.get_string("depth", text));
    EXPECT_EQ(text, "1");
    ASSERT_TRUE(props.get_string("quality", text));
    EXPECT_EQ(text, "80") << "insertion never replaces";
    EXPECT_EQ(props.find("r")->kind(), cutl::properties::value_kind::real);
}

// Each comma piece gives at most one range. Reversed ends are swapped, so "5-3" becomes 3 to 5,
// and a zero at either end drops the whole piece, so "0-4" gives nothing rather than 1 to 4.
// Ranges keep their order and are neither merged nor made unique: "3,3,1-3" gives three.
TEST(command_params, range_lists_parse_like_their_examples)
{
    using list = media::cataloging::item_range_list;
    struct range_case {
        const char* text;
        list ranges;
    };
    for (const auto& c : std::vector<range_case>{{"1,3-5", {{1, 1}, {3, 5}}},
                                                  {"5-3", {{3, 5}}},
                                                  {"2--7", {{2, 7}}},
                                                  {"1-2-9", {{1, 2}}},
                                                  {"+4", {{4, 4}}},
                                                  {"0", {}},
                                                  {"0-4", {}},
                                                  {"", {}},
                                                  {",,", {}},
                                                  {"-", {}},
                                                  // Empty pieces between dashes are skipped too, and
                                                  // whatever follows a second id is not read.
                                                  {"-3", {{3, 3}}},
                                                  {"3-", {{3, 3}}},
                                                  {"1--2", {{1, 2}}},
                                                  {"2-3-4", {{2, 3}}},
                                                  {"2-3-x", {{2, 3}}},
                                                  {"--,-0-", {}},
                                                  {"3,3,1-3", {{3, 3}, {3, 3}, {1, 3}}},
                                                  {"4294967295", {{4294967295u, 4294967295u}}}}) {
        list out;
        media::remoting::parse_range_list(c.text, out);
        EXPECT_EQ(out, c.ranges) << c.text;
    }
    // Blanks are not trimmed, and 4294967296 is one past the largest 32-bit id. "1-2a" fails
    // because its second id is still read, unlike the third piece of "2-3-x".
    for (const char* bad : {" 1", "1a", "4294967296", "1,-x", "++1", "+", "1-+", "x-1", "1- 2", "1-2a", "-1a-"}) {
        list out;
        EXPECT_THROW(media::remoting::parse_range_list(bad, out), boost::bad_lexical_cast) << bad;
    }
    // The list is filled as the text is read and is not rolled back, so a caller that catches the
    // exception must not use what it holds as the full answer.
    list partial;
    EXPECT_THROW(media::remoting::parse_range_list("1,2,x", partial), boost::bad_lexical_cast);
    EXPECT_EQ(partial, (list{{1, 1}, {2, 2}})) << "ranges before the bad piece stay";
}

// What a value's text takes in a reply is counted before the reply is
// made: exactly what the replies write for UTF-8, never less for other bytes.
TEST(command_texts, json_text_bytes_counts_a_text_as_replies_write_it)
{
    // Dumps without indentation and without escaping non-ASCII. The replace handler puts U+FFFD in
    // place of ill-formed bytes, where the default one would throw. The size includes the two
    // quotes, so an empty text counts 2.
    const auto written = [](const std::string& text) {
        return json(text).dump(-1, ' ', false, json::error_handler_t::replace).size();
    };
    // Covers both lengths of escape: a newline takes two bytes, \x01 takes six, and \x7f goes out
    // as it is. The zero byte needs the counted constructor, since a literal would end at it.
    for (const std::string& text : {std::string(), std::string("plain"), std::string("quote \" and \\"),
                                   std::string("\b\t\n\f\r"), std::string("\x01\x1f\x7f", 3),
                                   std::string(1, '\0'), std::string("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80")})
        EXPECT_EQ(media::remoting::json_text_bytes(text), written(text)) << json(text).dump();
    // Ill-formed UTF-8: each pair of bytes, and sequences cut or out of range.
    for (const std::string& text : {std::string("\xff"), std::string("\xc3"), std::string("\xe0\x41"),
                                   std::string("\xc2\x01"), std::string("\xed\xa0\x80"),
                                   std::string("\xf4\x90\x80\x80"), std::string("\xc0\xaf")})
        EXPECT_GE(media::remoting::json_text_bytes(text), written(text)) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    // Tries all 65536 pairs, well-formed ones included. Text can grow without any escape: the
    // single byte \xff becomes a three-byte U+FFFD, five bytes with the quotes. The counters are
    // int because a char could never reach 256 to end the loop.
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const std::string text{static_cast<char>(first), static_cast<char>(second)};
            // Asserts rather than expects, so the first bad pair ends the test instead of flooding
            // the log.
            ASSERT_GE(media::remoting::json_text_bytes(text), written(text)) << first << " " << second;
        }
    }
}

}  // namespace
