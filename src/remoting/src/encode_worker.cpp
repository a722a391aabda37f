/*
 * Converts one source image into one target file, as a chain of steps that run calls in order:
 * classify, read, decode, encode. The source bytes travel from the read step to the decode step in
 * input_, and the decoded rows travel on to encode in pixels_, while the job collects types,
 * bitmap details and the outcome. A step that fails records the error in the job and returns
 * false, which ends the chain; only an out-of-memory exception is passed on to the caller. Because
 * the buffers and codecs are members used without a lock, a worker can take one job at a time.
 */
#include <remoting/encode_worker.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include <cutl/heap.hpp>
#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/raster_cursor.hpp>

namespace media::remoting {

namespace {

namespace unbuffered = cutl::io::windows::unbuffered;

// Letter case is ignored, so "scan.raw.GZ" matches. The length test comes first because size() - 3
// is unsigned and would wrap for a shorter path.
bool ends_with_gz(const std::string& path)
{
    if (path.size() < 3) return false;
    const std::string tail = path.substr(path.size() - 3);
    return tail[0] == '.' && (tail[1] == 'g' || tail[1] == 'G') && (tail[2] == 'z' || tail[2] == 'Z');
}

std::string extension_of(const std::string& path)
{
    // A dot before the last slash belongs to a directory: "/data/v1.2/scan" has no extension,
    // while "/data/a.tar.gz" gives ".gz", dot included.
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return path.substr(dot);
}

// Reads exactly `length` bytes from the start of the reader into the buffer.
bool read_exactly(unbuffered::file_reader& reader, cutl::memory_buffer& buffer, std::uint64_t length)
{
    buffer.allocate(std::max<std::uint64_t>(length, 1));
    // From here size counts the bytes filled so far, so it is both the write position and the
    // loop's end test. A length of 0 skips the loop and succeeds.
    buffer.size = 0;
    while (buffer.size < length) {
        std::uint64_t done = 0;
        // Zero bytes without an error means the file ended early, for example because it shrank
        // after its size was taken. Without this test the loop would never end.
        if (reader.read(buffer.data + buffer.size, length - buffer.size, done).failed() || done == 0) return false;
        buffer.size += done;
    }
    return true;
}

// Past the service's own area limit the decoders refuse without saying why;
// the answer names the limit, in the words of a workflow item's status.
// Empty when the area is within it.
std::string area_refusal(std::uint64_t area)
{
    // The sign is tested before the cast, since a negative limit cast to unsigned would become
    // huge and let every area through. As written, a negative limit refuses every area.
    const std::int64_t limit = decode_limits::max_image_area;
    if (limit >= 0 && area <= static_cast<std::uint64_t>(limit)) return {};
    return "Cannot decode source file image area exceeds " + std::to_string(limit) + " pix";
}

}  // namespace

// The factory stays null when there is no imaging registry; classify_source turns that into a job
// error. Its initializer reads registry_ and log_, so both have to be declared before factory_ in
// the class.
encode_worker::encode_worker(std::shared_ptr<cutl::log_channel> log)
    : log_(std::move(log)),
      types_(media::mime_types::instance()),
      registry_(media::imaging::instance()),
      factory_(registry_ ? registry_->create_factory(log_) : nullptr)
{
}

encode_worker::~encode_worker() = default;

// Returns false in every case, so that a step can record its error and leave in one statement. The
// message goes into the job, the log line to the log; an empty log line writes nothing there.
bool encode_worker::fail(encode_job& job, const std::string& message, const std::string& log_line)
{
    job.error = 1;
    job.message = message.empty() ? "Unspecified error" : message;
    if (!log_line.empty()) CUTL_LOG(log_, cutl::log_level::error) << log_line;
    return false;
}

void encode_worker::run(const encode_descriptor& source, const encode_descriptor& target, encode_job& job)
{
    if (!classify_source(source, target, job)) return;
    // A .gz name matters only for raw sources. For others the type found from the content decides,
    // whatever the file is called.
    const bool raw = job.source_type.id == mime_id::octet_stream;
    bool read = false;
    if (raw)
        read = ends_with_gz(source.path.narrow) ? read_gzip(source, job) : read_raw(source, job);
    else
        read = read_file(source, job);
    if (!read) return;
    if (!(raw ? decode_raw(source, job) : decode(job))) return;
    (void)encode(target, job);
}

bool encode_worker::classify_source(const encode_descriptor& source, const encode_descriptor& target,
                                    encode_job& job)
{
    if (!types_ || !factory_) return fail(job, "imaging not available", "imaging not available");
    // An explicit type wins over the path. The same text is kept for the error message, so the
    // caller sees what was actually looked up.
    const std::string asked = !target.type.empty() ? target.type : extension_of(target.path.narrow);
    job.target_type = !target.type.empty() ? types_->find_by_mime(asked) : types_->find_by_extension(asked);
    if (job.target_type.id == mime_id::none) {
        // Named as the call asked for it: the type, else the path's extension.
        const std::string named = asked.empty() ? "(no type, and no extension in the path)" : asked;
        return fail(job, "Unrecognized target type " + named, "unrecognized target type:" + named);
    }

    boost::system::error_code error;
    job.source_file = cutl::io::query_file_info(source.path.narrow, error);
    if (error || source.path.narrow.empty())
        return fail(job, "Cannot access the source file", "cannot access the source file:" + source.path.narrow);
    // This bounds the file as stored. The inflated size of a gzip source is bounded separately, by
    // the total in check_raw_layout.
    if (job.source_file.size > max_file_size)
        return fail(job, "File size exceeds " + std::to_string(max_file_size / 1048576) + " mb");

    if (!source.type.empty()) {
        job.source_type = types_->find_by_mime(source.type);
        // Raw pixels are taken on the caller's word, so this returns before the content lookup and
        // the decoder test; their layout is checked later, when they are read.
        if (job.source_type.id == mime_id::octet_stream) return true;
    }
    // Any other type text decides nothing: the content does.
    job.source_type = types_->find_by_file(source.path.narrow);
    if (job.source_type.id == mime_id::none)
        return fail(job, "Unrecognized source file type", "unrecognized file type:" + source.path.narrow);
    if (!factory_->has_decoder(job.source_type))
        return fail(job, "Undecodable source file type " + job.source_type.mime,
                    "undecodable file type:" + job.source_type.mime + " - " + source.path.narrow);
    return true;
}

// Relies on the size that classify_source stored in the job. Bytes added to the file since then
// are not read, and a file that has become shorter fails.
bool encode_worker::read_file(const encode_descriptor& source, encode_job& job)
{
    unbuffered::file_reader reader;
    if (reader.open(source.path.narrow).failed())
        return fail(job, "Cannot open source file", "cannot open file:" + source.path.narrow);
    if (!read_exactly(reader, input_, job.source_file.size))
        return fail(job, "Cannot read source file", "cannot read file:" + source.path.narrow);
    return true;
}

bool encode_worker::check_raw_layout(const encode_descriptor& source, encode_job& job, std::uint64_t& total)
{
    total = 0;
    const auto side_ok = [](std::int32_t side) {
        return side >= 1 && static_cast<std::uint32_t>(side) <= max_raw_side;
    };
    bool valid = side_ok(source.width) && side_ok(source.height) && source.stride > 0 &&
                 source.pixel_format.is_complete();
    // The casts wait until the values are known to be positive, as a negative one would turn into
    // a huge unsigned number. With height 600 and stride 2400, total becomes 1,440,000 bytes,
    // which is what the read steps then demand.
    if (valid) {
        const auto width = static_cast<std::uint32_t>(source.width);
        const auto stride = static_cast<std::uint64_t>(source.stride);
        // A row shorter than its pixels, or rows that add up to more than a
        // source file may hold, describe no buffer the file could fill.
        total = static_cast<std::uint64_t>(source.height) * stride;
        valid = stride >= row_bytes(width, source.pixel_format.bits_per_pixel) && total <= max_file_size;
    }
    if (!valid) return fail(job, "Invalid raw file options", "invalid raw file options");
    return true;
}

// A file longer than the layout needs is accepted, and only its first total bytes are read.
bool encode_worker::read_raw(const encode_descriptor& source, encode_job& job)
{
    std::uint64_t total = 0;
    if (!check_raw_layout(source, job, total)) return false;
    unbuffered::file_reader reader;
    if (reader.open(source.path.narrow).failed())
        return fail(job, "Cannot open source file", "cannot open file:" + source.path.narrow);
    // Rows beyond the file's end would be encoded from memory it never filled.
    if (job.source_file.size < total || !read_exactly(reader, input_, total))
        return fail(job, "Cannot read source file", "cannot read file:" + source.path.narrow);
    return true;
}

bool encode_worker::read_gzip(const encode_descriptor& source, encode_job& job)
{
    std::uint64_t total = 0;
    if (!check_raw_layout(source, job, total)) return false;
    // Opened as a regular file first: zlib would wait on a FIFO.
    unbuffered::file_reader reader;
    gzFile file = nullptr;
    if (reader.open(source.path.narrow).ok()) {
        // gzclose closes the descriptor it was given, so zlib gets a duplicate and the reader
        // keeps its own. The two share one file offset, so nothing may be read through the reader
        // first. If gzdopen fails it has not taken the duplicate, which is then closed here.
        const int fd = ::dup(reader.native_handle());
        if (fd >= 0 && !(file = ::gzdopen(fd, "rb"))) ::close(fd);
    }
    if (!file) return fail(job, "Cannot open gzip file", "cannot open gzip file:" + source.path.narrow);
    ::gzbuffer(file, 65536);
    input_.allocate(std::max<std::uint64_t>(total, 1));
    input_.size = 0;
    while (input_.size < total) {
        // gzread returns its count as an int, so one request must stay below 2 GiB. A total of 1.5
        // GiB would be read as 1 GiB and then the rest.
        const auto chunk = static_cast<unsigned>(std::min<std::uint64_t>(total - input_.size, 1u << 30));
        const int n = ::gzread(file, input_.data + input_.size, chunk);
        // Both the end of the data (0) and an error (-1) stop the loop; the size test after
        // gzclose tells whether enough arrived.
        if (n <= 0) break;
        input_.size += static_cast<std::uint64_t>(n);
    }
    ::gzclose(file);
    if (input_.size < total) {
        input_.release();
        return fail(job, "Cannot read gzip file", "cannot read gzip file:" + source.path.narrow);
    }
    return true;
}

bool encode_worker::decode(encode_job& job)
{
    // The decoder is kept from job to job and replaced only when it does not support the new type,
    // as can happen after decode_raw has left its own decoder here.
    if (!decoder_ || !decoder_->supports(job.source_type)) decoder_ = factory_->create_decoder(job.source_type);
    if (!decoder_)
        return fail(job, "No decoder available for type " + job.source_type.mime,
                    "no decoder available:" + job.source_type.mime);
    cutl::io::memory_reader reader(input_);
    try {
        decoder_->read_info(&reader);
    } catch (const std::exception& e) {
        if (cutl::out_of_memory(e)) throw;  // the call's error says so
        return fail(job, std::string("Cannot identify source file. ") + e.what(), e.what());
    }
    job.source_bitmap = decoder_->source_info;
    // A zero side gives an area of 0, which would pass both area limits below.
    if (job.source_bitmap.width == 0 || job.source_bitmap.height == 0) return fail(job, "Cannot decode source file");
    if (job.source_bitmap.size().area() > max_area)
        return fail(job, "Source bitmap area exceeds " + std::to_string(max_area / 1000000) + " Mp");
    if (const std::string refusal = area_refusal(job.source_bitmap.size().area()); !refusal.empty())
        return fail(job, refusal);

    decode_request request;
    const std::uint32_t type = job.source_bitmap.format.type;
    // Only the two alpha types are decoded with an alpha channel; any other source format is
    // requested as rgb24.
    request.pixel_format = type == pixel_format::type_rgba || type == pixel_format::type_rgba_premultiplied
                               ? pixel_formats::rgba32
                               : pixel_formats::rgb24;
    // Not touched before the decoder writes, which it does only within the
    // service's own area limit.
    const std::uint64_t row = default_stride(job.source_bitmap.width, request.pixel_format.bits_per_pixel);
    return decode_pixels(request, row * job.source_bitmap.height, false, job);
}

// Shared last part of decode and decode_raw, which must have set decoder_ first. On success
// source_bitmap no longer describes the source file but the rows now in pixels_, which is what
// encode needs.
bool encode_worker::decode_pixels(const decode_request& request, std::uint64_t bytes, bool zeroed, encode_job& job)
{
    try {
        pixels_.allocate(bytes, zeroed);
        cutl::io::memory_reader reader(input_);
        cutl::io::memory_writer writer(pixels_);
        decoder_->decode(request, &reader, &writer);
        // Released as soon as the rows exist, so that encoding does not hold the source bytes as
        // well.
        input_.release();
        job.source_bitmap = decoder_->output_info;
        // The encoder later walks pixels_ by this description, so a buffer shorter than described
        // would be read past its end.
        if (!job.source_bitmap.is_complete() || pixels_.size < job.source_bitmap.byte_size())
            throw std::runtime_error("the decoder gave fewer rows than it described");
    } catch (const std::exception& e) {
        if (cutl::out_of_memory(e)) throw;
        return fail(job, std::string("Cannot decode source file ") + e.what(), e.what());
    }
    return true;
}

bool encode_worker::decode_raw(const encode_descriptor& source, encode_job& job)
{
    decoder_ = factory_->create_decoder(std::string("raw_decoder"));
    if (!decoder_)
        return fail(job, "No decoder available for type " + job.source_type.mime,
                    "no decoder available:" + job.source_type.mime);
    decode_request request;
    request.pixel_format = source.pixel_format;
    // These casts depend on check_raw_layout, which the read step has already run for this job.
    request.width = static_cast<std::uint32_t>(source.width);
    request.height = static_cast<std::uint32_t>(source.height);
    request.stride = static_cast<std::uint32_t>(source.stride);
    request.resolution = source.resolution;
    request.orientation = source.orientation;
    // Widened before multiplying: 70,000 by 70,000 is 4,900,000,000, more than 32 bits can hold.
    if (const std::string refusal = area_refusal(std::uint64_t{request.width} * request.height); !refusal.empty())
        return fail(job, refusal);
    // Zeroed, so that no byte of the bitmap can be what memory held before.
    const std::uint64_t row = request.stride % 4 == 0
                                  ? request.stride
                                  : default_stride(request.width, request.pixel_format.bits_per_pixel);
    // A stride of 2400 is a multiple of 4 and sizes the rows as given; 2402 is not, so the default
    // stride for the width is used instead.
    return decode_pixels(request, row * request.height, true, job);
}

bool encode_worker::encode(const encode_descriptor& target, encode_job& job)
{
    if (!encoder_ || !encoder_->supports(job.target_type)) encoder_ = factory_->create_encoder(job.target_type);
    if (!encoder_)
        return fail(job, "No encoder available for target type " + job.target_type.mime,
                    "no encoder available:" + job.target_type.mime);
    // The earlier file stays in place until the new one is complete.
    unbuffered::file_writer writer;
    if (writer.open_replace(target.path.narrow).failed())
        return fail(job, "Cannot create target file", "cannot create file:" + target.path.narrow);
    try {
        // The cursor is given a pointer into pixels_, so that buffer has to stay allocated until
        // encoding is over.
        raster_data_cursor cursor({job.source_bitmap, pixels_.data});
        encode_options options;
        options.mime = job.target_type;
        // Negative sizes become 0 before the cast; otherwise -1 would ask for a width of
        // 4,294,967,295.
        options.width = static_cast<std::uint32_t>(std::max(target.width, 0));
        options.height = static_cast<std::uint32_t>(std::max(target.height, 0));
        options.quality = target.quality;
        options.compress = true;
        encoder_->encode(options, cursor, &writer);
        std::uint64_t length = 0;
        if (writer.flush().failed() || writer.size(length).failed())
            throw std::runtime_error("cannot write the target file");
        // errno has to be read directly after the failed commit, before another call can change
        // it.
        if (writer.commit().failed()) throw std::runtime_error(std::strerror(errno));
        // The results are stored only after the commit, so a failed save does not report a length
        // or output type for a file that was not put in place.
        job.length = length;
        job.written_bitmap = encoder_->result.info;
        job.output_type = encoder_->result.mime;
        pixels_.release();
    } catch (const std::exception& e) {
        // Comes before the out-of-memory test, so the unfinished file is given up on that path
        // too.
        writer.discard();
        if (cutl::out_of_memory(e)) throw;
        return fail(job, std::string("Cannot save image ") + e.what(), e.what());
    }
    return true;
}

}  // namespace media::remoting
