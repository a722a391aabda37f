/*
 * Decodes BMP files into packed 8-bit BGR or BGRA rows, top row first, and encodes such rows as
 * BMP. On the way in, read_header checks the headers and gathers size, masks and palette into a
 * bmp_header, which the later steps rely on without checking it again. Run-length data is first
 * expanded whole into one index byte per pixel, while other data is read in bands of stored rows;
 * convert_row then turns both into output pixels. The encoder writes its headers first, then
 * copies rows from a cursor and pads them to four bytes. Bad files and failed reads or writes end
 * in a std::runtime_error.
 */
#include <imaging/bmp_codec.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <cutl/io/stream.hpp>

#include "byte_order.hpp"
#include "seekable_input.hpp"

namespace media {

namespace {

constexpr char decoder_failed[] = "bmp decoder failed";
constexpr char encoder_failed[] = "bmp encoder failed";


constexpr std::uint32_t file_header_size = 14;
constexpr std::uint32_t core_header_size = 12;
constexpr std::uint32_t info_header_size = 40;
constexpr std::uint32_t v5_header_size = 124;

constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_rle8 = 1;
constexpr std::uint32_t bi_rle4 = 2;
constexpr std::uint32_t bi_bitfields = 3;
constexpr std::uint32_t bi_alphabitfields = 6;

std::uint16_t le16(const unsigned char* p) noexcept { return detail::load16(p, true); }
std::uint32_t le32(const unsigned char* p) noexcept { return detail::load32(p, true); }

[[noreturn]] void fail() { throw std::runtime_error(decoder_failed); }

// One colour channel of a 16- or 32-bit pixel, scaled to 8 bits.
struct channel_mask {
    // The channel's bits in the pixel, the distance of the lowest one from bit 0, and the largest
    // value once shifted down. All three stay 0 for a channel the file does not have.
    std::uint32_t mask = 0;
    std::uint32_t shift = 0;
    std::uint32_t max = 0;

    explicit channel_mask(std::uint32_t m = 0) noexcept : mask(m)
    {
        // An empty mask has 32 trailing zeros, and shifting a 32-bit value by 32 is undefined, so
        // it must leave here. For 0x03E0 the steps below give shift 5 and max 31.
        if (m == 0) return;
        shift = static_cast<std::uint32_t>(std::countr_zero(m));
        max = m >> shift;
    }
    unsigned char operator()(std::uint32_t pixel) const noexcept
    {
        // Keeps an absent channel from dividing by zero.
        if (max == 0) return 0;
        const std::uint64_t v = (pixel & mask) >> shift;
        // Adding half of max rounds to the nearest value: 16 of 31 gives (4080 + 15) / 31 = 132,
        // and 31 of 31 gives 255. The 64-bit v keeps the product from overflowing when a mask is
        // up to 32 bits wide.
        return static_cast<unsigned char>((v * 255 + max / 2) / max);
    }
};

// Reads exactly length bytes or reports failure. A read may deliver less than asked, hence the
// loop; a read of zero bytes counts as the end of the data, without which a short file would loop
// forever.
bool read_at(cutl::io::random_stream* stream, std::uint64_t offset, void* target, std::uint64_t length)
{
    if (stream->seek(offset).failed()) return false;
    std::uint64_t total = 0;
    auto* out = static_cast<unsigned char*>(target);
    while (total < length) {
        std::uint64_t done = 0;
        if (stream->read(out + total, length - total, done).failed() || done == 0) return false;
        total += done;
    }
    return true;
}

// What the decoder needs from the headers, whichever header size the file uses. The sizes are
// checked and positive once read_header returns.
struct bmp_header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    std::uint32_t bits = 0;
    std::uint32_t compression = bi_rgb;
    std::uint64_t pixel_offset = 0;
    std::uint64_t file_size = 0;
    // Three bytes per colour even when the file stores four; entries from index colors on were not
    // read from the file.
    std::array<unsigned char, 256 * 3> palette{};  // B, G, R
    std::uint32_t colors = 0;
    channel_mask red, green, blue, alpha;
    media::resolution resolution;

