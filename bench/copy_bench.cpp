// File copy throughput: the plain copier beside cp(1) on the same 1 GiB file,
// in the same folder, alternating so that both meet the same cache state.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <cutl/file_copier.hpp>

#include "bench_support.hpp"

namespace {

// Times copies of one 1 GiB source file to a target in the same work folder, through the library's
// copier and through the cp command. The source is made on first use, before the timed loop
// starts, and both benchmarks then share it. Each iteration removes the target first, so that the
// copy has to create its file anew, and that removal is part of the measured time.
constexpr std::uint64_t file_size = 1ull << 30;

// Incompressible content, written once into the benchmarks' work folder.
const std::string& source_file()
{
    static const std::string path = [] {
        std::string made = zandor_bench::work_folder() + "/copy-source";
        const int fd = ::open(made.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        std::vector<unsigned char> block(1 << 20);
        std::mt19937_64 gen(1);
        // 1 GiB in blocks of 1 MiB makes 1,024 writes. file_size has to stay a multiple of the
        // block, or the file would outgrow the size from which the throughput is computed.
        for (std::uint64_t done = 0; done < file_size; done += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const std::uint64_t v = gen();
                std::memcpy(&block[i], &v, 8);
            }
            // A short write aborts just as a failed one does, and so does the -1 that write
            // returns when open gave no descriptor.
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        }
        ::close(fd);
        return made;
    }();
    return path;
}

void BM_FileCopy_Zandor(benchmark::State& state)
{
    const std::string& source = source_file();
    const std::string target = zandor_bench::work_folder() + "/copy-target";
    auto copier = cutl::windows::make_unbuffered_file_copier(nullptr);
    for (auto _ : state) {
        std::filesystem::remove(target);
        auto context = std::make_shared<cutl::filecopy_context>();
        if (copier->run(context, source, target).failed()) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

void BM_FileCopy_cp(benchmark::State& state)
{
    const std::string& source = source_file();
    const std::string target = zandor_bench::work_folder() + "/copy-target";
    const std::string command = "cp '" + source + "' '" + target + "'";
    for (auto _ : state) {
        std::filesystem::remove(target);
        // system starts a shell to run cp, so process start counts in the measured time.
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

BENCHMARK(BM_FileCopy_Zandor)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCopy_cp)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
