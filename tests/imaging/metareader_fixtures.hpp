/*
 * Builds the input of the metadata reader tests in memory and finds the corpus photos on disk.
 * Tiny JPEG and PNG files are put together byte by byte, and with_metadata() passes such a file
 * through Exiv2 to add tags. source_bytes then wraps the bytes in a stream and a typed image
 * source that a reader can take directly. The two stream classes stand in for awkward inputs and
 * outputs, one without seeking and one that refuses to grow past a limit.
 */
#pragma once

// Fixtures of the metadata reader tests: small images whose metadata Exiv2
// itself writes, streams that cannot seek or that fail, and the corpus.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <zlib.h>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/stream.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/mime_types.hpp>

#include "header_builders.hpp"

namespace meta_test {

namespace fs = std::filesystem;

// A 64 x 48 baseline JPEG marker stream: frame, scan header, two data bytes.
inline std::string tiny_jpeg(std::uint32_t width = 64, std::uint32_t height = 48)
{
    header_test::jpeg_builder b;
    // The lengths are passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    b.frame(width, height).segment(0xDA, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10));
    b.raw(std::string("\x12\x34", 2)).end();
    return b.data();
}

// Lays out length, type, data and checksum, with both numbers big-endian: a length of 13 becomes
// 00 00 00 0D. The length counts the data alone, while the checksum covers type and data. The type
// must have four characters.
inline std::string png_chunk(const char* type, const std::string& data)
{
    std::string c;
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int i = 3; i >= 0; --i) c += static_cast<char>((n >> (8 * i)) & 0xFF);
    const std::string body = std::string(type, 4) + data;
    c += body;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    for (int i = 3; i >= 0; --i) c += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return c;
}

// A grey PNG of the given size.
inline std::string tiny_png(std::uint32_t width, std::uint32_t height)
{
    std::string ihdr;
    for (const std::uint32_t v : {width, height})
        for (int i = 3; i >= 0; --i) ihdr += static_cast<char>((v >> (8 * i)) & 0xFF);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    // Each row is one filter byte and one byte per pixel, so 64 x 48 needs 65 * 48 = 3120 bytes.
    // All zeros means unfiltered black rows.
    const std::string rows(static_cast<std::size_t>((width + 1) * height), '\0');
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(size, '\0');
    ::compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
               static_cast<uLong>(rows.size()));
    // compress() has replaced the upper bound in size with the real length; without the cut, stray
    // zeros would follow the packed data in the IDAT chunk.
    packed.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", packed) +
           png_chunk("IEND", "");
}

// The image with metadata that `edit` sets through Exiv2.
inline std::string with_metadata(const std::string& image, const std::function<void(Exiv2::Image&)>& edit)
{
    auto img = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(image.data()),
                                         static_cast<long>(image.size()));
    // Loads what the image already holds, so that the edit adds to it; writeMetadata() then puts
    // the changes into the image's own buffer, which is read back below.
    img->readMetadata();
    edit(*img);
    img->writeMetadata();
    Exiv2::BasicIo& io = img->io();
    io.open();
    Exiv2::DataBuf bytes = io.read(static_cast<long>(io.size()));
    io.close();
    // Copied out because the DataBuf frees its memory on return.
    return std::string(reinterpret_cast<const char*>(bytes.pData_), static_cast<std::size_t>(bytes.size_));
}

inline media::mime_info mime_of(std::int32_t id)
{
    // Built on the first call and shared by later ones.
    static const media::mime_types table;
    return table.find_by_id(id);
}

// A stream that can only be read front to back.
class forward_reader : public cutl::io::sequential_stream {
public:
    explicit forward_reader(std::string data) : data_(std::move(data)) {}

    void close() override {}
    cutl::status_code is_open(bool& open) override
    {
        open = true;
        return cutl::status_success;
    }
    cutl::status_code is_bof(bool& bof) override
    {
        bof = position_ == 0;
        return cutl::status_success;
    }
    cutl::status_code is_eof(bool& eof) override
    {
        eof = position_ >= data_.size();
        return cutl::status_success;
    }
    cutl::status_code get_caps(cutl::io::stream_caps& caps) override
    {
        // Only can_read is set, which tells a reader that it cannot seek here.
        caps = {};
        caps.can_read = true;
        return cutl::status_success;
    }
    cutl::status_code tell(std::uint64_t& position) override
    {
        position = position_;
        return cutl::status_success;
    }
    cutl::status_code read(void* target, std::uint64_t length, std::uint64_t& done) override
    {
        // Near the end a read is short but still succeeds: with 10 bytes held and 8 consumed,
        // asking for 5 gives 2, and the next read gives 0. The position therefore never passes the
        // size, and the subtraction cannot wrap.
        done = std::min<std::uint64_t>(length, data_.size() - position_);
        std::memcpy(target, data_.data() + position_, done);
        position_ += done;
        return cutl::status_success;
    }
    cutl::status_code write(const void*, std::uint64_t, std::uint64_t& done) override
    {
        done = 0;
        return cutl::status_failure;
    }
    cutl::status_code flush() override { return cutl::status_success; }
    cutl::status_code reserve(std::uint64_t) override { return cutl::status_success; }
    cutl::status_code get_data(const void**, std::uint64_t& size) override
    {
        // Offers no direct view of the memory, so the bytes can be had only through read().
        size = 0;
        return cutl::status_failure;
    }

private:
    std::string data_;
    std::uint64_t position_ = 0;
};

// Collects what is written and fails every write once `limit` bytes are in.
class failing_writer : public cutl::io::memory_writer {
public:
    explicit failing_writer(std::uint64_t limit) : memory_writer(buffer), limit_(limit) {}

    cutl::status_code write(const void* source, std::uint64_t length, std::uint64_t& done) override
    {
        done = 0;
        // A write that would cross the limit is refused whole. With a limit of 10 and 8 bytes in,
        // 3 more fail and store nothing, while 2 still fit.
        if (buffer.size + length > limit_) return cutl::status_failure;
        return memory_writer::write(source, length, done);
    }

    cutl::memory_buffer buffer;

private:
    std::uint64_t limit_;
};

inline fs::path corpus() { return fs::path(ZANDOR_CORPUS_DIR); }

// Every JPEG and TIFF below a folder, sorted; nothing when it is missing.
inline std::vector<fs::path> jpeg_and_tiff_below(const fs::path& root)
{
    std::vector<fs::path> out;
    if (!fs::is_directory(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // The comparison is case-sensitive, so a .JPG file is left out.
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".jpg" || ext == ".tiff" || ext == ".tif")) out.push_back(e.path());
    }
    // Directory iteration has no fixed order; sorting lets tests that draw seeded random damage
    // per file repeat the same cases.
    std::sort(out.begin(), out.end());
    return out;
}

// Every JPEG and TIFF below the corpus's photos.
inline std::vector<fs::path> corpus_photos() { return jpeg_and_tiff_below(corpus() / "photos"); }

// Runs `read` over the bytes as the given type.
struct source_bytes {
    explicit source_bytes(std::string bytes, std::int32_t id)
        : data(std::move(bytes)), stream(data.data(), data.size())
    {
        source.stream = &stream;
        source.mime = mime_of(id);
    }
    // source points at stream, and stream reads from data, so a copy would still refer to the
    // original's members.
    source_bytes(const source_bytes&) = delete;
    source_bytes& operator=(const source_bytes&) = delete;

    // Must stay declared before stream, which is constructed from its bytes; members are
    // initialised in declaration order.
    std::string data;
    cutl::io::memory_reader stream;
    media::image_source source;
};

}  // namespace meta_test
