/*
 * Pins how a table of named, typed values stores its entries and converts them on reading. Each
 * test fills a props through its setters or insert, then reads back with get_uint32, get_string or
 * find. The conversion tests run tables of rows and build a new props for each row, because a name
 * keeps its first value and a shared table would go on answering with the first row.
 */
#include <cutl/properties.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace {

using cutl::properties::props;
using cutl::properties::value;
using cutl::properties::value_kind;

// The rule holds across kinds: a setter that finds the name taken changes nothing, and insert
// reports this with false.
TEST(Properties, FirstValueOfANameStays)
{
    props p;
    p.set_string("size", "20");
    p.set_uint32("size", 10);
    p.set_real("size", 1.5);
    EXPECT_FALSE(p.insert("size", value::of_int64(3)));

    std::string text;
    ASSERT_TRUE(p.get_string("size", text));
    EXPECT_EQ(text, "20");
    std::uint32_t n = 0;
    ASSERT_TRUE(p.get_uint32("size", n));
    // The stored text "20" is parsed as a number here; 10 would mean that the second setter had
    // replaced it.
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(p.size(), 1u);
}

TEST(Properties, NamesAreCaseSensitiveAndIterateInByteOrder)
{
    props p;
    p.set_int32("b", 1);
    p.set_int32("B", 2);
    p.set_int32("a", 3);
    // A value of no kind still makes an entry, so insert succeeds and the name turns up in the
    // iteration below.
    EXPECT_TRUE(p.insert("_", value()));

    std::vector<std::string> names;
    for (const auto& [name, v] : p)
        names.push_back(name);
    // The byte values are B 0x42, _ 0x5F, a 0x61 and b 0x62, so capitals come first and the
    // underscore falls between the two cases.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b"}));

    std::uint32_t n = 0;
    ASSERT_TRUE(p.get_uint32("B", n));
    EXPECT_EQ(n, 2u);
    ASSERT_TRUE(p.get_uint32("b", n));
    EXPECT_EQ(n, 1u);
}

