// Key-value store overhead: put and get through media::ldb::database beside
// the same calls on leveldb directly, each on its own fresh database with the
// same keys, values and write options.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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
    std::string folder = make_folder("ours");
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
    std::string folder = make_folder("direct");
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

}  // namespace
