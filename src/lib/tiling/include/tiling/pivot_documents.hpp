#pragma once

// The XML documents that viewers load: the collection description
// (".cxml"), the Deep Zoom image descriptor of one item (".dzi") and the
// Deep Zoom collection (".dzc"). Each writer writes its root element and
// what it holds; the caller writes the XML declaration before and ends the
// document after. Every text goes through the XML writer, which escapes
// markup and drops what XML 1.0 forbids, so no file name can break a
// document.
//
// Each write answers 0, 1 without an XML writer, or the XML writer's first
// failing status, at which it stops (elements opened so far stay open for
// the caller's end of document).

#include <cstdint>
#include <string>

#include <cutl/status_code.hpp>
#include <cutl/string_builder.hpp>
#include <cutl/xml_writer.hpp>
#include <tiling/pivot.hpp>
#include <tiling/tile_file.hpp>

namespace media::tiling::pivot {

// The published namespaces of the three formats.
inline constexpr const char* collection_namespace = "http://schemas.microsoft.com/collection/metadata/2009";
inline constexpr const char* pivot_namespace = "http://schemas.microsoft.com/livelabs/pivot/collection/2009";
inline constexpr const char* deep_zoom_namespace = "http://schemas.microsoft.com/deepzoom/2008";

struct cxml_options {
    std::string img_base;   // the ".dzc" that the items' "#id" images refer to
    std::string href_base;
    std::string language;
    // False writes "__block" as the additional search text.
    bool additional_search = false;
    std::string additional_search_text;
    std::string icon;
    std::string brand_image;
};

class cxml_writer {
public:
    cxml_writer(cxml_options options, collection_ptr items);
    cutl::status_code write(cutl::xml::xml_writer* xml);

private:
    cutl::status_code write_categories(cutl::xml::xml_writer& xml);
    cutl::status_code write_item(cutl::xml::xml_writer& xml, const pivot_item& item);

    cxml_options options_;
    collection_ptr collection_;
    cutl::string_builder builder_;
};

// The descriptor of one item's tile file: its image size, tile size,
// overlap and tile format, exactly as the file holds them, so that the
// tiles a viewer asks for are the ones the file has.
class dzi_writer {
public:
    cutl::status_code write(cutl::xml::xml_writer* xml, const tile_spec& layout);

private:
    cutl::string_builder builder_;
};

// The collection's canvas: its deepest level, tile size and format, and each
// item with its Morton number, its descriptor's URL (source base, id,
// ".dzi") and the size of its own pyramid.
class dzc_writer {
public:
    dzc_writer(collection_ptr items, std::string source_base);
    cutl::status_code write(cutl::xml::xml_writer* xml);

private:
    collection_ptr collection_;
    std::string source_base_;
    cutl::string_builder builder_;
};

}  // namespace media::tiling::pivot
