// Thumbnail and preview of a 5120 × 2880 photograph, the way an import makes
// them: read the file, decode (at a reduced DCT scale where the size allows),
// fit into the box and write a JPEG file. vipsthumbnail (Debian package
// libvips-tools) makes the same two files from the same file in the same run.
//
// The photograph comes from ZANDOR_CORPUS_DIR, else from tests/data.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double quality = 0.75;  // vipsthumbnail's default

using zandor_bench::run;
using zandor_bench::work_folder;

const std::string& photo()
{
    static const std::string path = zandor_bench::corpus_file("large/safelanding-5120x2880.jpg");
    return path;
}

// Decodes the photograph for a box of side × side and writes the fitted JPEG.
bool make_zandor(std::uint32_t side, const std::string& target, cutl::memory_buffer& pixels,
                 media::jpeg_decoder& decoder, media::jpeg_encoder& encoder)
{
    cutl::io::windows::unbuffered::file_reader input;
    if (input.open(photo()).failed()) return false;
    media::decode_request request;
    request.width = request.height = side;
    pixels.size = 0;
    cutl::io::memory_writer decoded(pixels);
    decoder.decode(request, &input, &decoded);

    media::raster_data_cursor cursor({decoder.output_info, pixels.data});
    media::encode_options options;
    options.mime.id = media::mime_id::jpeg;
    options.width = options.height = side;
    options.quality = quality;
    cutl::io::windows::unbuffered::file_writer output;
    if (output.open(target).failed()) return false;
    encoder.encode(options, cursor, &output);
    return output.commit().ok();
}

void BM_Thumbnail_Zandor(benchmark::State& state)
{
    if (!fs::exists(photo())) {
        state.SkipWithError(("photograph missing: " + photo()).c_str());
        return;
    }
    const auto side = static_cast<std::uint32_t>(state.range(0));
    const std::string target = work_folder() + "/zandor.jpg";
    cutl::memory_buffer pixels;
    media::jpeg_decoder decoder(nullptr);
    media::jpeg_encoder encoder(nullptr);
    for (auto _ : state) {
        if (!make_zandor(side, target, pixels, decoder, encoder)) {
            state.SkipWithError("zandor failed");
            return;
        }
    }
    state.counters["width"] = encoder.result.info.width;
    state.counters["height"] = encoder.result.info.height;
    state.counters["decoded_width"] = decoder.output_info.width;
}

void BM_Thumbnail_Vips(benchmark::State& state)
{
    if (!fs::exists(photo())) {
        state.SkipWithError(("photograph missing: " + photo()).c_str());
        return;
    }
    const std::string side = std::to_string(state.range(0));
    const std::vector<std::string> args{"vipsthumbnail", photo(), "-s", side,
                                        "-o", work_folder() + "/vips.jpg[Q=" + std::to_string(int(quality * 100)) + "]"};
    if (!run(args)) {
        state.SkipWithError("vipsthumbnail did not run (Debian package libvips-tools)");
        return;
    }
    for (auto _ : state)
        if (!run(args)) {
            state.SkipWithError("vipsthumbnail failed");
            return;
        }
}

// Both outputs of one import item, each from its own decode.
void BM_ThumbnailAndPreview_Zandor(benchmark::State& state)
{
    if (!fs::exists(photo())) {
        state.SkipWithError(("photograph missing: " + photo()).c_str());
        return;
    }
    cutl::memory_buffer pixels;
    media::jpeg_decoder decoder(nullptr);
    media::jpeg_encoder encoder(nullptr);
    for (auto _ : state) {
        if (!make_zandor(256, work_folder() + "/zandor-256.jpg", pixels, decoder, encoder) ||
            !make_zandor(1280, work_folder() + "/zandor-1280.jpg", pixels, decoder, encoder)) {
            state.SkipWithError("zandor failed");
            return;
        }
    }
}

void BM_ThumbnailAndPreview_Vips(benchmark::State& state)
{
    if (!fs::exists(photo())) {
        state.SkipWithError(("photograph missing: " + photo()).c_str());
        return;
    }
    const std::string q = "[Q=" + std::to_string(int(quality * 100)) + "]";
    const std::vector<std::string> thumb{"vipsthumbnail", photo(), "-s", "256", "-o", work_folder() + "/vips-256.jpg" + q};
    const std::vector<std::string> preview{"vipsthumbnail", photo(), "-s", "1280", "-o", work_folder() + "/vips-1280.jpg" + q};
    for (auto _ : state)
        if (!run(thumb) || !run(preview)) {
            state.SkipWithError("vipsthumbnail did not run (Debian package libvips-tools)");
            return;
        }
}

// What vipsthumbnail's time holds besides the work: starting the program
// and the library, measured on a 16 × 16 JPEG.
void BM_Startup_Vips(benchmark::State& state)
{
    const std::string tiny = work_folder() + "/tiny.jpg";
    {
        std::vector<unsigned char> pixels(16 * 16 * 3, 128);
        media::raster_data_cursor cursor({media::bitmap_info({16, 16}, media::pixel_formats::rgb24, 48), pixels.data()});
        media::encode_options options;
        options.mime.id = media::mime_id::jpeg;
        options.quality = quality;
        media::jpeg_encoder encoder(nullptr);
        cutl::io::windows::unbuffered::file_writer output;
        if (output.open(tiny).failed()) {
            state.SkipWithError("cannot write the small JPEG");
            return;
        }
        encoder.encode(options, cursor, &output);
        if (output.commit().failed()) {
            state.SkipWithError("cannot write the small JPEG");
            return;
        }
    }
    const std::vector<std::string> args{"vipsthumbnail", tiny, "-s", "8", "-o", work_folder() + "/tiny-out.jpg"};
    for (auto _ : state)
        if (!run(args)) {
            state.SkipWithError("vipsthumbnail did not run (Debian package libvips-tools)");
            return;
        }
}

BENCHMARK(BM_Thumbnail_Zandor)->Arg(256)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Thumbnail_Vips)->Arg(256)->Arg(1280)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThumbnailAndPreview_Zandor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThumbnailAndPreview_Vips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Startup_Vips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
