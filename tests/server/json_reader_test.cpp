#include <server/json_reader.hpp>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The same value with the same kind at every level (the library's == takes
// 1 and 1u for equal).
bool same(const json& a, const json& b)
{
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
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
    if (a.is_discarded()) return true;
    return a == b;
}

void expect_as_library(const std::string& text)
{
    const json expected = json::parse(text.begin(), text.end(), nullptr, false);
    json got;
    media::remoting::read_json(text, got);
    EXPECT_TRUE(same(got, expected)) << "text: " << text << "\ngot: " << got.dump() << "\nlibrary: " << expected.dump();
}

TEST(JsonReader, ReadsEveryTextAsTheLibraryDoes)
{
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

// Random documents, whole and with one byte changed, dropped or cut off.
TEST(JsonReader, RandomTextsReadAsTheLibraryReadsThem)
{
    std::mt19937 random(20240611);
    const std::vector<std::string> atoms = {"0", "7", "-3", "123456789012", "18446744073709551615", "-0", "1.25",
                                            "2e5", "true", "false", "null", "\"\"", "\"ab\"", "\"a\\nb\"",
                                            "\"\\u0041\"", "\"\xc3\xa9\""};
    const std::string noise = "{}[],:\"\\-+.0123456789eEtrufalsn \x01\x80";
    std::function<std::string(int)> document = [&](int depth) -> std::string {
        const int pick = static_cast<int>(random() % (depth > 3 ? 1 : 3));
        if (pick == 0) return atoms[random() % atoms.size()];
        const int count = static_cast<int>(random() % 4);
        std::string text(1, pick == 1 ? '[' : '{');
        for (int i = 0; i < count; ++i) {
            if (i) text += random() % 2 ? "," : " , ";
            if (pick == 2) text += "\"k" + std::to_string(random() % 3) + "\":";
            text += document(depth + 1);
        }
        return text + (pick == 1 ? ']' : '}');
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text = document(0);
        switch (random() % 4) {
        case 0: break;
        case 1: text[random() % text.size()] = noise[random() % noise.size()]; break;
        case 2: text.erase(random() % text.size(), 1); break;
        case 3: text.resize(random() % text.size()); break;
        }
        expect_as_library(text);
        if (HasFailure()) return;
    }
}

}  // namespace
