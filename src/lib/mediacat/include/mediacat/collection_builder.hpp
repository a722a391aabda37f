#pragma once

// A catalog's items as one zoomable collection: the builder turns a list of
// items into the collection with its seven facets, and the renderer finds
// the items' tile files for the collection's tiles.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <mediacat/catalog_base.hpp>
#include <mediacat/item_selection.hpp>
#include <mediacat/path_resolver.hpp>
#include <tiling/collection_renderer.hpp>
#include <tiling/pivot.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

// The Folder facet's text of a source path: ".../parent/folder" for a file
// two folders or more below the root, the folder itself closer to the root,
// "/" for a file without a folder.
std::string folder_facet_text(const std::string& source_path);

// Builds a collection of a catalog's items: every item whose source has a
// size, numbered along the canvas in the list's order, with the facets
// CaptureTime, FolderName, FileName, FileType, FileSize, ImageSize and
// Dimension. An item's size on the canvas is its tile file's image, or its
// source's when it has none. Each item is read under its shared lock.
class collection_builder {
public:
    explicit collection_builder(std::shared_ptr<const catalog_base> catalog);

    // An empty collection without a catalog or items.
    media::tiling::pivot::collection_ptr build(const item_selection_ptr& selection);

private:
    media::tiling::pivot::pivot_item_ptr make_item(std::uint32_t morton, const media_item_ptr& item);

    std::shared_ptr<const catalog_base> catalog_;
    std::unique_ptr<path_resolver> resolver_;
    std::vector<media::tiling::pivot::facet> templates_;
};

// Finds the tile files of a catalog's items; the item's lock is held only
// while the path is made (tile files are put in place whole, by rename, so
// reading one needs no lock).
class collection_renderer : public media::tiling::pivot::collection_renderer {
public:
    collection_renderer(std::shared_ptr<cutl::log_channel> log, std::shared_ptr<const catalog_base> catalog);

    bool tile_file_path(const media::tiling::pivot::pivot_item& item, std::string& path) override;

private:
    std::shared_ptr<const catalog_base> catalog_;
    std::unique_ptr<path_resolver> resolver_;
};

}  // namespace media::cataloging
