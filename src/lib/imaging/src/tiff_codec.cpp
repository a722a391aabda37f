/*
 * Reads TIFF streams into rows of RGB, RGBA or CMYK pixels and writes such rows back as TIFF, with
 * libtiff doing the format work. Each call opens its own handle, whose callbacks forward reads,
 * writes, seeks and messages to our stream and log and note when memory ran out. Decoding goes
 * from the header through the size limits and the choice of output format to one of two paths: a
 * plain copy of CMYK strips, or libtiff's RGBA conversion. Encoding sets the tags first, then
 * writes the rows in order and flushes the directory last.
 */
#include <imaging/tiff_codec.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <tiffio.h>

#include <cutl/io/stream.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>

#include "seekable_input.hpp"

namespace media {

namespace {

constexpr char decoder_failed[] = "tiff decoder failed";
constexpr char unsupported_format[] = "unsupported pixel format";
constexpr char open_failed[] = "tiff open failed";
constexpr char encode_failed[] = "tiff encode image failed";


// What libtiff's callbacks share for one open file: our stream, the log,
// and whether memory ran out in a call.
struct tiff_client {
    // Borrowed. The callbacks use the stream unchecked, so a handle is never opened on a null one;
    // a null log merely drops the messages.
    cutl::io::random_stream* stream;
    cutl::log_channel* log;
    // libtiff reported a failure while malloc's ENOMEM stood (libtiff
    // reports a block it could not have at once, and has no code of its own
    // for it), or our stream found no memory.
    bool out_of_memory = false;
};

// --- messages ---------------------------------------------------------------------

void log_message(cutl::log_channel* log, cutl::log_level level, const char* format, va_list args) noexcept
{
    // Runs inside libtiff's callbacks, so nothing may be thrown from here: text that cannot be
    // built or logged is lost, and the call that reported it goes on.
    if (!log || !format) return;
    try {
        // libtiff's texts are short; a longer one is cut.
        std::string text(std::strlen(format) + 2048, '\0');
        const int n = std::vsnprintf(text.data(), text.size(), format, args);
        if (n < 0) return;
        // vsnprintf returns the length the whole text would have had. With a format of 20
        // characters the buffer holds 2068 bytes: a result of 30 leaves 30 characters, while 5000
        // is cut to 2067, the last byte being the terminator.
        text.resize(std::min(static_cast<std::size_t>(n), text.size() - 1));
        CUTL_LOG(log, level) << "tiff: " << text;
    } catch (...) {
    }
}

// First of all: logging may change errno.
void note_memory(void* user) noexcept
{
    // The flag is only ever raised, so one shortage decides the kind of exception for the rest of
    // the handle's life.
    if (errno == ENOMEM) static_cast<tiff_client*>(user)->out_of_memory = true;
}

// Handler for one open file. A nonzero return tells libtiff the message is dealt with, so it is
// not passed on to the process-wide handlers and logged a second time.
int handle_error(TIFF*, void* user, const char*, const char* format, va_list args)
{
    note_memory(user);
    log_message(static_cast<tiff_client*>(user)->log, cutl::log_level::error, format, args);
    return 1;
}

int handle_warning(TIFF*, void* user, const char*, const char* format, va_list args)
{
    note_memory(user);
    log_message(static_cast<tiff_client*>(user)->log, cutl::log_level::warning, format, args);
    return 1;
}

// Serves messages that no handler of an open file took. They have no client to name a log, so the
// environment's owner supplies it; without an environment they are dropped.
void process_message(cutl::log_level level, const char* format, va_list args)
{
    const auto env = environment::instance();
    if (env) log_message(env->owner.get(), level, format, args);
}

void process_error(const char*, const char* format, va_list args)
{
    process_message(cutl::log_level::error, format, args);
}

void process_warning(const char*, const char* format, va_list args)
{
    process_message(cutl::log_level::warning, format, args);
}

// --- client procedures over our streams -------------------------------------------

tiff_client& client_of(thandle_t handle) { return *static_cast<tiff_client*>(handle); }
cutl::io::random_stream* stream_of(thandle_t handle) { return client_of(handle).stream; }

// Nothing may unwind through libtiff: a stream that throws has failed.
tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size)
{
    // A negative size would turn into a huge count in the unsigned arithmetic below.
    if (size <= 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t total = 0;
    try {
        // The stream may hand over less than was asked, while libtiff takes a short count for a
        // read error. So this asks again until the buffer is full, and gives back what it has at
        // the end of the data or on a failure.
        while (total < static_cast<std::uint64_t>(size)) {
            std::uint64_t done = 0;
            if (stream_of(handle)->read(out + total, static_cast<std::uint64_t>(size) - total, done).failed() ||
                done == 0)
                break;
            total += done;
        }
    } catch (const std::bad_alloc&) {
        // The exception ends here, but the flag lets tiff_handle::failed() raise it again once
        // libtiff has returned.
        client_of(handle).out_of_memory = true;
    } catch (...) {
    }
    return static_cast<tmsize_t>(total);
}

// Writes once, without a loop: a partial count goes back as it is, and libtiff sees from it that
// the write fell short.
tmsize_t write_proc(thandle_t handle, void* buffer, tmsize_t size)
{
    if (size <= 0) return 0;
    std::uint64_t done = 0;
    try {
        if (stream_of(handle)->write(buffer, static_cast<std::uint64_t>(size), done).failed()) return 0;
    } catch (const std::bad_alloc&) {
        client_of(handle).out_of_memory = true;
        return 0;
    } catch (...) {
        return 0;
    }
    return static_cast<tmsize_t>(done);
}

// Maps the C origins onto the stream's own and answers failure with all bits set, libtiff's error
// value. The offset arrives unsigned, so the cast to signed restores a step backwards: 2^64 - 8
// becomes -8.
toff_t seek_proc(thandle_t handle, toff_t offset, int whence)
{
    std::int32_t origin = 0;
    switch (whence) {
    case SEEK_SET: origin = cutl::io::seek_begin; break;
    case SEEK_CUR: origin = cutl::io::seek_current; break;
    case SEEK_END: origin = cutl::io::seek_end; break;
    default: return static_cast<toff_t>(-1);
    }
    std::uint64_t position = 0;
    if (stream_of(handle)->seek(static_cast<std::int64_t>(offset), origin, position).failed())
        return static_cast<toff_t>(-1);
    return position;
}

// libtiff closes its handle at the end of every call; the stream stays open
// for its owner, back at its start.
int close_proc(thandle_t handle)
{
    (void)stream_of(handle)->rewind();
    // Zero means success; a failed rewind is not reported.
    return 0;
}

// libtiff has no error value to take here, so a failed query looks like an empty file.
toff_t size_proc(thandle_t handle)
{
    std::uint64_t size = 0;
    if (stream_of(handle)->size(size).failed()) return 0;
    return size;
}

// Zero says the file cannot be mapped. libtiff then gets its data through read_proc and has
// nothing to unmap.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// One open TIFF, closed with the holder.
class tiff_handle {
public:
    tiff_handle(cutl::io::random_stream* stream, const char* mode, cutl::log_channel* log) : client_{stream, log}
    {
        // The handle stays empty and tests false, which callers turn into an exception through
        // failed().
        if (!stream) return;
        // An ENOMEM left from before is none of this file's.
        errno = 0;
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) {
            client_.out_of_memory = true;
            return;
        }
        // The handlers go in through the options so that they already catch messages from the
        // opening itself, such as a bad file header.
        TIFFOpenOptionsSetErrorHandlerExtR(options, handle_error, &client_);
        TIFFOpenOptionsSetWarningHandlerExtR(options, handle_warning, &client_);
        tif_ = TIFFClientOpenExt("<stream>", mode, &client_, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                 map_proc, unmap_proc, options);
        // libtiff has copied the handlers into the open file by now, so the options need not
        // outlive the call.
        TIFFOpenOptionsFree(options);
    }
    tiff_handle(const tiff_handle&) = delete;
    tiff_handle& operator=(const tiff_handle&) = delete;
    ~tiff_handle()
    {
        // Closing calls back into close_proc, so both client_ and the stream must still be alive
        // here.
        if (tif_) TIFFClose(tif_);
    }

    TIFF* get() const noexcept { return tif_; }
    explicit operator bool() const noexcept { return tif_ != nullptr; }

    // The failure of a call that libtiff ended.
    [[noreturn]] void failed(const char* text) const
    {
        // A shortage of memory wins over the caller's text, so that it is not mistaken for a
        // damaged file.
        if (client_.out_of_memory) throw std::bad_alloc();
        throw std::runtime_error(text);
    }

    // Writes what is pending (the directory, for a new file) and closes.
    bool flush_and_close() noexcept
    {
        // TIFFClose returns nothing, so a failure to write the directory can be seen only by
        // flushing separately first.
        const bool flushed = TIFFFlush(tif_) == 1;
        TIFFClose(tif_);
        // Keeps the destructor from closing twice. failed() may still be called afterwards, as it
        // needs only client_.
        tif_ = nullptr;
        return flushed;
    }

private:
    // libtiff keeps this object's address for its callbacks and handlers, so it must not move
    // while the file is open; this is why the holder cannot be copied.
    tiff_client client_;
    TIFF* tif_ = nullptr;
};

// --- header -------------------------------------------------------------------------

bool read_header(TIFF* tif, bitmap_info& info)
{
    // Returns false for a header it cannot describe, but throws for a zero width. A zero height
    // passes, and decode turns it away itself.
    info.clear();
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint16_t samples = 0;
    // The dimensions have no default and must be present. Bits and samples fall back to 1 each, as
    // the TIFF standard has it.
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples))
        return false;
    std::uint16_t photometric = 0;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
        // Without the tag the sample count decides: one sample is read as gray with black at zero,
        // three as RGB, and other counts are refused as ambiguous.
        if (samples == 1)
            photometric = PHOTOMETRIC_MINISBLACK;
        else if (samples == 3)
            photometric = PHOTOMETRIC_RGB;
        else
            return false;
    }
    std::uint32_t type = 0;
    std::uint32_t layout = 0;
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
        // As for PNG: only one bit per sample is bi-level.
        type = bits == 1 ? pixel_format::type_bilevel : pixel_format::type_gray;
        layout = bits == 1 ? pixel_format::layout_bilevel : pixel_format::layout_gray;
        break;
    case PHOTOMETRIC_RGB: {
        // libtiff derives this flag from the extra samples: it is set only for exactly one extra
        // sample marked as associated alpha. A file with unassociated alpha therefore counts as
        // RGB here, though its channel count is still 4.
        std::uint16_t matteing = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_MATTEING, &matteing);
        type = matteing ? pixel_format::type_rgba : pixel_format::type_rgb;
        layout = matteing ? pixel_format::layout_rgba : pixel_format::layout_rgb;
        break;
    }
    case PHOTOMETRIC_PALETTE: type = pixel_format::type_palette; layout = pixel_format::layout_palette; break;
    case PHOTOMETRIC_SEPARATED: {
        std::uint16_t inks = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
        // Other ink sets may have other inks or another order, which the CMYK layout cannot
        // express.
        if (inks != INKSET_CMYK) return false;
        type = pixel_format::type_cmyk;
        layout = pixel_format::layout_cmyk;
        break;
    }
    case PHOTOMETRIC_YCBCR: type = pixel_format::type_ycbcr; layout = pixel_format::layout_ycbcr; break;
    case PHOTOMETRIC_CIELAB: type = 13; layout = 31; break;
    case PHOTOMETRIC_LOGL: type = 11; layout = 29; break;
    case PHOTOMETRIC_LOGLUV: type = 12; layout = 30; break;
    default: return false;
    }
    if (samples == 0 || bits == 0) return false;
    info.width = width;
    info.height = height;
    // Four samples of 8 bits give 32 bits per pixel. The product cannot overflow: 65535 * 65535 is
    // still below 2^32.
    info.format = {type, layout, std::uint32_t{samples} * bits, samples, bits};
    if (width == 0) throw std::out_of_range("width must be greater than zero");
    info.stride = default_stride(width, info.format.bits_per_pixel);

    std::uint16_t unit = 0;
    float x = 0;
    float y = 0;
    // Asks for the unit without libtiff's default, so a file that does not name one is not taken
    // for inches. Unless all three tags are there and the unit is inch or centimetre, the
    // resolution stays as cleared.
    if (TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) && TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) {
        if (unit == RESUNIT_INCH)
            info.resolution = resolution(x, y, resolution::unit_inch);
        else if (unit == RESUNIT_CENTIMETER)
            info.resolution = resolution(x, y, resolution::unit_centimeter);
    }
    return true;
}

