#pragma once

// Fixtures for the codec tests: JPEG and TIFF files written with libjpeg and
// libtiff themselves, PNG files assembled chunk by chunk, a decode in memory,
// streams that fail on purpose, and a runner for the reference tools (djpeg,
// ImageMagick) without a shell.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/stream.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/raster_converter.hpp>
#include <imaging/raster_cursor.hpp>

#include "pdf_writer.hpp"

extern char** environ;

namespace codec_test {

using bytes = std::vector<unsigned char>;

// --- JPEG ---------------------------------------------------------------------

struct jpeg_layout {
    std::uint32_t width = 8;
    std::uint32_t height = 8;
    // Components of the samples handed to libjpeg: 1 gray, 3 RGB, 4 CMYK.
    int components = 3;
    // The colour space stored in the file; JCS_UNKNOWN keeps libjpeg's default.
    J_COLOR_SPACE stored = JCS_UNKNOWN;
    bool adobe_marker = true;  // for 4 components
    int quality = 90;
    bool progressive = false;
    unsigned restart_interval = 0;  // in MCUs; 0 writes no restart markers
    int density_unit = -1;  // -1 keeps libjpeg's default
    int x_density = 1;
    int y_density = 1;
};

// Samples row after row, `components` bytes per pixel.
inline bytes write_jpeg(const jpeg_layout& layout, const bytes& samples)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = layout.width;
    cinfo.image_height = layout.height;
    cinfo.input_components = layout.components;
    cinfo.in_color_space = layout.components == 1 ? JCS_GRAYSCALE : layout.components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (layout.stored != JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, layout.stored);
    if (layout.components == 4) cinfo.write_Adobe_marker = layout.adobe_marker ? TRUE : FALSE;
    jpeg_set_quality(&cinfo, layout.quality, TRUE);
    if (layout.progressive) jpeg_simple_progression(&cinfo);
    cinfo.restart_interval = layout.restart_interval;
    if (layout.density_unit >= 0) {
        cinfo.write_JFIF_header = TRUE;
        cinfo.density_unit = static_cast<UINT8>(layout.density_unit);
        cinfo.X_density = static_cast<UINT16>(layout.x_density);
        cinfo.Y_density = static_cast<UINT16>(layout.y_density);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t row = std::size_t{layout.width} * static_cast<std::size_t>(layout.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW p = const_cast<unsigned char*>(samples.data() + cinfo.next_scanline * row);
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    bytes result(out, out + out_size);
    std::free(out);
    return result;
}

// One colour for every pixel.
inline bytes solid(std::uint32_t width, std::uint32_t height, std::initializer_list<unsigned char> pixel)
{
    bytes out;
    out.reserve(std::size_t{width} * height * pixel.size());
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
    return out;
}

// A smooth picture that survives JPEG well.
inline bytes gradient(std::uint32_t width, std::uint32_t height, int components)
{
    bytes out(std::size_t{width} * height * static_cast<std::size_t>(components));
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c)
                out[i++] = static_cast<unsigned char>(x * 100 / std::max(1u, width - 1) + y * 100 / std::max(1u, height) +
                                                      static_cast<std::uint32_t>(c) * 25);
    return out;
}

// --- PNG ----------------------------------------------------------------------

struct png_layout {
    std::uint32_t width = 4;
    std::uint32_t height = 4;
    int bit_depth = 8;
    int color_type = 2;
    bool interlaced = false;  // Adam7, for bit depths of 8 and more
    bytes palette;            // PLTE content
    bytes transparency;       // tRNS content
    std::uint32_t x_per_metre = 0;  // a pHYs chunk in metres when non-zero
    std::uint32_t y_per_metre = 0;
};

inline void put32(bytes& out, std::uint32_t v)
{
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}

inline void chunk(bytes& out, const char* type, const bytes& data)
{
    put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put32(out, static_cast<std::uint32_t>(crc));
}

inline int png_channels(int color_type)
{
    switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    }
    return 0;
}

