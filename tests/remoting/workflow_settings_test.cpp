// How the workflow commands read their parameters into a run's settings.

#include <remoting/rpc_command.hpp>

#include <functional>
#include <string>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <gtest/gtest.h>

#include <imaging/mime_types.hpp>
#include <mediacat/workflows/settings.hpp>

namespace {

using media::remoting::json;
using media::remoting::rpc_request;
namespace wf = media::cataloging::workflows;

// Every limit has a different value, so a setting that took the wrong one shows up in the checks.
wf::run_limits limits()
{
    wf::run_limits l;
    l.max_file_size = 1000;
    l.max_image_area = 2000;
    l.thumbnail_size = 160;
    l.preview_size = 800;
    l.optimize_size = 3000;
    l.quality = 96;
    return l;
}

// Builds the settings from the server's limits first and then lets the parameters overwrite them,
// so whatever a call leaves out keeps its limit or default. Exceptions from the reader pass
// through to the caller, which the refusal test relies on.
wf::settings read(const std::string& params)
{
    const json parsed = json::parse(params);
    const rpc_request request("scan", "1", parsed);
    wf::settings s(limits());
    media::remoting::read_workflow_settings(request, s);
    return s;
}

// The MIME types are created once before the first test of the suite and released after the last,
// not around each test. A test that needs them must use this fixture, and no test may release them
// itself.
class WorkflowSettings : public testing::Test {
protected:
    static void SetUpTestSuite() { media::mime_types::create(); }
    static void TearDownTestSuite() { media::mime_types::release(); }
};

// These values are also the baseline for the cases below, where a parameter that is ignored is
// recognised by its field still holding the value seen here.
TEST_F(WorkflowSettings, NoParametersGiveTheDefaultsAndTheServersLimits)
{
    const wf::settings s = read("{}");
    EXPECT_TRUE(s.compress);
    EXPECT_TRUE(s.copyMeta);
    // None of the flags that ask for work is on by default, so a run does these things only when
    // its call names them.
    EXPECT_FALSE(s.copyFile || s.createPreview || s.createThumb || s.createTile || s.extractMeta || s.extractPages);
    EXPECT_TRUE(s.omitHidden);
    EXPECT_EQ(s.metaFormat, "json");
    EXPECT_EQ(s.method, 3);
    EXPECT_EQ(s.priority, 50);
    EXPECT_EQ(s.quality, 96);
    EXPECT_EQ(s.max_file_size, 1000);
    EXPECT_EQ(s.max_image_area, 2000);
    EXPECT_EQ(s.thumbSize, 160u);
    EXPECT_EQ(s.previewSize, 800u);
    // Width and height both come from the single optimize_size of 3000.
    EXPECT_EQ(s.width, 3000);
    EXPECT_EQ(s.height, 3000);
    EXPECT_EQ(s.tile_size, 256);
    EXPECT_EQ(s.tile_overlap, 1);
    EXPECT_EQ(s.depth, 0);
    EXPECT_EQ(s.scheme, 0);
    EXPECT_TRUE(s.range.empty());
    // An unknown format name gives id 0 too, so the id alone does not tell a missing format from
    // one that was not recognised.
    EXPECT_EQ(s.format.id, 0);
    EXPECT_TRUE(s.pixel.empty());
}

// Values out of range are mostly dropped, not refused: a quality of 0 or 101 leaves the server's
// 96, and a width without a positive height leaves both sides at 3000. A size given as the text
// "-1" wraps to 4294967295 instead. The options object reaches the re-encode settings such as
// quality, but not flags like copyFile.
TEST_F(WorkflowSettings, EachParameterFillsItsField)
{
    // Pairs a parameter text with a condition on the settings it gives. To add a case, choose a
    // value that differs from the default, or the condition holds even when the parameter is never
    // read.
    const struct {
        const char* params;
        std::function<bool(const wf::settings&)> holds;
    } cases[] = {
        {R"({"copyFile":true,"createThumb":1,"createPreview":true,"createTile":true,"extractMeta":true})",
         [](const wf::settings& s) {
             // createThumb is given as 1 and the others as true, since the flags take integers as
             // well as booleans.
             return s.copyFile && s.createThumb && s.createPreview && s.createTile && s.extractMeta;
         }},
        {R"({"omitHidden":false,"ignoreExifThumb":true,"metaFormat":"xmp"})",
         [](const wf::settings& s) { return !s.omitHidden && s.ignoreExifThumb && s.metaFormat == "xmp"; }},
        {R"({"source":"/photos/été","fileFilter":".*\\.jpg","folderFilter":"2024.*"})",
         [](const wf::settings& s) {
             // The raw string still passes through the JSON parser, which turns the doubled
             // backslash into one. The source is compared as UTF-16, so its accented letters check
             // the conversion from UTF-8 too.
             return s.source == u"/photos/été" && s.fileFilter.narrow == R"(.*\.jpg)" &&
                    s.folderFilter.narrow == "2024.*";
         }},
        // Schemes by their beginning, case-sensitively.
        {R"({"scheme":"wpd:"})", [](const wf::settings& s) { return s.scheme == 6; }},
        {R"({"scheme":"wpd:usb-1-2-3"})", [](const wf::settings& s) { return s.scheme == 6; }},
        {R"({"scheme":"WPD:"})", [](const wf::settings& s) { return s.scheme == 0; }},
        {R"({"scheme":"https:"})", [](const wf::settings& s) { return s.scheme == 3; }},
        {R"({"scheme":"http:"})", [](const wf::settings& s) { return s.scheme == 2; }},
        {R"({"scheme":"file:more"})", [](const wf::settings& s) { return s.scheme == 1; }},
        {R"({"scheme":"sftp:"})", [](const wf::settings& s) { return s.scheme == 5; }},
        {R"({"scheme":"ftp:"})", [](const wf::settings& s) { return s.scheme == 4; }},
        // Numbers as texts, as numbers, signed.
        {R"({"range":5})", [](const wf::settings& s) { return s.range == media::cataloging::item_range_list{{5, 5}}; }},
        {R"({"range":"1,3-5"})",
         [](const wf::settings& s) { return s.range == media::cataloging::item_range_list{{1, 1}, {3, 5}}; }},
        {R"({"depth":-1})", [](const wf::settings& s) { return s.depth == -1; }},
        {R"({"depth":"+3"})", [](const wf::settings& s) { return s.depth == 3; }},
        {R"({"thumbSize":"-1"})", [](const wf::settings& s) { return s.thumbSize == 4294967295u; }},
        {R"({"previewSize":640})", [](const wf::settings& s) { return s.previewSize == 640u; }},
        {R"({"priority":"high"})", [](const wf::settings& s) { return s.priority == 90; }},
        {R"({"priority":"unknown"})", [](const wf::settings& s) { return s.priority == 50; }},
        {R"({"priority":"77"})", [](const wf::settings& s) { return s.priority == 77; }},
        // The re-encode options, through the options map.
        {R"({"quality":0})", [](const wf::settings& s) { return s.quality == 96; }},
        {R"({"quality":101})", [](const wf::settings& s) { return s.quality == 96; }},
        {R"({"quality":100})", [](const wf::settings& s) { return s.quality == 100; }},
        {R"({"quality":"90"})", [](const wf::settings& s) { return s.quality == 90; }},
        {R"({"options":{"quality":50}})", [](const wf::settings& s) { return s.quality == 50; }},
        {R"({"options":{"copyFile":true}})", [](const wf::settings& s) { return !s.copyFile; }},
        {R"({"width":800})", [](const wf::settings& s) { return s.width == 3000 && s.height == 3000; }},
        {R"({"width":0,"height":600})", [](const wf::settings& s) { return s.width == 3000 && s.height == 3000; }},
        {R"({"width":800,"height":600})", [](const wf::settings& s) { return s.width == 800 && s.height == 600; }},
        {R"({"compress":false,"copyMeta":0})", [](const wf::settings& s) { return !s.compress && !s.copyMeta; }},
        {R"({"method":"AREA"})", [](const wf::settings& s) { return s.method == 1; }},
        {R"({"method":"fit"})", [](const wf::settings& s) { return s.method == 3; }},
        {R"({"pixel":"rgba32"})", [](const wf::settings& s) { return s.pixel == media::pixel_formats::rgba32; }},
        {R"({"pixel":"bgr24"})", [](const wf::settings& s) { return s.pixel.empty(); }},
        {R"({"pixel":"RGB24"})", [](const wf::settings& s) { return s.pixel.empty(); }},
        {R"({"format":"image/png"})", [](const wf::settings& s) { return s.format.id == 3; }},
        {R"({"format":"image/unknown"})", [](const wf::settings& s) { return s.format.id == 0; }},
        {R"({"profile":"sRGB","interpol":"lanczos"})",
         [](const wf::settings& s) { return s.profile.narrow == "sRGB" && s.interpol == "lanczos"; }},
    };
    for (const auto& c : cases) {
        // The condition yields a bare true or false, so without this trace a failure would not
        // tell which parameters caused it.
        SCOPED_TRACE(c.params);
        // Each case gets newly built settings, so the order of the cases does not matter and
        // nothing carries over from one to the next.
        EXPECT_TRUE(c.holds(read(c.params)));
    }
}

// A text that should be a number fails the whole read instead of falling back to the default,
// unlike a number out of range such as a quality of 101. The text "false" is refused for compress
// although the JSON value false is accepted, and 4294967296 is one more than a 32-bit size can
// hold. The width case brings a height along because a width alone has no effect.
TEST_F(WorkflowSettings, TextsThatAreNoNumbersAreRefused)
{
    for (const char* params : {R"({"depth":"1.5"})", R"({"range":"a-b"})", R"({"thumbSize":"4294967296"})",
                               R"({"previewSize":"big"})", R"({"priority":"9x"})", R"({"compress":"false"})",
                               R"({"quality":"high"})", R"({"width":"wide","height":1})"}) {
        SCOPED_TRACE(params);
        // Only this exception type passes, so a typing slip in the JSON above, which would throw
        // the parser's own error, fails the test rather than passing as a refusal.
        EXPECT_THROW(read(params), boost::bad_lexical_cast);
    }
}

}  // namespace