bool is_alpha_type(std::uint32_t type) noexcept
{
    return type == pixel_format::type_rgba || type == pixel_format::type_rgba_premultiplied;
}

// --- pixels ---------------------------------------------------------------------------

// libtiff's RGBA pixels carry associated alpha: colours already multiplied
// by it. Three channels keep them (the image composited onto black); four
// channels take them back to straight alpha.
void put_raster_row(const std::uint32_t* in, unsigned char* out, std::uint32_t width, bool alpha) noexcept
{
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t p = in[x];
        const std::uint32_t r = TIFFGetR(p);
        const std::uint32_t g = TIFFGetG(p);
        const std::uint32_t b = TIFFGetB(p);
        if (!alpha) {
            out[0] = static_cast<unsigned char>(r);
            out[1] = static_cast<unsigned char>(g);
            out[2] = static_cast<unsigned char>(b);
            out += 3;
            continue;
        }
        const std::uint32_t a = TIFFGetA(p);
        // Full alpha needs no change, and zero alpha would divide by zero: such a pixel has no
        // colour left and becomes all zeros.
        if (a == 255 || a == 0) {
            out[0] = static_cast<unsigned char>(a ? r : 0);
            out[1] = static_cast<unsigned char>(a ? g : 0);
            out[2] = static_cast<unsigned char>(a ? b : 0);
        } else {
            // Divides by alpha with rounding: red 64 at alpha 128 gives (16320 + 64) / 128 = 128.
            // A colour above its alpha, which a valid file does not hold, would exceed a byte: 200
            // at alpha 100 gives 510 and is capped at 255.
            out[0] = static_cast<unsigned char>(std::min<std::uint32_t>(255, (r * 255 + a / 2) / a));
            out[1] = static_cast<unsigned char>(std::min<std::uint32_t>(255, (g * 255 + a / 2) / a));
            out[2] = static_cast<unsigned char>(std::min<std::uint32_t>(255, (b * 255 + a / 2) / a));
        }
        out[3] = static_cast<unsigned char>(a);
        out += 4;
    }
}

