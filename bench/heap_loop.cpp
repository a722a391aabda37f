// Blocks of 256 to 512 KiB allocated, written page by page and freed, over
// and over, as the codecs' and the key-value store's working blocks come and
// go: the minor page faults and the time of the loop under one set-up of
// glibc's heap. Each set-up needs a process of its own (bench/bench_heap.sh
// runs them in turn): glibc's thresholds, once set, stay set.
//
//   zandor_heap_loop glibc|threshold|service main|thread [cycles] [blocks a cycle]
//
// glibc: glibc's own set-up, whose thresholds follow the blocks freed;
// threshold: only the mapping threshold of the large blocks set, as the
// service did before it set the trimming with it; service: the service's
// set-up (cutl::share_heap and cutl::map_large_allocations). The loop runs on
// the main thread (the main arena) or on a thread of its own (another arena,
// as the service's work pool has).

#include <sys/resource.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <cutl/heap.hpp>

namespace {

struct figures {
    long faults = 0;
    double milliseconds = 0;
};

long minor_faults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

figures loop(unsigned cycles, unsigned blocks)
{
    std::mt19937 random(47);
    std::uniform_int_distribution<std::size_t> size(256 << 10, (512 << 10) - 1);
    // A small block that stays, as the service always holds some.
    void* lasting = std::malloc(4096);
    const long faults = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char*> held(blocks);
    for (unsigned i = 0; i < cycles; ++i) {
        for (unsigned char*& block : held) {
            const std::size_t bytes = size(random);
            block = static_cast<unsigned char*>(std::malloc(bytes));
            if (!block) std::abort();
            for (std::size_t at = 0; at < bytes; at += 4096) block[at] = static_cast<unsigned char>(i);
            asm volatile("" : : "r"(block) : "memory");
        }
        for (unsigned char* block : held) std::free(block);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::free(lasting);
    return {minor_faults() - faults, took.count()};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s glibc|threshold|service main|thread [cycles] [blocks a cycle]\n", argv[0]);
        return 2;
    }
    const std::string_view setup = argv[1];
    const bool on_thread = std::string_view(argv[2]) == "thread";
    const unsigned cycles = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 20000;
    const unsigned blocks = argc > 4 ? std::max(1u, static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10))) : 1;
    if (setup == "threshold") {
        (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(cutl::large_block_min));
    } else if (setup == "service") {
        cutl::share_heap();
        cutl::map_large_allocations();
    } else if (setup != "glibc") {
        std::fprintf(stderr, "unknown set-up: %s\n", argv[1]);
        return 2;
    }
    figures made;
    if (on_thread) {
        std::thread worker([&] { made = loop(cycles, blocks); });
        worker.join();
    } else {
        made = loop(cycles, blocks);
    }
    std::printf("%s %s %u cycles of %u: %ld faults, %.1f ms\n", argv[1], argv[2], cycles, blocks, made.faults,
                made.milliseconds);
    return 0;
}
