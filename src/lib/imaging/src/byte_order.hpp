/*
 * Builds and splits integers one byte at a time, so neither alignment nor the byte order of the
 * machine matters.
 */
#pragma once

// Integers of file formats, in either byte order, at any address.

#include <cstdint>

namespace media::detail {

inline std::uint16_t load16(const unsigned char* p, bool little_endian) noexcept
{
    return little_endian ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                         : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t load32(const unsigned char* p, bool little_endian) noexcept
{
    // Widened to unsigned first, because a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return little_endian ? (b0 | (b1 << 8) | (b2 << 16) | (b3 << 24)) : ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3);
}

inline void store16le(unsigned char* p, std::uint16_t v) noexcept
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void store32le(unsigned char* p, std::uint32_t v) noexcept
{
    // Low byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace media::detail