// The rows per strip that libtiff reads with, within the image: the tag may
// hold anything up to 2^32 - 1, its default.
std::uint32_t strip_rows(TIFF* tif, std::uint32_t height)
{
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    // At least 1, because the decode loops advance by this value and would never end on zero. The
    // height must not be zero either, since clamp needs ordered bounds; decode checks that
    // beforehand.
    return std::clamp<std::uint32_t>(rows, 1, height);
}

// libtiff decodes a strip or a tile whole into a buffer of its own, as large
// as the tags say: a few bytes of file can claim thousands of samples per
// pixel. No pixel we read takes more than four samples of 32 bits.
bool units_within_limit(TIFF* tif, std::uint32_t width, std::uint32_t height)
{
    constexpr std::uint64_t widest_pixel = 16;
    std::uint64_t pixels = 0;
    std::uint64_t bytes = 0;
    if (TIFFIsTiled(tif)) {
        std::uint32_t tile_width = 0;
        std::uint32_t tile_length = 0;
        // A missing tag leaves zero, and zero pixels allow no bytes, so the file is refused below.
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_length);
        pixels = std::uint64_t{tile_width} * tile_length;
        bytes = TIFFTileSize64(tif);
        // A tile is held whole too, so the area limit bounds it as well.
        const std::int64_t limit = decode_limits::max_image_area;
        if (limit < 0 || pixels > static_cast<std::uint64_t>(limit)) return false;
    } else {
        pixels = std::uint64_t{width} * strip_rows(tif, height);
        bytes = TIFFStripSize64(tif);
    }
    // libtiff gives zero for a size it cannot compute. Otherwise 100 columns by 10 rows may take
    // up to 16000 bytes; the same strip claiming 1000 samples of 8 bits per pixel needs 1000000
    // and is refused.
    return bytes != 0 && bytes <= pixels * widest_pixel;
}

}  // namespace

