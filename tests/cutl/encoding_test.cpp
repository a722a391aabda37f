/*
 * Checks the text conversions of cutl::encoding and the dual_string built on them, mostly through
 * tables of input and expected output whose row name is printed on failure. The tests go from the
 * plain UTF-8 and UTF-16 functions, through the single-byte pages, to basic_text_encoder, which
 * joins a source and a target page and gathers output over calls. Expected bytes are written out
 * by hand, so that an error shared by both directions of a conversion still shows.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <cutl/encoding.hpp>

namespace {

using namespace cutl::encoding;

std::u16string decode(std::string_view utf8) { return to_utf16(utf8); }

// Pins how many U+FFFD a bad sequence yields as well as where. A prefix that could have gone on
// counts once: E2 82 before "z" gives one. A byte that can't follow its lead ends the sequence at
// once: E0 80 AF gives three, as 80 is too low after E0 and each remaining byte then stands alone.
TEST(Utf8ToUtf16, TableOfSequences)
{
    struct row {
        const char* name;
        std::string utf8;
        std::u16string utf16;
        bool valid;
    };
    const row rows[] = {
        {"ascii", "abc", u"abc", true},
        {"two byte", "\xC3\xA9", u"\u00e9", true},
        {"three byte", "\xE2\x82\xAC", u"\u20ac", true},
        {"four byte to surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
        {"real replacement character", "\xEF\xBF\xBD", u"\uFFFD", true},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        {"lone continuation", "a\x80z", u"a\uFFFDz", false},
        {"truncated two byte at end", "a\xC3", u"a\uFFFD", false},
        {"truncated three byte then ascii", "\xE2\x82z", u"\uFFFDz", false},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        {"overlong three byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        {"invalid lead bytes", "\xFE\xFF", u"\uFFFD\uFFFD", false},
        {"latin1 bytes as UTF-8", "caf\xE9", u"caf\uFFFD", false},
        // Long ASCII stretches are read a word at a time; what ends them must still decode.
        {"long ascii around a two byte", "IMG_20240131_2359\xC3\xA9IMG_20240131_2359",
         u"IMG_20240131_2359\u00e9IMG_20240131_2359", true},
        {"long ascii then a pair", "0123456789abcdef\xF0\x9F\x98\x80", u"0123456789abcdef\U0001F600", true},
        {"long ascii then a bad byte", "0123456789abcdefg\xFFz", u"0123456789abcdefg\uFFFDz", false},
        {"long ascii then an encoded surrogate", "0123456789abcdef\xED\xA0\x80",
         u"0123456789abcdef\uFFFD\uFFFD\uFFFD", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(decode(r.utf8), r.utf16) << r.name;
        EXPECT_EQ(is_valid_utf8(r.utf8), r.valid) << r.name;
        // Only valid input comes back unchanged. "a\xC3" decodes to "a" and U+FFFD, which would
        // encode as EF BF BD instead of C3.
        if (r.valid) {
            EXPECT_EQ(to_utf8(r.utf16), r.utf8) << r.name;
        }
    }
}

TEST(Utf16ToUtf8, LoneSurrogatesBecomeReplacement)
{
    struct row {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    // Each unpaired half costs one replacement and takes nothing with it: after D800 the "x" is
    // still written. The last row holds the limits of the encoded lengths: U+07FF is the last
    // character of two bytes, U+0800 the first of three and U+FFFF the last of three.
    const row rows[] = {
        {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high", std::u16string{0xD83D}, "\xEF\xBF\xBD"},
        {"lone low", std::u16string{0xDE00, u'a'}, "\xEF\xBF\xBD" "a"},
        {"reversed pair", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"high then ascii", std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},
        {"BMP edge", u"\u07ff\u0800\uffff", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
    };
    for (const auto& r : rows) EXPECT_EQ(to_utf8(r.utf16), r.utf8) << r.name;
}

TEST(SingleBytePages, Windows1252AndLatin1Tables)
{
    // Every byte decodes; the 0x80..0x9F row of 1252 is its own table.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::u16string w1252(256, u'\0'), wlatin(256, u'\0');
    // One unit for each byte; a different count would shift the positions that the checks below
    // index by byte value.
    ASSERT_EQ(multibyte_to_utf16(1252, all.data(), 256, w1252.data(), 256), 256u);
    ASSERT_EQ(multibyte_to_utf16(28591, all.data(), 256, wlatin.data(), 256), 256u);
    struct row {
        unsigned char byte;
        char16_t in1252;
    };
    // 81 and 8D have no character in 1252 and decode to the control code of the same value. That
    // keeps every byte distinct, which the round trip below depends on.
    const row rows[] = {{0x41, u'A'},     {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160}, {0x8D, 0x008D},
                        {0x92, 0x2019},   {0x99, 0x2122}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9},
                        {0xFF, 0x00FF}};
    for (const auto& r : rows) EXPECT_EQ(w1252[r.byte], r.in1252) << int(r.byte);
    // In 28591 the byte value is the code point itself, so no table is needed here.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(wlatin[b], char16_t(b));

    // Both tables round-trip every byte.
    std::string back(256, '\0');
    ASSERT_EQ(utf16_to_multibyte(1252, w1252.data(), 256, back.data(), 256), 256u);
    EXPECT_EQ(back, all);
    ASSERT_EQ(utf16_to_multibyte(28591, wlatin.data(), 256, back.data(), 256), 256u);
    EXPECT_EQ(back, all);

    // What a page cannot hold becomes "?", one per character.
    const std::u16string foreign = u"\u0100\u20ac\U0001F600" + std::u16string{0xD800};
    std::string out(8, '\0');
    // The five units are four characters, since the surrogate pair counts as one and the lone D800
    // as another. 1252 has only the euro sign, at 80; Latin-1 has none of them. The buffer is
    // larger than the result and is cut to the returned count.
    out.resize(utf16_to_multibyte(1252, foreign.data(), foreign.size(), out.data(), out.size()));
    EXPECT_EQ(out, "?\x80??");
    out.assign(8, '\0');
    out.resize(utf16_to_multibyte(28591, foreign.data(), foreign.size(), out.data(), out.size()));
    EXPECT_EQ(out, "????");
}

TEST(TextEncoder, CodePages)
{
    // 65010 is another number for the native UTF-16 page 1200; pages without such an alias come
    // back as they are.
    EXPECT_EQ(canonical_code_page(65010), 1200);
    EXPECT_EQ(canonical_code_page(1201), 1201);
    EXPECT_EQ(canonical_code_page(437), 437);

    // An unsupported page is accepted by the constructor and by an empty input; the error comes
    // with the first text to convert.
    basic_text_encoder unsupported(437, 65001);
    EXPECT_NO_THROW(unsupported.encode("", 0));
    try {
        unsupported.encode("x", 1);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot encode.");
    }
    // Wide input needs a UTF-16 source page, so a UTF-8 source refuses it.
    basic_text_encoder narrow_source(65001, 1200);
    EXPECT_THROW(narrow_source.encode_wide(u"x", 1), std::runtime_error);
}

TEST(TextEncoder, Paths)
{
    struct row {
        const char* name;
        std::int32_t source, target;
        std::string input;
        std::string expected;
    };
    // Inputs and results with zero bytes carry an explicit length, as a plain literal would end at
    // the first zero. In the first row the third byte is half a unit and is dropped. The row from
    // UTF-8 to UTF-8 shows that equal pages are not a plain copy: FF comes out as EF BF BD.
    const row rows[] = {
        {"utf16le to utf8 takes whole units", 1200, 65001, std::string("A\0B", 3), "A"},
        {"utf16le to utf16be", 1200, 1201, std::string("A\0B\0", 4), std::string("\0A\0B", 4)},
        {"utf16be to utf16le", 1201, 1200, std::string("\0A\0B", 4), std::string("A\0B\0", 4)},
        {"utf16be to 1252", 1201, 1252, std::string("\x00\xe9\x20\xac", 4), "\xE9\x80"},
        {"utf8 to utf16le", 65001, 1200, "\xC3\xA9", std::string("\xE9\x00", 2)},
        {"utf8 to utf16be", 65001, 1201, "\xC3\xA9", std::string("\x00\xE9", 2)},
        {"1252 to utf8", 1252, 65001, "\xE9\x80", "\xC3\xA9\xE2\x82\xAC"},
        {"1252 to itself through utf16", 1252, 1252, "caf\xE9", "caf\xE9"},
        {"ansi page is utf8", 0, 65001, "\xC3\xA9", "\xC3\xA9"},
        {"invalid utf8 to utf8", 65001, 65001, "a\xFF", "a\xEF\xBF\xBD"},
        {"native wide alias", 65010, 65001, std::string("x\0", 2), "x"},
    };
    for (const auto& r : rows) {
        // A new encoder for each row, because output adds up until reset().
        basic_text_encoder e(r.source, r.target);
        e.encode(r.input.data(), r.input.size());
        EXPECT_EQ(std::string(e.view()), r.expected) << r.name;
        // Zero bytes follow the output so it reads as a string of either width.
        for (int i = 0; i < 8; ++i) ASSERT_EQ(e.output.data[e.output.size + i], 0) << r.name;
    }
}

TEST(TextEncoder, AccumulatesAndWideInput)
{
    basic_text_encoder e(1200, 65001);
    e.encode_wide(u"ab", 2);
    e.encode_wide(u"\u00e9", 1);
    EXPECT_EQ(e.view(), "ab\xC3\xA9");
    e.reset();
    // The length counts UTF-16 units, so this single character is 2.
    e.encode_wide(u"\U0001F600", 2);
    EXPECT_EQ(e.view(), "\xF0\x9F\x98\x80");

    basic_text_encoder swap(1201, 1200);
    // "A" and "B" with their bytes swapped, as big-endian text looks when read as native units.
    const char16_t be[] = {0x4100, 0x4200};
    swap.encode_wide(be, 2);
    EXPECT_EQ(swap.wide_view(), u"AB");

    std::string bytes = "\x01\x02\x03\x04\x05";
    swap_utf16_bytes(bytes.data(), bytes.data() + 5);  // the odd last byte pairs with nothing past the end
    // Only the two whole pairs are compared.
    EXPECT_EQ(bytes.substr(0, 4), "\x02\x01\x04\x03");
}

// narrow is UTF-8 and wide UTF-16, whatever page the text came in: the 1252 byte E9 becomes C3 A9
// in one and U+00E9 in the other. The exception is input given as UTF-8 that isn't valid, where
// only wide gets the replacement and so can't give back the original name.
TEST(DualString, BothFormsAgree)
{
    cutl::dual_string empty(static_cast<const char*>(nullptr), 1252);
    EXPECT_TRUE(empty.narrow.empty() && empty.wide.empty());

    cutl::dual_string e;
    e.assign("\xE9", 1, 1252);
    EXPECT_EQ(e.narrow, "\xC3\xA9");
    EXPECT_EQ(e.wide, u"\u00e9");

    // A file name that is not UTF-8 keeps its bytes so it can still be opened.
    cutl::dual_string raw;
    raw.assign("IMG_\xFF.jpg", 9, 65001);
    EXPECT_EQ(raw.narrow, "IMG_\xFF.jpg");
    EXPECT_EQ(raw.wide, u"IMG_\uFFFD.jpg");

    cutl::dual_string w;
    w.assign(u"d\u00e9j\u00e0");
    EXPECT_EQ(w.narrow, "d\xC3\xA9j\xC3\xA0");
    // w still holds the text from above, so a null must clear both forms and not leave them as
    // they were.
    w.assign(static_cast<const char16_t*>(nullptr));
    EXPECT_TRUE(w.empty());

    // Here the unsupported page fails in the constructor, which converts at once, unlike that of
    // basic_text_encoder.
    EXPECT_THROW(cutl::dual_string("x", 437), std::runtime_error);
}

}  // namespace
