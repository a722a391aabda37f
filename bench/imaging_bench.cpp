// Thumbnail (256) and preview (1280) of each 5120 × 2880 test photograph,
// the way an import makes them: read the file, decode at the reduced DCT
// scale that the fitted size allows, fit and write a JPEG file; each output
// from its own decode. vipsthumbnail (Debian package libvips-tools) makes the
// same files from the same photographs. Every iteration handles ten copies
// of the photograph, so that vipsthumbnail's process start, paid once per
// run of ten, weighs as it does in a batch; both sides report per image.
//
// The photographs come from ZANDOR_CORPUS_DIR, else from tests/data.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/size_fitting.hpp>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double quality = 0.75;  // vipsthumbnail's default
constexpr int copies = 10;
constexpr std::uint32_t sides[] = {256, 1280};

using zandor_bench::run;
using zandor_bench::work_folder;

const char* const photo_names[] = {"large/safelanding-5120x2880.jpg", "large/volna-5120x2880-progressive.jpg"};

// Ten copies of the photograph under names of their own, so that no side
// can answer a copy from a cache keyed by the file name.
const std::vector<std::string>& copies_of(int photo)
{
    static std::vector<std::string> made[std::size(photo_names)];
    auto& paths = made[photo];
    if (paths.empty()) {
        const std::string source = zandor_bench::corpus_file(photo_names[photo]);
        if (!fs::exists(source)) return paths;
        for (int i = 0; i < copies; ++i) {
            paths.push_back(work_folder() + "/photo" + std::to_string(photo) + "-" + std::to_string(i) + ".jpg");
            fs::copy_file(source, paths.back(), fs::copy_options::overwrite_existing);
        }
    }
    return paths;
}

// Decodes the photograph for its size fitted into side × side and writes it.
bool make_zandor(const std::string& path, std::uint32_t side, const std::string& target, cutl::memory_buffer& pixels,
                 media::jpeg_decoder& decoder, media::jpeg_encoder& encoder)
{
    cutl::io::windows::unbuffered::file_reader input;
    if (input.open(path).failed()) return false;
    decoder.read_info(&input);
    const media::bitmap_size fitted = media::fit_into({side, side}, decoder.source_info.size(), false);
    if (input.open(path).failed()) return false;
    media::decode_request request;
    request.width = fitted.width;
    request.height = fitted.height;
    pixels.size = 0;
    cutl::io::memory_writer decoded(pixels);
    decoder.decode(request, &input, &decoded);

    media::raster_data_cursor cursor({decoder.output_info, pixels.data});
    media::encode_options options;
    options.mime.id = media::mime_id::jpeg;
    options.width = fitted.width;
    options.height = fitted.height;
    options.quality = quality;
    cutl::io::windows::unbuffered::file_writer output;
    if (output.open(target).failed()) return false;
    encoder.encode(options, cursor, &output);
    return output.commit().ok();
}

void per_image(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * copies);
    state.counters["images"] = copies;
}

void BM_ThumbnailAndPreview_Zandor(benchmark::State& state)
{
    const auto& paths = copies_of(static_cast<int>(state.range(0)));
    if (paths.empty()) {
        state.SkipWithError(("photograph missing: " + std::string(photo_names[state.range(0)])).c_str());
        return;
    }
    cutl::memory_buffer pixels;
    media::jpeg_decoder decoder(nullptr);
    media::jpeg_encoder encoder(nullptr);
    for (auto _ : state) {
        for (const auto& path : paths)
            for (const std::uint32_t side : sides)
                if (!make_zandor(path, side, path + "-zandor-" + std::to_string(side) + ".jpg", pixels, decoder,
                                 encoder)) {
                    state.SkipWithError("zandor failed");
                    return;
                }
    }
    per_image(state);
}

void BM_ThumbnailAndPreview_Vips(benchmark::State& state)
{
    const auto& paths = copies_of(static_cast<int>(state.range(0)));
    if (paths.empty()) {
        state.SkipWithError(("photograph missing: " + std::string(photo_names[state.range(0)])).c_str());
        return;
    }
    // One process per size for all ten copies, as a batch would run it.
    std::vector<std::vector<std::string>> commands;
    for (const std::uint32_t side : sides) {
        std::vector<std::string> args{"vipsthumbnail", "-s", std::to_string(side), "-o",
                                      "%s-vips-" + std::to_string(side) + ".jpg[Q=" +
                                          std::to_string(int(quality * 100)) + "]"};
        args.insert(args.end(), paths.begin(), paths.end());
        commands.push_back(std::move(args));
    }
    for (auto _ : state)
        for (const auto& args : commands)
            if (!run(args)) {
                state.SkipWithError("vipsthumbnail did not run (Debian package libvips-tools)");
                return;
            }
    per_image(state);
}

BENCHMARK(BM_ThumbnailAndPreview_Zandor)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThumbnailAndPreview_Vips)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