// Sets libtiff's process-wide handlers, which step in where no open file has its own. libtiff
// calls the plain and the extended handler alike, so the extended ones are cleared to log each
// message once.
void install_tiff_handlers()
{
    TIFFSetErrorHandler(process_error);
    TIFFSetWarningHandler(process_warning);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
}

// Null silences libtiff for the whole process; its built-in handlers are not put back.
void remove_tiff_handlers()
{
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
}

// --- decoder --------------------------------------------------------------------------

tiff_decoder::tiff_decoder(std::shared_ptr<imaging_context> context) : image_decoder(class_name(), std::move(context)) {}

std::shared_ptr<image_decoder> tiff_decoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<tiff_decoder>(std::move(context));
}

bool tiff_decoder::supports(const mime_info& mime) const { return mime.id == mime_id::tiff; }

void tiff_decoder::read_info(cutl::io::sequential_stream* input)
{
    clear_info();
    if (!input) throw std::invalid_argument("undefined argument");
    // libtiff jumps about in the file, so the input is wrapped in a stream that can seek. It is
    // declared before the handle and thus destroyed after it, as closing the handle still rewinds
    // the stream.
    detail::seekable_input in(input, detail::max_memory_input);
    const tiff_handle tif(in.get(), "r", log());
    // Only the header is examined: the size limits that decode applies are not checked here, so
    // reported dimensions do not promise that decoding will succeed.
    if (!tif || !read_header(tif.get(), source_info)) tif.failed(decoder_failed);
}

