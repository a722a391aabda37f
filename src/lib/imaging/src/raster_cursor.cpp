/*
 * Cursors that hand out an image as bands of rows, top to bottom. Each next() moves on and leaves
 * its result in band_, which points into memory and owns none. The data cursor serves rows from
 * memory and the stream cursor takes them from a stream; raster_buffer gathers the bands of
 * another cursor into one block, and raster_view cuts a rectangle out of them. Where a cursor
 * reuses its own buffer, a band lasts only until the next move.
 */
#include <imaging/raster_cursor.hpp>

#include <algorithm>
#include <cstring>

#include <cutl/io/stream.hpp>

namespace media {

// A stride shorter than the packed row would make each row run into the following one.
bool is_usable(const bitmap_info& info) noexcept
{
    return info.is_complete() && info.stride >= row_bytes(info.width, info.format.bits_per_pixel);
}

// --- data cursor -------------------------------------------------------------

raster_data_cursor::raster_data_cursor(const bitmap_data& bitmap) noexcept
    : info_(bitmap.info), data_(bitmap.data), rows_per_band_(bitmap.info.height)
{
    // Without complete info or data the row count is zero, so next() ends at once and the pointer
    // is never used.
    total_rows_ = (info_.is_complete() && data_) ? info_.height : 0;
}

void raster_data_cursor::reset()
{
    next_row_ = 0;
    band_.clear();
}

bool raster_data_cursor::next()
{
    if (next_row_ >= total_rows_) {
        band_.clear();
        return false;
    }
    // The last band is cut to the rows that remain. The constructor sets the band to the full
    // height, so by default a single call gives the whole image.
    const std::uint32_t rows = std::min(rows_per_band_, info_.height - next_row_);
    band_ = {data_ + std::uint64_t{next_row_} * info_.stride, info_.width, rows, info_.stride};
    next_row_ += rows;
    return true;
}

bool raster_data_cursor::is_valid() { return info_.is_complete() && data_ != nullptr; }

// Leaves next_row_ alone, so it does not disturb a pass that is under way.
bitmap_band raster_data_cursor::whole()
{
    return {data_, info_.width, info_.height, info_.stride};
}

// --- stream cursor -----------------------------------------------------------

raster_stream_cursor::raster_stream_cursor(cutl::io::sequential_stream* stream, const bitmap_info& info,
                                           std::uint64_t buffer_size) noexcept
    : buffer_size_(std::max(buffer_size, min_buffer_size)), stream_(stream), info_(info)
{
    total_rows_ = (stream_ && info_.is_complete()) ? info_.height : 0;
}

// A sequential stream is not wound back: with total_rows_ at zero, next() returns false from here
// on.
void raster_stream_cursor::reset()
{
    next_row_ = 0;
    rows_fetched_ = 0;
    total_rows_ = 0;
    band_.clear();
}

bool raster_stream_cursor::next()
{
    if (next_row_ >= total_rows_) {
        band_.clear();
        return false;
    }
    if (next_row_ >= rows_fetched_) fetch();
    // A failed fetch leaves an empty band, so this adds nothing and the call returns false.
    next_row_ += band_.rows;
    return band_.is_valid();
}

void raster_stream_cursor::fetch()
{
    band_.clear();
    // Decided once, on the first fetch. Direct access to the stream's memory is preferred, as it
    // needs no copy.
    if (mode_ == undecided) {
        cutl::io::stream_caps caps;
        if (stream_->get_caps(caps).failed())
            mode_ = failed;
        else if (caps.has_data)
            mode_ = data_view;
        else
            mode_ = caps.can_read ? reading : failed;
    }
    const std::uint64_t stride = info_.stride;
    if (mode_ == data_view) {
        // The rows start at the stream's position, like the rows a read would give.
        const void* data = nullptr;
        std::uint64_t size = 0;
        std::uint64_t position = 0;
        // The position is compared with the size first so that the subtraction cannot wrap. With
        // 1000 bytes, position 200 and an image of 900 bytes only 800 are left, and the cursor
        // fails.
        if (stream_->get_data(&data, size).failed() || !data || stream_->tell(position).failed() ||
            position > size || size - position < info_.byte_size()) {
            mode_ = failed;
            return;
        }
        auto* rows = static_cast<unsigned char*>(const_cast<void*>(data)) + position;
        band_ = {rows, info_.width, info_.height, info_.stride};
        rows_fetched_ = info_.height;
        return;
    }
    if (mode_ == reading) {
        // As many whole rows as fit into the buffer, and at least one: 65536 bytes at a stride of
        // 12000 give 5 rows.
        const std::uint64_t rows_per_block = stride < buffer_size_ ? buffer_size_ / stride : 1;
        const auto rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows_per_block, info_.height - next_row_));
        const std::uint64_t need = rows * stride;
        // The block grows with the bytes that arrive, so a stride that the
        // stream cannot fill never becomes an allocation of its size.
        scratch_.allocate(std::min(need, buffer_size_));
        // Decompressing streams may answer a read with fewer bytes than are left.
        std::uint64_t got = 0;
        while (got < need) {
            // Doubles only after the space so far has really been filled. For a single row of
            // 200000 bytes and a buffer of 65536 it asks for 131072 and then 200000.
            if (got == scratch_.capacity) scratch_.reserve(std::min(need, 2 * got));
            const std::uint64_t room = std::min(need, scratch_.capacity) - got;
            std::uint64_t done = 0;
            if (stream_->read(scratch_.data + got, room, done).failed() || done == 0 || done > room) break;
            got += done;
        }
        // A block that is cut short is dropped whole, including any complete rows in it, and later
        // calls fail too.
        if (got < need) {
            mode_ = failed;
            return;
        }
        scratch_.size = need;
        band_ = {scratch_.data, info_.width, rows, info_.stride};
        rows_fetched_ += rows;
    }
}

