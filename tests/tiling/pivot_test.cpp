/*
 * Checks the text that the CXML, DZI and DZC writers give for collections built in memory, and the
 * rules a collection keeps while it is filled. Data flows one way: helpers make items, facets are
 * added to an item before the item goes into a collection, and a writer then turns the collection
 * into XML that is collected in a memory buffer. Most comparisons are against the whole text, so
 * attribute order, spacing and the form of empty elements are part of what is fixed here.
 */
#include <tiling/pivot.hpp>
#include <tiling/pivot_documents.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/text_writer.hpp>
#include <cutl/xml_writer.hpp>

#include "expect_throw.hpp"

namespace {

namespace pivot = media::tiling::pivot;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using pivot::facet_value;
using zandor_test::expect_throw_text;

// What a writer writes, without declaration.
std::string document(const std::function<cutl::status_code(cutl::xml::xml_writer&)>& write)
{
    // Each object below is built on the one before it, so the order of these declarations matters.
    // The text is read while the writers are still alive and without a flush call, so a writer
    // must have passed everything on by the time write returns.
    cutl::memory_buffer body;
    cutl::io::memory_writer stream(body);
    cutl::string_builder conversion(65001);
    cutl::io::stream_writer text(conversion, stream);
    cutl::xml::xml_writer xml(text);
    // An ASSERT cannot stand in a function that returns a value, so a failed write is recorded
    // here and the partial text still goes back to be compared.
    EXPECT_TRUE(write(xml).ok());
    return std::string(body.view());
}

// The morton number comes before the id, and both are plain 32-bit integers, so swapped arguments
// compile without a word. The default size is not zero because the DZC writer leaves out items
// without a size.
pivot::pivot_item_ptr item(std::uint32_t morton, std::uint32_t id, std::uint32_t width = 4, std::uint32_t height = 3)
{
    auto made = std::make_shared<pivot::pivot_item>(morton, id);
    made->width = width;
    made->height = height;
    return made;
}

// A facet with exactly one value; the value is taken by value and moved on, so temporaries from
// the factory functions can be passed directly.
pivot::facet one(std::int32_t type, const std::string& name, facet_value value)
{
    return pivot::facet{type, name, {std::move(value)}};
}

// The start tag ends with its bracket, so a test appends the children and the end tag. The
// language in it has to match the default that cxml fills in.
const std::string collection_open =
    R"(<Collection SchemaVersion="1" xml:lang="en" p:AdditionalSearchText="__block" )"
    R"(xmlns="http://schemas.microsoft.com/collection/metadata/2009" )"
    R"(xmlns:p="http://schemas.microsoft.com/livelabs/pivot/collection/2009">)";

// The options are taken by value, so filling in the language leaves the caller's copy as it was.
std::string cxml(const pivot::collection_ptr& c, pivot::cxml_options options = {})
{
    if (options.language.empty()) options.language = "en";
    pivot::cxml_writer writer(options, c);
    return document([&](cutl::xml::xml_writer& xml) { return writer.write(&xml); });
}

TEST(PivotFacetValue, TextFormsAndPresence)
{
    struct value_case {
        facet_value value;
        const char* text;
        bool present;
    };
    const ptime at = time_from_string("2018-05-01 10:20:30");
    // Reals have three decimals and are rounded, so 1234.5678 gives 1234.568, and zero is a value
    // like any other. A time shows six fraction digits only when it has a fraction: 250
    // milliseconds give .250000. Empty text, the special times and a default value count as absent
    // and write nothing.
    const value_case cases[] = {
        {facet_value::of_text("Trip"), "Trip", true},
        {facet_value::of_text(""), "", false},
        {facet_value::of_int32(-7), "-7", true},
        {facet_value::of_int64(-5000000000), "-5000000000", true},
        {facet_value::of_real(0.5), "0.500", true},
        {facet_value::of_real(1234.5678), "1234.568", true},
        {facet_value::of_real(0), "0.000", true},
        {facet_value::of_date_time(at), "2018-05-01T10:20:30", true},
        {facet_value::of_date_time(at + milliseconds(250)), "2018-05-01T10:20:30.250000", true},
        {facet_value::of_date_time(ptime(boost::posix_time::not_a_date_time)), "", false},
        {facet_value::of_date_time(ptime(boost::posix_time::pos_infin)), "", false},
        {facet_value(), "", false},
    };
    for (const value_case& c : cases) {
        // A new builder for each case keeps the text of one value from running into the next.
        cutl::string_builder out;
        c.value.write(out);
        EXPECT_EQ(out.str(), c.text);
        EXPECT_EQ(c.value.present(), c.present) << c.text;
    }
}

TEST(PivotCollection, RefusesBadCategoriesAndDuplicatesAndKeepsTheFirstFacet)
{
    pivot::collection c;
    expect_throw_text<std::invalid_argument>([&] { c.add_category("", pivot::facet_string); },
                                             "Invalid category name.");
    expect_throw_text<std::invalid_argument>([&] { c.add_category("Name", pivot::facet_string); },
                                             "Invalid category name.");
    expect_throw_text<std::invalid_argument>([&] { c.add_category("Description", pivot::facet_string); },
                                             "Invalid category name.");
    // The refused names above are matched by case, so the lower-case form is accepted. Adding it
    // again with the same type is allowed; only a different type is an error.
    c.add_category("name", pivot::facet_string);
    c.add_category("name", pivot::facet_string);
    expect_throw_text<std::invalid_argument>([&] { c.add_category("name", pivot::facet_number); },
                                             "Invalid facet type.");
    // Options for an unknown category are turned down with false, not with an exception.
    EXPECT_FALSE(c.set_category_options("other", {}));

    auto first = item(0, 5);
    EXPECT_TRUE(first->add_facet(one(pivot::facet_string, "Kind", facet_value::of_text("a"))));
    // The type differs but the name is taken, so the facet is refused and the first one stays as
    // it was.
    EXPECT_FALSE(first->add_facet(one(pivot::facet_number, "Kind", facet_value::of_real(1))));
    ASSERT_EQ(first->facets.size(), 1u);
    EXPECT_EQ(first->facets[0].type, pivot::facet_string);
    c.add_item(first);
    // Each refused item breaks one rule: here morton 1 is free and id 5 is taken, in the next line
    // id 6 is free and morton 0 is taken.
    expect_throw_text<std::invalid_argument>([&] { c.add_item(item(1, 5)); }, "Duplicate item id.");
    expect_throw_text<std::invalid_argument>([&] { c.add_item(item(0, 6)); }, "Duplicate morton number.");
    expect_throw_text<std::invalid_argument>([&] { c.add_item(nullptr); }, "Undefined argument.");
    // Takes the morton number and the id from the two refused items, which shows that a refused
    // add reserves neither of them.
    c.add_item(item(1, 6));
    EXPECT_EQ(c.items().size(), 2u);
    EXPECT_EQ(c.items()[1]->index, 1u);
    EXPECT_EQ(c.find_item(6), c.find_item_by_morton(1));
    EXPECT_FALSE(c.find_item(7));
    // Nothing added this category by name; it came with the facet of the first item.
    EXPECT_EQ(c.categories().count("Kind"), 1u);
}

TEST(CxmlWriter, EmptyCollectionHasNoCategoriesAndEmptyItems)
{
    pivot::cxml_options options;
    options.img_base = "/catalog/3/_tile/sel.dzc";
    // Without categories the FacetCategories element is left out altogether, while Items is
    // written even when empty, with a start and an end tag.
    EXPECT_EQ(cxml(std::make_shared<pivot::collection>(), options),
              collection_open + R"(<Items ImgBase="/catalog/3/_tile/sel.dzc"></Items></Collection>)");
}

TEST(CxmlWriter, WritesCategoriesItemsAndPresentValues)
{
    auto c = std::make_shared<pivot::collection>();
    auto first = item(0, 17);
    first->name = "Beach";
    first->description = "Low tide";
    first->add_facet(one(pivot::facet_string, "FileName", facet_value::of_text("img 1.jpg")));
    first->add_facet(one(pivot::facet_number, "FileSize", facet_value::of_real(5)));
    first->add_facet(one(pivot::facet_date_time, "CaptureTime",
                         facet_value::of_date_time(ptime(boost::posix_time::not_a_date_time))));
    c->add_item(first);
    // Its only facet has no value that a document carries.
    auto second = item(1, 18);
    second->add_facet(one(pivot::facet_date_time, "CaptureTime",
                          facet_value::of_date_time(ptime(boost::posix_time::not_a_date_time))));
    c->add_item(second);
    // The category must exist before it can get options, so this follows the item that brings the
    // FileSize facet.
    c->set_category_options("FileSize", {"#,#.### Mb", true, true, false});

    // Categories come out sorted by name, while facets keep the order in which they were added.
    // CaptureTime occurs in both items but gives one category, and its facet element is written
    // even with no value inside. A visibility flag shows up only when it is false, and the second
    // item has neither a name nor a description to write.
    EXPECT_EQ(cxml(c), collection_open +
                           "<FacetCategories>"
                           R"(<FacetCategory Name="CaptureTime" Type="DateTime" p:IsFilterVisible="false" )"
                           R"(p:IsMetaDataVisible="false" p:IsWordWheelVisible="false"/>)"
                           R"(<FacetCategory Name="FileName" Type="String" p:IsFilterVisible="false" )"
                           R"(p:IsMetaDataVisible="false" p:IsWordWheelVisible="false"/>)"
                           R"(<FacetCategory Name="FileSize" Type="Number" Format="#,#.### Mb" )"
                           R"(p:IsWordWheelVisible="false"/>)"
                           "</FacetCategories><Items>"
                           R"(<Item Id="17" Img="#17" Name="Beach"><Description>Low tide</Description><Facets>)"
                           R"(<Facet Name="FileName"><String Value="img 1.jpg"/></Facet>)"
                           R"(<Facet Name="FileSize"><Number Value="5.000"/></Facet>)"
                           R"(<Facet Name="CaptureTime"></Facet></Facets></Item>)"
                           R"(<Item Id="18" Img="#18"><Facets><Facet Name="CaptureTime"></Facet></Facets></Item>)"
                           "</Items></Collection>");
}

TEST(CxmlWriter, AnyNameStaysWellFormed)
{
    // Markup, a quote, a control character and bytes that are not UTF-8.
    struct name_case {
        std::string name;
        std::string written;
    };
    // Control characters that XML does not allow are dropped, a tab becomes a character reference,
    // and each of the two bad bytes turns into its own U+FFFD, which is EF BF BD in UTF-8. A hex
    // escape in a C++ literal takes in all hex digits that follow, so the character after one must
    // not be such a digit.
    const name_case cases[] = {
        {"a<b&\"c\x01.jpg", "a&lt;b&amp;&quot;c.jpg"},
        {"tab\there", "tab&#09;here"},
        {"bad\xff\xfe.jpg", "bad\xEF\xBF\xBD\xEF\xBF\xBD.jpg"},
        {"end\x1f", "end"},
    };
    for (const name_case& n : cases) {
        auto c = std::make_shared<pivot::collection>();
        auto it = item(0, 1);
        it->name = n.name;
        it->add_facet(one(pivot::facet_string, "FileName", facet_value::of_text(n.name)));
        c->add_item(it);
        const std::string text = cxml(c);
        // The closing bracket in the search text ties the match to the end of the item's start
        // tag, where the name is the last attribute.
        EXPECT_NE(text.find("Name=\"" + n.written + "\">"), std::string::npos) << text;
        EXPECT_NE(text.find("<String Value=\"" + n.written + "\"/>"), std::string::npos) << text;
    }
}

TEST(DziWriter, DescribesTheTileFileAsItIs)
{
    media::tiling::tile_spec layout;
    layout.width = 4000;
    layout.height = 3000;
    layout.tile_size = 512;
    layout.tile_overlap = 2;
    layout.format = media::tiling::tiling_mime_table().find_by_id(media::mime_id::png);
    pivot::dzi_writer writer;
    EXPECT_EQ(document([&](cutl::xml::xml_writer& xml) { return writer.write(&xml, layout); }),
              R"(<Image TileSize="512" Overlap="2" Format="png" xmlns="http://schemas.microsoft.com/deepzoom/2008">)"
              R"(<Size Width="4000" Height="3000"/></Image>)");
    // A missing XML writer is reported through the status and does not throw.
    EXPECT_TRUE(writer.write(nullptr, layout).failed());
}

TEST(DzcWriter, ListsItemsWithMortonNumbersAndPyramidSizes)
{
    auto c = std::make_shared<pivot::collection>();
    c->add_item(item(0, 5, 4000, 3000));
    c->add_item(item(1, 9, 250, 188));
    c->add_item(item(2, 40, 0, 0));  // no size: left out, but counted
    pivot::dzc_writer writer(c, "/catalog/3/_tile/");
    // N is the morton number and Id the item's id. Source is the base, the id and the extension
    // joined as they are, so the base has to end with a slash. NextItemId is the count of items
    // plus one: three items give 4, although one of them is not listed.
    EXPECT_EQ(document([&](cutl::xml::xml_writer& xml) { return writer.write(&xml); }),
              R"(<Collection MaxLevel="8" TileSize="256" Format="jpg" NextItemId="4" )"
              R"(xmlns="http://schemas.microsoft.com/deepzoom/2008"><Items>)"
              R"(<I N="0" Id="5" Source="/catalog/3/_tile/5.dzi"><Size Width="4000" Height="3000"/></I>)"
              R"(<I N="1" Id="9" Source="/catalog/3/_tile/9.dzi"><Size Width="250" Height="188"/></I>)"
              "</Items></Collection>");

    pivot::dzc_writer empty(std::make_shared<pivot::collection>(), "/x/");
    EXPECT_EQ(document([&](cutl::xml::xml_writer& xml) { return empty.write(&xml); }),
              R"(<Collection MaxLevel="8" TileSize="256" Format="jpg" NextItemId="1" )"
              R"(xmlns="http://schemas.microsoft.com/deepzoom/2008"><Items></Items></Collection>)");
}

}  // namespace