    bool has_alpha() const noexcept { return alpha.mask != 0; }
    bool indexed() const noexcept { return bits <= 8; }
    // Bytes of one stored row of an uncompressed bitmap.
    std::uint64_t row_size() const noexcept { return (std::uint64_t{width} * bits + 31) / 32 * 4; }

    // Describes the pixels as stored, for source_info; the pixels written out follow output_format
    // instead.
    pixel_format source_format() const noexcept
    {
        if (indexed()) return {pixel_format::type_palette, pixel_format::layout_palette, bits, 1, bits};
        if (bits == 24) return pixel_formats::bgr24;
        if (bits == 16) {
            if (has_alpha()) return {pixel_format::type_rgba, 25, 16, 4, 5};
            // A green maximum of 63 means six bits, which tells 5-6-5 from 5-5-5. Other mask
            // layouts are reported as 5-5-5 too, but convert_row still reads them by their real
            // masks.
            const bool six_green = green.max == 0x3F;
            return {pixel_format::type_rgb, six_green ? pixel_format::layout_bgr565 : pixel_format::layout_bgr555, 16, 3, 5};
        }
        return has_alpha() ? pixel_formats::bgra32 : pixel_format{pixel_format::type_rgb, pixel_format::layout_bgra, 32, 3, 8};
    }
    pixel_format output_format() const noexcept { return has_alpha() ? pixel_formats::bgra32 : pixel_formats::bgr24; }
};

// Reads and checks everything in front of the pixels, and throws on the first thing it cannot
// accept. Whether the pixel rows fit into the file is left to decode.
bmp_header read_header(cutl::io::random_stream* stream)
{
    bmp_header h;
    if (stream->size(h.file_size).failed()) fail();
    // Takes the file header plus the first field of the next header, its own size, which decides
    // how much to read after that.
    unsigned char fixed[file_header_size + 4];
    if (!read_at(stream, 0, fixed, sizeof fixed) || fixed[0] != 'B' || fixed[1] != 'M') fail();
    h.pixel_offset = le32(fixed + 10);
    const std::uint32_t header_size = le32(fixed + 14);
    // Besides choosing the known layouts, this list bounds the read into d below to 124 bytes.
    switch (header_size) {
    case core_header_size:
    case info_header_size:
    case 52:
    case 56:
    case 108:
    case v5_header_size: break;
    default: fail();
    }
    // Zero-filled, so a field that a shorter header lacks reads as 0. The array starts at the info
    // header, so offsets below are 14 less than in the file.
    std::array<unsigned char, v5_header_size + 16> d{};
    if (!read_at(stream, file_header_size, d.data(), header_size)) fail();
    std::uint32_t colors_used = 0;
    std::uint64_t palette_offset = file_header_size + header_size;
    std::uint32_t entry_size = 4;
    // The oldest layout has 16-bit sizes, no compression field and palette entries of three bytes.
    // Compression and direction keep their defaults, uncompressed and bottom-up.
    if (header_size == core_header_size) {
        h.width = le16(d.data() + 4);
        h.height = le16(d.data() + 6);
        h.bits = le16(d.data() + 10);
        entry_size = 3;
        if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 24) fail();
    } else {
        const auto width = static_cast<std::int32_t>(le32(d.data() + 4));
        const auto height = static_cast<std::int32_t>(le32(d.data() + 8));
        // The smallest 32-bit integer has no positive counterpart, so negating it for a top-down
        // image would overflow.
        if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) fail();
        h.width = static_cast<std::uint32_t>(width);
        h.top_down = height < 0;
        h.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
        h.bits = le16(d.data() + 14);
        h.compression = le32(d.data() + 16);
        const auto x_per_metre = static_cast<std::int32_t>(le32(d.data() + 24));
        const auto y_per_metre = static_cast<std::int32_t>(le32(d.data() + 28));
        // The file counts pixels per metre, so 3000 becomes 30 per centimetre. Unless both values
        // are positive, the resolution keeps its default.
        if (x_per_metre > 0 && y_per_metre > 0)
            h.resolution = media::resolution(static_cast<float>(x_per_metre) * 0.01f,
                                             static_cast<float>(y_per_metre) * 0.01f, resolution::unit_centimeter);
        colors_used = le32(d.data() + 32);
        const bool masked = h.compression == bi_bitfields || h.compression == bi_alphabitfields;
        if (masked && header_size == info_header_size) {
            // The masks follow a plain info header.
            const std::uint32_t count = h.compression == bi_alphabitfields ? 4 : 3;
            // Stored at offset 40 of d, where the longer headers hold their masks, so the code
            // below reads both cases alike. The palette moves behind them: with three masks it
            // starts at 14 + 40 + 12 = 66.
            if (!read_at(stream, palette_offset, d.data() + info_header_size, count * 4)) fail();
            palette_offset += count * 4;
        }
        switch (h.compression) {
        case bi_rgb:
            if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32) fail();
            break;
        case bi_rle8:
            // Run-length rows are counted from the bottom by expand_runs, so a top-down file is
            // refused here.
            if (h.bits != 8 || h.top_down) fail();
            break;
        case bi_rle4:
            if (h.bits != 4 || h.top_down) fail();
            break;
        case bi_bitfields:
        case bi_alphabitfields:
            if (h.bits != 16 && h.bits != 32) fail();
            h.red = channel_mask(le32(d.data() + 40));
            h.green = channel_mask(le32(d.data() + 44));
            h.blue = channel_mask(le32(d.data() + 48));
            // A fourth mask exists with this compression or from a 56-byte header on. If it is
            // zero the image has no alpha, and decoding gives three bytes per pixel.
            if (h.compression == bi_alphabitfields || header_size >= 56) h.alpha = channel_mask(le32(d.data() + 52));
            if (h.red.mask == 0 || h.green.mask == 0 || h.blue.mask == 0) fail();
            break;
        default: fail();
        }
    }
    // Uncompressed 16-bit pixels carry no masks and use five bits per channel; the top bit is
    // ignored.
    if (h.compression == bi_rgb && h.bits == 16) {
        h.red = channel_mask(0x7C00);
        h.green = channel_mask(0x03E0);
        h.blue = channel_mask(0x001F);
    } else if (h.compression == bi_rgb && h.bits == 32) {
        // The fourth byte of plain 32-bit rows is unused.
        h.red = channel_mask(0xFF0000);
        h.green = channel_mask(0xFF00);
        h.blue = channel_mask(0xFF);
    }
    // Still needed for the core header, whose sizes have not been checked yet.
    if (h.width == 0 || h.height == 0) fail();
    if (h.indexed()) {
        const std::uint32_t most = 1u << h.bits;
        // A count of 0 stands for the full palette, and larger counts are cut so that raw and
        // palette cannot overflow: a 4-bit image that claims 20 colours gets 16.
        h.colors = colors_used == 0 || colors_used > most ? most : colors_used;
        std::array<unsigned char, 256 * 4> raw{};
        if (!read_at(stream, palette_offset, raw.data(), std::uint64_t{h.colors} * entry_size)) fail();
        // Copies blue, green and red and steps over the fourth byte where entries have one.
        for (std::uint32_t i = 0; i < h.colors; ++i) std::memcpy(&h.palette[i * 3], &raw[i * entry_size], 3);
    }
    // The pixels must start behind the headers and not past the end of the file.
    if (h.pixel_offset < file_header_size + header_size || h.pixel_offset > h.file_size) fail();
    return h;
}

