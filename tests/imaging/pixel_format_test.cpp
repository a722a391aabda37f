/*
 * Checks the text names of pixel formats and orientations in both directions, plus the packing
 * figures and the rgb24 test of a format. Most tests walk a table of brace-initialised formats
 * whose last three values are bits per pixel, channels and depth. Text that names nothing parses
 * to a default value instead of raising an error, and a value without a name prints as an empty
 * string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <imaging/pixel_format.hpp>

namespace {

using media::pixel_format;
namespace pf = media::pixel_formats;

struct named_case {
    const char* name;
    pixel_format format;
};

// Every name parses to its row and, where printing is unambiguous, prints back.
TEST(PixelFormatNames, EveryNameParsesToItsRow)
{
    // Two names do not follow from their rows alone: rgb32 keeps 3 channels of 8 bits in 32, and
    // bw8 shares its first two values with bw1 but has a depth of 8.
    const std::vector<named_case> cases{
        {"rgb24", {5, 11, 24, 3, 8}},   {"rgb32", {5, 11, 32, 3, 8}},   {"rgb48", {5, 11, 48, 3, 16}},
        {"bgr24", {5, 8, 24, 3, 8}},    {"bgr32", {5, 8, 32, 3, 8}},    {"bgr48", {5, 8, 48, 3, 16}},
        {"rgba32", {6, 17, 32, 4, 8}},  {"argb32", {6, 22, 32, 4, 8}},  {"bgra32", {6, 9, 32, 4, 8}},
        {"cmyk32", {9, 26, 32, 4, 8}},  {"cmyk64", {9, 26, 64, 4, 16}}, {"bw1", {2, 2, 1, 1, 1}},
        {"bw8", {2, 2, 8, 1, 8}},       {"gray2", {4, 4, 2, 1, 2}},     {"gray4", {4, 4, 4, 1, 4}},
        {"gray8", {4, 4, 8, 1, 8}},     {"gray16", {4, 4, 16, 1, 16}},  {"pallete1", {3, 3, 1, 1, 1}},
        {"pallete2", {3, 3, 2, 1, 2}},  {"pallete4", {3, 3, 4, 1, 4}},  {"pallete8", {3, 3, 8, 1, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(media::pixel_format_from_string(c.name), c.format);
        const std::string printed = media::pixel_format_to_string(c.format);
        const std::string name = c.name;
        // These three rows do not print as their own name: "bw" is not a name the parser accepts,
        // and the two long forms spell out the numbers instead.
        if (name == "bw1")
            EXPECT_EQ(printed, "bw");
        else if (name == "rgb32")
            EXPECT_EQ(printed, "channels:3 depth:8 bits_per_pixel:32");
        else if (name == "bw8")
            EXPECT_EQ(printed, "channels:1 depth:8 bits_per_pixel:8");
        else
            EXPECT_EQ(printed, name);
    }
}

TEST(PixelFormatNames, ParsingIsExactAndNeverThrows)
{
    // The accepted spelling is "pallete8", so "palette8" is unknown, and neither case nor
    // surrounding blanks are forgiven.
    for (const char* text : {"", "RGB24", "palette8", "rgb24 ", " rgb24", "bw", "rgb"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(media::pixel_format_from_string(text), pixel_format{});
    }
}

TEST(PixelFormatNames, PrintingRules)
{
    struct print_case {
        pixel_format format;
        const char* text;
    };
    // A zero in the first value or in the depth gives an empty string even when the rest is filled
    // in.
    const std::vector<print_case> cases{
        {{7, 17, 32, 4, 8}, "rgba32"},  // premultiplied prints as its straight counterpart
        {{7, 9, 32, 4, 8}, "bgra32"},
        {{7, 22, 32, 4, 8}, "argb32"},
        {{2, 2, 1, 1, 1}, "bw"},
        {{2, 2, 4, 1, 1}, "bw"},  // only the depth is looked at for bilevel
        {{5, 11, 32, 3, 8}, "channels:3 depth:8 bits_per_pixel:32"},
        {{6, 17, 64, 4, 16}, "channels:4 depth:16 bits_per_pixel:64"},
        {{5, 8, 16, 3, 5}, "channels:3 depth:5 bits_per_pixel:16"},
        {{0, 11, 24, 3, 8}, ""},
        {{5, 11, 24, 3, 0}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(media::pixel_format_to_string(c.format), c.text);
    }
}

TEST(PixelFormat, PackingAndRgb24Test)
{
    struct packing_case {
        std::uint32_t bpp, bytes, pixels;
        bool ok;
    };
    // Below 8 bits the result is pixels per byte, so 2 bits give 4. From 8 bits up it is whole
    // bytes per pixel, rounded down: 12 bits report 1 byte.
    for (const auto& c : std::vector<packing_case>{
             {0, 0, 0, false}, {1, 1, 8, true}, {2, 1, 4, true}, {4, 1, 2, true}, {8, 1, 1, true},
             {12, 1, 1, true}, {24, 3, 1, true}, {64, 8, 1, true}}) {
        SCOPED_TRACE(c.bpp);
        pixel_format f{5, 11, c.bpp, 3, 8};
        // Starting from 99 shows that a refused format still sets both outputs to 0.
        std::uint32_t bytes = 99, pixels = 99;
        EXPECT_EQ(f.packing(bytes, pixels), c.ok);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(pixels, c.pixels);
    }
    EXPECT_TRUE(pf::rgb24.is_rgb24());
    EXPECT_TRUE(pf::rgb48.is_rgb24());  // sizes are not compared
    EXPECT_FALSE(pf::bgr24.is_rgb24());
    EXPECT_FALSE(pf::rgba32.is_rgb24());
}

TEST(Orientation, NamesBothWays)
{
    const char* names[] = {"top_left",  "top_right", "bottom_right", "bottom_left",
                           "left_top",  "right_top", "right_bottom", "left_bottom"};
    // Orientations run from 1 to 8, so the name sits at index o - 1, and 0 is left for "unknown".
    for (media::orientation o = 1; o <= 8; ++o) {
        EXPECT_EQ(media::orientation_to_string(o), names[o - 1]);
        EXPECT_EQ(media::orientation_from_string(names[o - 1]), o);
    }
    EXPECT_EQ(media::orientation_to_string(0), "");
    EXPECT_EQ(media::orientation_to_string(9), "");
    EXPECT_EQ(media::orientation_to_string(0xFFFFFFFFu), "");
    for (const char* text : {"", "Top_Left", "TOP_LEFT", "top_left ", "1"})
        EXPECT_EQ(media::orientation_from_string(text), 0u) << text;
}

}  // namespace