// --- buffer ------------------------------------------------------------------

void raster_buffer::attach(raster_cursor* source)
{
    source_ = source;
    state_ = not_loaded;
    band_.clear();
    pixels_.size = 0;
    info_ = source ? source->info() : bitmap_info();
}

// Forgets the gathered block and rewinds the source, so the next call gathers everything again.
void raster_buffer::reset()
{
    state_ = not_loaded;
    band_.clear();
    if (source_) source_->reset();
}

bool raster_buffer::next()
{
    // The whole image is a single band, so a second call ends the pass. After a failed load this
    // also keeps the source from being read again until reset() or attach().
    if (state_ != not_loaded || !source_ || !info_.is_complete()) return false;
    pixels_.allocate(info_.byte_size());
    std::uint64_t rows = 0;
    bool shape_ok = true;
    while (source_->next()) {
        const bitmap_band b = source_->band();
        // The gathered block is described with the source's stride and width,
        // so every band must have them.
        if (!b.is_valid() || b.stride != info_.stride || b.width != info_.width) {
            shape_ok = false;
            break;
        }
        b.append_to(pixels_);
        rows += b.rows;
    }
    // Too many rows are refused like too few, because the band below claims exactly info_.height
    // of them.
    if (!shape_ok || rows != info_.height) {
        state_ = load_failed;
        band_.clear();
        pixels_.size = 0;
        return false;
    }
    state_ = loaded;
    band_ = {pixels_.data, info_.width, info_.height, info_.stride};
    return true;
}

bool raster_buffer::is_valid() { return source_ != nullptr && info_.is_complete(); }

// Loads on demand, and gives the same block again if next() has already gathered it.
bitmap_band raster_buffer::whole()
{
    if (state_ == not_loaded) next();
    return state_ == loaded ? band_ : bitmap_band{};
}

// --- view --------------------------------------------------------------------

void raster_view::clear()
{
    source_ = nullptr;
    rect_ = {};
    source_info_.clear();
    view_info_.clear();
    band_.clear();
    // -1 marks a view with nothing to give; attach() and reset() set 0 to make it ready.
    first_row_ = last_row_ = -1;
    offset_ = view_row_bytes_ = 0;
    next_source_row_ = 0;
}

