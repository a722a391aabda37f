/*
 * Checks the arithmetic that shrinks or places a picture within a limit: a pixel area, a longer or
 * shorter side, a box, or a rectangle with insets. Most tests run a table of sizes and compare the
 * exact integer result, so rounding down, zero sides and products beyond 32 bits are fixed by
 * worked numbers. Parsing of the method names is tested separately under more than one global
 * locale, which the test swaps in and puts back. The cases share no other state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include <imaging/size_fitting.hpp>

namespace {

using media::bitmap_size;
using media::fit_method;

// The locales under which a name must read the same; a Turkish one, where
// upper-case i is not I, when the system has one.
std::vector<std::locale> name_locales()
{
    // The classic locale is always present, so the list is never empty and the name test runs even
    // on a system without a Turkish locale.
    std::vector<std::locale> out{std::locale::classic()};
    for (const char* name : {"tr_TR.UTF-8", "tr_TR.utf8", "tr_TR.ISO-8859-9", "tr_TR"}) {
        // The std::locale constructor throws std::runtime_error for a name the system does not
        // know; the loop then tries the next spelling. The first that works ends the search, so at
        // most two locales are returned.
        try {
            out.emplace_back(name);
            break;
        } catch (const std::runtime_error&) {
        }
    }
    return out;
}

TEST(FitMethod, NamesInAnyCase)
{
    struct name_case {
        const char* text;
        fit_method method;
        bool ok;
    };
    // The two non-ASCII rows hold Turkish letters that a locale-aware case conversion could turn
    // into a plain i or I. The last row shows that "unknown" is refused as input, although
    // fit_method_name returns that very text.
    const std::vector<name_case> cases{{"AREA", fit_method::area, true},
                                       {"Major", fit_method::major, true},
                                       {"minor", fit_method::minor, true},
                                       {"MINOR", fit_method::minor, true},
                                       {"mInOr", fit_method::minor, true},
                                       {"m\xC4\xB1nor", fit_method::unknown, false},  // dotless i
                                       {"M\xC4\xB0NOR", fit_method::unknown, false},  // dotted capital I
                                       {"areas", fit_method::unknown, false},
                                       {"are", fit_method::unknown, false},
                                       {"", fit_method::unknown, false},
                                       {"unknown", fit_method::unknown, false}};
    for (const std::locale& locale : name_locales()) {
        // std::locale::global changes the whole process and returns the previous locale. It must
        // be restored below, or later tests in this binary would run under the Turkish one. The
        // checks in between are EXPECTs, which do not leave the function early.
        const std::locale saved = std::locale::global(locale);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.text) + " under " + locale.name());
            // Starts as a real method, so a refused name passes only if the parser overwrites it
            // with unknown.
            fit_method out = fit_method::minor;
            EXPECT_EQ(media::fit_method_from_string(c.text, out), c.ok);
            EXPECT_EQ(out, c.method);
        }
        std::locale::global(saved);
    }
    EXPECT_EQ(media::fit_method_name(fit_method::area), "area");
    EXPECT_EQ(media::fit_method_name(fit_method::major), "major");
    EXPECT_EQ(media::fit_method_name(fit_method::minor), "minor");
    EXPECT_EQ(media::fit_method_name(fit_method::unknown), "unknown");
    // A number without a name of its own must also give a text rather than an invalid read.
    EXPECT_EQ(media::fit_method_name(static_cast<fit_method>(9)), "unknown");
}

struct fit_case {
    const char* name;
    bitmap_size size;
    bitmap_size box;
    bitmap_size result;
};

TEST(SizeFitting, Area)
{
    struct area_case {
        bitmap_size size;
        std::uint64_t area;
        bitmap_size result;
    };
    // The factor is the square root of limit over area, and both sides are cut down to whole
    // pixels. For 4000 × 3000 and a limit of 1,000,000 it is about 0.2887, giving 1154.7 and
    // 866.03, so 1154 × 866. A size with a zero side comes back unchanged.
    for (const auto& c : std::vector<area_case>{
             {{4000, 3000}, 1'000'000, {1154, 866}},
             {{100, 100}, 10'000, {100, 100}},  // equal area fits
             {{100, 100}, 9'999, {99, 99}},
             {{0, 100}, 10, {0, 100}},
             {{100, 0}, 10, {100, 0}},
             // 100000 × 100000 is 10^10 pixels: the product must not wrap at 32 bits
             // (it would be 1410065408 and pass a limit of 2^31).
             {{100000, 100000}, 2'147'483'648ull, {46340, 46340}},
         }) {
        SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        EXPECT_EQ(media::fit_area(c.size, c.area), c.result);
    }
}

TEST(SizeFitting, MajorAndMinor)
{
    // The longer side is brought down to the longer box side, whatever the orientation of either:
    // 4000 becomes 1024 and 3000 × 1024 / 4000 gives 768. The shorter box side does not limit the
    // result, but a zero there still turns fitting off.
    const std::vector<fit_case> major{
        {"landscape into landscape", {4000, 3000}, {1024, 768}, {1024, 768}},
        {"already fits", {500, 300}, {1024, 768}, {500, 300}},
        {"portrait", {3000, 4000}, {1024, 768}, {768, 1024}},
        {"only the longer box side counts", {3000, 4000}, {10, 1024}, {768, 1024}},
        {"zero box side", {4000, 3000}, {0, 768}, {4000, 3000}},
        {"zero size side", {0, 3000}, {1024, 768}, {0, 3000}},
        // target × other side is above 2^32 here; computed in 32 bits it would wrap
        {"huge", {4'000'000'000u, 3'000'000'000u}, {3'000'000'000u, 2'000'000'000u},
         {3'000'000'000u, 2'250'000'000u}},
    };
    for (const auto& c : major) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(media::fit_major(c.size, c.box), c.result);
    }
    // Here the shorter side is brought down to the longer box side: 3000 becomes 1024 and 4000 ×
    // 1024 / 3000 is 1365.33, cut to 1365. A size of 4000 × 1000 stays as it is, because 1000 is
    // already within 1024 and the long side is not looked at.
    const std::vector<fit_case> minor{
        {"shorter side to the longer box side", {4000, 3000}, {1024, 768}, {1365, 1024}},
        {"square", {2000, 2000}, {1024, 100}, {1024, 1024}},
        {"shorter side already fits", {4000, 1000}, {1024, 768}, {4000, 1000}},
        {"zero box side", {4000, 3000}, {1024, 0}, {4000, 3000}},
        {"zero size side", {4000, 0}, {1024, 768}, {4000, 0}},
    };
    for (const auto& c : minor) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(media::fit_minor(c.size, c.box), c.result);
    }
}

TEST(SizeFitting, ScaleToSide)
{
    // The second argument must equal one of the two sides; that side becomes the third argument
    // and the other follows in proportion.
    EXPECT_EQ(media::scale_to_side({4000, 3000}, 4000, 1024), (bitmap_size{1024, 768}));
    EXPECT_EQ(media::scale_to_side({4000, 3000}, 3000, 1024), (bitmap_size{1365, 1024}));
    // Width is tested first for a square.
    EXPECT_EQ(media::scale_to_side({7, 7}, 7, 3), (bitmap_size{3, 3}));
    struct error_case {
        bitmap_size size;
        std::uint32_t side;
        const char* text;
    };
    // In the first two rows the side does match the zero or the other dimension, so the size must
    // be checked before the side. In the last row 15 is neither 10 nor 20.
    for (const auto& c : std::vector<error_case>{{{0, 10}, 0, "Invalid frame size"},
                                                 {{10, 0}, 10, "Invalid frame size"},
                                                 {{10, 20}, 15, "Invalid frame side"}}) {
        try {
            (void)media::scale_to_side(c.size, c.side, 5);
            ADD_FAILURE() << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(SizeFitting, AspectAndFitsWithin)
{
    EXPECT_EQ(media::size_aspect({5, 5}), media::aspect_square);
    EXPECT_EQ(media::size_aspect({6, 5}), media::aspect_landscape);
    EXPECT_EQ(media::size_aspect({5, 6}), media::aspect_portrait);
    EXPECT_EQ(media::size_aspect({0, 0}), media::aspect_square);

    // Orientation is ignored: longer is compared with longer and shorter with shorter. 300 × 250
    // fails against 200 × 300 because 250 exceeds 200.
    EXPECT_TRUE(media::size_fits_within({300, 200}, {200, 300}));
    EXPECT_TRUE(media::size_fits_within({300, 200}, {300, 200}));
    EXPECT_FALSE(media::size_fits_within({301, 200}, {200, 300}));
    EXPECT_FALSE(media::size_fits_within({300, 250}, {200, 300}));
}

TEST(SizeFitting, FitInto)
{
    struct into_case {
        const char* name;
        bitmap_size box;
        bitmap_size size;
        bool always;
        bitmap_size result;
    };
    // The scale is the smaller of the two box-to-size ratios, held at 1 unless always is set: 10 ×
    // 10 in 100 × 50 gives min(10, 5), so 50 × 50. Sides are raised to at least 1: 1000 × 1 in 10
    // × 10 scales by 0.01, and the height of 0.01 becomes 1.
    for (const auto& c : std::vector<into_case>{
             {"small stays", {100, 50}, {10, 10}, false, {10, 10}},
             {"small enlarged with always", {100, 50}, {10, 10}, true, {50, 50}},
             {"never a zero side", {10, 10}, {1000, 1}, false, {10, 1}},
             {"keep aspect", {100, 100}, {400, 200}, false, {100, 50}},
             {"height limits", {100, 100}, {200, 400}, false, {50, 100}},
             {"exact fit", {400, 200}, {400, 200}, false, {400, 200}},
             {"zero box", {0, 0}, {400, 200}, false, {1, 1}},
             {"zero size", {100, 100}, {0, 0}, true, {1, 1}},
             {"zero width scales by height", {10, 2}, {0, 5}, false, {1, 2}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(media::fit_into(c.box, c.size, c.always), c.result);
        // The same rule with size and box in swapped order; both parameters have one type, so the
        // compiler would not notice a mix-up.
        EXPECT_EQ(media::fit_into_box(c.size, c.box, c.always), c.result);
    }
}

TEST(SizeFitting, FitRectCentresAndInsets)
{
    // The rectangle is x, y, width, height. Insets of 5 move its corner to (15, 25), and the 45
    // high result leaves 5 of the 50, half of it above, hence y = 27.5.
    const media::fit_rectangle r = media::fit_rect({10, 20, 100, 60}, 200, 100, 5, 5, false);
    // 90 × 50 after the insets; the object scales by min(50/100, 90/200) = 0.45.
    EXPECT_DOUBLE_EQ(r.width, 90);
    EXPECT_DOUBLE_EQ(r.height, 45);
    EXPECT_DOUBLE_EQ(r.x, 15);
    EXPECT_DOUBLE_EQ(r.y, 27.5);

    // An object smaller than the rectangle keeps its size and is centred: (100 - 10) / 2 is 45 and
    // (100 - 20) / 2 is 40.
    const media::fit_rectangle small = media::fit_rect({0, 0, 100, 100}, 10, 20, 0, 0, false);
    EXPECT_DOUBLE_EQ(small.width, 10);
    EXPECT_DOUBLE_EQ(small.height, 20);
    EXPECT_DOUBLE_EQ(small.x, 45);
    EXPECT_DOUBLE_EQ(small.y, 40);

    // A negative rectangle width must end in a zero size, not a negative one.
    const media::fit_rectangle negative = media::fit_rect({0, 0, -5, 10}, 4, 4, 0, 0, false);
    EXPECT_DOUBLE_EQ(negative.width, 0);
    EXPECT_DOUBLE_EQ(negative.height, 0);
}

}  // namespace
