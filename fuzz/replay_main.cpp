// Runs a harness without libFuzzer, under the test build's sanitizers: over
// every file of the folders it is given, and over variants of each made the
// same way every run (cut short, a byte changed here and there), which keep
// a little of what open-ended fuzzing (`make fuzz`) finds in every test run.
// The first input that a sanitizer or a check stops on is named on stderr,
// with the variant, so that it can be made again.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// How many cuts and changed bytes a seed gets; a seed shorter than that
// gets one of each per byte.
constexpr std::size_t cuts = 24;
constexpr std::size_t changes = 48;

const char* current_name = "";
std::size_t current_variant = 0;

void run(const std::vector<std::uint8_t>& input, std::size_t variant)
{
    current_variant = variant;
    // A copy of its own, so that the sanitizer sees a read past its end.
    const std::vector<std::uint8_t> copy(input);
    (void)LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

std::size_t replay(const std::string& name, const std::vector<std::uint8_t>& seed)
{
    current_name = name.c_str();
    std::size_t variant = 0;
    run(seed, variant++);
    const std::size_t size = seed.size();
    for (std::size_t i = 0; i < cuts && i < size; ++i) {
        const std::vector<std::uint8_t> cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(size * i / cuts));
        run(cut, variant++);
    }
    // Bytes near the start (headers, lengths) change more often than the rest.
    for (std::size_t i = 0; i < changes && i < size; ++i) {
        const std::size_t at = i < changes / 2 ? i : size * (i - changes / 2) / (changes / 2);
        for (const std::uint8_t to : {std::uint8_t(seed[at] ^ 0xff), std::uint8_t(0), std::uint8_t(0x7f)}) {
            std::vector<std::uint8_t> changed(seed);
            changed[at] = to;
            run(changed, variant++);
        }
    }
    return variant;
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    __sanitizer_set_death_callback([] {
        std::fprintf(stderr, "stopped on %s, variant %zu\n", current_name, current_variant);
    });
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path given(argv[i]);
        if (std::filesystem::is_directory(given)) {
            for (const auto& entry : std::filesystem::directory_iterator(given))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else {
            inputs.push_back(given);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    // Without seeds, the empty input and bytes of every value.
    if (inputs.empty()) {
        std::vector<std::uint8_t> all(256);
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
        std::fprintf(stderr, "no seeds: %zu runs over every byte value\n", replay("(bytes 0-255)", all));
        return 0;
    }
    std::size_t runs = 0;
    for (const auto& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> seed{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        runs += replay(path.string(), seed);
    }
    std::fprintf(stderr, "%zu seeds, %zu runs\n", inputs.size(), runs);
    return 0;
}