// Reads a stream forward in blocks, for run-length data.
class byte_source {
public:
    byte_source(cutl::io::random_stream* stream, std::uint64_t offset) : stream_(stream), offset_(offset) {}

    // Gives the next byte, or false at the end of the data or on a failed read, leaving b
    // unchanged.
    bool get(unsigned char& b)
    {
        if (pos_ == end_) {
            // Seeks before each refill and moves offset_ by what really arrived, so short reads
            // lose nothing.
            if (stream_->seek(offset_).failed()) return false;
            std::uint64_t done = 0;
            if (stream_->read(block_.data(), block_.size(), done).failed() || done == 0) return false;
            offset_ += done;
            pos_ = 0;
            end_ = static_cast<std::size_t>(done);
        }
        b = block_[pos_++];
        return true;
    }

private:
    // Not owned; the stream must outlive this object.
    cutl::io::random_stream* stream_;
    std::uint64_t offset_;
    std::array<unsigned char, 65536> block_{};
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Expands RLE8 or RLE4 data into one index byte per pixel, top row first.
// Runs past the right edge are cut. Data may end without its end-of-bitmap
// code once the last row is full, as other readers take such files; ending
// earlier is a failure.
void expand_runs(const bmp_header& h, cutl::io::random_stream* stream, unsigned char* indexes)
{
    // Holds a 64 KiB block on the stack while the data is expanded.
    byte_source in(stream, h.pixel_offset);
    const bool four = h.compression == bi_rle4;
    std::uint32_t x = 0;
    std::uint32_t y = 0;  // stored rows, bottom first
    auto put = [&](unsigned char v) {
        // Runs and jumps can lead outside the image, so the bounds are checked per pixel, while x
        // keeps counting. Stored row 0 is the bottom one: at height 3 it lands in row 2 of
        // indexes.
        if (x < h.width && y < h.height) indexes[std::uint64_t{h.height - 1 - y} * h.width + x] = v;
        ++x;
    };
    unsigned char count = 0;
    unsigned char value = 0;
    while (y < h.height) {
        if (!in.get(count) || !in.get(value)) {
            // Both bytes of a pair may be missing only when the last row has been filled; a cut
            // anywhere earlier is an error.
            if (y + 1 == h.height && x >= h.width) return;
            fail();
        }
        if (count > 0) {
            // An RLE4 run alternates between the two halves of the byte, high half first: count 3
            // with value 0x5A gives 5, 10, 5.
            for (unsigned i = 0; i < count; ++i) put(four ? static_cast<unsigned char>(i % 2 ? value & 0x0F : value >> 4) : value);
            continue;
        }
        // A count of 0 introduces a code: 0 ends the row, 1 ends the bitmap, 2 jumps, and larger
        // values announce literal pixels. Pixels left out by a code are not written and keep what
        // the buffer held before.
        if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return;
        } else if (value == 2) {
            unsigned char dx = 0;
            unsigned char dy = 0;
            if (!in.get(dx) || !in.get(dy)) fail();
            // The jump is relative to the current position, and dy moves up the image because
            // stored rows run from the bottom.
            x += dx;
            y += dy;
        } else {
            // Literal pixels, padded to an even number of bytes.
            const unsigned bytes = four ? (value + 1u) / 2 : value;
            unsigned char b = 0;
            for (unsigned i = 0; i < bytes; ++i) {
                if (!in.get(b)) fail();
                if (!four) {
                    put(b);
                    continue;
                }
                put(static_cast<unsigned char>(b >> 4));
                // With an odd pixel count the low half of the last byte is filler: for 5 pixels in
                // 3 bytes, i = 2 gives 5 < 5, so it is skipped.
                if (2 * i + 1 < value) put(static_cast<unsigned char>(b & 0x0F));
            }
            // Without reading the padding byte, the following pair would start one byte too early.
            if (bytes % 2 && !in.get(b)) fail();
        }
    }
}

