// The BMP decoder over any bytes: headers of every size, palettes, bit-field
// masks, run-length data and row order.
#include <cstddef>
#include <cstdint>

#include <imaging/bmp_codec.hpp>

#include "decoder_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    media::bmp_decoder decoder(nullptr);
    fuzz::read_and_decode(decoder, data, size);
    return 0;
}
