#pragma once

// Zip files made byte by byte, for the tests of what reads them: each entry's
// headers say what the test wants them to say, whatever its data holds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace zandor_test {

struct zip_part {
    std::string name;
    std::string data;          // as it lies in the file
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t size = 0;    // what the headers claim the content is
    std::uint32_t crc = 0;
    // General purpose bits as both headers give them. With bit 3 the local
    // header holds zeros for the CRC and sizes, and a descriptor with them
    // follows the data.
    std::uint16_t flags = 0;
};

inline std::uint32_t crc_of(std::string_view bytes)
{
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

inline zip_part stored_part(std::string name, std::string content)
{
    const auto size = static_cast<std::uint32_t>(content.size());
    const std::uint32_t crc = crc_of(content);
    return {std::move(name), std::move(content), 0, size, crc};
}

inline zip_part deflated_part(std::string name, const std::string& content)
{
    std::string data(compressBound(static_cast<uLong>(content.size())), '\0');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = static_cast<uInt>(data.size());
    deflate(&z, Z_FINISH);
    data.resize(data.size() - z.avail_out);
    deflateEnd(&z);
    return {std::move(name), std::move(data), 8, static_cast<std::uint32_t>(content.size()), crc_of(content)};
}

// A deflated entry of `size` zero bytes, with its true CRC, in about a
// thousandth of that: one block of a mebibyte of zeros, flushed to a byte
// boundary with an empty history, repeated.
inline zip_part zeros_part(std::string name, std::uint32_t size)
{
    constexpr std::uint32_t block = 1 << 20;
    const std::string zeros(block, '\0');
    const auto compress = [&](std::uint32_t count, std::string& out) {
        z_stream z{};
        deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        std::string buffer(deflateBound(&z, block) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = count;
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        deflate(&z, Z_FULL_FLUSH);
        out.assign(buffer.data(), buffer.size() - z.avail_out);
        deflateEnd(&z);
    };
    std::string whole_block, last_block;
    compress(block, whole_block);
    compress(size % block, last_block);
    const uLong whole_crc = crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), block);
    uLong crc = 0;
    std::string data;
    data.reserve(whole_block.size() * (size / block) + last_block.size() + 2);
    for (std::uint32_t i = 0; i < size / block; ++i) {
        data += whole_block;
        crc = crc32_combine(crc, whole_crc, block);
    }
    data += last_block;
    crc = crc32_combine(crc, crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), size % block), size % block);
    data += std::string("\x03\x00", 2);  // the final, empty block
    return {std::move(name), std::move(data), 8, size, static_cast<std::uint32_t>(crc)};
}

// The parts as one classic zip file: local headers and data in order, then
// the central directory and its end record, which the comment follows. The
// offsets count the bytes put before the archive, as a self-extractor's do.
inline std::string zip_file(const std::vector<zip_part>& parts, const std::string& before = "",
                            const std::string& comment = "")
{
    const auto put16 = [](std::string& out, std::uint32_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    };
    const auto put32 = [&](std::string& out, std::uint32_t v) {
        put16(out, v & 0xffff);
        put16(out, v >> 16);
    };
    const auto sizes = [&](std::string& out, const zip_part& p) {
        put32(out, p.crc);
        put32(out, static_cast<std::uint32_t>(p.data.size()));
        put32(out, p.size);
    };
    const auto common = [&](std::string& out, const zip_part& p, bool local) {
        put16(out, 20);  // version needed
        put16(out, p.flags);
        put16(out, p.method);
        put32(out, 0);  // time and date
        if (local && (p.flags & 8) != 0)
            out.append(12, '\0');
        else
            sizes(out, p);
        put16(out, static_cast<std::uint32_t>(p.name.size()));
        put16(out, 0);  // extra field
    };
    std::string file = before, directory;
    for (const zip_part& p : parts) {
        const auto offset = static_cast<std::uint32_t>(file.size());
        put32(file, 0x04034b50);
        common(file, p, true);
        file += p.name;
        file += p.data;
        if ((p.flags & 8) != 0) {
            put32(file, 0x08074b50);
            sizes(file, p);
        }

        put32(directory, 0x02014b50);
        put16(directory, 20);  // made by
        common(directory, p, false);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += p.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(file.size());
    file += directory;
    put32(file, 0x06054b50);
    put16(file, 0);
    put16(file, 0);
    put16(file, static_cast<std::uint32_t>(parts.size()));
    put16(file, static_cast<std::uint32_t>(parts.size()));
    put32(file, static_cast<std::uint32_t>(directory.size()));
    put32(file, directory_offset);
    put16(file, static_cast<std::uint32_t>(comment.size()));
    return file + comment;
}

// The description a tile file of JPEG tiles holds, with `extra` put in
// before its closing brace.
inline std::string tile_description(std::uint32_t width, std::uint32_t height, std::uint32_t tile_size = 256,
                                    std::uint32_t overlap = 1, const std::string& extra = "")
{
    return "{\"tileFile\":{\r\n  \"version\":\"1.0\",\r\n  \"imageWidth\":" + std::to_string(width) +
           ",\r\n  \"imageHeight\":" + std::to_string(height) + ",\r\n  \"format\":\"image/jpeg\",\r\n  \"tileSize\":" +
           std::to_string(tile_size) + ",\r\n  \"tileOverlap\":" + std::to_string(overlap) +
           ",\r\n  \"levels\":1\r\n  }" + extra + "\r\n}";
}

}  // namespace zandor_test
