/*
 * Reads and writes JPEG through libjpeg, moving pixels in bands between the library and streams or
 * raster cursors. Each phase of library work has a small step function that returns 1 on failure,
 * and the callers turn that into an exception through decode_failed or compress_failed_in.
 * Decoding opens the stream, describes the source from the header, chooses scale and colour space,
 * then pulls rows, converts ink where needed and writes them; read_info stops after the header.
 * Encoding fixes its setup first, then feeds the cursor's bands and insists on the announced
 * number of rows. A session must go through open or start, rows and finish in that order, with its
 * guard releasing the library's state last.
 */
#include <imaging/jpeg_codec.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/stream.hpp>
#include <imaging/raster_projections.hpp>

#include "jpeg_support.hpp"

#include <jerror.h>

namespace media {

// An unknown colour space or a component count outside 1 to 4 gives an empty format, and describe
// refuses a format of 0 bits per pixel. Three YCbCr components give 24 bits per pixel in 3
// channels.
pixel_format jpeg_pixel_format(int color_space, int components) noexcept
{
    std::uint32_t type = 0;
    std::uint32_t layout = 0;
    switch (color_space) {
    case JCS_GRAYSCALE: type = pixel_format::type_gray; layout = pixel_format::layout_gray; break;
    case JCS_RGB: type = pixel_format::type_rgb; layout = pixel_format::layout_rgb; break;
    case JCS_YCbCr: type = pixel_format::type_ycbcr; layout = pixel_format::layout_ycbcr; break;
    case JCS_CMYK: type = pixel_format::type_cmyk; layout = pixel_format::layout_cmyk; break;
    case JCS_YCCK: type = pixel_format::type_ycck; layout = pixel_format::layout_ycck; break;
    default: return {};
    }
    if (components <= 0 || components > 4) return {};
    const auto n = static_cast<std::uint32_t>(components);
    return {type, layout, 8 * n, n, 8};
}

namespace {

constexpr char decoder_failed[] = "jpeg decoder failed";
constexpr char compress_failed[] = "jpeg compress failed";

// --- decompression steps -----------------------------------------------------------
//
// Each function below sets the recovery point for one library call and
// answers 1 when the library jumped back to it. They hold nothing that a
// jump could skip; the session outlives them and is destroyed by its guard.

struct decompress_session {
    // Both live in one object because cinfo works through the error manager, and the recovery
    // point kept there must outlast every library call on cinfo.
    jpeg_decompress_struct cinfo;
    jpeg::error_manager err;
};

// Memory that the library could not have is the process's want, not the
// file's fault: it passes as any allocation that fails does.
void pass_memory_failure(const jpeg::error_manager& err)
{
    if (err.pub.msg_code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();
}

// The failure a library call ended with.
[[noreturn]] void decode_failed(const decompress_session& s)
{
    // The order matters: a memory failure keeps its own exception type, then the scan limit gets
    // its own error, and whatever is left gets the general text.
    pass_memory_failure(s.err);
    if (s.err.too_many_scans)
        throw decode_limit_error("jpeg scans exceed " + std::to_string(jpeg_decoder::max_scans));
    throw std::runtime_error(decoder_failed);
}

// Releases the library's memory on every way out, exceptions included. The session has to be
// zeroed before the guard is made: jpeg_destroy_decompress skips a null memory manager, which is
// what it finds if creation never got that far.
class decompress_guard {
public:
    explicit decompress_guard(decompress_session& s) noexcept : s_(s) {}
    ~decompress_guard() { jpeg_destroy_decompress(&s_.cinfo); }
    decompress_guard(const decompress_guard&) = delete;
    decompress_guard& operator=(const decompress_guard&) = delete;

private:
    decompress_session& s_;
};

int open_decompress(decompress_session& s, jpeg::source_manager& source, cutl::io::sequential_stream* input,
                    unsigned char* buffer, cutl::log_channel* log)
{
    // The error manager comes first because creating the decompressor can already fail, and that
    // failure is reported through it.
    s.cinfo.err = jpeg::install_error_manager(s.err, log);
    if (setjmp(s.err.recovery)) return 1;
    jpeg_create_decompress(&s.cinfo);
    // The memory manager exists only after creation, and the cap has to be in place before reading
    // the header starts to allocate.
    s.cinfo.mem->max_memory_to_use = jpeg_decoder::max_library_memory;
    // A source that cannot be bound returns 1 without any jump, so the caller handles it like a
    // library failure.
    if (!jpeg::bind_source(source, &s.cinfo, input, buffer, jpeg::buffer_size)) return 1;
    // TRUE makes a stream that holds only tables, without an image, an error.
    jpeg_read_header(&s.cinfo, TRUE);
    return 0;
}

int start_decompress(decompress_session& s)
{
    if (setjmp(s.err.recovery)) return 1;
    // The library computes the output size here, so scale, output colour space and DCT method must
    // be set before this call.
    jpeg_start_decompress(&s.cinfo);
    return 0;
}

int read_scanlines(decompress_session& s, JSAMPARRAY rows, JDIMENSION count, JDIMENSION& got)
{
    if (setjmp(s.err.recovery)) return 1;
    // After a jump got keeps the caller's value, so the return value has to be tested before got
    // is looked at.
    got = jpeg_read_scanlines(&s.cinfo, rows, count);
    return 0;
}

int finish_decompress(decompress_session& s)
{
    if (setjmp(s.err.recovery)) return 1;
    // The library refuses to finish while rows remain unread, and it reads on to the end marker
    // here, so the data can still turn out to be short in this step.
    jpeg_finish_decompress(&s.cinfo);
    return 0;
}

// The data ran out inside the scans: rows from there on would be made up.
// A file that lacks only its end marker has all its rows.
bool rows_missing(const decompress_session& s) noexcept { return s.err.premature_end && s.err.scan_data_short; }

// Images of several scans are read whole when decompression starts. One
// whose data ran out between two scans has every row, but without the
// detail of the scans it lost; only a progressive image tells, by the bits
// each coefficient has received, whether its last scan came.
bool scans_missing(const jpeg_decompress_struct& cinfo, const jpeg::error_manager& err, bool several_scans) noexcept
{
    // A file of one scan is left to rows_missing, which decode asks as the rows come.
    if (!err.premature_end || !several_scans) return false;
    // Without the record of coefficient bits nothing shows which scans came, so the early end
    // counts as a loss.
    if (!cinfo.progressive_mode || !cinfo.coef_bits) return true;
    // An entry is -1 for a coefficient that never came, 0 for one known to full precision, and
    // otherwise the number of low bits still lacking. A coefficient last sent with one bit to go
    // reads 1 and marks the file as incomplete.
    for (int c = 0; c < cinfo.num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (cinfo.coef_bits[c][k] != 0) return true;
    return false;
}

// --- compression steps ---------------------------------------------------------------

struct compress_session {
    jpeg_compress_struct cinfo;
    jpeg::error_manager err;
};

class compress_guard {
public:
    explicit compress_guard(compress_session& s) noexcept : s_(s) {}
    ~compress_guard() { jpeg_destroy_compress(&s_.cinfo); }
    compress_guard(const compress_guard&) = delete;
    compress_guard& operator=(const compress_guard&) = delete;

private:
    compress_session& s_;
};

// Everything start_compress needs, worked out beforehand so that the step itself makes no
// decisions that could throw. With density false the library's default density stays.
struct compress_setup {
    JDIMENSION width;
    JDIMENSION height;
    int components;
    J_COLOR_SPACE color_space;
    int quality;
    bool density;
    UINT16 x_density;
    UINT16 y_density;
};

// Also the way out when the source delivers too few rows, where the library itself may have
// reported nothing and the general error is thrown.
[[noreturn]] void compress_failed_in(const compress_session& s)
{
    pass_memory_failure(s.err);
    throw std::runtime_error(compress_failed);
}

int start_compress(compress_session& s, jpeg::destination_manager& destination, cutl::io::sequential_stream* output,
                   unsigned char* buffer, const compress_setup& setup, cutl::log_channel* log)
{
    s.cinfo.err = jpeg::install_error_manager(s.err, log);
    if (setjmp(s.err.recovery)) return 1;
    jpeg_create_compress(&s.cinfo);
    if (!jpeg::bind_destination(destination, &s.cinfo, output, buffer, jpeg::buffer_size)) return 1;
    s.cinfo.image_width = setup.width;
    s.cinfo.image_height = setup.height;
    s.cinfo.input_components = setup.components;
    s.cinfo.in_color_space = setup.color_space;
    // The defaults depend on in_color_space, so that is set before; they also reset density and
    // quality tables, so those are set after.
    jpeg_set_defaults(&s.cinfo);
    if (setup.density) {
        // The density is stored in the JFIF header, which the library does not write by default
        // for CMYK, so it is switched on here.
        s.cinfo.write_JFIF_header = TRUE;
        // Unit 1 is dots per inch, matching the to_dpi conversion in encode.
        s.cinfo.density_unit = 1;
        s.cinfo.X_density = setup.x_density;
        s.cinfo.Y_density = setup.y_density;
    }
    // TRUE holds the quantization values to 255, the most that baseline JPEG allows, which matters
    // at low qualities.
    jpeg_set_quality(&s.cinfo, setup.quality, TRUE);
    // TRUE writes all tables, so the output is a complete file by itself.
    jpeg_start_compress(&s.cinfo, TRUE);
    return 0;
}

int write_scanlines(compress_session& s, JSAMPARRAY rows, JDIMENSION count, JDIMENSION& written)
{
    if (setjmp(s.err.recovery)) return 1;
    written = jpeg_write_scanlines(&s.cinfo, rows, count);
    return 0;
}

int finish_compress(compress_session& s)
{
    if (setjmp(s.err.recovery)) return 1;
    jpeg_finish_compress(&s.cinfo);
    return 0;
}

// Integer densities of 16 bits, cut toward zero.
UINT16 density_value(float value) noexcept
{
    // Written as a negation so that NaN also ends here; converting it to an integer would be
    // undefined.
    if (!(value > 0)) return 0;
    // The bound comes before the cast, which is undefined for values out of range: 70000 gives
    // 65535, and 72.9 falls through to 72.
    if (value >= 65535.0f) return 65535;
    return static_cast<UINT16>(value);
}

// YCCK does not match, although it has four channels too, so decode turns it into RGB and
// target_format picks rgb24 for it.
bool is_cmyk32_source(const pixel_format& f) noexcept
{
    return f.type == pixel_format::type_cmyk && f.layout == pixel_format::layout_cmyk && f.channels == 4;
}

// Works in place, and a second call restores the bytes. The caller passes the pixel bytes only, so
// the row padding keeps its value.
void invert(unsigned char* p, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(255 - p[i]);
}

}  // namespace

// --- decoder -------------------------------------------------------------------------

jpeg_decoder::jpeg_decoder(std::shared_ptr<imaging_context> context)
    : image_decoder(class_name(), std::move(context)), source_manager_(std::make_unique<jpeg::source_manager>())
{
}

jpeg_decoder::~jpeg_decoder() = default;

std::shared_ptr<image_decoder> jpeg_decoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<jpeg_decoder>(std::move(context));
}

bool jpeg_decoder::supports(const mime_info& mime) const { return mime.id == mime_id::jpeg; }

namespace {

// The source descriptor from a read header.
bitmap_info describe(const jpeg_decompress_struct& cinfo)
{
    bitmap_info info;
    info.width = cinfo.image_width;
    info.height = cinfo.image_height;
    // This is the colour space stored in the file, such as YCbCr, and not the one that decode
    // delivers.
    info.format = jpeg_pixel_format(cinfo.jpeg_color_space, cinfo.num_components);
    if (info.width == 0) throw std::out_of_range("width must be greater than zero");
    if (info.format.bits_per_pixel == 0) throw std::out_of_range("bpp must be greater than zero");
    info.stride = default_stride(info.width, info.format.bits_per_pixel);
    // Density unit 0 gives only the shape of a pixel and no physical size, so such a file keeps
    // the default resolution, as does one with a zero density or no JFIF header.
    if (cinfo.saw_JFIF_marker && cinfo.X_density != 0 && cinfo.Y_density != 0) {
        if (cinfo.density_unit == 1)
            info.resolution = resolution(cinfo.X_density, cinfo.Y_density, resolution::unit_inch);
        else if (cinfo.density_unit == 2)
            info.resolution = resolution(cinfo.X_density, cinfo.Y_density, resolution::unit_centimeter);
    }
    return info;
}

// As the library decides it from the first scan header.
bool has_several_scans(const jpeg_decompress_struct& cinfo) noexcept
{
    // A sequential file of three components whose first scan carries only one must have more scans
    // to come.
    return cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
}

// The whole-image coefficient arrays that the library keeps for a file of
// several scans, whole MCU rows and columns of blocks of 64 coefficients.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& cinfo) noexcept
{
    if (!has_several_scans(cinfo) || !cinfo.comp_info) return 0;
    // Rounds n up to a multiple of m, so 13 blocks at a sampling factor of 2 become 14. A factor
    // of 0 returns n and avoids dividing by zero.
    const auto round_up = [](std::uint64_t n, std::uint64_t m) { return m == 0 ? n : (n + m - 1) / m * m; };
    std::uint64_t total = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        // With 2-byte coefficients a block takes 128 bytes. For 100 x 100 pixels with chroma
        // halved both ways, luma has 14 x 14 blocks (25088 bytes) and each chroma component 7 x 7
        // (6272 bytes), 37632 in total.
        total += round_up(component.width_in_blocks, static_cast<std::uint64_t>(component.h_samp_factor)) *
                 round_up(component.height_in_blocks, static_cast<std::uint64_t>(component.v_samp_factor)) *
                 sizeof(JBLOCK);
    }
    return total;
}

}  // namespace

// Leaves decompression unstarted; working_bytes tells what a decode of several scans would hold in
// coefficients, and is 0 for a single scan. The source manager and read buffer are members shared
// with decode, so two calls on one decoder must not overlap.
void jpeg_decoder::read_info(cutl::io::sequential_stream* input)
{
    clear_info();
    if (!input) throw std::invalid_argument("undefined argument");
    decompress_session s;
    std::memset(&s, 0, sizeof s);
    decompress_guard guard(s);
    read_buffer_.allocate(jpeg::buffer_size);
    if (open_decompress(s, *source_manager_, input, read_buffer_.data, log())) decode_failed(s);
    source_info = describe(s.cinfo);
    working_bytes = coefficient_bytes(s.cinfo);
}

// Bands go to the output as soon as they are ready, so a failure partway leaves the earlier bands
// already written. The steps before the loop settle all sizes and buffers, and the loop relies on
// them staying fixed.
void jpeg_decoder::decode(const decode_request& request, cutl::io::sequential_stream* input,
                          cutl::io::sequential_stream* output)
{
    clear_info();
    if (!input || !output) throw std::invalid_argument("undefined argument");
    decompress_session s;
    std::memset(&s, 0, sizeof s);
    decompress_guard guard(s);
    read_buffer_.allocate(jpeg::buffer_size);
    if (open_decompress(s, *source_manager_, input, read_buffer_.data, log())) decode_failed(s);
    source_info = describe(s.cinfo);
    output_info.resolution = source_info.resolution;
    // Before the library sets up its buffers: a few bytes may claim any size.
    if (!within_area_limit(source_info.width, source_info.height)) throw std::runtime_error(decoder_failed);

    jpeg_decompress_struct& cinfo = s.cinfo;
    if (request.width != 0 && request.height != 0) {
        const std::uint32_t w = cinfo.image_width;
        const std::uint32_t h = cinfo.image_height;
        unsigned int d = 1;
        // A reduction that gives the requested size exactly is taken: the
        // library rounds the reduced size up, so it is never below w / d.
        for (unsigned int candidate : {16u, 8u, 4u, 2u}) {
            // For a 1000 x 600 image and a request of 250 x 150, 16 and 8 give too little and 4
            // fits exactly. A request of 251 x 150 falls back to 2, giving 500 x 300. The result
            // is therefore at least the requested size, not necessarily equal to it.
            if (request.width <= w / candidate && request.height <= h / candidate) {
                d = candidate;
                break;
            }
        }
        // The library reduces by at most 1/8.
        cinfo.scale_num = 1;
        // A candidate of 16 ends up as 8: a 1600 x 1600 image asked for at 100 x 100 comes out at
        // 200 x 200.
        cinfo.scale_denom = std::min(d, 8u);
        // The quicker, less exact transform and plain upsampling apply whenever a size is
        // requested, even if no reduction fits. A decode without a size keeps the library's
        // defaults.
        cinfo.dct_method = JDCT_IFAST;
        cinfo.do_fancy_upsampling = FALSE;
    }

    // The library makes CMYK of YCCK, never RGB of either: their RGB comes
    // from the ink amounts here.
    const bool cmyk_source = is_cmyk32_source(source_info.format);
    const bool ink = cmyk_source || cinfo.jpeg_color_space == JCS_YCCK;
    // Four-channel CMYK stays CMYK unless rgb24 is asked for; everything else, YCCK included,
    // becomes RGB.
    const bool rgb_out = !cmyk_source || request.pixel_format.is_rgb24();
    cinfo.out_color_space = ink ? JCS_CMYK : JCS_RGB;
    // Read before decompression starts, because starting consumes the later scans and
    // comps_in_scan then describes the last of them.
    const bool several_scans = has_several_scans(cinfo);
    if (start_decompress(s) || scans_missing(cinfo, s.err, several_scans)) decode_failed(s);
    // Adobe's files store ink inverted (0 for full ink).
    const bool inverted = ink && cinfo.saw_Adobe_marker;

    const std::uint32_t out_width = cinfo.output_width;
    const std::uint32_t out_height = cinfo.output_height;
    const std::uint32_t channels = rgb_out ? 3 : 4;
    // The row buffers below are sized for exactly 3 or 4 bytes per pixel, so any other layout from
    // the library would not fit them.
    if (out_width == 0 || out_height == 0 || cinfo.output_components != (ink ? 4 : 3))
        throw std::runtime_error(decoder_failed);
    // Rows are padded to a multiple of 8 bytes: 101 RGB pixels take 303 bytes and get a stride of
    // 304. The 64-bit sum lets the next check catch a width whose stride would not fit in 32 bits.
    const std::uint64_t stride64 = (std::uint64_t{out_width} * channels + 7) / 8 * 8;
    if (stride64 > UINT32_MAX) throw std::runtime_error(decoder_failed);
    const auto stride = static_cast<std::uint32_t>(stride64);

    // A band of rows at a time keeps the working set small whatever the image's size.
    row_count_ = std::min<std::uint32_t>(out_height, 32);
    pixels_.allocate(std::uint64_t{row_count_} * stride);
    // The library writes only the pixels; the padding after them reads 255.
    std::memset(pixels_.data, 255, static_cast<std::size_t>(std::uint64_t{row_count_} * stride));
    pixels_.size = std::uint64_t{row_count_} * stride;
    const std::uint64_t library_row = std::uint64_t{out_width} * 4;
    const bool convert_to_rgb = ink && rgb_out;
    // The scratch rows are needed only when ink becomes RGB. Otherwise the library writes straight
    // into the output band, and inverted ink is turned over there.
    if (convert_to_rgb) cmyk_rows_.allocate(library_row * row_count_);
    row_pointers_.allocate(sizeof(unsigned char*) * row_count_);
    for (std::uint32_t i = 0; i < row_count_; ++i)
        row_pointers_[i] = convert_to_rgb ? cmyk_rows_.data + i * library_row : pixels_.data + std::uint64_t{i} * stride;

    // These are the reduced dimensions, so they can differ from those in source_info.
    output_info = bitmap_info({out_width, out_height}, rgb_out ? pixel_formats::rgb24 : pixel_formats::cmyk32, stride,
                              source_info.resolution);
    if (output->reserve(std::uint64_t{stride} * out_height).failed()) throw std::runtime_error(decoder_failed);

    while (cinfo.output_scanline < out_height) {
        std::uint32_t filled = 0;
        while (filled < row_count_ && cinfo.output_scanline < out_height) {
            JDIMENSION got = 0;
            // The library may return fewer rows than asked for, so the inner loop goes on until
            // the band is full. A call that yields none must end the decode, or the loop would
            // never advance.
            if (read_scanlines(s, row_pointers_.get() + filled, row_count_ - filled, got) || got == 0)
                decode_failed(s);
            filled += got;
        }
        // Checked before the band is written, so that made-up rows do not reach the output.
        if (rows_missing(s)) throw std::runtime_error(decoder_failed);
        for (std::uint32_t i = 0; i < filled; ++i) {
            unsigned char* row = pixels_.data + std::uint64_t{i} * stride;
            if (convert_to_rgb) {
                const unsigned char* in = row_pointers_[i];
                for (std::uint32_t x = 0; x < out_width; ++x, in += 4, row += 3) {
                    // cmyk_channel gets ink amounts, so inverted bytes are turned over first: a
                    // stored 255 then means no ink and becomes 0.
                    const unsigned k = inverted ? 255u - in[3] : in[3];
                    for (int c = 0; c < 3; ++c)
                        row[c] = raster::projections::cmyk_channel(inverted ? 255u - in[c] : in[c], k);
                }
            } else if (ink && inverted) {
                invert(row, std::size_t{out_width} * 4);
            }
        }
        // Only the filled rows are written: 100 rows go out as 32, 32, 32 and 4.
        if (!write_all(output, pixels_.data, std::uint64_t{filled} * stride)) throw std::runtime_error(decoder_failed);
    }
    // Finishing can still run into the end of the data, so the rows are checked once more
    // afterwards.
    if (finish_decompress(s) || rows_missing(s)) decode_failed(s);
}

// --- thumbnail probe -----------------------------------------------------------------

void probe_jpeg_thumbnail(image_metadata& record, std::shared_ptr<imaging_context> context, const void* data,
                          std::uint64_t count)
{
    record.clear_thumbnail();
    if (!data) throw std::invalid_argument("undefined argument");
    // The bounds are inclusive, and the lower one also guarantees that the four bytes inspected
    // below exist.
    if (count < 16 || count > 65536) throw std::invalid_argument("byte count out of range");
    const auto* b = static_cast<const unsigned char*>(data);
    // The start marker FF D8 must be followed by another marker. After FF, 00 is an escaped data
    // byte and FF is mere fill, so neither is accepted.
    if (b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF || b[3] == 0x00 || b[3] == 0xFF)
        throw std::runtime_error("invalid Jpeg header");
    // The bytes go into the record before the header is read, and the reader works on that copy.
    record.thumbnail.append(data, count);
    jpeg_decoder decoder(std::move(context));
    try {
        cutl::io::memory_reader reader(record.thumbnail.data, record.thumbnail.size);
        decoder.read_info(&reader);
    } catch (...) {
        // A refused header leaves the record with an empty thumbnail; has_thumbnail is not set
        // until the header has been read.
        record.thumbnail.size = 0;
        throw;
    }
    record.has_thumbnail = true;
    record.thumbnail_width = decoder.source_info.width;
    record.thumbnail_height = decoder.source_info.height;
    record.thumbnail_mime = "image/jpeg";
    record.thumbnail_extension = ".jpg";
}

void probe_jpeg_thumbnail(image_metadata& record, std::shared_ptr<imaging_context> context,
                          const cutl::memory_buffer& bytes)
{
    // A buffer without data arrives as a null pointer and is refused as an undefined argument.
    probe_jpeg_thumbnail(record, std::move(context), bytes.data, bytes.data ? bytes.size : 0);
}

// --- encoder -------------------------------------------------------------------------

jpeg_encoder::jpeg_encoder(std::shared_ptr<imaging_context> context)
    : library_encoder(class_name(), std::move(context), mime_id::jpeg),
      destination_manager_(std::make_unique<jpeg::destination_manager>())
{
}

jpeg_encoder::~jpeg_encoder() = default;

std::shared_ptr<image_encoder> jpeg_encoder::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<jpeg_encoder>(std::move(context));
}