void tiff_decoder::decode(const decode_request& request, cutl::io::sequential_stream* input,
                          cutl::io::sequential_stream* output)
{
    clear_info();
    if (!input || !output) throw std::invalid_argument("undefined argument");
    detail::seekable_input in(input, detail::max_memory_input);
    const tiff_handle tif(in.get(), "r", log());
    if (!tif) tif.failed(open_failed);
    if (!read_header(tif.get(), source_info)) tif.failed("tiff get info failed");
    const std::uint32_t width = source_info.width;
    const std::uint32_t height = source_info.height;
    // Must come before the limits, as strip_rows cannot work with a height of zero.
    if (width == 0 || height == 0) throw std::runtime_error("invalid bitmap size");
    // The image area is checked first. The strip check then relies on it, because a strip's rows
    // are clamped to the image and its pixel count has no limit of its own.
    if (!within_area_limit(width, height) || !units_within_limit(tif.get(), width, height))
        throw std::runtime_error(decoder_failed);

    // Only CMYK samples stored one after the other, in strips, are copied as
    // they are: with separate planes a strip holds one ink, and tiles are not
    // strips. Everything else goes through libtiff's RGBA reader.
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    const pixel_format& source = source_info.format;
    const bool stored_cmyk = source.type == pixel_format::type_cmyk && planar == PLANARCONFIG_CONTIG &&
                             !TIFFIsTiled(tif.get());
    pixel_format format;
    // A request for RGB or RGBA comes first, even for CMYK files, which then go through libtiff's
    // conversion. Any other request is ignored and the source decides.
    if (request.pixel_format.type == pixel_format::type_rgb) {
        format = pixel_formats::rgb24;
    } else if (request.pixel_format.type == pixel_format::type_rgba) {
        format = pixel_formats::rgba32;
    } else if (source.type == pixel_format::type_unknown) {
        throw std::runtime_error(unsupported_format);
    } else if (stored_cmyk) {
        // Four inks of 8 bits make 32 and four of 16 make 64. A fifth 8-bit sample makes 40, which
        // has no output format.
        if (source.bits_per_pixel == 32)
            format = pixel_formats::cmyk32;
        else if (source.bits_per_pixel == 64)
            format = pixel_formats::cmyk64;
        else
            throw std::runtime_error(unsupported_format);
    } else {
        format = is_alpha_type(source.type) ? pixel_formats::rgba32 : pixel_formats::rgb24;
    }
    const std::uint32_t stride = default_stride(width, format.bits_per_pixel);
    const std::uint64_t row_size = row_bytes(width, format.bits_per_pixel);
    // Announces the full size before any pixel is decoded, so an output without room fails early.
    if (output->reserve(std::uint64_t{stride} * height).failed()) throw std::runtime_error(decoder_failed);

    if (format.type == pixel_format::type_cmyk) {
        const std::uint32_t rows_per_strip = strip_rows(tif.get(), height);
        const std::uint64_t scanline = static_cast<std::uint64_t>(TIFFScanlineSize64(tif.get()));
        // Each row copies row_size bytes out of one scanline; a shorter scanline would make the
        // copy run into the next row or past the buffer.
        if (scanline < row_size) throw std::runtime_error(decoder_failed);
        strip_.allocate(scanline * rows_per_strip);
        rows_.allocate(std::uint64_t{stride} * rows_per_strip, true);
        for (std::uint32_t row = 0; row < height; row += rows_per_strip) {
            // The last strip may be shorter: 100 rows in strips of 32 start at 0, 32, 64 and 96,
            // and the last holds 4. Dividing the start row by 32 gives the strip numbers 0 to 3.
            const std::uint32_t rows = std::min(rows_per_strip, height - row);
            const std::uint64_t wanted = scanline * rows;
            const tmsize_t got = TIFFReadEncodedStrip(tif.get(), row / rows_per_strip, strip_.data,
                                                      static_cast<tmsize_t>(wanted));
            // Never more than the strip read returned: a short strip is a damaged file.
            if (got < 0 || static_cast<std::uint64_t>(got) < wanted) tif.failed(decoder_failed);
            // Moves rows from the file's scanline spacing to the output's stride; the two may
            // differ.
            for (std::uint32_t k = 0; k < rows; ++k)
                std::memcpy(rows_.data + std::uint64_t{k} * stride, strip_.data + k * scanline, row_size);
            if (!write_all(output, rows_.data, std::uint64_t{stride} * rows)) throw std::runtime_error(decoder_failed);
        }
    } else {
        char message[1024] = {};
        // Asks before any buffer is allocated whether libtiff can convert this file at all; its
        // reason goes to the log, not into the exception.
        if (!TIFFRGBAImageOK(tif.get(), message)) {
            CUTL_LOG(log(), cutl::log_level::warning) << "tiff: " << message;
            throw std::runtime_error("tiff cannot convert to rgba");
        }
        const bool alpha = format.channels == 4;
        const bool tiled = TIFFIsTiled(tif.get()) != 0;
        // Tiles come as one image; strips one at a time.
        const std::uint32_t band_rows = tiled ? height : strip_rows(tif.get(), height);
        // Converted rows go out a few at a time.
        const std::uint32_t out_rows = std::min<std::uint32_t>(band_rows, 64);
        // The raster has four bytes per pixel whatever the output format; put_raster_row drops or
        // converts the alpha afterwards.
        strip_.allocate(std::uint64_t{width} * band_rows * 4);
        rows_.allocate(std::uint64_t{stride} * out_rows, true);
        auto* raster = reinterpret_cast<std::uint32_t*>(strip_.data);
        // TIFFReadRGBAStripExt accepts only the first row of a strip, so the step must equal the
        // strip height. A tiled image passes through once.
        for (std::uint32_t row = 0; row < height; row += band_rows) {
            const std::uint32_t rows = std::min(band_rows, height - row);
            // Stopping on errors: a damaged strip is a failure, not rows of whatever the buffer held.
            const bool read = tiled ? TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 1)
                                    : TIFFReadRGBAStripExt(tif.get(), row, raster, 1);
            if (!read) tif.failed(decoder_failed);
            // A band of 100 rows goes out as 64 and then 36, which keeps rows_ small even when the
            // band is the whole image.
            for (std::uint32_t first = 0; first < rows; first += out_rows) {
                const std::uint32_t count = std::min(out_rows, rows - first);
                for (std::uint32_t k = first; k < first + count; ++k) {
                    // A strip arrives bottom row first.
                    const std::uint32_t from = tiled ? k : rows - 1 - k;
                    put_raster_row(raster + std::uint64_t{from} * width,
                                   rows_.data + std::uint64_t{k - first} * stride, width, alpha);
                }
                if (!write_all(output, rows_.data, std::uint64_t{stride} * count))
                    throw std::runtime_error(decoder_failed);
            }
        }
    }
    // Set last, so it describes only an output that was written in full.
    output_info = bitmap_info({width, height}, format, stride);
}

