// The TIFF decoder over any bytes: header reading, strips, tiles, CMYK
// copies and libtiff's RGBA conversions of every photometric it knows.
#include <cstddef>
#include <cstdint>

#include <imaging/tiff_codec.hpp>

#include "decoder_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    media::tiff_decoder decoder(nullptr);
    fuzz::read_and_decode(decoder, data, size);
    return 0;
}
