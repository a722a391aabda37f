#pragma once

// Helpers of the tiling tests: files as text, tiles as text, images in
// memory and their JPEG decoding.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>


#include <gtest/gtest.h>

#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/raster_cursor.hpp>
#include <tiling/tile_file.hpp>

#include "temp_dir.hpp"

namespace media {

// Sizes in failure messages as W x H rather than bytes.
inline void PrintTo(const bitmap_size& size, std::ostream* out) { *out << size.width << " x " << size.height; }

}  // namespace media

namespace tiling_test {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// After a write that did not finish: the folder holds the earlier file as it
// was and nothing else, or nothing at all when there was none.
inline void expect_only_earlier_file(const zandor_test::temp_dir& dir, const std::string& name,
                                     const std::optional<std::string>& earlier)
{
    if (earlier) {
        EXPECT_EQ(read_file(dir / name), *earlier);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
    } else {
        EXPECT_TRUE(dir.entries().empty());
    }
}

// A tile's bytes; empty when the file does not hold it.
inline std::string tile_text(media::tiling::tile_file& file, const media::tiling::tile_key& key)
{
    cutl::memory_buffer buffer;
    cutl::io::memory_writer out(buffer);
    file.read_tile(key, &out);
    return std::string(buffer.view());
}

inline std::string corpus(const std::string& name) { return std::string(ZANDOR_CORPUS_DIR) + "/" + name; }

// rgb24 pixels with rows of exactly width × 3 bytes.
struct image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<unsigned char> pixels;

    image() = default;
    image(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h * 3) {}

    unsigned char* at(std::uint32_t x, std::uint32_t y) { return pixels.data() + (std::size_t{y} * width + x) * 3; }
    const unsigned char* at(std::uint32_t x, std::uint32_t y) const
    {
        return pixels.data() + (std::size_t{y} * width + x) * 3;
    }
    media::bitmap_data data()
    {
        return {media::bitmap_info({width, height}, media::pixel_formats::rgb24, width * 3), pixels.data()};
    }
};

// Decodes JPEG bytes to rgb24 at full size.
inline image decode_jpeg(const void* bytes, std::size_t size)
{
    media::jpeg_decoder decoder(nullptr);
    cutl::io::memory_reader input(bytes, size);
    cutl::memory_buffer decoded;
    cutl::io::memory_writer output(decoded);
    media::decode_request request;
    request.pixel_format = media::pixel_formats::rgb24;
    decoder.decode(request, &input, &output);
    const media::bitmap_info info = decoder.output_info;
    image result(info.width, info.height);
    for (std::uint32_t y = 0; y < info.height; ++y)
        std::copy_n(decoded.data + std::uint64_t{y} * info.stride, std::size_t{info.width} * 3, result.at(0, y));
    return result;
}

inline image decode_jpeg_file(const std::string& path)
{
    const std::string bytes = read_file(path);
    return decode_jpeg(bytes.data(), bytes.size());
}

}  // namespace tiling_test
