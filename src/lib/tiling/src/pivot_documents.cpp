/*
 * Writes three XML documents through an xml_writer: the pivot collection with its categories and
 * items, the description of one tiled image, and the list of the images in a collection.
 * Attributes are added first and belong to the start_element or write_empty_element call that
 * follows, so their order against these calls decides where they land. Each write gives up at the
 * first failing status, leaving the elements opened so far unclosed. The writers reuse one builder
 * for number texts, so its content lasts only until the next number or value.
 */
#include <tiling/pivot_documents.hpp>

#include <cutl/encoding.hpp>

namespace media::tiling::pivot {

namespace {

using cutl::status_code;
using cutl::xml::xml_writer;

constexpr std::size_t builder_reserve = 1024;

// Stops the enclosing writer at the first failing status.
#define PIVOT_TRY(call)                            \
    do {                                           \
        const status_code status_ = (call);        \
        if (status_.failed()) return status_;      \
    } while (false)

status_code add_if(xml_writer& xml, const char* name, const std::string& value)
{
    // An empty value leaves the attribute out and counts as success.
    return value.empty() ? cutl::status_success : xml.add_attribute(name, value);
}

// The builder's text of a number.
const std::string& number_text(cutl::string_builder& builder, std::uint64_t value, std::string& out)
{
    // The builder is shared, so old text must go first. The result is a reference to out, which
    // the next call with the same string overwrites.
    builder.clear();
    builder.append_uint64(value);
    out.assign(builder.view());
    return out;
}

const collection& or_empty(const collection_ptr& items)
{
    // Stands in for a null collection, so the writers still produce a whole document, only without
    // items.
    static const collection empty;
    return items ? *items : empty;
}

status_code write_size(xml_writer& xml, cutl::string_builder& builder, std::uint32_t width, std::uint32_t height)
{
    std::string text;
    PIVOT_TRY(xml.add_attribute("Width", number_text(builder, width, text)));
    PIVOT_TRY(xml.add_attribute("Height", number_text(builder, height, text)));
    return xml.write_empty_element("Size");
}

}  // namespace

cxml_writer::cxml_writer(cxml_options options, collection_ptr items)
    : options_(std::move(options)), collection_(std::move(items)), builder_(cutl::encoding::cp_utf8)
{
}

status_code cxml_writer::write(xml_writer* out)
{
    if (!out) return cutl::status_failure;
    xml_writer& xml = *out;
    builder_.reserve(builder_reserve);
    const collection& c = or_empty(collection_);

    PIVOT_TRY(xml.add_attribute("SchemaVersion", "1"));
    PIVOT_TRY(add_if(xml, "xml:lang", options_.language));
    PIVOT_TRY(add_if(xml, "Name", c.name()));
    PIVOT_TRY(add_if(xml, "p:Icon", options_.icon));
    PIVOT_TRY(add_if(xml, "p:BrandImage", options_.brand_image));
    // PIVOT_TRY expands to a single do-while statement, which is what lets the else below bind to
    // this if. With additional search off, the blocking value is written whatever
    // additional_search_text holds; with it on, an empty text writes no attribute.
    if (!options_.additional_search)
        PIVOT_TRY(xml.add_attribute("p:AdditionalSearchText", "__block"));
    else
        PIVOT_TRY(add_if(xml, "p:AdditionalSearchText", options_.additional_search_text));
    PIVOT_TRY(xml.add_attribute("xmlns", collection_namespace));
    PIVOT_TRY(xml.add_attribute("xmlns:p", pivot_namespace));
    PIVOT_TRY(xml.start_element("Collection"));

    if (!c.categories().empty()) PIVOT_TRY(write_categories(xml));

    // Added after the categories are closed, so both bases land on Items and not on
    // FacetCategories.
    PIVOT_TRY(add_if(xml, "ImgBase", options_.img_base));
    PIVOT_TRY(add_if(xml, "HrefBase", options_.href_base));
    PIVOT_TRY(xml.start_element("Items"));
    // Items can be dereferenced unchecked because add_item refuses null.
    for (const pivot_item_ptr& item : c.items()) PIVOT_TRY(write_item(xml, *item));
    PIVOT_TRY(xml.end_element());
    return xml.end_element();
}

status_code cxml_writer::write_categories(xml_writer& xml)
{
    PIVOT_TRY(xml.start_element("FacetCategories"));
    for (const auto& [name, category] : collection_->categories()) {
        PIVOT_TRY(xml.add_attribute("Name", name));
        PIVOT_TRY(xml.add_attribute("Type", facet_type_name(category.type)));
        PIVOT_TRY(add_if(xml, "Format", category.options.format));
        // True is the format's default, so only false is written.
        if (!category.options.is_filter_visible) PIVOT_TRY(xml.add_attribute("p:IsFilterVisible", "false"));
        if (!category.options.is_metadata_visible) PIVOT_TRY(xml.add_attribute("p:IsMetaDataVisible", "false"));
        if (!category.options.is_word_wheel_visible) PIVOT_TRY(xml.add_attribute("p:IsWordWheelVisible", "false"));
        PIVOT_TRY(xml.write_empty_element("FacetCategory"));
    }
    return xml.end_element();
}

status_code cxml_writer::write_item(xml_writer& xml, const pivot_item& item)
{
    std::string id;
    // The id gets a string of its own because it is used twice and the builder is needed again for
    // the facet values. Item 7 gets Id 7 and Img #7.
    number_text(builder_, item.id, id);
    PIVOT_TRY(xml.add_attribute("Id", id));
    PIVOT_TRY(xml.add_attribute("Img", "#" + id));
    PIVOT_TRY(add_if(xml, "Name", item.name));
    PIVOT_TRY(add_if(xml, "Href", item.href));
    PIVOT_TRY(xml.start_element("Item"));
    if (!item.description.empty()) PIVOT_TRY(xml.write_element("Description", item.description));
    // Keeps an empty Facets element out of the document; once past this test, at least one facet
    // below has values.
    if (item.has_facet_values()) {
        PIVOT_TRY(xml.start_element("Facets"));
        for (const facet& f : item.facets) {
            if (f.values.empty()) continue;
            PIVOT_TRY(xml.add_attribute("Name", f.name));
            PIVOT_TRY(xml.start_element("Facet"));
            // The facet's type names the element of each value, so a real 12.5 in a number facet
            // becomes a Number element with Value 12.500.
            const char* type = facet_type_name(f.type);
            for (const facet_value& v : f.values) {
                if (!v.present()) continue;
                // Without this the text of the previous value would stay in front of this one.
                builder_.clear();
                v.write(builder_);
                PIVOT_TRY(xml.add_attribute("Value", builder_.str()));
                PIVOT_TRY(xml.write_empty_element(type));
            }
            PIVOT_TRY(xml.end_element());
        }
        PIVOT_TRY(xml.end_element());
    }
    return xml.end_element();
}

// The layout supplies every figure; Width and Height go on a nested Size element, while tile size,
// overlap and format go on Image itself.
status_code dzi_writer::write(xml_writer* out, const tile_spec& layout)
{
    if (!out) return cutl::status_failure;
    xml_writer& xml = *out;
    builder_.reserve(builder_reserve);
    std::string text;
    PIVOT_TRY(xml.add_attribute("TileSize", number_text(builder_, layout.tile_size, text)));
    PIVOT_TRY(xml.add_attribute("Overlap", number_text(builder_, layout.tile_overlap, text)));
    PIVOT_TRY(xml.add_attribute("Format", tile_extension_of(layout.format)));
    PIVOT_TRY(xml.add_attribute("xmlns", deep_zoom_namespace));
    PIVOT_TRY(xml.start_element("Image"));
    PIVOT_TRY(write_size(xml, builder_, layout.width, layout.height));
    return xml.end_element();
}

// The base is put before the id as it stands, with no separator added, so it must bring its own
// trailing slash if one is wanted.
dzc_writer::dzc_writer(collection_ptr items, std::string source_base)
    : collection_(std::move(items)), source_base_(std::move(source_base))
{
}

status_code dzc_writer::write(xml_writer* out)
{
    if (!out) return cutl::status_failure;
    xml_writer& xml = *out;
    builder_.reserve(builder_reserve);
    const collection& c = or_empty(collection_);

    std::string text;
    PIVOT_TRY(xml.add_attribute("MaxLevel", number_text(builder_, c.max_level(), text)));
    PIVOT_TRY(xml.add_attribute("TileSize", number_text(builder_, c.tile_size(), text)));
    PIVOT_TRY(xml.add_attribute("Format", c.format()));
    // Counts the items skipped below for lack of a size too: three items give 4.
    PIVOT_TRY(xml.add_attribute("NextItemId", number_text(builder_, c.items().size() + 1, text)));
    PIVOT_TRY(xml.add_attribute("xmlns", deep_zoom_namespace));
    PIVOT_TRY(xml.start_element("Collection"));
    PIVOT_TRY(xml.start_element("Items"));
    for (const pivot_item_ptr& item : c.items()) {
        // An item with a zero side gets no entry here, though cxml_writer still lists it.
        if (item->width == 0 || item->height == 0) continue;
        PIVOT_TRY(xml.add_attribute("N", number_text(builder_, item->morton, text)));
        PIVOT_TRY(xml.add_attribute("Id", number_text(builder_, item->id, text)));
        // Relies on text still holding the id from the line above, so Id must be written after N
        // and just before Source. With base tiles/ and id 12 the source is tiles/12.dzi.
        PIVOT_TRY(xml.add_attribute("Source", source_base_ + text + ".dzi"));
        PIVOT_TRY(xml.start_element("I"));
        PIVOT_TRY(write_size(xml, builder_, item->width, item->height));
        PIVOT_TRY(xml.end_element());
    }
    PIVOT_TRY(xml.end_element());
    return xml.end_element();
}

}  // namespace media::tiling::pivot
