#pragma once

// Cuts a decoded image into its Deep Zoom pyramid and writes the tile file.
//
// Use: keep one pyramid_tiler per worker that imports (an item job) and call
// `write` with the decoded rgb24 pixels of each image; the pixels are only
// read. The tiler keeps its encoders and level buffers from one call to the
// next. Each level is ceil(W / 2^k) × ceil(H / 2^k), halved from the level
// before; tiles are encoded by the calling thread and by helpers on the
// process's work pool (cutl::work_pool::shared) and stored in the
// file in level and row order, so the same image always gives the same file.
// The file appears at its path only when complete: a failure (an exception)
// or a cancel leaves the earlier file there as it was and no partial file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <imaging/imaging_components.hpp>
#include <imaging/raster_cursor.hpp>
#include <tiling/pyramid.hpp>
#include <tiling/tile_file.hpp>

namespace media {
class imaging_factory;
}

namespace media::tiling {

struct tiling_options {
    // The settings' values; cutting_geometry makes them usable.
    std::uint32_t tile_size = 256;
    std::uint32_t tile_overlap = 1;
    // Of each JPEG tile, 0 to 1.
    double quality = 0.96;
};

struct tiling_result {
    // False when the cancel test stopped the work; nothing was written then.
    bool complete = false;
    // The file's size on disk.
    std::uint64_t file_size = 0;
    tile_spec layout;
};

class pyramid_tiler {
public:
    // Makes one JPEG encoder for each helper and one for the calling thread,
    // on the thread that first calls write.
    using encoder_maker = std::function<std::shared_ptr<image_encoder>()>;
    // Asked between tiles on the thread that calls write; true stops the work.
    using cancel_test = std::function<bool()>;

    // Without a maker the library's JPEG encoder is used. At most `helpers`
    // pool threads work beside the calling thread, which encodes too; 0
    // means as many as the pool has. Never more than 31, so that what a tiler
    // keeps (an encoder a thread, a block a tile in flight) does not grow
    // with the processors.
    explicit pyramid_tiler(encoder_maker make_encoder = {}, unsigned helpers = 0);
    pyramid_tiler(const pyramid_tiler&) = delete;
    pyramid_tiler& operator=(const pyramid_tiler&) = delete;
    ~pyramid_tiler();

    // Writes the tile file of the image to the path (parent folders are made).
    // std::invalid_argument "invalid bitmap" unless the image is rgb24 with
    // sides from 1 to 2^31 - 1; "missing encoder" when the maker gives none;
    // failures of the encoders and the archive pass through.
    tiling_result write(const bitmap_data& image, const std::string& path, const tiling_options& options,
                        const cancel_test& cancelled = {});

private:
    class impl;
    std::unique_ptr<impl> impl_;
};

// Encoders made by a factory, so that they log to its user's channel.
pyramid_tiler::encoder_maker jpeg_encoders(std::shared_ptr<imaging_factory> factory);

}  // namespace media::tiling