// Returns one of the two formats that encode accepts. Grayscale sources are therefore written with
// three components as well.
pixel_format jpeg_encoder::target_format(const encode_options&, const bitmap_info& source) const
{
    return is_cmyk32_source(source.format) ? pixel_formats::cmyk32 : pixel_formats::rgb24;
}

// Maps a quality of 0 to 1 onto the library's 0 to 100. NaN has to be caught first, since it would
// pass both bounds and reach the rounding; 1.7 gives 100 and -0.2 gives 0.
int jpeg_encoder::library_quality(double quality) noexcept
{
    if (std::isnan(quality)) return 0;
    const double scaled = quality * 100.0;
    if (scaled >= 100.0) return 100;
    if (scaled <= 0.0) return 0;
    // Qualities arrive as whole percentages; 0.29 * 100 is 28.999..., which is 29.
    return static_cast<int>(std::lround(scaled));
}

void jpeg_encoder::encode(const encode_options& options, raster_cursor& source, cutl::io::sequential_stream* output)
{
    // From here on rows is read instead of source, because present may answer with a different
    // cursor.
    raster_cursor& rows = present(options, source, output, false);
    const bitmap_info info = rows.info();
    compress_setup setup{};
    setup.width = info.width;
    setup.height = info.height;
    if (info.format == pixel_formats::rgb24) {
        setup.components = 3;
        setup.color_space = JCS_RGB;
    } else if (info.format == pixel_formats::cmyk32) {
        setup.components = 4;
        setup.color_space = JCS_CMYK;
    } else {
        throw std::runtime_error(compress_failed);
    }
    constexpr std::uint32_t side_limit = 0x80000000u;
    if (info.width == 0 || info.height == 0 || info.width >= side_limit || info.height >= side_limit)
        throw std::runtime_error(compress_failed);
    if (info.resolution.unit != resolution::unit_none) {
        const resolution dpi = info.resolution.to_dpi();
        setup.density = true;
        setup.x_density = density_value(dpi.x);
        setup.y_density = density_value(dpi.y);
    }
    setup.quality = library_quality(options.quality);
    const bool cmyk = setup.components == 4;
    // CMYK rows are inverted in a row of our own, so the memory behind the source's bands stays
    // untouched.
    if (cmyk) cmyk_row_.allocate(std::uint64_t{info.width} * 4);

    compress_session s;
    std::memset(&s, 0, sizeof s);
    compress_guard guard(s);
    write_buffer_.allocate(jpeg::buffer_size);
    if (start_compress(s, *destination_manager_, output, write_buffer_.data, setup, log())) compress_failed_in(s);

    std::uint64_t written_rows = 0;
    while (rows.next()) {
        const bitmap_band band = rows.band();
        // The sum is taken in 64 bits and cannot wrap. It is checked before any row of the band is
        // passed on, so the library is not offered more rows than the header announced.
        if (!band.is_valid() || band.width != info.width || written_rows + band.rows > info.height)
            throw std::runtime_error(compress_failed);
        JDIMENSION written = 0;
        if (cmyk) {
            // The Adobe marker that libjpeg writes with CMYK says the ink is stored inverted.
            for (std::uint32_t y = 0; y < band.rows; ++y) {
                const unsigned char* in = band.data + std::uint64_t{y} * band.stride;
                const std::uint64_t n = std::uint64_t{info.width} * 4;
                for (std::uint64_t i = 0; i < n; ++i) cmyk_row_.data[i] = static_cast<unsigned char>(255 - in[i]);
                JSAMPROW row = cmyk_row_.data;
                if (write_scanlines(s, &row, 1, written) || written != 1) compress_failed_in(s);
            }
        } else {
            // RGB rows are handed over where they lie, without a copy. The pointers step by the
            // band's own stride, and the library reads only width * 3 bytes of each row.
            row_pointers_.allocate(sizeof(unsigned char*) * band.rows);
            for (std::uint32_t y = 0; y < band.rows; ++y) row_pointers_[y] = band.data + std::uint64_t{y} * band.stride;
            if (write_scanlines(s, row_pointers_.get(), band.rows, written) || written != band.rows)
                compress_failed_in(s);
        }
        written_rows += band.rows;
    }
    // A source that ends early must not pass for a whole image.
    if (written_rows != info.height || finish_compress(s)) compress_failed_in(s);
    // Reached only after the library has written the end of the file, so a failed encode sets no
    // result.
    set_result();
}

}  // namespace media
