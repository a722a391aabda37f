/*
 * Checks the text made from a media_exception: message, path and SQL in that order, or a
 * diagnostic with the throw location when these give no text. It also checks that the exception
 * keeps its type and message through a boost::exception_ptr.
 */
#include <mediacat/media_exception.hpp>

#include <string>

#include <boost/exception_ptr.hpp>
#include <gtest/gtest.h>

namespace mc = media::cataloging;

namespace {

// Throws the exception through MEDIA_THROW before rendering it, because the file and function that
// the diagnostic shows are attached by the throw.
std::string rendered(const mc::media_exception& e)
{
    try {
        MEDIA_THROW(e);
    } catch (const mc::media_exception& caught) {
        return mc::media_exception_text(caught);
    }
    return "not thrown";
}

}  // namespace

TEST(MediaException, RendersPresentPartsSeparatedByOneBlank)
{
    struct row {
        const char* msg;
        const char* path;
        const char* sql;
        const char* expected;
    };
    const row rows[] = {
        {"cannot open file", "/home/u/a b.jpg", nullptr, "cannot open file path:/home/u/a b.jpg"},
        {nullptr, nullptr, "no such table: metadata", "sql:no such table: metadata"},
        {"sql step failed", nullptr, "database is locked", "sql step failed sql:database is locked"},
        {"", "/x", nullptr, "path:/x"},  // an empty message adds nothing, not even a blank
        {"m", "", "", "m path: sql:"},   // present but empty parts still show their labels
        {"m", "/p", "s", "m path:/p sql:s"},
    };
    // A null pointer leaves the part off the exception, while an empty string attaches an empty
    // part; the two render differently for path and SQL.
    for (const auto& r : rows) {
        mc::media_exception e;
        if (r.msg) e << mc::error_msg_(r.msg);
        if (r.path) e << mc::error_path_(r.path);
        if (r.sql) e << mc::error_sql_(r.sql);
        EXPECT_EQ(rendered(e), r.expected);
    }
}

TEST(MediaException, EmptyExceptionRendersDiagnosticWithThrowLocation)
{
    mc::media_exception e;
    e << mc::error_msg_("");
    const std::string text = rendered(e);
    EXPECT_NE(text.find("media_exception_test.cpp"), std::string::npos) << text;
    EXPECT_NE(text.find("rendered"), std::string::npos) << text;  // the throwing function
}

TEST(MediaException, SurvivesCaptureIntoExceptionPointer)
{
    boost::exception_ptr captured;
    try {
        MEDIA_THROW(mc::media_exception() << mc::error_msg_("sql timeout"));
    } catch (...) {
        captured = boost::current_exception();
    }
    ASSERT_TRUE(captured);
    try {
        boost::rethrow_exception(captured);
    } catch (const mc::media_exception& e) {
        EXPECT_EQ(mc::media_exception_text(e), "sql timeout");
        // Leaves the test on success; a rethrow of another type falls through the empty handler to
        // the failure below.
        return;
    } catch (...) {
    }
    FAIL() << "the captured exception lost its type";
}