void raster_view::attach(raster_cursor* source, const bitmap_rect& rect)
{
    clear();
    if (!source) return;
    const bitmap_info si = source->info();
    std::uint32_t bytes_per_pixel = 0, pixels_per_byte = 0;
    if (si.width == 0 || si.height == 0 || !si.format.packing(bytes_per_pixel, pixels_per_byte) ||
        rect.width == 0 || rect.height == 0)
        return;
    if (rect.x > si.width - 1 || rect.y > si.height - 1) return;
    // Both edges are inclusive, hence the + 1 below. In a source 100 pixels wide, a rectangle at x
    // 90 with width 20 ends at 99 and is cut to 10 pixels.
    const std::uint32_t right = std::min(rect.right(), si.width - 1);
    const std::uint32_t bottom = std::min(rect.bottom(), si.height - 1);
    const bitmap_rect clipped{rect.x, rect.y, right - rect.x + 1, bottom - rect.y + 1};

    const bitmap_info view({clipped.width, clipped.height}, si.format, default_stride(clipped.width, si.format.bits_per_pixel),
                           si.resolution, si.orientation);
    source_ = source;
    rect_ = clipped;
    source_info_ = si;
    view_info_ = view;
    view_row_bytes_ = std::uint64_t{clipped.width} * bytes_per_pixel / pixels_per_byte;
    // Bytes to skip at the start of each source row: with 3 bytes per pixel and x 10 that is 30.
    offset_ = std::uint64_t{clipped.x} * bytes_per_pixel / pixels_per_byte;
    first_row_ = last_row_ = 0;
    next_source_row_ = 0;
}

// Rows are counted in the source image: first is the top row of the band, and from and to are the
// inclusive range wanted.
void raster_view::copy_rows(const bitmap_band& source, std::int64_t first, std::int64_t from, std::int64_t to)
{
    const auto count = static_cast<std::uint32_t>(to - from + 1);
    const std::uint64_t stride = view_info_.stride;
    // Only the rows of this band: a view over a banded photo stays band-sized.
    pixels_.allocate(std::uint64_t{count} * stride);
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char* out = pixels_.data + i * stride;
        const unsigned char* in = source.data + static_cast<std::uint64_t>(from - first + i) * source.stride + offset_;
        std::memcpy(out, in, view_row_bytes_);
        // Clears the padding, so the rows do not carry leftovers of earlier memory.
        std::memset(out + view_row_bytes_, 0, stride - view_row_bytes_);
    }
    pixels_.size = std::uint64_t{count} * stride;
    band_ = {pixels_.data, view_info_.width, count, view_info_.stride};
}

bool raster_view::next()
{
    band_.clear();
    if (!source_ || first_row_ < 0) return false;
    const std::int64_t top = rect_.y;
    const std::int64_t bottom = top + rect_.height - 1;
    // Bands are followed by row number. For rows 100 to 149 and bands of 80, the first band (0 to
    // 79) is passed over, and the second (80 to 159) gives 50 rows starting at its row 20.
    while (true) {
        if (!source_->next()) break;
        const bitmap_band b = source_->band();
        // A band too narrow for the rectangle's bytes would be read past its rows.
        if (!b.is_valid() || b.stride < offset_ + view_row_bytes_) break;
        const std::int64_t first = next_source_row_;
        const std::int64_t last = first + b.rows - 1;
        next_source_row_ = last + 1;
        first_row_ = first;
        last_row_ = last;
        if (last < top) continue;
        // Everything below the rectangle is left unread, and the view is finished.
        if (first > bottom) break;
        copy_rows(b, first, std::max(first, top), std::min(last, bottom));
        return true;
    }
    // Later calls return at the top without touching the source, until reset().
    first_row_ = last_row_ = -1;
    return false;
}

bool raster_view::is_valid()
{
    return source_ != nullptr && source_->info().is_complete() && source_->is_valid();
}

bitmap_band raster_view::whole()
{
    band_.clear();
    if (!source_) return {};
    reset();
    // Marks the view as used up, so a next() after whole() gives nothing until reset() is called
    // again.
    first_row_ = last_row_ = -1;
    const bitmap_band b = source_->whole();
    const std::uint64_t bottom = std::uint64_t{rect_.y} + rect_.height - 1;
    // The band must contain the bottom row itself: with bottom at 149 it needs at least 150 rows.
    if (!b.is_valid() || b.rows <= bottom || b.stride < offset_ + view_row_bytes_) return {};
    copy_rows(b, 0, rect_.y, static_cast<std::int64_t>(bottom));
    return band_;
}

void raster_view::reset()
{
    band_.clear();
    if (!source_) return;
    first_row_ = last_row_ = 0;
    next_source_row_ = 0;
    source_->reset();
}

}  // namespace media
