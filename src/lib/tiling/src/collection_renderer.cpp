/*
 * Composes one tile of a collection's canvas from the tile files of the items that fall on it.
 * compose_tile clears the canvas buffer, walks the tile's cells, turns each cell into a Morton
 * number to find its item, pastes one level of that item's pyramid there and finally encodes the
 * buffer. Until that last step the output is untouched, so a failing item leaves nothing written.
 * The buffers, the decoder, the encoder and the last result are members reused from tile to tile,
 * so one renderer can compose only one tile at a time.
 */
#include <tiling/collection_renderer.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/jpeg_codec.hpp>
#include <tiling/pyramid.hpp>
#include <tiling/tile_index.hpp>

namespace media::tiling {

namespace {

// The lowest `bits` bits of x and y interleaved, x's bit below y's.
std::uint64_t interleave(std::uint32_t bits, std::uint32_t x, std::uint32_t y) noexcept
{
    // With bits 2, x = 3 and y = 1, x sets bits 0 and 2 and y sets bit 1, which gives 7.
    std::uint64_t out = 0;
    for (std::uint32_t k = 0; k < bits && k < 32; ++k) {
        out |= std::uint64_t{(x >> k) & 1u} << (2 * k);
        out |= std::uint64_t{(y >> k) & 1u} << (2 * k + 1);
    }
    return out;
}

}  // namespace

// A tile covers a square of cells whose Morton numbers are consecutive, four times as many for
// each level above the deepest. With max_level 8, the tile at level 6, column 3, row 1 has shift
// 4, so its range starts at 7 << 4 = 112 and holds 16 numbers. Column and row bits beyond the
// level's own are dropped.
morton_span morton_range(std::uint32_t max_level, const tile_key& key) noexcept
{
    if (key.level > max_level) return {};
    const std::uint32_t shift = 2 * (max_level - key.level);
    return {interleave(key.level, key.column, key.row) << shift, std::uint64_t{1} << shift};
}

std::uint64_t morton_index(std::uint32_t max_level, const tile_key& key, std::uint32_t x, std::uint32_t y) noexcept
{
    // The low bits of the span's start are zero, so adding the interleaved cell position never
    // carries into the tile's part. In the span that starts at 112, cell x = 2, y = 1 adds 6 and
    // gives 118.
    const morton_span span = morton_range(max_level, key);
    return span.first + interleave(max_level - key.level, x, y);
}

}  // namespace media::tiling

namespace media::tiling::pivot {

namespace {

constexpr std::uint64_t bytes_per_pixel = 3;

}  // namespace

collection_renderer::collection_renderer(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log))
{
    // Uses the member because the parameter has been moved from. Without a registry the factory
    // stays empty, which find_decoder and find_encoder take as the sign to fall back on the
    // library's JPEG codec.
    if (const auto registry = media::imaging::instance()) factory_ = registry->create_factory(log_);
}

collection_renderer::~collection_renderer() = default;

void collection_renderer::compose_tile(const collection_ptr& items, const tile_key& key, const mime_info& target,
                                       cutl::io::sequential_stream* output)
{
    // Cleared before the checks, so that a call that throws does not leave the result of the tile
    // before it.
    result_.clear();
    if (!items || !output || target.id == 0) throw std::invalid_argument("undefined argument");
    const std::uint32_t deepest = items->max_level();
    if (key.level > deepest) throw std::invalid_argument("invalid level");

    const std::uint32_t size = items->tile_size();
    prepare_tile_buffer(size);
    const morton_span span = morton_range(deepest, key);
    const auto per_side = static_cast<std::uint32_t>(std::uint64_t{1} << (deepest - key.level));
    // On a canvas with deepest level 8 and tile size 256, a level 6 tile has 4 cells a side of 64
    // pixels, and a level 0 tile has 256 of a single pixel.
    const std::uint32_t cell = std::max<std::uint32_t>(1, size / per_side);
    for (std::uint32_t y = 0; y < per_side; ++y) {
        for (std::uint32_t x = 0; x < per_side; ++x) {
            const std::uint64_t m = span.count == 1 ? span.first : morton_index(deepest, key, x, y);
            draw_item(*items, key.level, m, cell, x, y);
        }
    }
    encode_tile(target, output);
}

