// The in-process peer of the review and scan benchmarks (bench_review.sh,
// bench_scan.sh): libvips makes what `vipsthumbnail -s 200`,
// `vipsthumbnail -s 1024` and `vips dzsave --container zip --compression 0`
// make, with the same settings, without a process start for each.
//
//   zandor_vips_peer THUMB_THREADS TILE_THREADS OUTPUT_FOLDER
//
// Reads one photograph's path a line from standard input and answers, a line
// each, the milliseconds the three outputs took: the library stays loaded and
// warm from line to line. The threads are set before
// each output, as the benchmark matches them to zandor's for that step.
//
//   zandor_vips_peer --workers N OUTPUT_FOLDER
//
// Reads every path from standard input first, then N threads take the next
// photograph in turn, each making the three outputs with one libvips thread,
// as a batch of files is shared out among processors, and never enlarging a
// smaller photograph (as zandor does not); answers one line, the
// milliseconds from the first photograph to the end of the last.
//
// libvips' operation cache is off in both modes, so that nothing is answered
// from an earlier photograph or round.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

namespace {

using vips::VImage;
using Clock = std::chrono::steady_clock;

void thumbnail(const std::string& source, int side, const std::string& target, VipsSize size = VIPS_SIZE_BOTH)
{
    VImage::thumbnail(source.c_str(), side, VImage::option()->set("height", side)->set("size", size))
        .jpegsave(target.c_str(), VImage::option()->set("Q", 100));
}

void tiles(const std::string& source, const std::string& tile_file)
{
    // Read in one pass from top to bottom, as the vips command reads it.
    VImage::new_from_file(source.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL))
        .dzsave(tile_file.c_str(), VImage::option()
                                       ->set("tile_size", 256)
                                       ->set("overlap", 1)
                                       ->set("container", VIPS_FOREIGN_DZ_CONTAINER_ZIP)
                                       ->set("compression", 0)
                                       ->set("suffix", ".jpg[Q=96]"));
}

double milliseconds_since(Clock::time_point started)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

int one_by_one(int thumb_threads, int tile_threads, const std::filesystem::path& out)
{
    const std::string tile_file = (out / "peer-tiles.zip").string();
    std::string source;
    while (std::getline(std::cin, source)) {
        std::filesystem::remove(tile_file);
        const auto started = Clock::now();
        try {
            vips_concurrency_set(thumb_threads);
            thumbnail(source, 200, (out / "peer_t.jpg").string());
            thumbnail(source, 1024, (out / "peer_p.jpg").string());
            vips_concurrency_set(tile_threads);
            tiles(source, tile_file);
        } catch (const vips::VError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        std::printf("%.3f\n", milliseconds_since(started));
        std::fflush(stdout);
    }
    return 0;
}

int in_workers(int workers, const std::filesystem::path& out)
{
    std::vector<std::string> sources;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) sources.push_back(line);
    vips_concurrency_set(1);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto started = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            const std::string name = (out / ("worker" + std::to_string(w))).string();
            const std::string tile_file = name + "-tiles.zip";
            for (std::size_t i; !failed && (i = next++) < sources.size();) {
                try {
                    // Smaller photographs keep their size, as zandor keeps it.
                    thumbnail(sources[i], 200, name + "_t.jpg", VIPS_SIZE_DOWN);
                    thumbnail(sources[i], 1024, name + "_p.jpg", VIPS_SIZE_DOWN);
                    // dzsave fails on the zip of the worker's previous photograph.
                    std::filesystem::remove(tile_file);
                    tiles(sources[i], tile_file);
                } catch (const vips::VError& e) {
                    std::fprintf(stderr, "%s: %s\n", sources[i].c_str(), e.what());
                    failed = true;
                }
            }
            // Frees what libvips keeps for this thread.
            vips_thread_shutdown();
        });
    }
    for (auto& thread : threads) thread.join();
    if (failed) return 1;
    std::printf("%.3f\n", milliseconds_since(started));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (VIPS_INIT(argv[0])) vips_error_exit(nullptr);
    vips_cache_set_max(0);
    int status = 2;
    if (argc == 4 && std::string(argv[1]) == "--workers" && std::atoi(argv[2]) > 0)
        status = in_workers(std::atoi(argv[2]), argv[3]);
    else if (argc == 4 && argv[1][0] != '-')
        status = one_by_one(std::atoi(argv[1]), std::atoi(argv[2]), argv[3]);
    else
        std::fprintf(stderr, "usage: %s THUMB_THREADS TILE_THREADS OUTPUT_FOLDER\n"
                             "       %s --workers N OUTPUT_FOLDER\n", argv[0], argv[0]);
    vips_shutdown();
    return status;
}
