/*
 * Covers templates with ${name} variables. parse cuts a text into literal and variable tokens, and
 * render joins them, looking each name up in the template's own map first and then in its binders
 * in the order they were added. With expansion on, a value found this way is itself treated as a
 * template, and the names being expanded are kept on a stack so that cycles end. The tests watch
 * the output, the tokens and the names that binders are asked for.
 */
#include <cutl/text_template.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Answers from its own map and records every name it was asked for.
class map_binder : public cutl::template_binder {
public:
    std::map<std::string, std::string> values;
    std::vector<std::string> asked;

    // Returning false without touching the output passes the question on to the next binder; a
    // name nobody knows renders as nothing.
    bool resolve(const std::string& name, cutl::string_builder& out) override
    {
        asked.push_back(name);
        const auto found = values.find(name);
        if (found == values.end()) return false;
        out.append(found->second);
        return true;
    }
};

// Parsing replaces only the tokens, so values and binders set on the template earlier still apply,
// also when a test renders twice.
std::string render(cutl::text_template& t, const std::string& text, bool expand)
{
    t.parse(text.data(), text.size());
    cutl::string_builder out;
    t.render(expand, out);
    return out.str();
}

struct render_case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> values;
    bool expand;
    std::optional<std::string> expected;  // none: parse must throw
};

TEST(TextTemplate, RendersTable)
{
    // In the cycle over two, x gives <${y}> and y gives [${x}]; x is still being expanded, so it
    // renders as nothing and the result is <[]>. A name leaves the stack once its value is done,
    // which is why two siblings y both give 1. A value is left as it stands when its first dollar
    // has no brace after it, or when its opening is never closed.
    const std::vector<render_case> cases = {
        {"known variable", "a${x}b", {{"x", "1"}}, false, "a1b"},
        {"unknown variable", "a${x}b", {}, false, "ab"},
        {"repeated variable", "${x}-${x}", {{"x", "1"}}, false, "1-1"},
        {"dollars stay", "$$", {}, false, "$$"},
        {"lone closing brace", "a}b", {}, false, "a}b"},
        {"trailing dollar", "a$", {}, false, "a$"},
        {"blank in name", "${a b}", {{"a b", "v"}}, false, "v"},
        {"empty name", "<${}>", {{"", "e"}}, false, "<e>"},
        {"only literal", "plain text", {}, false, "plain text"},
        {"nested opening", "${a${b}}", {}, false, std::nullopt},
        {"unclosed", "${a", {}, false, std::nullopt},
        {"unclosed at end", "x${", {}, false, std::nullopt},
        {"expands value", "${x}", {{"x", "${y}"}, {"y", "2"}}, true, "2"},
        {"expands inside text", "[${x}]", {{"x", "a${y}b"}, {"y", "2"}}, true, "[a2b]"},
        {"self reference", "(${x})", {{"x", "${x}"}}, true, "()"},
        {"cycle over two", "${x}", {{"x", "<${y}>"}, {"y", "[${x}]"}}, true, "<[]>"},
        {"sibling references are no cycle", "${x}", {{"x", "${y}${y}"}, {"y", "${z}"}, {"z", "1"}}, true, "11"},
        {"first dollar without brace", "${x}", {{"x", "a$b${y}"}, {"y", "2"}}, true, "a$b${y}"},
        {"opening without close", "${x}", {{"x", "p${y"}, {"y", "2"}}, true, "p${y"},
        {"expansion off", "${x}", {{"x", "${y}"}, {"y", "2"}}, false, "${y}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cutl::text_template t;
        for (const auto& [name, value] : c.values) t.set(name, value);
        if (c.expected) {
            EXPECT_EQ(render(t, c.text, c.expand), *c.expected);
        } else {
            // The try block lets the message be compared, which EXPECT_THROW cannot do.
            try {
                render(t, c.text, c.expand);
                ADD_FAILURE() << "no exception";
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Missing delimiter in template");
            }
        }
    }
}

TEST(TextTemplate, ParseMakesTokensAndKeepsThemOnFailure)
{
    cutl::text_template t;
    // The explicit length of 8 keeps the zero byte and the c after it, where a plain literal would
    // end at b.
    const std::string text("a${x}b\0c", 8);
    t.parse(text.data(), text.size());
    ASSERT_EQ(t.tokens().size(), 3u);
    EXPECT_EQ(t.tokens()[0].kind, cutl::text_template::literal);
    EXPECT_EQ(t.tokens()[0].text, "a");
    EXPECT_EQ(t.tokens()[1].kind, cutl::text_template::variable);
    EXPECT_EQ(t.tokens()[1].text, "x");
    EXPECT_EQ(t.tokens()[2].text, "bc");  // the zero byte is skipped

    const std::string bad = "a${b}c${d";
    EXPECT_THROW(t.parse(bad.data(), bad.size()), std::logic_error);
    // The failed parse has already dropped the earlier tokens: what remains is a, b and c from the
    // new text, up to the opening that is never closed.
    ASSERT_EQ(t.tokens().size(), 3u);
    EXPECT_EQ(t.tokens()[1].text, "b");
    EXPECT_EQ(t.tokens()[2].text, "c");

    // Null text empties the token list, whatever length comes with it.
    t.parse(nullptr, 5);
    EXPECT_TRUE(t.tokens().empty());
}

TEST(TextTemplate, MapHidesBindersAndFirstBinderWins)
{
    map_binder first, second;
    first.values = {{"a", "first-a"}, {"shared", "first"}};
    second.values = {{"b", "second-b"}, {"shared", "second"}, {"m", "binder"}};

    cutl::text_template t;
    t.add_binder(&first);
    t.add_binder(&second);
    t.set("m", "map");
    t.set("m", "later");  // the first value stays

    EXPECT_EQ(render(t, "${m} ${shared} ${a} ${b} ${none}|${}", false), "map first first-a second-b |");
    // m is absent because the map answered it before any binder was asked. The empty name of ${}
    // is looked up like any other.
    EXPECT_EQ(first.asked, (std::vector<std::string>{"shared", "a", "b", "none", ""}));
    // shared and a are absent because the first binder had already answered them.
    EXPECT_EQ(second.asked, (std::vector<std::string>{"b", "none", ""}));
}

TEST(TextTemplate, BinderValuesExpandThroughTheSharedMap)
{
    map_binder binder;
    // path leads to two more names, root from the template's map and name from this binder, so one
    // expansion draws on both sources.
    binder.values = {{"path", "${root}/${name}.jpg"}, {"name", "item7"}};
    cutl::text_template t(true);
    t.add_binder(&binder);
    t.set("root", "/cat");
    EXPECT_EQ(render(t, "${path}", true), "/cat/item7.jpg");
}

TEST(TextTemplate, FailedNestedParseLeavesNoNameOnTheStack)
{
    map_binder binder;
    // The value of x has an opening inside another, so the parse fails in the middle of expanding
    // x.
    binder.values = {{"x", "${a${b}}"}, {"y", "2"}};
    cutl::text_template t;
    t.add_binder(&binder);
    EXPECT_THROW(render(t, "${x}", true), std::logic_error);

    // Had "x" stayed on the expansion stack, it would now render as nothing.
    binder.values["x"] = "${y}";
    EXPECT_EQ(render(t, "${x}", true), "2");
}

}  // namespace
