#pragma once

// A catalog's items as one zoomable collection: the builder turns a list of
// items into the collection with its seven facets, and the renderer finds
// the items' tile files for the collection's tiles.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <mediacat/catalog_base.hpp>
#include <mediacat/item_selection.hpp>
#include <mediacat/path_resolver.hpp>
#include <tiling/collection_renderer.hpp>
#include <tiling/pivot.hpp>
#include <tiling/tile_index.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

// The Folder facet's text of a source path: ".../parent/folder" for a file
// two folders or more below the root, the folder itself closer to the root,
// "/" for a file without a folder.
std::string folder_facet_text(const std::string& source_path);

// The image sizes of tile files read before, each with the identity of the
// file it was read from (device, inode, size, modification and change
// times): a build asks each file's identity and opens only the files that
// are new, or were replaced or rewritten since. At most `capacity` files are
// known at once. Safe for any threads.
class tile_size_records {
public:
    static constexpr std::size_t default_capacity = std::size_t{1} << 17;

    explicit tile_size_records(std::size_t capacity = default_capacity) : capacity_(capacity) {}

    // The image size of the tile file at the path; false when there is no
    // usable tile file there.
    bool image_size(const std::string& path, std::uint32_t& width, std::uint32_t& height);

    // How many times a tile file was opened for its size.
    std::uint64_t files_read() const;

private:
    struct record {
        media::tiling::file_state identity;
        std::uint32_t width;
        std::uint32_t height;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, record> records_;
    std::uint64_t files_read_ = 0;
};

// Builds a collection of a catalog's items: every item whose source has a
// size, numbered along the canvas in the list's order, with the facets
// CaptureTime, FolderName, FileName, FileType, FileSize, ImageSize and
// Dimension. An item's size on the canvas is its tile file's image, or its
// source's when it has none; with size records, a tile file is opened only
// when they do not know it as it is. Each item is read under its shared lock.
class collection_builder {
public:
    explicit collection_builder(std::shared_ptr<const catalog_base> catalog, tile_size_records* sizes = nullptr);

    // An empty collection without a catalog or items.
    media::tiling::pivot::collection_ptr build(const item_selection_ptr& selection);

private:
    media::tiling::pivot::pivot_item_ptr make_item(std::uint32_t morton, const media_item_ptr& item);
    // The image size of the item's tile file; false when it has no usable one.
    bool pyramid_size(const basic_media_item& item, std::uint32_t& width, std::uint32_t& height);

    std::shared_ptr<const catalog_base> catalog_;
    tile_size_records* sizes_;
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
