// The PNG decoder over any bytes: header reading and decoding of every colour
// type, bit depth and interlacing.
#include <cstddef>
#include <cstdint>

#include <imaging/png_codec.hpp>

#include "decoder_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    media::png_decoder decoder(nullptr);
    fuzz::read_and_decode(decoder, data, size);
    return 0;
}