void collection_renderer::prepare_tile_buffer(std::uint32_t size)
{
    composed_info_ = bitmap_info({size, size}, pixel_formats::rgb24);
    composed_.allocate(composed_info_.byte_size(), true);
    // Pixels are copied straight into the buffer, not appended, so the size is set by hand; the
    // bounds check of paste_item_level and the first check of encode_tile depend on it.
    composed_.size = composed_info_.byte_size();
}

void collection_renderer::draw_item(const collection& items, std::uint32_t level, std::uint64_t morton,
                                    std::uint32_t cell, std::uint32_t x, std::uint32_t y)
{
    // Items are keyed by 32-bit numbers; without this test the cast below could cut a larger
    // number down to that of another item.
    if (morton > 0xFFFFFFFFu) return;
    const pivot_item_ptr item = items.find_item_by_morton(static_cast<std::uint32_t>(morton));
    if (!item) return;
    std::string path;
    if (!tile_file_path(*item, path) || path.empty()) return;
    paste_item_level(path, level, cell, x * cell, y * cell);
}

void collection_renderer::paste_item_level(const std::string& path, std::uint32_t level, std::uint32_t cell,
                                           std::uint32_t left, std::uint32_t top)
{
    // Through the kept index: an item's directory is read once for every
    // canvas tile it falls on, and for its own tiles.
    const indexed_tile_file file(path);
    const tile_spec& layout = file.layout();
    // The tiler cuts no smaller tiles, so a cell never needs more than 2 × 2.
    if (layout.tile_size < min_cut_tile_size) throw std::invalid_argument("invalid tile file");

    // An image smaller than the cell has no level this deep: its deepest,
    // whole image takes the cell's top left.
    const std::vector<pyramid_level> pyramid = make_pyramid({layout.width, layout.height}, layout.tile_size);
    const auto top_level = static_cast<std::uint32_t>(pyramid.size() - 1);
    // The pyramid lists full size first, so the index counts down from the top level. A 1000 × 600
    // item has top level 10; canvas level 6 picks index 4, which is 63 × 38 and fits a 64 pixel
    // cell.
    const pyramid_level& wanted = pyramid[top_level - std::min(level, top_level)];
    if (wanted.width > cell || wanted.height > cell) throw std::invalid_argument("invalid tile size");

    const tile_geometry geometry{layout.tile_size, layout.tile_overlap};
    for (std::uint32_t row = 0; row < wanted.rows; ++row) {
        for (std::uint32_t column = 0; column < wanted.columns; ++column) {
            // Neighbouring rectangles share their overlap, and the tile pasted later overwrites
            // those pixels. A level 200 wide with tile size 128 and overlap 1 gives x = 0, width
            // 129, then x = 127, width 73.
            const bitmap_rect rect = tile_rect(wanted, geometry, column, row);
            // read_tile appends, so the bytes of the tile before must go first.
            encoded_.size = 0;
            // A tile the file lacks leaves nothing, which fails to decode.
            (void)file.read_tile({wanted.level, column, row}, encoded_);
            decode_tile(layout.format, rect.width, rect.height);

            const std::uint64_t stride = composed_info_.stride;
            const std::uint64_t offset = (std::uint64_t{left} + rect.x) * bytes_per_pixel + (top + rect.y) * stride;
            const std::uint64_t row_bytes = std::uint64_t{decoded_info_.width} * bytes_per_pixel;
            // The width is tested on its own because a row running past the right edge could still
            // end inside the buffer, spilling into the next row.
            if (left + rect.x + decoded_info_.width > composed_info_.width ||
                offset + stride * (decoded_info_.height - 1) + row_bytes > composed_.size)
                throw std::logic_error("invalid tile buffer");
            for (std::uint32_t r = 0; r < decoded_info_.height; ++r)
                std::memcpy(composed_.data + offset + r * stride, decoded_.data + std::uint64_t{r} * decoded_info_.stride,
                            row_bytes);
        }
    }
}

