#pragma once

#include <cstdint>

#include <cutl/memory_buffer.hpp>
#include <imaging/bitmap_info.hpp>

namespace cutl::io {
class sequential_stream;
}

namespace media {

// A bitmap handed over as a sequence of bands of rows. A consumer calls
// `next` until it answers false and takes each `band`. Cursors never throw
// while iterating: a failure ends the sequence with an empty band.
class raster_cursor {
public:
    virtual ~raster_cursor() = default;
    virtual bitmap_info info() = 0;
    // Back to before the first band.
    virtual void reset() = 0;
    virtual bool next() = 0;
    // Empty before the first `next` and after the end.
    virtual bitmap_band band() = 0;
    // True when `whole` can give the entire bitmap at once.
    virtual bool is_valid() = 0;
    virtual bitmap_band whole() = 0;
};

// A descriptor and its pixels in memory (not owned).
struct bitmap_data {
    bitmap_info info;
    unsigned char* data = nullptr;
};

// The bits of `width` pixels as whole bytes, in 64 bits.
constexpr std::uint64_t row_bytes(std::uint32_t width, std::uint32_t bits_per_pixel) noexcept
{
    return (std::uint64_t{width} * bits_per_pixel + 7) / 8;
}

// A complete descriptor whose stride holds a whole row of pixels.
bool is_usable(const bitmap_info& info) noexcept;

// The bitmap in memory as one band, handed out in place.
class raster_data_cursor : public raster_cursor {
public:
    explicit raster_data_cursor(const bitmap_data& bitmap) noexcept;

    bitmap_info info() override { return info_; }
    void reset() override;
    bool next() override;
    bitmap_band band() override { return band_; }
    bool is_valid() override;
    bitmap_band whole() override;

private:
    bitmap_info info_;
    unsigned char* data_ = nullptr;
    bitmap_band band_;
    std::uint32_t rows_per_band_ = 0;
    std::uint32_t next_row_ = 0;
    std::uint32_t total_rows_ = 0;
};

// Reads the rows of a described bitmap from a stream's current position:
// in place when the stream has its whole content in memory, otherwise in
// blocks of at most `buffer_size` bytes. Used once from construction.
class raster_stream_cursor : public raster_cursor {
public:
    static constexpr std::uint64_t min_buffer_size = 8192;

    raster_stream_cursor(cutl::io::sequential_stream* stream, const bitmap_info& info,
                         std::uint64_t buffer_size = min_buffer_size) noexcept;

    bitmap_info info() override { return info_; }
    // The stream is not repositioned, so the cursor yields nothing afterwards.
    void reset() override;
    bool next() override;
    bitmap_band band() override { return band_; }
    bool is_valid() override { return false; }
    bitmap_band whole() override { return {}; }

private:
    enum mode_t : std::uint32_t { undecided = 0, data_view = 1, reading = 2, failed = 3 };

    void fetch();

    std::uint64_t buffer_size_;
    cutl::io::sequential_stream* stream_;
    bitmap_info info_;
    bitmap_band band_;
    std::uint32_t next_row_ = 0;
    std::uint32_t total_rows_ = 0;
    std::uint32_t rows_fetched_ = 0;
    mode_t mode_ = undecided;
    cutl::memory_buffer scratch_;
};

// Gathers the whole of a source into memory and yields it as one band.
class raster_buffer : public raster_cursor {
public:
    raster_buffer() = default;
    raster_buffer(const raster_buffer&) = delete;
    raster_buffer& operator=(const raster_buffer&) = delete;

    // Forgets loaded pixels and takes the source with its descriptor.
    void attach(raster_cursor* source);

    bitmap_info info() override { return info_; }
    void reset() override;
    bool next() override;
    bitmap_band band() override { return band_; }
    bool is_valid() override;
    bitmap_band whole() override;

private:
    enum state_t : std::uint32_t { not_loaded = 0, loaded = 1, load_failed = 2 };

    raster_cursor* source_ = nullptr;
    state_t state_ = not_loaded;
    bitmap_info info_;
    bitmap_band band_;
    cutl::memory_buffer pixels_;
};

// A rectangle of a source, clipped to it. Formats below 8 bits per pixel are
// cut at byte boundaries.
class raster_view : public raster_cursor {
public:
    raster_view() = default;
    raster_view(const raster_view&) = delete;
    raster_view& operator=(const raster_view&) = delete;

    // Throws the descriptor errors of bitmap_info and bitmap_rect; a
    // rectangle outside the source leaves an empty view.
    void attach(raster_cursor* source, const bitmap_rect& rect);

    bitmap_info info() override { return view_info_; }
    void reset() override;
    bool next() override;
    bitmap_band band() override { return band_; }
    bool is_valid() override;
    // Takes the source's whole bitmap; `next` then answers false until `reset`.
    bitmap_band whole() override;

private:
    void clear();
    // Copies source rows [from, to] of a band that starts at source row `first`.
    void copy_rows(const bitmap_band& source, std::int64_t first, std::int64_t from, std::int64_t to);

    raster_cursor* source_ = nullptr;
    bitmap_rect rect_;
    bitmap_info source_info_;
    bitmap_info view_info_;
    bitmap_band band_;
    std::int64_t first_row_ = -1;
    std::int64_t last_row_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t view_row_bytes_ = 0;
    cutl::memory_buffer pixels_;
    std::int64_t next_source_row_ = 0;
};

}  // namespace media
