// The PDF decoder over any bytes: MuPDF's parser and repair, page loading
// and rendering into a small box through our stream.
#include <cstddef>
#include <cstdint>

#include <imaging/mupdf_codec.hpp>

#include "decoder_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    media::mupdf_decoder decoder(nullptr);
    fuzz::read_and_decode(decoder, data, size);
    return 0;
}
