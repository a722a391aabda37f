/*
 * Checks xml_writer by the exact text it produces: a test drives the writer, which writes into an
 * in-memory sink, and compares the sink's string. The fixture makes a new sink and writer for each
 * test, so pending attributes and open elements carry over from call to call within a test but not
 * beyond it. Clearing the sink's text leaves that writer state alone, and several tests depend on
 * this. The last test gives a whole document made of broken names to xmllint, which must be
 * installed.
 */
#include <cutl/xml_writer.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <cutl/encoding.hpp>

namespace {

using cutl::xml::xml_writer;

// Collects everything written, narrow text as is.
class string_sink : public cutl::io::text_writer {
public:
    std::string text;

    cutl::status_code write(const char* s, std::size_t length) override
    {
        text.append(s, length);
        return cutl::status_success;
    }
    // Wide text is converted to UTF-8, so that narrow and wide writes meet in one string in the
    // order they were made.
    cutl::status_code write_wide(const char16_t* s, std::size_t count) override
    {
        text += cutl::encoding::to_utf8(std::u16string_view(s, count));
        return cutl::status_success;
    }
};

struct XmlWriterTest : ::testing::Test {
    // Declared before the writer that is constructed from it: members are built in this order and
    // destroyed in reverse, so the sink outlives the writer.
    string_sink out;
    xml_writer xml{out};
};

TEST_F(XmlWriterTest, DeclarationFormsAndResetsState)
{
    EXPECT_TRUE(xml.write_declaration().ok());
    EXPECT_EQ(out.text, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n");

    // A second declaration drops pending attributes and open elements.
    out.text.clear();
    (void)xml.add_attribute("stale", "1");
    (void)xml.start_element("open");
    // An empty encoding falls back to utf-8, and true adds standalone="yes".
    EXPECT_TRUE(xml.write_declaration("", true).ok());
    (void)xml.start_element("r");
    (void)xml.end_document();
    // end_document closes r alone: the second declaration forgot the element opened before it,
    // which therefore gets no end tag.
    EXPECT_EQ(out.text,
              "<open stale=\"1\"><?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<r></r>\r\n");

    out.text.clear();
    (void)xml.write_declaration("ISO-8859-1", false);
    EXPECT_EQ(out.text, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n");
}

TEST_F(XmlWriterTest, AttributesAreSeparatedEscapedAndConsumedByTheNextTag)
{
    (void)xml.add_attribute("a", "say \"hi\" & <go>");
    (void)xml.add_attribute(std::string("b"), std::string("it's\r\n\t"));
    (void)xml.add_attribute("", "ignored");
    (void)xml.add_attribute(nullptr, "ignored");
    (void)xml.add_attribute("c", nullptr);
    // The two attributes without a name, one empty and one null, vanish. A null value still gives
    // an attribute, c="".
    EXPECT_TRUE(xml.start_element("e").ok());
    (void)xml.write_empty_element("f");
    (void)xml.add_attribute("g", "1");
    (void)xml.write_empty_element(std::string("h"));
    (void)xml.start_element("i");
    // Line breaks and tabs become character references because a parser would otherwise turn them
    // into spaces in an attribute value. The apostrophe may stay, as values stand in double
    // quotes. f carries no attributes since e's tag used them up.
    EXPECT_EQ(out.text,
              "<e a=\"say &quot;hi&quot; &amp; &lt;go&gt;\" b=\"it's&#13;&#10;&#09;\" c=\"\">"
              "<f/><h g=\"1\"/><i>");
}

TEST_F(XmlWriterTest, EmptyStartTagNameFailsAndKeepsAttributes)
{
    (void)xml.add_attribute("k", "v");
    EXPECT_EQ(xml.start_element(""), cutl::status_failure);
    EXPECT_EQ(xml.start_element(nullptr), cutl::status_failure);
    EXPECT_EQ(out.text, "");
    EXPECT_TRUE(xml.start_element("n").ok());
    (void)xml.end_element();
    // A single end_element leaves nothing open: the refused starts opened no element, and "k"
    // waited for the first start that succeeded.
    EXPECT_EQ(out.text, "<n k=\"v\"></n>");
}

TEST_F(XmlWriterTest, ElementTextLosesTrailingWhiteSpaceOnly)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // White space inside the text stays, escaped where needed. In "a\tb\r\n \t" the last four
    // characters go and the inner tab becomes &#09;. The apostrophe is left as it is, the double
    // quote is not.
    const Case cases[] = {
        {"ab  \n", "<n>ab</n>"},
        {"a\nb", "<n>a&#10;b</n>"},
        {"   ", "<n></n>"},
        {"", "<n></n>"},
        {"  lead  inner", "<n>  lead  inner</n>"},
        {"a\tb\r\n \t", "<n>a&#09;b</n>"},
        {"x<y>&\"'", "<n>x&lt;y&gt;&amp;&quot;'</n>"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "<n>caf\xC3\xA9 \xE2\x82\xAC</n>"},
    };
    for (const Case& c : cases) {
        out.text.clear();
        EXPECT_TRUE(xml.write_element("n", c.text).ok());
        EXPECT_EQ(out.text, c.expected) << "text: " << c.text;
    }
    out.text.clear();
    (void)xml.add_attribute("k", "v");
    (void)xml.write_element("", "body");
    // An element without a name writes nothing and leaves "k" pending for the next one.
    EXPECT_EQ(out.text, "");
    (void)xml.write_element("m", "x");
    EXPECT_EQ(out.text, "<m k=\"v\">x</m>");
}

TEST_F(XmlWriterTest, WriteTextRawOrEscapedAndEmptyInputs)
{
    const std::string raw = "<raw a='1'>\x01 ";
    (void)xml.write_text(false, raw.data(), raw.size());
    (void)xml.write_text(true, "a<b ", 4);
    (void)xml.write_text(true, nullptr, 5);
    (void)xml.write_text(true, "abc", 0);
    (void)xml.write_text(true, "\0abc", 4);
    // The length bounds the text, not its terminating zero.
    (void)xml.write_text(true, "xyz", 2);
    // The escaped calls add "a&lt;b", its trailing space gone, and "xy". The null pointer, the
    // zero length and the text that begins with a zero byte add nothing.
    EXPECT_EQ(out.text, std::string("<raw a='1'>\x01 a&lt;bxy"));
}

TEST_F(XmlWriterTest, EndDocumentClosesInnermostFirstOnce)
{
    (void)xml.write_declaration();
    out.text.clear();
    (void)xml.start_element("r");
    (void)xml.start_element("c");
    EXPECT_TRUE(xml.end_document().ok());
    // After a declaration, end_document puts a line break behind each end tag it writes.
    EXPECT_EQ(out.text, "<r><c></c>\r\n</r>\r\n");
    out.text.clear();
    EXPECT_TRUE(xml.end_document().ok());
    EXPECT_TRUE(xml.end_element().ok());
    EXPECT_EQ(out.text, "");
}

TEST_F(XmlWriterTest, WithoutDeclarationEndDocumentLeavesElementsOpen)
{
    (void)xml.start_element("a");
    (void)xml.start_element("b");
    (void)xml.end_document();
    // Without a declaration end_document closes nothing, but the writer still knows both elements:
    // the two end_element calls below close b, then a.
    EXPECT_EQ(out.text, "<a><b>");
    (void)xml.end_element();
    (void)xml.end_element();
    EXPECT_EQ(out.text, "<a><b></b></a>");
}

// Names from disks and devices can hold anything; the document must stay well-formed.
TEST_F(XmlWriterTest, CharactersXmlForbidsAreDroppedAndBadUtf8Replaced)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // A forbidden character in valid UTF-8, such as U+0001 or U+FFFE, is dropped, while invalid
    // bytes become U+FFFD. The surrogate ED A0 80 gives three of them, one for each byte; the
    // cut-off E2 82 gives one for both. Literals are split where a following letter would be read
    // as part of the hex escape.
    const Case cases[] = {
        {std::string("a\x01" "b\x1F" "c\x7F", 6), "abc\x7F"},
        {std::string("n\0ul", 4), "nul"},
        {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF", "ab"},
        {"bad\xFF", "bad" + fffd},
        {"a\xC0\x80" "b", "a" + fffd + fffd + "b"},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"cut\xE2\x82", "cut" + fffd},
        {"a\xFF\x01\xEF\xBF\xBE", "a" + fffd},
        {"\xEF\xBF\xBD ok", fffd + " ok"},
    };
    for (const Case& c : cases) {
        out.text.clear();
        (void)xml.write_element("t", c.input);
        EXPECT_EQ(out.text, "<t>" + c.expected + "</t>") << "element text";
        out.text.clear();
        (void)xml.add_attribute("v", c.input);
        (void)xml.write_empty_element("t");
        EXPECT_EQ(out.text, "<t v=\"" + c.expected + "\"/>") << "attribute";
    }
    // White space before a dropped character is still trailing.
    out.text.clear();
    (void)xml.write_element("t", "ab \x02\x03");
    EXPECT_EQ(out.text, "<t>ab</t>");
}

TEST_F(XmlWriterTest, DocumentOfHostileNamesPassesXmllint)
{
    const char* xmllint = "/usr/bin/xmllint";
    if (::access(xmllint, X_OK) != 0) FAIL() << "xmllint (libxml2-utils) is not installed";

    const std::string names[] = {
        "bell\x07tab\tcr\rlf\nesc\x1b",
        std::string("nul\0byte", 8),
        "latin1 caf\xE9 and \xFF\xFE",
        "\"quoted\" & 'apostrophe' <tag> ]]> &amp;",
        "non\xEF\xBF\xBE" "char\xEF\xBF\xBF",
        "overlong\xC0\xAF surrogate\xED\xA0\x80 cut\xF0\x9F",
        "ok \xE2\x9C\x93 \xF0\x9F\x93\xB7",
    };
    (void)xml.write_declaration();
    (void)xml.add_attribute("count", "7");
    (void)xml.start_element("files");
    for (const std::string& name : names) {
        (void)xml.add_attribute("name", name);
        (void)xml.add_attribute(std::string("path"), "/media/" + name);
        (void)xml.start_element("file");
        (void)xml.write_element("title", name);
        (void)xml.add_attribute("of", name);
        (void)xml.write_empty_element("ref");
        (void)xml.end_element();
    }
    (void)xml.end_document();

    char path[] = "/tmp/cutl-xml-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before xmllint reads it.
    std::ofstream(path, std::ios::binary) << out.text;
    const std::string command = std::string(xmllint) + " --noout " + path + " 2>&1";
    std::string diagnostics;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char chunk[512];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, p)) diagnostics.append(chunk, n);
        const int status = ::pclose(p);
        EXPECT_EQ(status, 0) << diagnostics << "\n---\n" << out.text;
    } else {
        ADD_FAILURE() << "cannot run xmllint";
    }
    ::unlink(path);
    EXPECT_TRUE(cutl::encoding::is_valid_utf8(out.text));
}

}  // namespace