// --- encoder --------------------------------------------------------------------------

tiff_encoder::tiff_encoder(std::shared_ptr<imaging_context> context)
    : library_encoder(class_name(), std::move(context), mime_id::tiff)
{
}

std::shared_ptr<image_encoder> tiff_encoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<tiff_encoder>(std::move(context));
}

// Chooses by colour type alone and ignores depth and options: CMYK with more bits per sample is
// also brought to 8, both kinds of alpha become rgba32, and the rest, gray and palette included,
// becomes rgb24.
pixel_format tiff_encoder::target_format(const encode_options&, const bitmap_info& source) const
{
    const pixel_format& f = source.format;
    if (f.type == pixel_format::type_cmyk && f.layout == pixel_format::layout_cmyk && f.channels == 4)
        return pixel_formats::cmyk32;
    return is_alpha_type(f.type) ? pixel_formats::rgba32 : pixel_formats::rgb24;
}

void tiff_encoder::encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output)
{
    // From here on only the returned cursor is read, and size and format come from it, as they may
    // differ from those of the source.
    raster_cursor& rows = present(options, source, output, true);
    const bitmap_info info = rows.info();
    const pixel_format& f = info.format;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t samples = 3;
    bool alpha = false;
    bool premultiply = false;
    if (f == pixel_formats::rgb24) {
    } else if (is_alpha_type(f.type) && f.layout == pixel_format::layout_rgba && f.channels == 4 &&
               f.bits_per_pixel == 32) {
        samples = 4;
        alpha = true;
        // Only straight alpha has to be multiplied; rows that are premultiplied already are
        // written as they are.
        premultiply = f.type == pixel_format::type_rgba;
    } else if (f == pixel_formats::cmyk32) {
        photometric = PHOTOMETRIC_SEPARATED;
        samples = 4;
    } else {
        throw std::runtime_error(unsupported_format);
    }

    // An output that cannot seek yields null from the cast, so the handle stays empty and the
    // encoder fails with the open error.
    tiff_handle tif(dynamic_cast<cutl::io::random_stream*>(output), "w", log());
    if (!tif) tif.failed(open_failed);
    TIFF* t = tif.get();
    // The tags must be complete before the first scanline, since libtiff lays out the file from
    // them and refuses to change most of them afterwards.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, info.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, info.height);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    if (photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
    if (alpha) {
        // libtiff checks the number of extra samples against the samples per pixel, so that tag
        // has to be set before this one.
        const std::uint16_t kind = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // Zero lets libtiff choose. It works from the size of a scanline, so width, depth and sample
    // count must already be set.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_COMPRESSION, options.compress ? COMPRESSION_LZW : COMPRESSION_NONE);
    if (info.resolution.unit == resolution::unit_inch || info.resolution.unit == resolution::unit_centimeter) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, info.resolution.x);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, info.resolution.y);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                     info.resolution.unit == resolution::unit_inch ? RESUNIT_INCH : RESUNIT_CENTIMETER);
    }

    const std::uint64_t row_size = row_bytes(info.width, f.bits_per_pixel);
    // The products go into a row of our own, so that the source's band is left unchanged.
    if (premultiply) row_.allocate(row_size);
    std::uint32_t written = 0;
    while (rows.next()) {
        const bitmap_band band = rows.band();
        // Written never exceeds the height, so the subtraction cannot wrap. With 96 of 100 rows
        // written, a band of 4 passes and one of 5 is refused before any of its rows is written.
        if (!band.is_valid() || band.width != info.width || band.rows > info.height - written)
            throw std::runtime_error(encode_failed);
        for (std::uint32_t y = 0; y < band.rows; ++y, ++written) {
            unsigned char* line = band.data + std::uint64_t{y} * band.stride;
            if (premultiply) {
                // The file says associated alpha, so its colours are multiplied by it.
                for (std::uint64_t i = 0; i < row_size; i += 4) {
                    // Colour 200 at alpha 128 is stored as (25600 + 127) / 255 = 100. Decoding
                    // gives back 199, so partly transparent colours may shift slightly; at alpha
                    // 255 they stay exact.
                    const unsigned a = line[i + 3];
                    for (int c = 0; c < 3; ++c)
                        row_.data[i + c] = static_cast<unsigned char>((line[i + c] * a + 127) / 255);
                    row_.data[i + 3] = static_cast<unsigned char>(a);
                }
                line = row_.data;
            }
            if (TIFFWriteScanline(t, line, written, 0) < 0) tif.failed(encode_failed);
        }
    }
    // A source that ends early, or a directory that cannot be written, is no image.
    if (written != info.height) throw std::runtime_error(encode_failed);
    // Closed here and not left to the destructor, which could not report that the directory failed
    // to write.
    if (!tif.flush_and_close()) tif.failed(encode_failed);
    // Reached only once the file is complete, so no result is set for a failed image.
    set_result();
}

}  // namespace media
