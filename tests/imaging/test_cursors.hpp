#pragma once

// Small cursor and stream fixtures shared by the imaging tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <cutl/io/stream.hpp>
#include <imaging/raster_cursor.hpp>

namespace media::test {

// Pixel rows in memory with their descriptor.
struct bitmap {
    bitmap_info info;
    std::vector<unsigned char> pixels;

    bitmap() = default;
    bitmap(std::uint32_t width, std::uint32_t height, const pixel_format& format, std::uint32_t stride = 0)
        : info({width, height}, format)
    {
        if (stride) info.stride = stride;
        pixels.assign(static_cast<std::size_t>(info.byte_size()), 0);
    }
    unsigned char* row(std::uint32_t y) { return pixels.data() + std::size_t{y} * info.stride; }
    const unsigned char* row(std::uint32_t y) const { return pixels.data() + std::size_t{y} * info.stride; }
    bitmap_data data() { return {info, pixels.data()}; }
    // Every byte of the pixel area from a simple formula, so positions are recognisable.
    void fill_pattern(unsigned seed = 0)
    {
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<unsigned char>((i * 7 + seed * 13 + (i / info.stride) * 5) & 0xFF);
    }
};

// Yields a bitmap in bands of a fixed number of rows, each band copied into
// its own memory so that a consumer cannot rely on adjacent rows; optionally
// stops after `limit` rows. `is_valid` is false, as for a decoder.
class banded_cursor : public raster_cursor {
public:
    banded_cursor(const bitmap& source, std::uint32_t rows_per_band, std::uint32_t limit = UINT32_MAX)
        : source_(source), rows_per_band_(rows_per_band), limit_(std::min(limit, source.info.height))
    {
    }
    bitmap_info info() override { return source_.info; }
    void reset() override
    {
        next_row_ = 0;
        band_.clear();
        ++resets;
    }
    bool next() override
    {
        band_.clear();
        if (next_row_ >= limit_) return false;
        const std::uint32_t rows = std::min(rows_per_band_, limit_ - next_row_);
        const std::size_t bytes = std::size_t{rows} * source_.info.stride;
        copy_.assign(source_.row(next_row_), source_.row(next_row_) + bytes);
        band_ = {copy_.data(), source_.info.width, rows, source_.info.stride};
        next_row_ += rows;
        ++bands_given;
        return true;
    }
    bitmap_band band() override { return band_; }
    bool is_valid() override { return false; }
    bitmap_band whole() override { return {}; }

    int resets = 0;
    int bands_given = 0;

private:
    const bitmap& source_;
    std::uint32_t rows_per_band_;
    std::uint32_t limit_;
    std::uint32_t next_row_ = 0;
    std::vector<unsigned char> copy_;
    bitmap_band band_;
};

// A readable stream over memory without a data view, whose reads give at
// most `chunk` bytes each (like a decompressing stream).
class chunked_reader : public cutl::io::sequential_stream {
public:
    chunked_reader(const void* data, std::uint64_t size, std::uint64_t chunk = UINT64_MAX)
        : data_(static_cast<const unsigned char*>(data)), size_(size), chunk_(chunk)
    {
    }
    void close() override {}
    cutl::status_code is_open(bool& open) override { open = true; return cutl::status_success; }
    cutl::status_code is_bof(bool& bof) override { bof = pos_ == 0; return cutl::status_success; }
    cutl::status_code is_eof(bool& eof) override { eof = pos_ >= size_; return cutl::status_success; }
    cutl::status_code get_caps(cutl::io::stream_caps& caps) override
    {
        caps = {};
        caps.can_read = true;
        return cutl::status_success;
    }
    cutl::status_code tell(std::uint64_t& position) override { position = pos_; return cutl::status_success; }
    cutl::status_code read(void* target, std::uint64_t length, std::uint64_t& done) override
    {
        done = std::min({length, size_ - pos_, chunk_});
        std::memcpy(target, data_ + pos_, static_cast<std::size_t>(done));
        pos_ += done;
        ++reads;
        return cutl::status_success;
    }
    cutl::status_code write(const void*, std::uint64_t, std::uint64_t& done) override
    {
        done = 0;
        return cutl::status_failure;
    }
    cutl::status_code flush() override { return cutl::status_success; }
    cutl::status_code reserve(std::uint64_t) override { return cutl::status_failure; }
    cutl::status_code get_data(const void** data, std::uint64_t& size) override
    {
        if (data) *data = nullptr;
        size = 0;
        return cutl::status_failure;
    }

    int reads = 0;

private:
    const unsigned char* data_;
    std::uint64_t size_;
    std::uint64_t chunk_;
    std::uint64_t pos_ = 0;
};

}  // namespace media::test
