/*
 * Checks how the JSON member that describes an encoding target is turned into an
 * encode_descriptor. The helper read wraps a member's text into a params object and returns the
 * filled descriptor, which the tests compare with the expected fields. Members that must be
 * refused go to read_descriptor directly, because read expects success. The last test turns stored
 * quality fractions back into percentages.
 */
#include <remoting/cmd_encode.hpp>

#include <cmath>

#include <gtest/gtest.h>

namespace {

using media::remoting::cmd_encode;
using media::remoting::encode_descriptor;
using media::remoting::json;

// Takes raw JSON, so read("{}") parses {"target":{}}. A refused member is recorded as a failure
// but d is still returned, so the caller's own checks run too.
encode_descriptor read(const std::string& member_text)
{
    encode_descriptor d;
    const json params = json::parse(R"({"target":)" + member_text + "}");
    EXPECT_TRUE(cmd_encode::read_descriptor(params, "target", d)) << member_text;
    return d;
}

TEST(encode_descriptor, members_are_read_by_their_rules)
{
    struct sample {
        const char* object;
        std::int32_t width, height, stride;
        // 1 when the member is left out or null, 0 for a name that is not known.
        media::orientation orientation;
        media::pixel_format pixel;
        float dpi;  // 0 for none
        double quality;
    };
    const media::pixel_format none{};
    // Sides lose their fraction, so 640.9 by 480.2 gives 640 by 480, but "480" in quotes is no
    // number and clears both. A stride of -4 becomes 0.
    const sample samples[] = {
        {R"({})", 0, 0, 0, 1, none, 0, 1.0},
        {R"({"width":640,"height":480,"stride":1920})", 640, 480, 1920, 1, none, 0, 1.0},
        // One side alone, or a side that is not above 0, leaves both at 0.
        {R"({"width":640})", 0, 0, 0, 1, none, 0, 1.0},
        {R"({"width":640,"height":0})", 0, 0, 0, 1, none, 0, 1.0},
        {R"({"width":640.9,"height":"480"})", 0, 0, 0, 1, none, 0, 1.0},
        {R"({"width":640.9,"height":480.2,"stride":-4})", 640, 480, 0, 1, none, 0, 1.0},
        {R"({"orientation":"left_bottom","pixel":"rgba32"})", 0, 0, 0, 8, media::pixel_formats::rgba32, 0, 1.0},
        {R"({"orientation":"sideways","pixel":"bgr-ish"})", 0, 0, 0, 0, none, 0, 1.0},
        {R"({"orientation":null,"pixel":"cmyk32","dpi":300})", 0, 0, 0, 1, media::pixel_formats::cmyk32, 300, 1.0},
        {R"({"dpi":0})", 0, 0, 0, 1, none, 0, 1.0},
        // Quality is a whole percentage from 1 to 100; anything else is 100.
        {R"({"quality":75})", 0, 0, 0, 1, none, 0, 0.75},
        {R"({"quality":1})", 0, 0, 0, 1, none, 0, 0.01},
        {R"({"quality":100})", 0, 0, 0, 1, none, 0, 1.0},
        {R"({"quality":0})", 0, 0, 0, 1, none, 0, 1.0},
        {R"({"quality":150})", 0, 0, 0, 1, none, 0, 1.0},
        {R"({"quality":"75"})", 0, 0, 0, 1, none, 0, 1.0},
        {R"({"quality":-5})", 0, 0, 0, 1, none, 0, 1.0},
    };
    for (const auto& s : samples) {
        SCOPED_TRACE(s.object);
        const encode_descriptor d = read(s.object);
        EXPECT_EQ(d.width, s.width);
        EXPECT_EQ(d.height, s.height);
        EXPECT_EQ(d.stride, s.stride);
        EXPECT_EQ(d.orientation, s.orientation);
        EXPECT_EQ(d.pixel_format, s.pixel);
        EXPECT_EQ(d.resolution.x, s.dpi);
        EXPECT_EQ(d.resolution.unit, s.dpi > 0 ? media::resolution::unit_inch : media::resolution::unit_none);
        EXPECT_DOUBLE_EQ(d.quality, s.quality);
    }
}

TEST(encode_descriptor, path_and_type_take_scalars_as_text)
{
    EXPECT_EQ(read(R"({"path":"/tmp/a b/ä.png","type":"image/png"})").path.narrow, "/tmp/a b/ä.png");
    EXPECT_EQ(read(R"({"path":"/tmp/a b/ä.png"})").path.wide, u"/tmp/a b/ä.png");
    // Numbers and booleans become their JSON text; an object or array leaves the field empty.
    EXPECT_EQ(read(R"({"path":5,"type":true})").path.narrow, "5");
    EXPECT_EQ(read(R"({"path":5,"type":true})").type, "true");
    EXPECT_TRUE(read(R"({"path":{"x":1},"type":[1]})").path.empty());
    EXPECT_TRUE(read(R"({"path":{"x":1},"type":[1]})").type.empty());
}

TEST(encode_descriptor, a_member_that_is_no_object_leaves_the_descriptor_as_it_was)
{
    for (const char* params : {R"({"target":[1]})", R"({"target":"x.png"})", R"({"source":{}})", "[]"}) {
        encode_descriptor d;
        EXPECT_FALSE(cmd_encode::read_descriptor(json::parse(params), "target", d)) << params;
        // A fresh descriptor holds NaN and 0 here, while reading {} gives 1.0 and 1, so these
        // values show that nothing was written.
        EXPECT_TRUE(std::isnan(d.quality));
        EXPECT_EQ(d.orientation, 0);
    }
}

TEST(encode_descriptor, the_reply_gives_back_the_percentage_it_was_given)
{
    // Many of these fractions are inexact: 0.29 * 100 comes out just below 29, so cutting off the
    // fraction would give 28.
    for (int percent = 1; percent <= 100; ++percent) EXPECT_EQ(cmd_encode::quality_percent(percent / 100.0), percent);
}

}  // namespace
