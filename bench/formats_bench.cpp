// Decoding a 5120 × 2880 TIFF (LZW) and BMP (24-bit), and rendering a PDF
// page into a box of 1024 pixels, beside `vips copy` (TIFF and BMP into a
// vips file) and vipsthumbnail (the PDF page, through poppler) on the same
// files (Debian package libvips-tools). The files are made once from the
// large photograph: TIFF and BMP by ImageMagick's convert, the PDF around
// the photograph's own JPEG data.
//
// Each benchmark runs the two programs in turn, round after round, and
// reports the median time of each in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <imaging/bmp_codec.hpp>
#include <imaging/mupdf_codec.hpp>
#include <imaging/tiff_codec.hpp>

#include "bench_support.hpp"
#include "pdf_writer.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int rounds = 7;

const std::string& photo()
{
    static const std::string path = zandor_bench::corpus_file("large/safelanding-5120x2880.jpg");
    return path;
}

// ImageMagick's converter, under Debian's versioned name first.
bool convert(std::vector<std::string> args)
{
    args.insert(args.begin(), "convert-im6.q16");
    if (zandor_bench::run(args)) return true;
    args.front() = "convert";
    return zandor_bench::run(args);
}

// A one-page PDF of 1280 × 720 points showing the photograph.
bool write_pdf(const std::string& path)
{
    std::ifstream in(photo(), std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (jpeg.empty()) return false;
    std::ofstream file(path, std::ios::binary);
    file << pdf_test::pdf_text({{1280, 720, "q 1280 0 0 720 0 0 cm /Im1 Do Q", "<< /XObject << /Im1 5 0 R >> >>"}},
                               pdf_test::pdf_jpeg_image(jpeg, 5120, 2880));
    return static_cast<bool>(file);
}

// The three files, made on first use; empty when one could not be made.
struct files {
    std::string tiff;
    std::string bmp;
    std::string pdf;
};

const files& test_files()
{
    static const files made = [] {
        files f;
        const std::string folder = zandor_bench::work_folder();
        if (convert({photo(), "-compress", "lzw", folder + "/photo.tif"})) f.tiff = folder + "/photo.tif";
        if (convert({photo(), "-type", "truecolor", "BMP3:" + folder + "/photo.bmp"})) f.bmp = folder + "/photo.bmp";
        if (write_pdf(folder + "/photo.pdf")) f.pdf = folder + "/photo.pdf";
        return f;
    }();
    return made;
}

double milliseconds(const std::function<bool()>& work, bool& ok)
{
    const auto start = std::chrono::steady_clock::now();
    ok = work() && ok;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs both sides in turn and reports their medians.
void side_by_side(benchmark::State& state, const std::function<bool()>& zandor, const std::function<bool()>& vips)
{
    std::vector<double> ours;
    std::vector<double> theirs;
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0; i < rounds && ok; ++i) {
            ours.push_back(milliseconds(zandor, ok));
            theirs.push_back(milliseconds(vips, ok));
        }
    }
    if (!ok) {
        state.SkipWithError("a run failed (vips from libvips-tools, convert from imagemagick)");
        return;
    }
    state.counters["zandor_ms"] = median(ours);
    state.counters["vips_ms"] = median(theirs);
}

template <class Decoder>
bool decode(const std::string& path, const media::decode_request& request, cutl::memory_buffer& pixels,
            media::bitmap_info& decoded)
{
    cutl::io::windows::unbuffered::file_reader input;
    if (input.open(path).failed()) return false;
    pixels.size = 0;
    cutl::io::memory_writer output(pixels);
    Decoder decoder(nullptr);
    decoder.decode(request, &input, &output);
    decoded = decoder.output_info;
    return pixels.size == decoded.byte_size();
}

template <class Decoder>
void decode_beside_vips_copy(benchmark::State& state, const std::string& path)
{
    if (path.empty()) {
        state.SkipWithError("test file missing: the large photograph, or ImageMagick's convert");
        return;
    }
    cutl::memory_buffer pixels;
    media::bitmap_info decoded;
    const std::string target = zandor_bench::work_folder() + "/copy.v";
    side_by_side(
        state, [&] { return decode<Decoder>(path, {}, pixels, decoded); },
        [&] { return zandor_bench::run({"vips", "copy", path, target}); });
    state.counters["width"] = decoded.width;
    state.counters["height"] = decoded.height;
}

void BM_TiffDecode(benchmark::State& state) { decode_beside_vips_copy<media::tiff_decoder>(state, test_files().tiff); }

void BM_BmpDecode(benchmark::State& state) { decode_beside_vips_copy<media::bmp_decoder>(state, test_files().bmp); }

void BM_PdfPageAt1024(benchmark::State& state)
{
    const std::string& path = test_files().pdf;
    if (path.empty()) {
        state.SkipWithError("test file missing: the large photograph");
        return;
    }
    cutl::memory_buffer pixels;
    media::bitmap_info decoded;
    media::decode_request request;
    request.width = request.height = 1024;
    const std::string target = zandor_bench::work_folder() + "/page.v";
    side_by_side(
        state, [&] { return decode<media::mupdf_decoder>(path, request, pixels, decoded); },
        [&] { return zandor_bench::run({"vipsthumbnail", path, "-s", "1024", "-o", target}); });
    state.counters["width"] = decoded.width;
    state.counters["height"] = decoded.height;
}

BENCHMARK(BM_TiffDecode)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BmpDecode)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfPageAt1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
