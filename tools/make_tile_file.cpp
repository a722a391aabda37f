// Cuts a JPEG photo into a tile file, as an import does, for the benchmarks
// that need catalogs of many tiled items without importing each.
//
//   make_tile_file SOURCE.jpg TARGET.tfz [TILE_SIZE [OVERLAP]]
//
// Prints the image's width and height; exit code 1 on any failure.
#include <cstdio>
#include <exception>
#include <string>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <tiling/pyramid_tiler.hpp>

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s SOURCE.jpg TARGET.tfz [TILE_SIZE [OVERLAP]]\n", argv[0]);
        return 1;
    }
    try {
        cutl::io::windows::unbuffered::file_reader input;
        if (input.open(std::string(argv[1])).failed()) throw std::runtime_error("cannot read the source");
        media::jpeg_decoder decoder(nullptr);
        media::decode_request request;
        request.pixel_format = media::pixel_formats::rgb24;
        cutl::memory_buffer pixels;
        cutl::io::memory_writer decoded(pixels);
        decoder.decode(request, &input, &decoded);

        media::tiling::tiling_options options;
        if (argc > 3) options.tile_size = static_cast<std::uint32_t>(std::stoul(argv[3]));
        if (argc > 4) options.tile_overlap = static_cast<std::uint32_t>(std::stoul(argv[4]));
        media::tiling::pyramid_tiler tiler(nullptr, 2);
        const auto result = tiler.write({decoder.output_info, pixels.data}, argv[2], options);
        std::printf("%u %u\n", result.layout.width, result.layout.height);
        return result.complete ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
