// The JPEG decoder over any bytes: header, full-size and reduced-scale
// decoding, CMYK and YCCK conversions.
#include <cstddef>
#include <cstdint>

#include <imaging/jpeg_codec.hpp>

#include "decoder_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    media::jpeg_decoder decoder(nullptr);
    fuzz::read_and_decode(decoder, data, size);
    return 0;
}