// `rows` holds the packed rows as PNG stores them (no filter byte).
inline bytes write_png(const png_layout& layout, const bytes& rows)
{
    const std::size_t bits = std::size_t{layout.width} * png_channels(layout.color_type) * layout.bit_depth;
    const std::size_t row_bytes = (bits + 7) / 8;
    bytes raw;
    if (!layout.interlaced) {
        for (std::uint32_t y = 0; y < layout.height; ++y) {
            raw.push_back(0);
            raw.insert(raw.end(), rows.begin() + y * row_bytes, rows.begin() + (y + 1) * row_bytes);
        }
    } else {
        const std::size_t pixel = bits / layout.width / 8;
        static const int start_x[7] = {0, 4, 0, 2, 0, 1, 0}, start_y[7] = {0, 0, 4, 0, 2, 0, 1};
        static const int step_x[7] = {8, 8, 4, 4, 2, 2, 1}, step_y[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int pass = 0; pass < 7; ++pass) {
            for (std::uint32_t y = static_cast<std::uint32_t>(start_y[pass]); y < layout.height; y += step_y[pass]) {
                bool any = false;
                bytes line{0};
                for (std::uint32_t x = static_cast<std::uint32_t>(start_x[pass]); x < layout.width; x += step_x[pass]) {
                    any = true;
                    const auto* p = rows.data() + y * row_bytes + x * pixel;
                    line.insert(line.end(), p, p + pixel);
                }
                if (any) raw.insert(raw.end(), line.begin(), line.end());
            }
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    bytes packed(packed_size);
    compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6);
    packed.resize(packed_size);

    bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bytes ihdr;
    put32(ihdr, layout.width);
    put32(ihdr, layout.height);
    ihdr.push_back(static_cast<unsigned char>(layout.bit_depth));
    ihdr.push_back(static_cast<unsigned char>(layout.color_type));
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(layout.interlaced ? 1 : 0);
    chunk(out, "IHDR", ihdr);
    if (layout.x_per_metre) {
        bytes phys;
        put32(phys, layout.x_per_metre);
        put32(phys, layout.y_per_metre);
        phys.push_back(1);
        chunk(out, "pHYs", phys);
    }
    if (!layout.palette.empty()) chunk(out, "PLTE", layout.palette);
    if (!layout.transparency.empty()) chunk(out, "tRNS", layout.transparency);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

// Deterministic bytes for pixel rows.
inline bytes pattern(std::size_t n, unsigned seed = 1)
{
    bytes out(n);
    std::uint32_t s = seed * 2654435761u + 12345u;
    for (auto& b : out) {
        s = s * 1103515245u + 12345u;
        b = static_cast<unsigned char>(s >> 16);
    }
    return out;
}

// --- TIFF ---------------------------------------------------------------------

inline bytes read_file(const std::string& path);

struct tiff_layout {
    std::uint32_t width = 16;
    std::uint32_t height = 12;
    std::uint16_t samples = 3;
    std::uint16_t bits = 8;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t rows_per_strip = 5;  // stored as given, also beyond the height
    std::uint32_t tile = 0;            // square tiles of this side instead of strips
    std::uint16_t alpha = 0;           // the kind of one extra sample, 0 for none
};

// Writes `samples` (rows top first, samples of a pixel side by side, 16-bit
// samples in host order) as a TIFF file at path and answers its bytes.
inline bytes write_tiff(const std::string& path, const tiff_layout& l, const bytes& samples)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot write " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    if (l.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
    if (l.alpha) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &l.alpha);
    const std::size_t sample_bytes = l.bits / 8;
    const std::size_t pixel = sample_bytes * l.samples;
    const std::size_t row = (std::size_t{l.width} * l.samples * l.bits + 7) / 8;
    if (l.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
        bytes block(std::size_t{l.tile} * l.tile * pixel);
        for (std::uint32_t y = 0; y < l.height; y += l.tile)
            for (std::uint32_t x = 0; x < l.width; x += l.tile) {
                std::fill(block.begin(), block.end(), 0);
                for (std::uint32_t r = 0; r < l.tile && y + r < l.height; ++r)
                    for (std::uint32_t c = 0; c < l.tile && x + c < l.width; ++c)
                        std::memcpy(&block[(std::size_t{r} * l.tile + c) * pixel], &samples[(y + r) * row + (x + c) * pixel], pixel);
                TIFFWriteTile(tif, block.data(), x, y, 0, 0);
            }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
        const std::uint32_t per_strip = std::min(l.rows_per_strip, l.height);
        const std::uint32_t strips = (l.height + per_strip - 1) / per_strip;
        for (std::uint32_t s = 0; s < strips; ++s) {
            const std::uint32_t first = s * per_strip;
            const std::uint32_t rows = std::min(per_strip, l.height - first);
            if (l.planar == PLANARCONFIG_CONTIG) {
                TIFFWriteEncodedStrip(tif, s, const_cast<unsigned char*>(&samples[first * row]),
                                      static_cast<tmsize_t>(rows * row));
                continue;
            }
            for (std::uint16_t p = 0; p < l.samples; ++p) {
                bytes plane;
                for (std::size_t i = first * row; i < (first + rows) * row; i += pixel)
                    plane.insert(plane.end(), &samples[i + p * sample_bytes], &samples[i + (p + 1) * sample_bytes]);
                TIFFWriteEncodedStrip(tif, p * strips + s, plane.data(), static_cast<tmsize_t>(plane.size()));
            }
        }
    }
    TIFFClose(tif);
    return read_file(path);
}

