// Key-value store overhead: put and get through media::ldb::database beside
// the same calls on leveldb directly, each on its own fresh database with the
// same keys, values and write options; and gets of small values while a
// thread reads large ones from the same store.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <medialdb/medialdb.hpp>

namespace {

constexpr int key_space = 10000;
const std::string value(100, 'v');

std::string make_folder(const char* what)
{
    const char* base = std::getenv("ZANDOR_BENCH_DIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zandor-ldb-bench-" + what + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
}

std::string key_of(std::int64_t i)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "key%08lld", static_cast<long long>(i % key_space));
    return buffer;
}

struct ours {
    explicit ours(std::string in = make_folder("ours")) : folder(std::move(in)) {}

    std::string folder;
    std::shared_ptr<media::ldb::engine> engine = std::make_shared<media::ldb::engine>();
    std::shared_ptr<media::ldb::database> db = engine->open(folder + "/db", folder + "/logs", "bench");

    ~ours()
    {
        db.reset();
        engine.reset();
        std::filesystem::remove_all(folder);
    }
    void put(const std::string& key, media::ldb::sync_mode mode)
    {
        media::ldb::op_result r;
        db->put(key, value, mode, r);
    }
    bool get(const std::string& key, std::string& out)
    {
        media::ldb::op_result r;
        db->get(key, out, r);
        return r.status == 200;
    }
};

struct direct {
    explicit direct(std::string in = make_folder("direct")) : folder(std::move(in)) {}

    std::string folder;
    std::unique_ptr<leveldb::DB> db = [this] {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* raw = nullptr;
        if (!leveldb::DB::Open(options, folder + "/db", &raw).ok()) std::abort();
        return std::unique_ptr<leveldb::DB>(raw);
    }();

    ~direct()
    {
        db.reset();
        std::filesystem::remove_all(folder);
    }
    void put(const std::string& key, media::ldb::sync_mode mode)
    {
        leveldb::WriteOptions options;
        options.sync = mode != media::ldb::sync_off;
        if (!db->Put(options, key, value).ok()) std::abort();
    }
    bool get(const std::string& key, std::string& out) { return db->Get(leveldb::ReadOptions(), key, &out).ok(); }
};

template <class Store>
void BM_Put(benchmark::State& state)
{
    Store store;
    const auto mode = static_cast<media::ldb::sync_mode>(state.range(0));
    std::int64_t i = 0;
    for (auto _ : state) store.put(key_of(i++), mode);
    state.SetItemsProcessed(state.iterations());
}

template <class Store>
void BM_Get(benchmark::State& state)
{
    Store store;
    for (int i = 0; i < key_space; ++i) store.put(key_of(i), media::ldb::sync_off);
    std::string out;
    std::int64_t i = 0;
    for (auto _ : state) {
        if (!store.get(key_of(i), out)) state.SkipWithError("key missing");
        i += 7919;  // a stride that visits the keys out of order
    }
    state.SetItemsProcessed(state.iterations());
}

// Argument: the sync mode, 1 asynchronous (the operating system's cache),
// 2 synchronous (the default of the store).
BENCHMARK(BM_Put<ours>)->Name("LdbPut/medialdb")->Arg(media::ldb::sync_off)->Arg(media::ldb::sync_on);
BENCHMARK(BM_Put<direct>)->Name("LdbPut/leveldb")->Arg(media::ldb::sync_off)->Arg(media::ldb::sync_on);
BENCHMARK(BM_Get<ours>)->Name("LdbGet/medialdb");
BENCHMARK(BM_Get<direct>)->Name("LdbGet/leveldb");

// The same operations with a fixed count, so that bench/bench_ldb_rpc.sh can
// set them beside exactly as many calls through /rpc. The counts come from
// ZANDOR_LDB_OPS and ZANDOR_LDB_SYNC_OPS (synchronous puts wait for the disk).
benchmark::IterationCount count_from(const char* name, benchmark::IterationCount fallback)
{
    const char* text = std::getenv(name);
    const long long n = text ? std::atoll(text) : 0;
    return n > 0 ? n : fallback;
}
const benchmark::IterationCount fixed_ops = count_from("ZANDOR_LDB_OPS", 20000);
const benchmark::IterationCount fixed_sync_ops = count_from("ZANDOR_LDB_SYNC_OPS", 1000);

BENCHMARK(BM_Put<ours>)->Name("LdbPutOps/medialdb")->Arg(media::ldb::sync_off)->Iterations(fixed_ops);
BENCHMARK(BM_Put<ours>)->Name("LdbPutOps/medialdb")->Arg(media::ldb::sync_on)->Iterations(fixed_sync_ops);
BENCHMARK(BM_Put<direct>)->Name("LdbPutOps/leveldb")->Arg(media::ldb::sync_off)->Iterations(fixed_ops);
BENCHMARK(BM_Put<direct>)->Name("LdbPutOps/leveldb")->Arg(media::ldb::sync_on)->Iterations(fixed_sync_ops);
BENCHMARK(BM_Get<ours>)->Name("LdbGetOps/medialdb")->Iterations(fixed_ops);
BENCHMARK(BM_Get<direct>)->Name("LdbGetOps/leveldb")->Iterations(fixed_ops);

// A store of small values beside large ones, written by leveldb and then
// reopened, so that every value is read from leveldb's tables: 20,000 values
// of 100 bytes (some 2 MB, within the 8 MiB that leveldb's cache of blocks
// keeps) and 8 values of 1 MiB.
constexpr int mixed_small = 20000;
constexpr int mixed_large = 8;

std::string mixed_small_key(std::int64_t i)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "s%08lld", static_cast<long long>(i % mixed_small));
    return buffer;
}

std::string mixed_large_key(std::int64_t i) { return "large" + std::to_string(i % mixed_large); }

std::string mixed_folder()
{
    const std::string folder = make_folder("mixed");
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, folder + "/db", &raw).ok()) std::abort();
    const std::unique_ptr<leveldb::DB> db(raw);
    for (int i = 0; i < mixed_small; ++i)
        if (!db->Put(leveldb::WriteOptions(), mixed_small_key(i), value).ok()) std::abort();
    for (int i = 0; i < mixed_large; ++i)
        if (!db->Put(leveldb::WriteOptions(), mixed_large_key(i), std::string(1 << 20, 'a' + i)).ok()) std::abort();
    db->CompactRange(nullptr, nullptr);
    return folder;
}

struct mixed_ours : ours {
    mixed_ours() : ours(mixed_folder()) {}
};

struct mixed_direct : direct {
    mixed_direct() : direct(mixed_folder()) {}
};

// Argument: 1 while another thread reads the large values one after
// another, 0 alone.
template <class Store>
void BM_MixedGet(benchmark::State& state)
{
    static Store store;  // made once: filling it takes seconds
    std::string out;
    for (int i = 0; i < mixed_small; ++i) store.get(mixed_small_key(i), out);
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> large_reads{0};
    std::thread reader;
    if (state.range(0) != 0) {
        reader = std::thread([&] {
            std::string large;
            for (std::int64_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
                store.get(mixed_large_key(i), large);
                large_reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::int64_t i = 0;
    for (auto _ : state) {
        if (!store.get(mixed_small_key(i), out)) state.SkipWithError("key missing");
        i += 7919;
    }
    done = true;
    if (reader.joinable()) reader.join();
    state.SetItemsProcessed(state.iterations());
    state.counters["large_reads"] = static_cast<double>(large_reads.load());
}

BENCHMARK(BM_MixedGet<mixed_ours>)->Name("LdbMixedGet/medialdb")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_MixedGet<mixed_direct>)->Name("LdbMixedGet/leveldb")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
