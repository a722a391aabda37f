/*
 * Holds media::remoting::read_json to the results of nlohmann's own parser, on fixed texts and on
 * random ones. The tests differ only in where their texts come from: each text goes through
 * expect_as_library, which parses it both ways and compares the two values with same. No expected
 * value is written down, so a text that is not JSON is tested like any other, the library's
 * discarded value being the result to match.
 */
#include <server/json_reader.hpp>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace std::string_literals;

// The same value with the same kind at every level (the library's == takes
// 1 and 1u for equal).
bool same(const json& a, const json& b)
{
    // The kind goes first, so 1 read as signed and 1 read as unsigned differ here although ==
    // further down would take them for equal.
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            // Keys are unique within an object and the sizes are equal, so finding each key of a
            // in b is enough; b can hold no extra one.
            const auto other = b.find(it.key());
            if (other == b.end() || !same(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    // The library's == gives false for two discarded values, so without this line two readers that
    // both refuse a text would count as differing.
    if (a.is_discarded()) return true;
    return a == b;
}

void expect_as_library(const std::string& text)
{
    // The last argument turns exceptions off: a text that is not JSON comes back as a discarded
    // value, and read_json has to leave the same in got.
    const json expected = json::parse(text.begin(), text.end(), nullptr, false);
    json got;
    media::remoting::read_json(text, got);
    EXPECT_TRUE(same(got, expected)) << "text: " << text << "\ngot: " << got.dump() << "\nlibrary: " << expected.dump();
}

TEST(JsonReader, ReadsEveryTextAsTheLibraryDoes)
{
    // As plain C strings these texts end at their first zero byte, so texts holding one are in the
    // next test. Numbers one past the 64-bit bounds are here for their kind: 18446744073709551615
    // fits an unsigned integer, 18446744073709551616 becomes a real.
    for (const char* text : {
             R"({"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1})",
             R"( {"a" : [1, -2, 0, -0, true, false, null, "x"] , "b":{}} )",
             R"({"a":1,"a":"last"})",
             R"({"a":[1,{"b":2}],"a":{"c":[]},"a":3})", R"({"a":[1,{"b":2}],"a":1.5})",
             R"({"s":"q\"b\\s\/b\bf\fn\nr\rt\t"})",
             R"({"u":"\u00e9\ud83d\ude00","raw":"é"})",
             R"({"r":1.5,"e":1e3,"E":-2E-2})",
             R"({"big":18446744073709551615,"bigger":18446744073709551616})",
             R"({"low":-9223372036854775808,"lower":-9223372036854775809,"high":9223372036854775808})",
             "[]", "[[],[[]],{}]", "\"text\"", "17", "-17", "true", "null", " \t\r\n[1] \n",
             // not JSON
             "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[01]", "[-]", "[-01]", "[1.]", "[.5]",
             "[+1]", "tru", "nul", "[true false]", "{\"a\":1}x", "\"open", "\"bad\\x\"", "\"ctl\x01\"",
             "\"\xff\"", "[1]]", "{\"a\":{\"b\":[}}", "NaN", "[Infinity]", "\"tab\tin\"",
         })
        expect_as_library(text);
}