struct tiff_entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;
};

// A little-endian TIFF of one directory right after the header, then `data`;
// values that need more than four bytes lie in `data`, at 8 + 2 + 12 *
// entries + 4 onwards.
inline bytes directory_first_tiff(const std::vector<tiff_entry>& entries, const bytes& data)
{
    bytes out{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto le = [&out](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    le(static_cast<std::uint32_t>(entries.size()), 2);
    for (const tiff_entry& e : entries) {
        le(e.tag, 2);
        le(e.type, 2);
        le(e.count, 4);
        le(e.value, 4);
    }
    le(0, 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Where directory_first_tiff puts `data` for a directory of `entries`.
constexpr std::uint32_t tiff_data_offset(std::uint32_t entries) { return 8 + 2 + entries * 12 + 4; }

// A little-endian RGB TIFF of one uncompressed strip whose directory comes
// before the pixels, as libtiff never writes it: cutting the file cuts the
// pixels, not the directory. The header may claim more pixels than `pixels`
// holds.
inline bytes ifd_first_tiff(std::uint32_t width, std::uint32_t height, const bytes& pixels)
{
    const std::uint32_t bits_at = tiff_data_offset(10);
    const std::uint32_t data_at = bits_at + 6;
    const std::uint64_t strip = std::uint64_t{width} * height * 3;
    bytes data{8, 0, 8, 0, 8, 0};
    data.insert(data.end(), pixels.begin(), pixels.end());
    return directory_first_tiff(
        {
            {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 3, bits_at}, {259, 3, 1, 1}, {262, 3, 1, 2},
            {273, 4, 1, data_at}, {277, 3, 1, 3}, {278, 4, 1, height},
            {279, 4, 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(strip, 0xFFFFFFFFu))}, {284, 3, 1, 1},
        },
        data);
}

// --- BMP ----------------------------------------------------------------------

inline void put16le(bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

inline void put32le(bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A BMP file with a 40-byte info header, a palette of B, G, R, 0 entries and the data.
inline bytes write_bmp(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression,
               const bytes& palette, const bytes& data)
{
    bytes out{'B', 'M'};
    const auto offset = static_cast<std::uint32_t>(14 + 40 + palette.size());
    put32le(out, static_cast<std::uint32_t>(offset + data.size()));
    put32le(out, 0);
    put32le(out, offset);
    put32le(out, 40);
    put32le(out, static_cast<std::uint32_t>(width));
    put32le(out, static_cast<std::uint32_t>(height));
    put16le(out, 1);
    put16le(out, bits);
    put32le(out, compression);
    put32le(out, static_cast<std::uint32_t>(data.size()));
    put32le(out, 2835);
    put32le(out, 2835);
    put32le(out, static_cast<std::uint32_t>(palette.size() / 4));
    put32le(out, 0);
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Palette entries B, G, R, 0 that differ from each other.
inline bytes palette_of(unsigned colors)
{
    bytes p;
    for (unsigned i = 0; i < colors; ++i) p.insert(p.end(), {static_cast<unsigned char>(i * 15), static_cast<unsigned char>(255 - i * 9),
                                                             static_cast<unsigned char>(i * 41), 0});
    return p;
}

// --- PDF ----------------------------------------------------------------------

using pdf_test::pdf_fill;
using pdf_test::pdf_page;

inline bytes write_pdf(const std::vector<pdf_page>& pages, const std::string& extra_object = {},
                       const std::string& trailer_extra = {})
{
    const std::string text = pdf_test::pdf_text(pages, extra_object, trailer_extra);
    return bytes(text.begin(), text.end());
}

// --- decoding -----------------------------------------------------------------

struct decoded {
    media::bitmap_info source;
    media::bitmap_info output;
    bytes pixels;
};

// Decodes a file in memory with a new Decoder; a decode that succeeds must
// have written exactly the rows its output descriptor names.
template <class Decoder>
decoded decode_with(const bytes& file, const media::decode_request& request = {})
{
    cutl::io::memory_reader reader(file.data(), file.size());
    cutl::memory_buffer out;
    cutl::io::memory_writer writer(out);
    Decoder decoder(nullptr);
    decoder.decode(request, &reader, &writer);
    EXPECT_EQ(out.size, decoder.output_info.byte_size());
    return {decoder.source_info, decoder.output_info, bytes(out.data, out.data + out.size)};
}

// --- streams ------------------------------------------------------------------

// Accepts `limit` bytes, then fails every write; reserve always succeeds.
class failing_writer : public cutl::io::sequential_stream {
public:
    explicit failing_writer(std::uint64_t limit = 0) : limit_(limit) {}
    void close() override {}
    cutl::status_code is_open(bool& open) override { open = true; return cutl::status_success; }
    cutl::status_code is_bof(bool& bof) override { bof = written == 0; return cutl::status_success; }
    cutl::status_code is_eof(bool& eof) override { eof = true; return cutl::status_success; }
    cutl::status_code get_caps(cutl::io::stream_caps& caps) override
    {
        caps = {};
        caps.can_write = true;
        return cutl::status_success;
    }
    cutl::status_code tell(std::uint64_t& position) override { position = written; return cutl::status_success; }
    cutl::status_code read(void*, std::uint64_t, std::uint64_t& done) override { done = 0; return cutl::status_failure; }
    cutl::status_code write(const void*, std::uint64_t length, std::uint64_t& done) override
    {
        done = 0;
        if (written + length > limit_) return cutl::status_failure;
        written += length;
        done = length;
        return cutl::status_success;
    }
    cutl::status_code flush() override { return cutl::status_success; }
    cutl::status_code reserve(std::uint64_t) override { return cutl::status_success; }
    cutl::status_code get_data(const void** data, std::uint64_t& size) override
    {
        if (data) *data = nullptr;
        size = 0;
        return cutl::status_failure;
    }

    std::uint64_t written = 0;

private:
    std::uint64_t limit_;
};

// --- tools and files ------------------------------------------------------------

inline bool write_file(const std::string& path, const bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

inline bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program found on PATH with its arguments (no shell) and answers its
// standard output, or nothing when it cannot start or exits with an error.
inline std::optional<bytes> run_tool(const std::vector<std::string>& args)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    bytes out;
    unsigned char block[65536];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], block, sizeof block);
        if (n <= 0) break;
        out.insert(out.end(), block, block + n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

inline bool tool_available(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// ImageMagick's converter under Debian's versioned name when it exists.
inline std::string imagemagick_convert()
{
    return tool_available("convert-im6.q16") ? "convert-im6.q16" : "convert";
}

// ImageMagick's reading of a file as 8-bit samples in the order of `map`
// ("rgb", "rgba", "cmyk", "gray"), after the given operations.
inline std::optional<bytes> reference_pixels(const std::string& path, const std::string& map,
                                             const std::vector<std::string>& operations = {})
{
    std::vector<std::string> args{imagemagick_convert(), path};
    args.insert(args.end(), operations.begin(), operations.end());
    args.insert(args.end(), {"-depth", "8", map + ":-"});
    return run_tool(args);
}

// The largest difference between two sample strings of one size.
inline int max_difference(const bytes& a, const bytes& b)
{
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// The pixels of a binary PPM (P6) or PGM (P5) as RGB bytes.
inline std::optional<bytes> netpbm_to_rgb(const bytes& file, std::uint32_t& width, std::uint32_t& height)
{
    std::size_t pos = 0;
    auto token = [&]() {
        std::string t;
        while (pos < file.size()) {
            const char c = static_cast<char>(file[pos]);
            if (c == '#') {
                while (pos < file.size() && file[pos] != '\n') ++pos;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                if (!t.empty()) break;
                ++pos;
            } else {
                t += c;
                ++pos;
            }
        }
        return t;
    };
    const std::string magic = token();
    if (magic != "P6" && magic != "P5") return std::nullopt;
    width = static_cast<std::uint32_t>(std::stoul(token()));
    height = static_cast<std::uint32_t>(std::stoul(token()));
    if (token() != "255") return std::nullopt;
    ++pos;  // the single white-space byte before the pixels
    const std::size_t channels = magic == "P6" ? 3 : 1;
    const std::size_t n = std::size_t{width} * height * channels;
    if (file.size() - pos < n) return std::nullopt;
    bytes rgb;
    rgb.reserve(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < n; i += channels)
        for (int c = 0; c < 3; ++c) rgb.push_back(file[pos + i + (channels == 3 ? static_cast<std::size_t>(c) : 0)]);
    return rgb;
}

// Where two byte strings first differ, for failure messages.
inline std::string first_difference(const bytes& a, const bytes& b)
{
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " and " + std::to_string(b[i]);
    return "none";
}

// Rows of a decoded bitmap without their padding.
inline bytes unpad(const unsigned char* data, std::uint32_t height, std::uint32_t stride, std::size_t row_bytes)
{
    bytes out;
    out.reserve(row_bytes * height);
    for (std::uint32_t y = 0; y < height; ++y) out.insert(out.end(), data + std::size_t{y} * stride, data + std::size_t{y} * stride + row_bytes);
    return out;
}

// Encodes a bitmap in memory with a new Encoder; answers the file and the
// encoder's result.
template <class Encoder>
bytes encode_with(const media::encode_options& options, const media::bitmap_info& info, bytes& pixels,
                  media::image_result* result = nullptr)
{
    media::raster_data_cursor cursor({info, pixels.data()});
    cutl::memory_buffer file;
    cutl::io::memory_writer writer(file);
    Encoder encoder(nullptr);
    encoder.encode(options, cursor, &writer);
    if (result) *result = encoder.result;
    return bytes(file.data, file.data + file.size);
}

// A bitmap's pixels as the converter presents them in another format,
// without row padding.
inline bytes converted(const media::bitmap_info& info, bytes& pixels, const media::pixel_format& format)
{
    media::raster_data_cursor source({info, pixels.data()});
    media::raster_converter converter;
    converter.attach(&source, format);
    if (!converter.next()) return {};
    const media::bitmap_band band = converter.band();
    return unpad(band.data, band.rows, band.stride, media::row_bytes(band.width, format.bits_per_pixel));
}

}  // namespace codec_test
