#pragma once

// The tiles of a collection's canvas. At the deepest level M each tile is
// one item's cell; each level up holds four times as many items at half the
// size. Items sit along a Morton (Z-order) curve: the item with Morton
// number m is at level M in the tile whose column and row are the
// de-interleaved bits of m. A cell shows the item's own pyramid level of
// the same number, read from its tile file and placed at the cell's top
// left; a smaller image, an empty cell or an item without a tile file
// leaves black.

#include <cstdint>
#include <memory>
#include <string>

#include <cutl/memory_buffer.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/raster_converter.hpp>
#include <tiling/pivot.hpp>
#include <tiling/tile_file.hpp>

namespace cutl {
class log_channel;
}

namespace cutl::io {
class sequential_stream;
}

namespace media {
class imaging_factory;
}

namespace media::tiling {

struct morton_span {
    std::uint64_t first = 0;
    std::uint64_t count = 0;

    friend constexpr bool operator==(const morton_span&, const morton_span&) noexcept = default;
};

// The Morton numbers of the deepest level's cells that the tile covers. Only
// the lowest `level` bits of the key's column and row count.
morton_span morton_range(std::uint32_t max_level, const tile_key& key) noexcept;
// The Morton number of the cell at x, y inside the tile (x, y below
// 2^(max_level - level)).
std::uint64_t morton_index(std::uint32_t max_level, const tile_key& key, std::uint32_t x, std::uint32_t y) noexcept;

}  // namespace media::tiling

namespace media::tiling::pivot {

// Composes one canvas tile per call; made for one request. Where an item's
// tile file lies is its user's business (tile_file_path).
class collection_renderer {
public:
    explicit collection_renderer(std::shared_ptr<cutl::log_channel> log);
    collection_renderer(const collection_renderer&) = delete;
    collection_renderer& operator=(const collection_renderer&) = delete;
    virtual ~collection_renderer();

    // The item's tile file; false when it has none.
    virtual bool tile_file_path(const pivot_item& item, std::string& path) = 0;

    // Writes the encoded tile into the output; nothing is written before the
    // whole tile is composed. std::invalid_argument "undefined argument"
    // (no collection, output or target type) and "invalid level" (above the
    // collection's deepest); for an item: "invalid tile file" (tiles below
    // the smallest the tiler cuts), "invalid tile size" (a tile larger than
    // its place in the pyramid), std::runtime_error "missing decoder" and
    // "missing encoder", and the failures of the tile file and the codecs.
    void compose_tile(const collection_ptr& items, const tile_key& key, const mime_info& target,
                      cutl::io::sequential_stream* output);

    // The last composed tile's encoding.
    const image_result& result() const noexcept { return result_; }

private:
    void prepare_tile_buffer(std::uint32_t size);
    void draw_item(const collection& items, std::uint32_t level, std::uint64_t morton, std::uint32_t cell,
                   std::uint32_t x, std::uint32_t y);
    // Pastes the item's pyramid level (the deepest it has up to `level`),
    // tile by tile, at the pixel left, top of the composed tile.
    void paste_item_level(const std::string& path, std::uint32_t level, std::uint32_t cell, std::uint32_t left,
                          std::uint32_t top);
    // Decodes the encoded tile, which must be width × height, into rgb24.
    void decode_tile(const mime_info& format, std::uint32_t width, std::uint32_t height);
    image_decoder& find_decoder(const mime_info& mime);
    image_encoder& find_encoder(const mime_info& mime);
    void encode_tile(const mime_info& mime, cutl::io::sequential_stream* output);

    std::shared_ptr<cutl::log_channel> log_;
    std::shared_ptr<imaging_factory> factory_;  // empty before imaging starts: the library's JPEG codec then
    cutl::memory_buffer encoded_;
    cutl::memory_buffer decoded_;
    cutl::memory_buffer converted_;
    cutl::memory_buffer composed_;
    bitmap_info decoded_info_;
    bitmap_info composed_info_;
    std::shared_ptr<image_decoder> decoder_;
    std::shared_ptr<image_encoder> encoder_;
    image_result result_;
    raster_converter converter_;
};

}  // namespace media::tiling::pivot
