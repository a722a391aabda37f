// Directory listing: the listing task over one folder of 100,000 files,
// beside find(1) printing name, size and time of the same folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mediacat/dir_task.hpp>

namespace {

// Compares the time to list one large flat folder through the listing task with that of the find
// command. The folder is filled once, on first use and outside the timed loops, and all three
// benchmarks read it. For the task, a sink collects the entries and can cancel the walk through
// its context after a given number, which gives the first-page figure. Both full listings report
// how many entries they saw.
constexpr int file_count = 100000;

const std::string& listing_folder()
{
    static const std::string folder = [] {
        const char* base = std::getenv("ZANDOR_BENCH_DIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zandor-dir-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        char name[32];
        for (int i = 0; i < file_count; ++i) {
            // 7919 shares no factor with 100,000, so each number from 0 to 99,999 comes up exactly
            // once: i = 1 gives 007919, i = 13 gives 002947. The largest product, 99,999 × 7919 =
            // 791,892,081, still fits an int.
            std::snprintf(name, sizeof name, "/IMG_%06d.JPG", (i * 7919) % file_count);  // not created in name order
            const int fd = ::open((pattern + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            if (fd < 0) std::abort();
            // Sizes run from 1 to 16 bytes. The name has 15 characters, so the longest write takes
            // in its terminating zero and stays inside the buffer.
            if (::write(fd, name, 1 + i % 16) < 0) std::abort();
            ::close(fd);
        }
        std::atexit([] { std::filesystem::remove_all(listing_folder()); });
        return pattern;
    }();
    return folder;
}

// Keeps the entries as the directory procedure does: appended under a lock.
class keep_entries : public media::cataloging::dir_output_sink {
public:
    // Room for the files and the root, so that the vector does not have to grow while the lock is
    // held.
    explicit keep_entries(std::size_t stop_at) : stop_at_(stop_at) { entries.reserve(file_count + 1); }
    void append_output(const std::shared_ptr<media::cataloging::dir_entry>& entry) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.push_back(entry);
        // The size grows by one under the lock, so it equals stop_at once at most. With stop_at 0
        // it never matches, as the size is already 1 at the first check.
        if (entries.size() == stop_at_) context->cancelled = true;
    }
    void walk_finished() override {}

    std::vector<std::shared_ptr<media::cataloging::dir_entry>> entries;
    // Not owned. It is set after construction, because the context is made from the sink, and must
    // be set before the task runs whenever stop_at is not 0.
    media::cataloging::dir_context* context = nullptr;

private:
    std::mutex mutex_;
    std::size_t stop_at_;
};

// stop_at: the walk ends once that many entries arrived (0: never), which
// measures how soon the first page of a listing is there.
void run_listing(benchmark::State& state, std::size_t stop_at)
{
    auto settings = std::make_shared<media::cataloging::dir_settings>();
    settings->source = std::u16string(listing_folder().begin(), listing_folder().end());
    settings->file_filter = cutl::dual_string(".*");
    std::size_t listed = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<keep_entries>(stop_at);
        auto context = media::cataloging::make_dir_context(sink, settings, nullptr);
        sink->context = context.get();
        auto task = std::make_shared<media::cataloging::dir_task_impl>(context);
        task->run(nullptr);
        listed = sink->entries.size();
    }
    // Checks the last iteration only. A full listing needs 100,001 entries and the first page 101;
    // more are accepted, since entries may still arrive after the cancelling one.
    if (listed < (stop_at ? stop_at : file_count + 1)) state.SkipWithError("listing incomplete");
    state.counters["entries"] = static_cast<double>(listed);
}

void BM_DirListing_Zandor(benchmark::State& state)
{
    run_listing(state, 0);
    state.SetItemsProcessed(state.iterations() * file_count);
}

void BM_DirListing_FirstPage100(benchmark::State& state)
{
    run_listing(state, 101);  // the root and 100 files
}

void BM_DirListing_find(benchmark::State& state)
{
    // The doubled backslash leaves \n for find to interpret. With -maxdepth 1 find also prints the
    // folder itself, so a full run gives 100,001 lines.
    const std::string command = "find '" + listing_folder() + "' -maxdepth 1 -printf '%f %s %T@\\n'";
    std::vector<char> buffer(1 << 16);
    std::size_t lines = 0;
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("find failed");
            break;
        }
        // Reset for each run, so that the counter shows one listing and not the sum.
        lines = 0;
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
        if (::pclose(pipe) != 0) state.SkipWithError("find failed");
    }
    state.counters["entries"] = static_cast<double>(lines);
    state.SetItemsProcessed(state.iterations() * file_count);
}

BENCHMARK(BM_DirListing_Zandor)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirListing_FirstPage100)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirListing_find)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
