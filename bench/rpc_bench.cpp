// The measure of nesting and size that runs before every JSON-RPC text is
// parsed, beside the parse itself: it should cost a small part of it.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include <cutl/json_text.hpp>

namespace {

std::string sample_call(int kind)
{
    switch (kind) {
    case 0:  // the smallest call
        return R"({"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1})";
    case 1: {  // a record of 1 MiB of text with escapes
        std::string value;
        while (value.size() < (1 << 20)) value += R"(line of text with \"quotes\" and a \\ backslash\n)";
        return R"({"jsonrpc":"2.0","method":"db_put","params":{"dbid":"1","key":"k","value":")" + value +
               R"("},"id":2})";
    }
    default: {  // many small objects
        std::string items;
        for (int i = 0; i < 20000; ++i) items += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"tags":["a","b"]})";
        return R"({"jsonrpc":"2.0","method":"db_batch","params":{"dbid":"1","ops":[)" + items + R"(]},"id":3})";
    }
    }
}

const char* label(int kind) { return kind == 0 ? "ping" : kind == 1 ? "1 MiB string" : "20000 objects"; }

void BM_JsonMeasure(benchmark::State& state)
{
    const std::string text = sample_call(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(cutl::measure_json(text, 512).values);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_JsonMeasure)->Arg(0)->Arg(1)->Arg(2);

void BM_JsonParse(benchmark::State& state)
{
    const std::string text = sample_call(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        benchmark::DoNotOptimize(value.is_discarded());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_JsonParse)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
