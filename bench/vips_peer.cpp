// The in-process peer of the review benchmark (bench_review.sh): libvips,
// loaded once and kept warm, makes what `vipsthumbnail -s 200`,
// `vipsthumbnail -s 1024` and `vips dzsave --container zip --compression 0`
// make, with the same settings, without a process start for each.
//
//   zandor_vips_peer THUMB_THREADS TILE_THREADS OUTPUT_FOLDER
//
// Reads one photograph's path a line from standard input and answers, a line
// each, the milliseconds the three outputs took. libvips' operation cache is
// off, so that no round is answered from an earlier one; the threads are set
// before each output, as the benchmark matches them to zandor's for that step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <vips/vips8>

namespace {

using vips::VImage;

void thumbnail(const std::string& source, int side, const std::string& target)
{
    VImage::thumbnail(source.c_str(), side, VImage::option()->set("height", side))
        .jpegsave(target.c_str(), VImage::option()->set("Q", 100));
}

}  // namespace

int main(int argc, char** argv)
{
    if (VIPS_INIT(argv[0])) vips_error_exit(nullptr);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s THUMB_THREADS TILE_THREADS OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const int thumb_threads = std::atoi(argv[1]);
    const int tile_threads = std::atoi(argv[2]);
    const std::filesystem::path out = argv[3];
    vips_cache_set_max(0);
    const std::string tile_file = (out / "peer-tiles.zip").string();
    std::string source;
    while (std::getline(std::cin, source)) {
        std::filesystem::remove(tile_file);
        const auto started = std::chrono::steady_clock::now();
        try {
            vips_concurrency_set(thumb_threads);
            thumbnail(source, 200, (out / "peer_t.jpg").string());
            thumbnail(source, 1024, (out / "peer_p.jpg").string());
            vips_concurrency_set(tile_threads);
            // Read in one pass from top to bottom, as the vips command reads it.
            VImage::new_from_file(source.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
                .dzsave(tile_file.c_str(), VImage::option()
                                               ->set("tile_size", 256)
                                               ->set("overlap", 1)
                                               ->set("container", VIPS_FOREIGN_DZ_CONTAINER_ZIP)
                                               ->set("compression", 0)
                                               ->set("suffix", ".jpg[Q=96]"));
        } catch (const vips::VError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - started;
        std::printf("%.3f\n", spent.count());
        std::fflush(stdout);
    }
    vips_shutdown();
    return 0;
}
