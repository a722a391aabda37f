/*
 * Decodes PNG streams into 24- or 32-bit rows and encodes such rows as PNG, both through libpng. A
 * png_call on the stack carries the stream, the log and the failure flags to the callbacks, and a
 * guard frees libpng's structures however the call ends. The work is cut into small step functions
 * that return 0 or 1: libpng reports an error by jumping back into the running step, and the
 * caller turns the 1 into an exception through failed(). Reading goes open_read, set_transforms,
 * read_rows, read_end; writing goes start_write, write_rows, write_end, and libpng needs that
 * order.
 */
#include <imaging/png_codec.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include <png.h>

#include <cutl/io/stream.hpp>
#include <cutl/log_channel.hpp>

namespace media {

namespace {

constexpr char decoder_failed[] = "png decoder failed";
constexpr char encode_failed[] = "png encode image failed";

// What libpng hands back to our callbacks during one call. The functions
// that set a recovery point below hold no C++ object with a destructor, and
// callbacks finish their C++ work before they report an error to libpng,
// which then jumps back.
struct png_call {
    // This and info stay null until libpng has created them, which is how the guards know what
    // there is to destroy.
    png_structp png;
    png_infop info;
    cutl::io::sequential_stream* stream;
    cutl::log_channel* log;
    // A read found no more data (as opposed to a failing stream).
    bool input_ended = false;
    // The system refused memory to libpng or to our stream: whatever libpng
    // then reports, the call failed for want of memory, not for the file.
    bool out_of_memory = false;
};

// The failure of a call that libpng ended.
[[noreturn]] void failed(const png_call& c, const char* text)
{
    if (c.out_of_memory) throw std::bad_alloc();
    throw std::runtime_error(text);
}

// Runs inside libpng's callbacks, where an exception would have to cross C frames, so whatever the
// log throws is dropped and the line is lost.
void log_line(cutl::log_channel* log, cutl::log_level level, const char* text) noexcept
{
    if (!log || !text) return;
    try {
        CUTL_LOG(log, level) << "png: " << text;
    } catch (...) {
    }
}

// libpng requires that its error handler does not return. The jump lands in the setjmp of the step
// that is running, which then returns 1; the message goes to the log alone, and the exception text
// is chosen by the caller.
void error_fn(png_structp png, png_const_charp message)
{
    const auto* call = static_cast<const png_call*>(png_get_error_ptr(png));
    if (call) log_line(call->log, cutl::log_level::error, message);
    png_longjmp(png, 1);
}

// Unlike error_fn this returns, and libpng carries on with the image.
void warning_fn(png_structp png, png_const_charp message)
{
    const auto* call = static_cast<const png_call*>(png_get_error_ptr(png));
    if (call) log_line(call->log, cutl::log_level::warning, message);
}

// Decompressing streams may answer with fewer bytes than asked; only the end
// of the data is a short read.
bool read_exact(png_call& call, void* target, std::size_t length) noexcept
{
    cutl::io::sequential_stream* stream = call.stream;
    try {
        std::size_t got = 0;
        // Asks again for the rest until the length is met: for 8192 bytes a stream may give 5000
        // and then 3192.
        while (got < length) {
            std::uint64_t done = 0;
            // A stream that claims more bytes than were asked for counts as failed, since got
            // would otherwise pass length and the next subtraction would wrap.
            if (stream->read(static_cast<unsigned char*>(target) + got, length - got, done).failed() ||
                done > length - got)
                return false;
            if (done == 0) {
                // decode() looks at this flag to tell a file that is merely cut off after its
                // image data from a broken one.
                call.input_ended = true;
                return false;
            }
            got += static_cast<std::size_t>(done);
        }
        return true;
    } catch (const std::bad_alloc&) {
        call.out_of_memory = true;
    } catch (...) {
    }
    return false;
}

void read_fn(png_structp png, png_bytep data, std::size_t length)
{
    // The io pointer is the png_call that open_read() registered with png_set_read_fn().
    auto* call = static_cast<png_call*>(png_get_io_ptr(png));
    if (!read_exact(*call, data, length)) png_error(png, "Png file read failed.");
}

// Turns every exception of the stream into false, so that nothing is thrown through libpng; a
// bad_alloc is remembered first so that failed() can raise it again on the other side.
bool write_noexcept(png_call& call, const void* data, std::size_t length) noexcept
{
    try {
        return write_all(call.stream, data, length);
    } catch (const std::bad_alloc&) {
        call.out_of_memory = true;
    } catch (...) {
    }
    return false;
}

bool flush_noexcept(png_call& call) noexcept
{
    try {
        return call.stream->flush().ok();
    } catch (const std::bad_alloc&) {
        call.out_of_memory = true;
    } catch (...) {
    }
    return false;
}

void write_fn(png_structp png, png_bytep data, std::size_t length)
{
    auto* call = static_cast<png_call*>(png_get_io_ptr(png));
    if (!write_noexcept(*call, data, length)) png_error(png, "Png file write failed.");
}

// A flush that fails ends the encode just as a failed write does, because png_error() does not
// return.
void flush_fn(png_structp png)
{
    auto* call = static_cast<png_call*>(png_get_io_ptr(png));
    if (!flush_noexcept(*call)) png_error(png, "Png file flush failed.");
}

// --- reading steps ---------------------------------------------------------------

class read_guard {
public:
    // Keeps a reference rather than the pointers, so it sees what open_read() stores later. Build
    // it before open_read(), so that a reader that was only half set up is freed as well.
    explicit read_guard(png_call& c) noexcept : c_(c) {}
    ~read_guard()
    {
        if (c_.png) png_destroy_read_struct(&c_.png, c_.info ? &c_.info : nullptr, nullptr);
    }
    read_guard(const read_guard&) = delete;
    read_guard& operator=(const read_guard&) = delete;

private:
    png_call& c_;
};

// Limits of what a file can make libpng hold. The widest row it takes
// (1000000 pixels of 16-bit RGBA) and the largest ancillary chunk fit into
// one allocation; a chunk length of gigabytes does not, and libpng then
// skips that chunk's data instead of allocating for it.
constexpr png_uint_32 max_side = 1000000;
constexpr png_alloc_size_t max_chunk_bytes = 8000000;
constexpr png_uint_32 max_cached_chunks = 1000;
// This is 33554432 bytes, about four times the 8000000 bytes of the widest row (1000000 pixels of
// 8 bytes).
constexpr png_alloc_size_t max_allocation = 32u << 20;

// libpng's memory, from the C heap; a block the heap refuses is noted on the
// call (the structures' memory pointer) before libpng reports it.
png_voidp library_malloc(png_structp png, png_alloc_size_t size)
{
    void* p = std::malloc(size);
    if (!p) {
        if (auto* call = static_cast<png_call*>(png_get_mem_ptr(png))) call->out_of_memory = true;
    }
    return p;
}

// A block beyond the limit is the file's doing, not the system's.
png_voidp bounded_malloc(png_structp png, png_alloc_size_t size)
{
    // Nothing is noted on the call for an oversized request, so failed() raises a runtime_error
    // and not bad_alloc.
    return size <= max_allocation ? library_malloc(png, size) : nullptr;
}

void library_free(png_structp, png_voidp p) { std::free(p); }

// Creates the reader and parses everything ahead of the image data. Like each later step it sets
// its own recovery point, because jumping to a setjmp whose function has already returned is
// undefined.
int open_read(png_call& c)
{
    // The call is passed twice, as the error pointer and as the memory pointer, so it has to
    // outlive the structures made here.
    c.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &c, error_fn, warning_fn, &c, bounded_malloc,
                                     library_free);
    if (!c.png) return 1;
    if (setjmp(png_jmpbuf(c.png))) return 1;
    // The limits have to be in place before png_read_info(), which is where the header and the
    // ancillary chunks are parsed and allocated.
    png_set_user_limits(c.png, max_side, max_side);
    png_set_chunk_malloc_max(c.png, max_chunk_bytes);
    png_set_chunk_cache_max(c.png, max_cached_chunks);
    c.info = png_create_info_struct(c.png);
    if (!c.info) return 1;
    png_set_read_fn(c.png, &c, read_fn);
    png_read_info(c.png, c.info);
    return 0;
}

// Filled twice while decoding: once with the image as the file stores it, and once with the rows
// as libpng will deliver them after the transforms.
struct header {
    png_uint_32 width;
    png_uint_32 height;
    int bit_depth;
    int color_type;
    int interlace;
    int channels;
};

header get_header(const png_call& c) noexcept
{
    header h{};
    h.width = png_get_image_width(c.png, c.info);
    h.height = png_get_image_height(c.png, c.info);
    h.bit_depth = png_get_bit_depth(c.png, c.info);
    h.color_type = png_get_color_type(c.png, c.info);
    h.interlace = png_get_interlace_type(c.png, c.info);
    h.channels = png_get_channels(c.png, c.info);
    return h;
}

// Describes the pixels as stored, not as decoded. Bits per pixel are channels times depth, so
// 16-bit RGB gives 48 and 8-bit gray with alpha gives 16, the latter reported under the RGBA type
// with two channels.
pixel_format png_format(const header& h) noexcept
{
    std::uint32_t type = 0;
    std::uint32_t layout = 0;
    switch (h.color_type) {
    case PNG_COLOR_TYPE_GRAY:
        // Only 1-bit gray counts as bilevel; depths of 2 and 4 are still gray.
        type = h.bit_depth == 1 ? pixel_format::type_bilevel : pixel_format::type_gray;
        layout = h.bit_depth == 1 ? pixel_format::layout_bilevel : pixel_format::layout_gray;
        break;
    case PNG_COLOR_TYPE_RGB: type = pixel_format::type_rgb; layout = pixel_format::layout_rgb; break;
    case PNG_COLOR_TYPE_PALETTE: type = pixel_format::type_palette; layout = pixel_format::layout_palette; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA: type = pixel_format::type_rgba; layout = pixel_format::layout_rgba; break;
    default: return {};
    }
    if (h.channels <= 0 || h.bit_depth <= 0) return {};
    const auto channels = static_cast<std::uint32_t>(h.channels);
    const auto depth = static_cast<std::uint32_t>(h.bit_depth);
    return {type, layout, channels * depth, channels, depth};
}

bitmap_info describe(const header& h)
{
    bitmap_info info;
    info.width = h.width;
    info.height = h.height;
    info.format = png_format(h);
    if (info.width == 0) throw std::out_of_range("width must be greater than zero");
    // png_format() returns an empty format for a colour type it does not know, and this check is
    // what stops such an image.
    if (info.format.bits_per_pixel == 0) throw std::out_of_range("bpp must be greater than zero");
    info.stride = default_stride(info.width, info.format.bits_per_pixel);
    return info;
}

resolution physical_resolution(const png_call& c) noexcept
{
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    // The other unit that PNG allows is "unknown", where the two numbers give only the shape of a
    // pixel, so they are not taken as a resolution. Metres become centimetres: 2835 per metre is
    // 28.35 per centimetre.
    if (png_get_pHYs(c.png, c.info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER && x != 0 && y != 0)
        return resolution(static_cast<float>(x) * 0.01f, static_cast<float>(y) * 0.01f, resolution::unit_centimeter);
    return {};
}

// Everything becomes 8-bit RGB or RGBA.
int set_transforms(png_call& c, const header& h, int& passes)
{
    if (setjmp(png_jmpbuf(c.png))) return 1;
    // Samples are stretched to the full range as they are widened: a 2-bit value of 1 becomes 85
    // and 3 becomes 255.
    if (h.color_type == PNG_COLOR_TYPE_GRAY && h.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(c.png);
    // 16-bit samples keep their high byte, as other readers reduce them.
    if (h.bit_depth > 8) png_set_strip_16(c.png);
    if (h.color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(c.png);
    // Transparency stored apart from the pixels becomes a real channel, so a palette image comes
    // out with four channels if it has a tRNS chunk and with three if not. That is why decode()
    // reads the channel count again afterwards.
    if (png_get_valid(c.png, c.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(c.png);
    if (h.color_type == PNG_COLOR_TYPE_GRAY || h.color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(c.png);
    double file_gamma = 0;
    // Without a gAMA chunk the file is taken as encoded for a 2.2 display: 2.2 times 0.45455 is
    // about 1, which libpng treats as needing no correction.
    if (!png_get_gAMA(c.png, c.info, &file_gamma)) file_gamma = 0.45455;
    png_set_gamma(c.png, 2.2, file_gamma);
    // Seven passes for an Adam7 image. The call also makes libpng expand each pass into full-width
    // rows.
    passes = h.interlace != PNG_INTERLACE_NONE ? png_set_interlace_handling(c.png) : 1;
    // Must follow all the png_set calls, since it recomputes the row size and channel count that
    // decode() reads next.
    png_read_update_info(c.png, c.info);
    return 0;
}

int read_rows(png_call& c, png_bytepp rows, png_uint_32 count)
{
    if (setjmp(png_jmpbuf(c.png))) return 1;
    // Rows go in the first of the two buffer arguments, so for an interlaced image each pass adds
    // its pixels to what the earlier passes left there. The same memory must therefore be passed
    // every time.
    png_read_rows(c.png, rows, nullptr, count);
    return 0;
}

int read_end(png_call& c)
{
    if (setjmp(png_jmpbuf(c.png))) return 1;
    // With no info structure given, libpng checks the trailing chunks but stores nothing from
    // them.
    png_read_end(c.png, nullptr);
    return 0;
}

// --- writing steps ---------------------------------------------------------------

class write_guard {
public:
    // Built in encode() before the writer exists; it refers to the call and so finds the
    // structures that are created afterwards.
    explicit write_guard(png_call& c) noexcept : c_(c) {}
    ~write_guard()
    {
        if (c_.png) png_destroy_write_struct(&c_.png, c_.info ? &c_.info : nullptr);
    }
    write_guard(const write_guard&) = delete;
    write_guard& operator=(const write_guard&) = delete;

private:
    png_call& c_;
};

// Plain numbers worked out by encode() beforehand, so that start_write() has nothing to compute or
// destroy once its recovery point is set.
struct write_setup {
    png_uint_32 width;
    png_uint_32 height;
    int color_type;
    bool physical;
    png_uint_32 x_per_metre;
    png_uint_32 y_per_metre;
};

int start_write(png_call& c, const write_setup& setup)
{
    if (setjmp(png_jmpbuf(c.png))) return 1;
    c.info = png_create_info_struct(c.png);
    if (!c.info) return 1;
    png_set_write_fn(c.png, &c, write_fn, flush_fn);
    // Each IDAT chunk costs the output three writes: 256 KiB chunks rather
    // than libpng's 8 KiB keep a large image from making tens of thousands.
    png_set_compression_buffer_size(c.png, 1 << 18);
    // The depth is fixed at 8 bits, which fits both formats that encode() lets through.
    png_set_IHDR(c.png, c.info, setup.width, setup.height, 8, setup.color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Rows are compressed as they are, without libpng trying out a predictor for each of them.
    png_set_filter(c.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    // Adds gAMA and cHRM beside sRGB for readers that do not know the sRGB chunk. The gamma
    // written is the same 0.45455 that set_transforms() assumes by default.
    png_set_sRGB_gAMA_and_cHRM(c.png, c.info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (setup.physical) png_set_pHYs(c.png, c.info, setup.x_per_metre, setup.y_per_metre, PNG_RESOLUTION_METER);
    // Writes the header chunks, so whatever belongs in them has to be set above this line.
    png_write_info(c.png, c.info);
    return 0;
}

int write_rows(png_call& c, png_bytepp rows, png_uint_32 count)
{
    if (setjmp(png_jmpbuf(c.png))) return 1;
    png_write_rows(c.png, rows, count);
    return 0;
}

int write_end(png_call& c)
{
    if (setjmp(png_jmpbuf(c.png))) return 1;
    png_write_end(c.png, c.info);
    return 0;
}

// Whole pixels per centimetre, times 100.
png_uint_32 per_metre(float per_centimetre) noexcept
{
    const double value = static_cast<double>(per_centimetre) * 100.0;
    // Written as a negation so that NaN is caught along with zero and negative values.
    if (!(value > 0)) return 0;
    // PNG integers end at 2^31 - 1; clamping first also keeps the cast below in range. An ordinary
    // 28.35 per centimetre gives 2835.
    if (value >= 2147483647.0) return 2147483647u;
    return static_cast<png_uint_32>(value);
}

}  // namespace

// --- decoder ---------------------------------------------------------------------

png_decoder::png_decoder(std::shared_ptr<imaging_context> context) : image_decoder(class_name(), std::move(context)) {}

std::shared_ptr<image_decoder> png_decoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<png_decoder>(std::move(context));
}

bool png_decoder::supports(const mime_info& mime) const { return mime.id == mime_id::png; }

void png_decoder::read_info(cutl::io::sequential_stream* input)
{
    // Cleared before anything can throw, so a failed call does not leave the details of an earlier
    // image behind.
    clear_info();
    if (!input) throw std::invalid_argument("undefined argument");
    png_call c{nullptr, nullptr, input, log()};
    read_guard guard(c);
    if (open_read(c)) failed(c, decoder_failed);
    source_info = describe(get_header(c));
    source_info.resolution = physical_resolution(c);
}

void png_decoder::decode(const decode_request&, cutl::io::sequential_stream* input, cutl::io::sequential_stream* output)
{
    clear_info();
    if (!input || !output) throw std::invalid_argument("undefined argument");
    png_call c{nullptr, nullptr, input, log()};
    // Declared after the call it refers to, so it is destroyed first and still finds the pointers,
    // also when an exception leaves this function.
    read_guard guard(c);
    if (open_read(c)) failed(c, decoder_failed);
    const header h = get_header(c);
    source_info = describe(h);
    const resolution res = physical_resolution(c);
    source_info.resolution = res;
    // Refused before any pixel memory is taken. source_info is already filled, so the caller can
    // still see what the file claimed to be.
    if (h.bit_depth > 16 || !within_area_limit(h.width, h.height)) throw std::runtime_error(decoder_failed);

    int passes = 1;
    if (set_transforms(c, h, passes)) failed(c, decoder_failed);
    // The header as it stands after the transforms; from here on the sizes come from t and not
    // from h.
    const header t = get_header(c);
    const std::size_t row_size = png_get_rowbytes(c.png, c.info);
    if (row_size == 0) throw std::out_of_range("width must be greater than zero");
    // The row buffer below is sized from row_size and the output is described as 8-bit RGB or
    // RGBA, so any other outcome of the transforms must stop here.
    if (t.bit_depth != 8 || (t.channels != 3 && t.channels != 4) || row_size != std::size_t{t.width} * t.channels)
        throw std::runtime_error(decoder_failed);
    // Rounds a row up to a multiple of four: 5 RGB pixels take 15 bytes and get a stride of 16,
    // while 16 bytes stay 16.
    const std::uint64_t stride64 = std::max<std::uint64_t>((row_size + 3) / 4 * 4, 4);
    if (stride64 > UINT32_MAX) throw std::runtime_error(decoder_failed);
    const auto stride = static_cast<std::uint32_t>(stride64);
    output_info = bitmap_info({t.width, t.height}, t.channels == 4 ? pixel_formats::rgba32 : pixel_formats::rgb24,
                              stride, res);

    // The final size is known by now, so an output that cannot hold it fails before a single row
    // is decoded.
    if (output->reserve(std::uint64_t{stride} * t.height).failed()) throw std::runtime_error(decoder_failed);
    const bool interlaced = passes > 1;
    // Each interlace pass touches rows all over the image, so nothing can be written until the
    // last pass and the whole image is held. Otherwise 80 rows at a time are enough.
    const std::uint32_t band_rows = interlaced ? t.height : std::min<std::uint32_t>(80, t.height);
    rows_.allocate(std::uint64_t{band_rows} * stride, true);
    row_pointers_.allocate(sizeof(unsigned char*) * band_rows);
    // Set up once: every band reuses the same memory, and a shorter last band simply uses the
    // first n pointers.
    for (std::uint32_t i = 0; i < band_rows; ++i) row_pointers_[i] = rows_.data + std::uint64_t{i} * stride;

    if (interlaced) {
        for (int pass = 0; pass < passes; ++pass)
            if (read_rows(c, row_pointers_.get(), t.height)) failed(c, decoder_failed);
        if (!write_all(output, rows_.data, std::uint64_t{t.height} * stride)) throw std::runtime_error(decoder_failed);
    } else {
        for (std::uint32_t done = 0; done < t.height;) {
            // An image of 200 rows is read as 80, 80 and 40.
            const std::uint32_t n = std::min(band_rows, t.height - done);
            if (read_rows(c, row_pointers_.get(), n)) failed(c, decoder_failed);
            if (!write_all(output, rows_.data, std::uint64_t{n} * stride)) throw std::runtime_error(decoder_failed);
            done += n;
        }
    }
    // Every row is there and the image data's checksums held; a file that
    // ends in its closing chunks has lost nothing of the image.
    if (read_end(c)) {
        // Only a file that stops early is forgiven; a damaged closing chunk or a failing stream
        // still fails the call.
        if (!c.input_ended) failed(c, decoder_failed);
        log_line(c.log, cutl::log_level::warning, "the file ends before its end chunk");
    }
}

// --- encoder ---------------------------------------------------------------------

png_encoder::png_encoder(std::shared_ptr<imaging_context> context)
    : library_encoder(class_name(), std::move(context), mime_id::png)
{
}

std::shared_ptr<image_encoder> png_encoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<png_encoder>(std::move(context));
}

// Alpha is kept if the source has it, and everything else, gray and palette included, is asked for
// as plain RGB.
pixel_format png_encoder::target_format(const encode_options&, const bitmap_info& source) const
{
    const bool alpha =
        source.format.type == pixel_format::type_rgba || source.format.type == pixel_format::type_rgba_premultiplied;
    return alpha ? pixel_formats::rgba32 : pixel_formats::rgb24;
}

void png_encoder::encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output)
{
    // From here on only the cursor that present() returns is read, since its format and size may
    // differ from those of source.
    raster_cursor& rows = present(options, source, output, true);
    const bitmap_info info = rows.info();
    write_setup setup{};
    setup.width = info.width;
    setup.height = info.height;
    const pixel_format& f = info.format;
    if (f == pixel_formats::rgb24) {
        setup.color_type = PNG_COLOR_TYPE_RGB;
    } else if ((f.type == pixel_format::type_rgba || f.type == pixel_format::type_rgba_premultiplied) &&
               f.layout == pixel_format::layout_rgba && f.channels == 4 && f.bits_per_pixel == 32) {
        setup.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    } else {
        throw std::runtime_error(encode_failed);
    }
    // PNG stores each side as a number up to 2^31 - 1, so 0x80000000 is the first value that does
    // not fit.
    constexpr std::uint32_t side_limit = 0x80000000u;
    if (info.width == 0 || info.height == 0 || info.width >= side_limit || info.height >= side_limit)
        throw std::runtime_error(encode_failed);
    // A source without a resolution unit leaves physical false, and the file then gets no pHYs
    // chunk.
    if (info.resolution.unit != resolution::unit_none) {
        const resolution dpcm = info.resolution.to_dpcm();
        setup.physical = true;
        setup.x_per_metre = per_metre(dpcm.x);
        setup.y_per_metre = per_metre(dpcm.y);
    }

    png_call c{nullptr, nullptr, output, log()};
    write_guard guard(c);
    // Uses library_malloc without the size limit that reading has, because the sizes here follow
    // from our own image and not from a file.
    c.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &c, error_fn, warning_fn, &c, library_malloc,
                                      library_free);
    if (!c.png) failed(c, "png encoder failed");
    if (start_write(c, setup)) failed(c, encode_failed);

    std::uint64_t written_rows = 0;
    while (rows.next()) {
        const bitmap_band band = rows.band();
        // libpng reads a full row of info.width pixels behind each pointer, hence the width check.
        // The sum is 64-bit, so too many rows are noticed rather than wrapped around.
        if (!band.is_valid() || band.width != info.width || written_rows + band.rows > info.height)
            throw std::runtime_error(encode_failed);
        // Done anew for every band, as its address, stride and row count may all change.
        row_pointers_.allocate(sizeof(unsigned char*) * band.rows);
        for (std::uint32_t y = 0; y < band.rows; ++y) row_pointers_[y] = band.data + std::uint64_t{y} * band.stride;
        if (write_rows(c, row_pointers_.get(), band.rows)) failed(c, encode_failed);
        written_rows += band.rows;
    }
    // A source that ends early must not pass for a whole image.
    if (written_rows != info.height) throw std::runtime_error(encode_failed);
    if (write_end(c)) failed(c, encode_failed);
    // Reached only once the closing chunk is written, so a failed encode does not get this far.
    set_result();
}

}  // namespace media