// One stored row (or one row of indexes, one byte each) to B, G, R[, A].
void convert_row(const bmp_header& h, const unsigned char* in, unsigned char* out, bool expanded) noexcept
{
    const bool alpha = h.has_alpha();
    const std::uint32_t step = alpha ? 4 : 3;
    if (h.indexed()) {
        // Indexed images never carry alpha, since masks are accepted only for 16 and 32 bits, so
        // output moves on by three bytes.
        const std::uint32_t per_byte = 8 / h.bits;
        const unsigned mask = (1u << h.bits) - 1;
        for (std::uint32_t x = 0; x < h.width; ++x, out += 3) {
            // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1
            // by 0. Expanded rows already hold one index per byte.
            unsigned index = expanded ? in[x] : (in[x / per_byte] >> (8 - h.bits * (x % per_byte + 1))) & mask;
            // As other readers do, an index beyond the palette takes its first colour.
            if (index >= h.colors) index = 0;
            std::memcpy(out, &h.palette[index * 3], 3);
        }
        return;
    }
    if (h.bits == 24) {
        // Stored in output order already; only the row padding is dropped.
        std::memcpy(out, in, std::size_t{h.width} * 3);
        return;
    }
    for (std::uint32_t x = 0; x < h.width; ++x, out += step) {
        const std::uint32_t p = h.bits == 16 ? le16(in + 2 * x) : le32(in + 4 * x);
        out[0] = h.blue(p);
        out[1] = h.green(p);
        out[2] = h.red(p);
        if (alpha) out[3] = h.alpha(p);
    }
}

}  // namespace

