#pragma once

// Items made the way the workflows make them, for tests of what serves
// them: added to an open catalog, given a source size and a tile file, and
// handed to a commit.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <mediacat/catalog.hpp>
#include <mediacat/path_resolver.hpp>
#include <tiling/pyramid_tiler.hpp>

namespace zandor_test {

inline void commit_item(const media::cataloging::catalog_ptr& catalog, const media::cataloging::media_item_ptr& item)
{
    const auto batch = catalog->new_item_batch(1);
    batch->items.push_back(item);
    catalog->commit_batch(batch);
}

// A committed JPEG item of the source path with a width × height source.
inline media::cataloging::media_item_ptr add_item(const media::cataloging::catalog_ptr& catalog,
                                                  const std::string& source, std::int32_t width = 640,
                                                  std::int32_t height = 480)
{
    const auto item = catalog->find_or_add_item("file:", cutl::dual_string(""), cutl::dual_string(source));
    item->source_w = width;
    item->source_h = height;
    item->source_type = "image/jpeg";
    commit_item(catalog, item);
    return item;
}

inline std::string tile_file_path(const media::cataloging::catalog_ptr& catalog,
                                  const media::cataloging::basic_media_item& item)
{
    std::unique_ptr<media::cataloging::path_resolver> resolver;
    media::cataloging::make_path_resolver(catalog, resolver);
    return resolver->tile_path(item, std::string_view(".tfz")).narrow;
}

// Cuts a grey width × height image into the item's tile file, records it
// and commits the item.
inline void add_tile_file(const media::cataloging::catalog_ptr& catalog, const media::cataloging::media_item_ptr& item,
                          std::uint32_t width, std::uint32_t height, const media::tiling::tiling_options& options = {})
{
    std::vector<unsigned char> pixels(std::size_t{width} * height * 3, 120);
    const media::bitmap_data image{media::bitmap_info({width, height}, media::pixel_formats::rgb24, width * 3),
                                   pixels.data()};
    media::tiling::pyramid_tiler tiler(nullptr, 1);
    ASSERT_TRUE(tiler.write(image, tile_file_path(catalog, *item), options).complete);
    item->tile_ext = cutl::dual_string(".tfz");
    commit_item(catalog, item);
}

}  // namespace zandor_test
