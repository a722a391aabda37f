// The tile file of a 5120 × 2880 photograph (tile size 256, overlap 1, JPEG
// quality 96, stored entries) beside `vips dzsave` (Debian package
// libvips-tools) writing the same pyramid into a stored zip from the same
// file. The two run in turn, one after the other in each iteration, so that
// a busy machine slows both alike; the counters are medians over the
// iterations:
//   zandor_ms  read and decode the JPEG, then cut and write the tile file
//   tiles_ms   the tile file alone, from pixels already decoded (an import
//              decodes once for thumbnail, preview and tiles)
//   vips_ms    the whole dzsave run, program start included
// BM_TileFile_FromPixels times the tile file alone by number of threads.
//
// The photographs come from ZANDOR_CORPUS_DIR, else from tests/data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <tiling/pyramid_tiler.hpp>

#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;

using zandor_bench::run;
using zandor_bench::work_folder;

const char* const photos[] = {"safelanding-5120x2880.jpg", "volna-5120x2880-progressive.jpg"};

std::string photo(std::size_t index) { return zandor_bench::corpus_file(std::string("large/") + photos[index]); }

bool decode(const std::string& path, media::jpeg_decoder& decoder, cutl::memory_buffer& pixels)
{
    cutl::io::windows::unbuffered::file_reader input;
    if (input.open(path).failed()) return false;
    media::decode_request request;
    request.pixel_format = media::pixel_formats::rgb24;
    pixels.size = 0;
    cutl::io::memory_writer decoded(pixels);
    decoder.decode(request, &input, &decoded);
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_TileFile_BesideVips(benchmark::State& state)
{
    const std::string source = photo(static_cast<std::size_t>(state.range(0)));
    if (!fs::exists(source)) {
        state.SkipWithError(("photograph missing: " + source).c_str());
        return;
    }
    const std::string target = work_folder() + "/zandor.tfz";
    const std::string vips_target = work_folder() + "/vips";
    const std::vector<std::string> vips{"vips",        "dzsave", source, vips_target,       "--tile-size", "256",
                                        "--overlap",   "1",      "--container", "zip", "--compression", "0",
                                        "--suffix",    ".jpg[Q=96]"};
    media::jpeg_decoder decoder(nullptr);
    cutl::memory_buffer pixels;
    media::tiling::pyramid_tiler tiler;
    const media::tiling::tiling_options options;  // 256, 1, 0.96
    std::vector<double> zandor_ms, tiles_ms, vips_ms;
    std::uint64_t tile_file_size = 0;

    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!decode(source, decoder, pixels)) {
            state.SkipWithError("cannot read the photograph");
            return;
        }
        const auto tiles_start = std::chrono::steady_clock::now();
        const media::bitmap_data image{decoder.output_info, pixels.data};
        tile_file_size = tiler.write(image, target, options).file_size;
        tiles_ms.push_back(milliseconds_since(tiles_start));
        zandor_ms.push_back(milliseconds_since(start));
        state.SetIterationTime(zandor_ms.back() / 1000);

        start = std::chrono::steady_clock::now();
        if (!run(vips)) {
            state.SkipWithError("vips dzsave did not run (Debian package libvips-tools)");
            return;
        }
        vips_ms.push_back(milliseconds_since(start));
        fs::remove(vips_target + ".zip");
    }
    state.counters["zandor_ms"] = median(zandor_ms);
    state.counters["tiles_ms"] = median(tiles_ms);
    state.counters["vips_ms"] = median(vips_ms);
    state.counters["tfz_MiB"] = static_cast<double>(tile_file_size) / (1 << 20);
    state.SetLabel(photos[state.range(0)]);
}

// The tile file alone from decoded pixels, by number of tiler threads.
void BM_TileFile_FromPixels(benchmark::State& state)
{
    const std::string source = photo(0);
    media::jpeg_decoder decoder(nullptr);
    cutl::memory_buffer pixels;
    if (!fs::exists(source) || !decode(source, decoder, pixels)) {
        state.SkipWithError(("photograph missing: " + source).c_str());
        return;
    }
    const media::bitmap_data image{decoder.output_info, pixels.data};
    media::tiling::pyramid_tiler tiler(nullptr, static_cast<unsigned>(state.range(0)));
    const std::string target = work_folder() + "/pixels.tfz";
    for (auto _ : state) tiler.write(image, target, media::tiling::tiling_options());
}

BENCHMARK(BM_TileFile_FromPixels)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileFile_BesideVips)->DenseRange(0, 1)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