// --- decoder --------------------------------------------------------------------------

bmp_decoder::bmp_decoder(std::shared_ptr<imaging_context> context) : image_decoder(class_name(), std::move(context)) {}

std::shared_ptr<image_decoder> bmp_decoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<bmp_decoder>(std::move(context));
}

bool bmp_decoder::supports(const mime_info& mime) const { return mime.id == mime_id::bmp; }

// Reads the headers alone, so it also describes images that decode refuses for their area or for
// missing rows.
void bmp_decoder::read_info(cutl::io::sequential_stream* input)
{
    clear_info();
    if (!input) throw std::invalid_argument("undefined argument");
    // Header, palette and pixels are fetched by offset, so the sequential input is wrapped to
    // allow seeking.
    detail::seekable_input in(input, detail::max_memory_input);
    if (!in.get()) fail();
    const bmp_header h = read_header(in.get());
    const pixel_format format = h.source_format();
    source_info = bitmap_info({h.width, h.height}, format, default_stride(h.width, format.bits_per_pixel), h.resolution);
}

// The request is not used: the whole image is decoded, and its alpha mask alone decides between
// BGR and BGRA.
void bmp_decoder::decode(const decode_request&, cutl::io::sequential_stream* input, cutl::io::sequential_stream* output)
{
    clear_info();
    if (!input || !output) throw std::invalid_argument("undefined argument");
    detail::seekable_input in(input, detail::max_memory_input);
    if (!in.get()) fail();
    const bmp_header h = read_header(in.get());
    const pixel_format source = h.source_format();
    source_info = bitmap_info({h.width, h.height}, source, default_stride(h.width, source.bits_per_pixel), h.resolution);
    // Checked before the buffers below are sized from numbers that come from the file.
    if (!within_area_limit(h.width, h.height)) fail();

    const pixel_format format = h.output_format();
    const std::uint32_t stride = default_stride(h.width, format.bits_per_pixel);
    if (output->reserve(std::uint64_t{stride} * h.height).failed()) fail();
    const bool runs = h.compression == bi_rle8 || h.compression == bi_rle4;
    // Expanded runs take one byte per pixel without padding, so there a row is as long as the
    // width.
    const std::uint64_t row_size = runs ? h.width : h.row_size();
    // Finds a truncated file before anything is written. The length of run-length data cannot be
    // known in advance, so expand_runs detects its end itself.
    if (!runs && h.pixel_offset + row_size * h.height > h.file_size) fail();
    // Bands of about a megabyte of stored rows.
    const std::uint32_t band = runs ? h.height
                                    : static_cast<std::uint32_t>(std::clamp<std::uint64_t>((1u << 20) / row_size, 1, h.height));
    // With rows of 3000 bytes a band is 1048576 / 3000 = 349 rows, and a row above a megabyte
    // still gives a band of one. Run-length images need all rows at once, because they expand from
    // the bottom while output starts at the top.
    stored_.allocate(row_size * band, true);
    // Converted rows are collected up to 256 at a time, to keep this buffer small and the number
    // of writes low.
    rows_.allocate(std::uint64_t{stride} * std::min(band, 256u), true);
    if (runs) expand_runs(h, in.get(), stored_.data);

    const std::uint32_t out_band = std::min(band, 256u);
    for (std::uint32_t y0 = 0; y0 < h.height; y0 += band) {
        const std::uint32_t n = std::min(band, h.height - y0);
        // For a bottom-up image of 10 rows with n = 4, the first band starts at stored row 6 and
        // covers rows 6 to 9.
        if (!runs) {
            // The stored rows of output rows y0 to y0 + n - 1, in file order.
            const std::uint64_t first = h.top_down ? y0 : h.height - y0 - n;
            if (!read_at(in.get(), h.pixel_offset + first * row_size, stored_.data, row_size * n)) fail();
        }
        for (std::uint32_t k0 = 0; k0 < n; k0 += out_band) {
            const std::uint32_t m = std::min(out_band, n - k0);
            for (std::uint32_t k = k0; k < k0 + m; ++k) {
                // Within a bottom-up band the order is reversed: with n = 4, output row 0 comes
                // from position 3. Expanded runs are already top first.
                const std::uint32_t from = runs || h.top_down ? k : n - 1 - k;
                convert_row(h, stored_.data + from * row_size, rows_.data + std::uint64_t{k - k0} * stride, runs);
            }
            if (!write_all(output, rows_.data, std::uint64_t{stride} * m)) fail();
        }
    }
    // Set last, so it is reached only when all rows have been written.
    output_info = bitmap_info({h.width, h.height}, format, stride, h.resolution);
}