void collection_renderer::decode_tile(const mime_info& format, std::uint32_t width, std::uint32_t height)
{
    decoded_info_.clear();
    decoded_.size = 0;
    image_decoder& decoder = find_decoder(format);
    {
        // The header first: a tile that claims more pixels than its place in
        // the pyramid is refused before anything is decoded.
        cutl::io::memory_reader input(encoded_.data, encoded_.size);
        decoder.read_info(&input);
        if (decoder.source_info.width != width || decoder.source_info.height != height)
            throw std::invalid_argument("invalid tile size");
    }
    decode_request request;
    request.pixel_format = pixel_formats::rgb24;
    {
        // A new reader, since reading the header has already consumed part of the first one.
        cutl::io::memory_reader input(encoded_.data, encoded_.size);
        cutl::io::memory_writer output(decoded_);
        decoder.decode(request, &input, &output);
    }
    decoded_info_ = decoder.output_info;
    if (!decoded_info_.format.is_rgb24()) {
        raster_data_cursor source({decoded_info_, decoded_.data});
        converter_.attach(&source, pixel_formats::rgb24);
        const bitmap_info converted = converter_.info();
        converted_.size = 0;
        while (converter_.next()) converter_.band().append_to(converted_);
        if (!converted.is_complete() || converted_.size < converted.byte_size())
            throw std::logic_error("missing tile data");
        // Swapping rather than copying keeps both allocations for the next tile. The description
        // must change along with the pixels, as the paste takes its stride from it.
        std::swap(decoded_, converted_);
        decoded_info_ = converted;
    }
    // Tested again on what was actually produced, because the paste copies by these dimensions and
    // not by those of the header.
    if (!decoded_info_.is_complete() || decoded_.size == 0 || decoded_info_.width != width ||
        decoded_info_.height != height)
        throw std::logic_error("missing tile data");
}

namespace {

// The component held when it takes the type; else a new one from the
// factory, or the library's JPEG codec before imaging has started.
template <class Component, class Library, class Create>
Component& usable(std::shared_ptr<Component>& held, const mime_info& mime, const Create& create,
                  const std::shared_ptr<cutl::log_channel>& log, const char* none, const char* missing)
{
    // Tiles of one format in a row share a component; a change of format replaces it. The
    // library's codec stands in only when there is no factory at all, not when a factory declines
    // the type.
    if (held && held->supports(mime)) return *held;
    held = create ? create(mime) : nullptr;
    if (!held && !create && mime.id == mime_id::jpeg) held = std::make_shared<Library>(nullptr);
    if (!held) {
        CUTL_LOG(log, cutl::log_level::warning) << none << mime.mime;
        throw std::runtime_error(missing);
    }
    return *held;
}

}  // namespace

image_decoder& collection_renderer::find_decoder(const mime_info& mime)
{
    std::function<std::shared_ptr<image_decoder>(const mime_info&)> create;
    if (factory_) create = [this](const mime_info& m) { return factory_->create_decoder(m); };
    return usable<image_decoder, jpeg_decoder>(decoder_, mime, create, log_, "no decoder available:",
                                               "missing decoder");
}

image_encoder& collection_renderer::find_encoder(const mime_info& mime)
{
    std::function<std::shared_ptr<image_encoder>(const mime_info&)> create;
    if (factory_) create = [this](const mime_info& m) { return factory_->create_encoder(m); };
    return usable<image_encoder, jpeg_encoder>(encoder_, mime, create, log_, "no encoder available:",
                                               "missing encoder");
}

void collection_renderer::encode_tile(const mime_info& mime, cutl::io::sequential_stream* output)
{
    if (composed_.size == 0 || !composed_info_.is_complete()) throw std::logic_error("missing tile data");
    image_encoder& encoder = find_encoder(mime);
    encode_options options;
    options.mime = mime;
    options.width = composed_info_.width;
    options.height = composed_info_.height;
    options.quality = 1.0;
    options.compress = true;
    raster_data_cursor cursor({composed_info_, composed_.data});
    encoder.encode(options, cursor, output);
    // Taken only after encode has returned, so a failed encoding leaves the result cleared.
    result_ = encoder.result;
}

}  // namespace media::tiling::pivot