TEST(JsonReader, ReadsCharactersEscapesRealsAndMarksAsTheLibraryDoes)
{
    // Held as std::string because some texts contain zero bytes; the s suffix keeps the full
    // length where a bare literal would be cut at the first. Among the reals, 1e-400 underflows to
    // zero and is accepted, while 1.8e308 and the one followed by 400 zeros exceed the largest
    // double and are refused.
    for (const std::string& text : std::vector<std::string>{
             // UTF-8 at the bounds of each length, and past them
             "\"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",
             "\"\xc0\x80\"", "\"\xc1\xbf\"", "\"\xe0\x9f\xbf\"", "\"\xed\xa0\x80\"", "\"\xf0\x8f\xbf\xbf\"",
             "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\x80\"", "\"a\xc3\"", "\"\xe2\x82\"", "\"\xe2\x82",
             // escapes of characters and surrogate pairs
             R"("\u0000\u007f\u0080\u07FF\u0800\uFFFF\uD800\uDC00\udbff\udfff\uD83D\uDE00")",
             R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", R"("\ud800\")", R"("\u12")",
             R"("\u12g4")", R"("\U0041")", R"("a\)", R"("\")", R"({"\u00e9":1,"\u00e9":2})",
             // reals at the edges of a double, and integers past 64 bits
             "[0.1,-0.0,1E+2,1e-2,0e0,-0.5e-0]", "[1e308,1.7976931348623157e308,1.8e308]", "[-1e400]",
             "[4.9e-324,2.4e-324,1e-400,-1e-400,2.2250738585072014e-308]", "[123456789012345678901234567890]",
             "[-123456789012345678901234567890]", "[1" + std::string(400, '0') + "]", "[1.]", "[1e]", "[1e+]",
             "[-.5]", "[00.5]", "[1.5e5.5]",
             // a zero byte between tokens ends the text; within one it is no JSON
             "3\0x"s, "{\"a\":1} \0garbage"s, "[1\0]"s, "\"a\0\""s, "\0"s, "true\0"s, "[\0"s,
             // a byte-order mark before the text only
             "\xef\xbb\xbf{\"a\":1}", "\xef\xbb\xbf", "\xef\xbb{}", "\xef{}", " \xef\xbb\xbf{}", "[\xef\xbb\xbf]",
         })
        expect_as_library(text);
}

// Random documents, whole and with one byte changed, dropped or cut off.
TEST(JsonReader, RandomTextsReadAsTheLibraryReadsThem)
{
    // The fixed seed repeats the engine's sequence on each run, so a text that fails can be met
    // again.
    std::mt19937 random(20240611);
    // Each atom is valid JSON by itself, so a document left whole is valid too.
    const std::vector<std::string> atoms = {"0", "7", "-3", "123456789012", "18446744073709551615", "-0", "1.25",
                                            "2e5", "true", "false", "null", "\"\"", "\"ab\"", "\"a\\nb\"",
                                            "\"\\u0041\"", "\"\xc3\xa9\"", "\"\\ud83d\\ude00\"",
                                            "\"\xf0\x9f\x98\x80\"", "1e-400", "-0.5E+3"};
    // The s suffix keeps the final zero byte as one of the characters to pick from.
    const std::string noise = "{}[],:\"\\-+.0123456789eEtrufalsnudA \x01\x80\xc3\xed\xa0\xef\0"s;
    // A std::function, because the lambda calls itself through the captured name.
    std::function<std::string(int)> document = [&](int depth) -> std::string {
        // 0 picks an atom, 1 an array, 2 an object. Past depth 3 the remainder is taken by 1 and
        // is 0, so recursion ends in atoms after at most four nested containers.
        const int pick = static_cast<int>(random() % (depth > 3 ? 1 : 3));
        if (pick == 0) return atoms[random() % atoms.size()];
        const int count = static_cast<int>(random() % 4);
        std::string text(1, pick == 1 ? '[' : '{');
        for (int i = 0; i < count; ++i) {
            if (i) text += random() % 2 ? "," : " , ";
            // Three possible keys for up to three members make repeated keys common.
            if (pick == 2) text += "\"k" + std::to_string(random() % 3) + "\":";
            text += document(depth + 1);
        }
        return text + (pick == 1 ? ']' : '}');
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text = document(0);
        // The text has at least one byte here, an atom or a pair of brackets, so no remainder
        // below is taken by zero.
        switch (random() % 4) {
        case 0: break;
        case 1: text[random() % text.size()] = noise[random() % noise.size()]; break;
        case 2: text.erase(random() % text.size(), 1); break;
        // The new length is below the old one, so at least one byte goes; a text of one byte
        // becomes empty.
        case 3: text.resize(random() % text.size()); break;
        }
        expect_as_library(text);
        // A failed EXPECT does not end the test, so this stops at the first differing text instead
        // of reporting thousands.
        if (HasFailure()) return;
    }
}

}  // namespace