// --- encoder --------------------------------------------------------------------------

bmp_encoder::bmp_encoder(std::shared_ptr<imaging_context> context)
    : library_encoder(class_name(), std::move(context), mime_id::bmp)
{
}

std::shared_ptr<image_encoder> bmp_encoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<bmp_encoder>(std::move(context));
}

// Premultiplied sources also ask for plain BGRA, as the file is written with ordinary alpha;
// sources of other types become 24-bit BGR.
pixel_format bmp_encoder::target_format(const encode_options&, const bitmap_info& source) const
{
    const bool alpha =
        source.format.type == pixel_format::type_rgba || source.format.type == pixel_format::type_rgba_premultiplied;
    return alpha ? pixel_formats::bgra32 : pixel_formats::bgr24;
}

void bmp_encoder::encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output)
{
    // From here on rows and its info count, not source, because present may hand back a different
    // cursor.
    raster_cursor& rows = present(options, source, output, true);
    const bitmap_info info = rows.info();
    const bool alpha = info.format == pixel_formats::bgra32;
    // Pixel bytes are copied unchanged below, so they must already be in one of the two layouts
    // the headers describe.
    if (!alpha && info.format != pixel_formats::bgr24) throw std::runtime_error(encoder_failed);
    // The 40-byte header has no place for an alpha mask, so images with alpha take the longest
    // one.
    const std::uint32_t header_size = alpha ? v5_header_size : info_header_size;
    // Rounds up to whole groups of four bytes: three 24-bit pixels are 72 bits, (72 + 31) / 32 =
    // 3, so 12 bytes.
    const std::uint64_t row_size = (std::uint64_t{info.width} * info.format.bits_per_pixel + 31) / 32 * 4;
    const std::uint64_t pixel_offset = file_header_size + header_size;
    const std::uint64_t file_size = pixel_offset + row_size * info.height;
    // The file stores its size in 32 bits, and the height must fit a signed integer to be negated
    // below.
    if (file_size > std::numeric_limits<std::uint32_t>::max() || info.height > 0x7FFFFFFFu)
        throw std::runtime_error(encoder_failed);

    // Sized for the longer header; fields not set below stay zero, and only pixel_offset bytes are
    // written.
    std::array<unsigned char, file_header_size + v5_header_size> head{};
    unsigned char* p = head.data();
    p[0] = 'B';
    p[1] = 'M';
    detail::store32le(p + 2, static_cast<std::uint32_t>(file_size));
    detail::store32le(p + 10, static_cast<std::uint32_t>(pixel_offset));
    p += file_header_size;
    detail::store32le(p, header_size);
    detail::store32le(p + 4, info.width);
    // Top-down, so that rows go out in the order the source gives them.
    detail::store32le(p + 8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(info.height)));
    detail::store16le(p + 12, 1);
    detail::store16le(p + 14, static_cast<std::uint16_t>(info.format.bits_per_pixel));
    detail::store32le(p + 16, alpha ? bi_bitfields : bi_rgb);
    detail::store32le(p + 20, static_cast<std::uint32_t>(row_size * info.height));
    // Without a unit both fields stay 0, which read_header takes as no resolution.
    if (info.resolution.unit != resolution::unit_none) {
        const resolution per_cm = info.resolution.to_dpcm();
        // Dots per centimetre times 100 gives dots per metre, 30 becoming 3000. The clamp keeps
        // the conversion to an integer defined for negative or huge values.
        detail::store32le(p + 24, static_cast<std::uint32_t>(std::clamp(per_cm.x * 100.0f, 0.0f, 2147483647.0f)));
        detail::store32le(p + 28, static_cast<std::uint32_t>(std::clamp(per_cm.y * 100.0f, 0.0f, 2147483647.0f)));
    }
    if (alpha) {
        // The masks describe bytes stored as B, G, R, A and read as one little-endian number, so
        // alpha is the top byte.
        detail::store32le(p + 40, 0x00FF0000);
        detail::store32le(p + 44, 0x0000FF00);
        detail::store32le(p + 48, 0x000000FF);
        detail::store32le(p + 52, 0xFF000000);
        detail::store32le(p + 56, 0x73524742);  // 'sRGB'
        detail::store32le(p + 108, 4);         // LCS_GM_IMAGES
    }
    if (!write_all(output, head.data(), pixel_offset)) throw std::runtime_error(encoder_failed);

    const unsigned char padding[4] = {};
    const std::uint64_t pixel_bytes = std::uint64_t{info.width} * (info.format.bits_per_pixel / 8);
    std::uint32_t written = 0;
    while (rows.next()) {
        const bitmap_band band = rows.band();
        // A band wider, narrower or taller than announced would break the file, whose header is
        // already out. As written never passes the height, the subtraction cannot wrap.
        if (!band.is_valid() || band.width != info.width || band.rows > info.height - written)
            throw std::runtime_error(encoder_failed);
        for (std::uint32_t y = 0; y < band.rows; ++y, ++written) {
            // The band's stride may exceed the pixel bytes; just the pixels are taken, and the
            // file's own padding of 0 to 3 bytes follows.
            if (!write_all(output, band.data + std::uint64_t{y} * band.stride, pixel_bytes) ||
                !write_all(output, padding, row_size - pixel_bytes))
                throw std::runtime_error(encoder_failed);
        }
    }
    // A source that ends early would leave fewer rows than the header promises.
    if (written != info.height) throw std::runtime_error(encoder_failed);
    set_result();
}

}  // namespace media