TEST(Properties, MissingNameGivesFalseAndClearsOut)
{
    props p;
    // Both outputs start with content, to show that a failed read overwrites them instead of
    // leaving the old value for a caller who ignores the result.
    std::uint32_t n = 99;
    std::string text = "old";
    EXPECT_FALSE(p.get_uint32("x", n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(p.get_string("x", text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(p.find("x"), nullptr);
}

TEST(Properties, GetUint32ByKind)
{
    struct row {
        const char* what;
        value v;
        std::uint32_t expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Text is read as a signed 32-bit number and its bits are kept, so "-1" gives 4294967295. The
    // 64-bit kinds keep their low 32 bits: 4294967301 is 2^32 + 5 and gives 5. Reals are cut
    // toward zero, so -1.5 becomes -1 and then 4294967295; a real outside the signed range, or a
    // NaN, gives 2147483648.
    const std::vector<row> rows = {
        {"text +7", value::of_string("+7"), 7},
        {"text -0", value::of_string("-0"), 0},
        {"text max", value::of_string("2147483647"), 2147483647u},
        {"text min", value::of_string("-2147483648"), 0x80000000u},
        {"text -1", value::of_string("-1"), 4294967295u},
        {"int32 -2", value::of_int32(-2), 4294967294u},
        {"uint32 max", value::of_uint32(4294967295u), 4294967295u},
        {"int64 low bits", value::of_int64(4294967301LL), 5},
        {"uint64 low bits", value::of_uint64(0x1234567800000009ULL), 9},
        {"real 3.99", value::of_real(3.99), 3},
        {"real -1.5", value::of_real(-1.5), 4294967295u},
        {"real too large", value::of_real(3e9), 2147483648u},
        {"real too small", value::of_real(-3e9), 2147483648u},
        {"real nan", value::of_real(nan), 2147483648u},
        {"empty", value(), 0},
    };
    for (const auto& r : rows) {
        props p;
        ASSERT_TRUE(p.insert("k", r.v));
        // No row expects 12345, so a read that returns true without writing its output fails, the
        // empty value's 0 included.
        std::uint32_t n = 12345;
        EXPECT_TRUE(p.get_uint32("k", n)) << r.what;
        EXPECT_EQ(n, r.expected) << r.what;
    }
}

TEST(Properties, GetUint32OfUnreadableTextThrowsBadLexicalCast)
{
    // The first two texts lie one past either end of the signed 32-bit range. The others show that
    // the whole text must be a decimal number: no blanks, prefix, fraction or trailing letters,
    // and one sign at most with a digit after it.
    for (const char* text : {"2147483648", "-2147483649", " 7", "7 ", "", "7x", "0x10", "+", "1.0", "+-1"}) {
        props p;
        p.set_string("k", text);
        std::uint32_t n = 0;
        try {
            (void)p.get_uint32("k", n);
            ADD_FAILURE() << "no exception for '" << text << "'";
        } catch (const boost::bad_lexical_cast& e) {
            // The wording is pinned as well as the type, so an exception of the same class with
            // another message fails.
            EXPECT_STREQ(e.what(),
                         "bad lexical cast: source type value could not be interpreted as target")
                << text;
        }
    }
}

TEST(Properties, ToStringByKind)
{
    struct row {
        const char* what;
        value v;
        std::string expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Reals are written with up to 17 significant digits and no trailing zeros, so 0.1 shows its
    // binary rounding while 100 stays "100". The sign survives on negative zero and on NaN, where
    // a comparison with zero could not find it.
    const std::vector<row> rows = {
        {"text", value::of_string(" a b "), " a b "},
        {"int32 -12", value::of_int32(-12), "-12"},
        {"int32 min", value::of_int32(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
        {"uint32 max", value::of_uint32(4294967295u), "4294967295"},
        {"int64 min", value::of_int64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"uint64 max", value::of_uint64(18446744073709551615ULL), "18446744073709551615"},
        {"real 0.1", value::of_real(0.1), "0.10000000000000001"},
        {"real 0.5", value::of_real(0.5), "0.5"},
        {"real 100", value::of_real(100.0), "100"},
        {"real 1e21", value::of_real(1e21), "1e+21"},
        {"real -0", value::of_real(-0.0), "-0"},
        {"real inf", value::of_real(inf), "inf"},
        {"real -inf", value::of_real(-inf), "-inf"},
        {"real nan", value::of_real(nan), "nan"},
        {"real -nan", value::of_real(std::copysign(nan, -1.0)), "-nan"},
        {"empty", value(), ""},
    };
    for (const auto& r : rows) {
        props p;
        ASSERT_TRUE(p.insert("k", r.v));
        // An empty value returns true and replaces "old" with an empty string; a missing name
        // clears the string too but returns false.
        std::string text = "old";
        EXPECT_TRUE(p.get_string("k", text)) << r.what;
        EXPECT_EQ(text, r.expected) << r.what;
    }
}

TEST(Properties, SettersStoreTheirKindAndNumber)
{
    props p;
    p.set_string("s", "x");
    p.set_int32("i32", -1);
    p.set_uint32("u32", 4294967295u);
    p.set_int64("i64", -5);
    p.set_uint64("u64", 18446744073709551615ULL);
    p.set_real("r", 2.25);

    // A missing entry ends the test here, before the next lines dereference the pointer.
    ASSERT_NE(p.find("s"), nullptr);
    EXPECT_EQ(p.find("s")->kind(), value_kind::string);
    EXPECT_EQ(p.find("s")->text(), "x");
    // Signed kinds are sign-extended, unsigned ones zero-extended.
    EXPECT_EQ(p.find("i32")->kind(), value_kind::int32);
    EXPECT_EQ(p.find("i32")->as_int64(), -1);
    EXPECT_EQ(p.find("u32")->kind(), value_kind::uint32);
    // Sign extension would give 18446744073709551615 here.
    EXPECT_EQ(p.find("u32")->as_uint64(), 4294967295ULL);
    EXPECT_EQ(p.find("i64")->kind(), value_kind::int64);
    EXPECT_EQ(p.find("i64")->as_int64(), -5);
    EXPECT_EQ(p.find("u64")->kind(), value_kind::uint64);
    EXPECT_EQ(p.find("u64")->as_uint64(), 18446744073709551615ULL);
    EXPECT_EQ(p.find("r")->kind(), value_kind::real);
    EXPECT_EQ(p.find("r")->as_real(), 2.25);
}

}  // namespace
