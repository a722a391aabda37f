// String building and UTF-8/UTF-16 conversion, each beside a reference:
// std::string for building, ICU for conversion.
#include <benchmark/benchmark.h>

#include <string>

#include <unicode/ustring.h>

#include <cutl/encoding.hpp>
#include <cutl/string_builder.hpp>

namespace {

// Appends whole phrases until 1 MiB is reached, so the text runs slightly over and no character is
// cut at the end. The 50-byte ASCII phrase goes in 20972 times, for 1048600 bytes. The other
// phrase mixes characters of one, two, three and four bytes, the last becoming a surrogate pair in
// UTF-16.
std::string sample_text(bool ascii)
{
    std::string s;
    while (s.size() < (1 << 20)) s += ascii ? "IMG_20240131_235959.jpg /home/user/Pictures/2024/ " : "Ærøskøbing – Привет мир – 東京 😀 ";
    return s;
}

void BM_StringBuilder_SmallAppends(benchmark::State& state)
{
    cutl::string_builder sb(65001);
    for (auto _ : state) {
        sb.clear();
        for (int i = 0; i < 1000; ++i) {
            sb.append("\"name\":\"").append_int(i).append(',').append_uint64(1234567890123ull);
        }
        benchmark::DoNotOptimize(sb.text.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sb.length()));
}
BENCHMARK(BM_StringBuilder_SmallAppends);

void BM_StdString_SmallAppends(benchmark::State& state)
{
    std::string s;
    for (auto _ : state) {
        s.clear();
        for (int i = 0; i < 1000; ++i) {
            s.append("\"name\":\"").append(std::to_string(i)).append(1, ',').append(std::to_string(1234567890123ull));
        }
        benchmark::DoNotOptimize(s.data());
    }
    // Each pass builds the same text, so the length left by the last one stands for all: 8000
    // bytes of names, 2890 of counter digits, 1000 commas and 13000 of the constant, 24890 in
    // total.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_StdString_SmallAppends);

void BM_Utf8ToUtf16_Zandor(benchmark::State& state)
{
    const std::string text = sample_text(state.range(0) != 0);
    // One unit per input byte is enough, since no UTF-8 sequence yields more UTF-16 units than it
    // has bytes; ASCII fills the buffer exactly.
    std::u16string out(text.size(), u'\0');
    for (auto _ : state) {
        auto n = cutl::encoding::multibyte_to_utf16(65001, text.data(), text.size(), out.data(), out.size());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(state.range(0) ? "ascii" : "mixed");
}
BENCHMARK(BM_Utf8ToUtf16_Zandor)->Arg(1)->Arg(0);

void BM_Utf8ToUtf16_ICU(benchmark::State& state)
{
    const std::string text = sample_text(state.range(0) != 0);
    std::u16string out(text.size(), u'\0');
    for (auto _ : state) {
        int32_t n = 0;
        // Reset on every pass, because ICU functions return at once when handed an error code that
        // already holds a failure.
        UErrorCode err = U_ZERO_ERROR;
        u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, text.data(),
                             static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(state.range(0) ? "ascii" : "mixed");
}
BENCHMARK(BM_Utf8ToUtf16_ICU)->Arg(1)->Arg(0);

void BM_Utf16ToUtf8_Zandor(benchmark::State& state)
{
    const std::u16string text = cutl::encoding::to_utf16(sample_text(state.range(0) != 0));
    // A single UTF-16 unit becomes at most three bytes, and a surrogate pair four for its two
    // units, so three per unit always fits.
    std::string out(text.size() * 3, '\0');
    for (auto _ : state) {
        auto n = cutl::encoding::utf16_to_multibyte(65001, text.data(), text.size(), out.data(), out.size());
        benchmark::DoNotOptimize(n);
    }
    // Throughput counts input bytes, two per UTF-16 unit, so the same ASCII text counts double
    // here compared with the UTF-8 to UTF-16 direction.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
    state.SetLabel(state.range(0) ? "ascii" : "mixed");
}
BENCHMARK(BM_Utf16ToUtf8_Zandor)->Arg(1)->Arg(0);

void BM_Utf16ToUtf8_ICU(benchmark::State& state)
{
    // Converted before timing starts, by the same call as in the benchmark above, so both
    // converters read identical input.
    const std::u16string text = cutl::encoding::to_utf16(sample_text(state.range(0) != 0));
    std::string out(text.size() * 3, '\0');
    for (auto _ : state) {
        int32_t n = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, text.data(),
                           static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
    state.SetLabel(state.range(0) ? "ascii" : "mixed");
}
BENCHMARK(BM_Utf16ToUtf8_ICU)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
