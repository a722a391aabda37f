/*
 * Connects libjpeg to the program: byte streams feed and take its data, its messages go to the
 * log, and its large blocks come from the process's heap. The install and bind functions fill a
 * record whose first member libjpeg works with; the callbacks cast that address back to reach the
 * stream, log and flags. Failures leave the library by a jump to the recovery point, which the
 * caller must set before a library call can fail. The source callbacks also write to the error
 * record, so a source needs a decompressor whose error manager was installed here.
 */
#include "jpeg_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <jerror.h>

#include <cutl/heap.hpp>
#include <cutl/io/stream.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/jpeg_codec.hpp>

namespace media::jpeg {

namespace {

// Holds only for an object whose err came from install_error_manager: a plain jpeg_error_mgr ends
// before the fields that are read through the result.
error_manager* manager_of(j_common_ptr cinfo) noexcept { return reinterpret_cast<error_manager*>(cinfo->err); }

// Logging may allocate and throw; nothing may unwind into libjpeg.
void log_line(cutl::log_channel* log, cutl::log_level level, const char* text) noexcept
{
    if (!log) return;
    try {
        CUTL_LOG(log, level) << "jpeg: " << text;
    } catch (...) {
    }
}

void log_message(j_common_ptr cinfo, cutl::log_level level) noexcept
{
    error_manager* m = manager_of(cinfo);
    if (!m->log) return;
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    log_line(m->log, level, text);
}

void error_exit(j_common_ptr cinfo)
{
    log_message(cinfo, cutl::log_level::error);
    std::longjmp(manager_of(cinfo)->recovery, 1);
}

void output_message(j_common_ptr cinfo) { log_message(cinfo, cutl::log_level::warning); }

// Corrupt files repeat the same warning for every block: only the first is logged.
void emit_message(j_common_ptr cinfo, int level)
{
    jpeg_error_mgr* err = cinfo->err;
    if (beyond_scan_limit(cinfo, level)) {
        error_manager* m = manager_of(cinfo);
        m->too_many_scans = true;
        char text[48];
        scan_limit_text(text, sizeof text);
        log_line(m->log, cutl::log_level::error, text);
        std::longjmp(m->recovery, 1);
    }
    if (level < 0) {
        // Noted ahead of the check for the first warning: when this one comes second in a file, it
        // is not logged but still sets the flag.
        if (err->msg_code == JWRN_HIT_MARKER) manager_of(cinfo)->scan_data_short = true;
        if (err->num_warnings == 0) (*err->output_message)(cinfo);
        ++err->num_warnings;
    }
}

// What a stream call made for the library came to.
enum class transfer { done, failed, no_memory };

// Ends the library call for a stream call that failed. One that found no
// memory ends it as the library's own allocations do, so that the codec
// tells it from damage. Returns no more than ERREXIT does.
void transfer_failed(j_common_ptr cinfo, transfer result, int code)
{
    if (result == transfer::no_memory)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    else
        ERREXIT(cinfo, code);
}

// --- source ----------------------------------------------------------------------

source_manager* source_of(j_decompress_ptr cinfo) noexcept { return reinterpret_cast<source_manager*>(cinfo->src); }

// A read that reports more bytes than the block holds counts as failed, since libjpeg would be
// sent past the block's end. Success with no bytes is left for fill_input_buffer to take as the
// end of the data.
transfer read_block(source_manager* m, std::uint64_t& done) noexcept
{
    done = 0;
    try {
        return m->stream->read(m->buffer, m->capacity, done).ok() && done <= m->capacity ? transfer::done
                                                                                          : transfer::failed;
    } catch (const std::bad_alloc&) {
        return transfer::no_memory;
    } catch (...) {
        return transfer::failed;
    }
}

void init_source(j_decompress_ptr cinfo) { source_of(cinfo)->start_of_file = true; }

// Gives libjpeg the next block, of any length above zero; it returns TRUE or does not return, and
// never asks the library to wait. With a block of 8192 bytes, a stream of 10000 may come as 8192,
// then 1808; the next read gives 0, and the two marker bytes are handed over instead.
boolean fill_input_buffer(j_decompress_ptr cinfo)
{
    source_manager* m = source_of(cinfo);
    std::uint64_t done = 0;
    const transfer read = read_block(m, done);
    if (read != transfer::done) transfer_failed(reinterpret_cast<j_common_ptr>(cinfo), read, JERR_INPUT_EMPTY);
    if (done == 0) {
        // An empty stream has no image to finish, so it is an error, where a stream that ends
        // later is a warning.
        if (m->start_of_file) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        // An end-of-image marker lets the library finish what it has.
        m->buffer[0] = 0xFF;
        // This second byte is why bind_source refuses a block smaller than 2.
        m->buffer[1] = JPEG_EOI;
        done = 2;
        manager_of(reinterpret_cast<j_common_ptr>(cinfo))->premature_end = true;
    }
    m->pub.next_input_byte = m->buffer;
    m->pub.bytes_in_buffer = static_cast<std::size_t>(done);
    m->start_of_file = false;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count)
{
    if (count <= 0) return;
    source_manager* m = source_of(cinfo);
    auto n = static_cast<std::size_t>(count);
    while (n > m->pub.bytes_in_buffer) {
        // Must come before the refill, which replaces bytes_in_buffer. With 100 bytes left and 250
        // to skip, n becomes 150; a refill of 8192 then leaves 8042.
        n -= m->pub.bytes_in_buffer;
        (void)fill_input_buffer(cinfo);
        // Past the end of the data only the inserted marker is left; keep it.
        if (manager_of(reinterpret_cast<j_common_ptr>(cinfo))->premature_end) return;
    }
    m->pub.next_input_byte += n;
    m->pub.bytes_in_buffer -= n;
}

void term_source(j_decompress_ptr) {}

// --- destination -----------------------------------------------------------------

destination_manager* destination_of(j_compress_ptr cinfo) noexcept
{
    return reinterpret_cast<destination_manager*>(cinfo->dest);
}

transfer write_block(destination_manager* m, std::size_t length) noexcept
{
    try {
        std::uint64_t done = 0;
        return m->stream->write(m->buffer, length, done).ok() && done == length ? transfer::done : transfer::failed;
    } catch (const std::bad_alloc&) {
        return transfer::no_memory;
    } catch (...) {
        return transfer::failed;
    }
}

transfer flush_stream(destination_manager* m) noexcept
{
    try {
        return m->stream->flush().ok() ? transfer::done : transfer::failed;
    } catch (const std::bad_alloc&) {
        return transfer::no_memory;
    } catch (...) {
        return transfer::failed;
    }
}

void init_destination(j_compress_ptr cinfo)
{
    destination_manager* m = destination_of(cinfo);
    m->pub.next_output_byte = m->buffer;
    m->pub.free_in_buffer = m->capacity;
}

boolean empty_output_buffer(j_compress_ptr cinfo)
{
    destination_manager* m = destination_of(cinfo);
    // libjpeg wants the whole block written here, whatever free_in_buffer says at that moment.
    const transfer written = write_block(m, m->capacity);
    if (written != transfer::done) transfer_failed(reinterpret_cast<j_common_ptr>(cinfo), written, JERR_FILE_WRITE);
    m->pub.next_output_byte = m->buffer;
    m->pub.free_in_buffer = m->capacity;
    return TRUE;
}

void term_destination(j_compress_ptr cinfo)
{
    destination_manager* m = destination_of(cinfo);
    // With 8192 bytes of room and 7000 still free, 1192 are left to write; when all of it is free,
    // only the flush remains.
    const std::size_t pending = m->capacity - m->pub.free_in_buffer;
    const transfer written = pending > 0 ? write_block(m, pending) : transfer::done;
    const transfer flushed = written == transfer::done ? flush_stream(m) : written;
    if (flushed != transfer::done) transfer_failed(reinterpret_cast<j_common_ptr>(cinfo), flushed, JERR_FILE_WRITE);
}

}  // namespace

jpeg_error_mgr* install_error_manager(error_manager& manager, cutl::log_channel* log) noexcept
{
    std::memset(&manager, 0, sizeof manager);
    // Fills in the standard callbacks, so ours must be set after it; format_message and the reset
    // of the warning count stay the library's.
    jpeg_std_error(&manager.pub);
    manager.pub.error_exit = error_exit;
    manager.pub.output_message = output_message;
    manager.pub.emit_message = emit_message;
    manager.log = log;
    manager.premature_end = false;
    manager.scan_data_short = false;
    manager.too_many_scans = false;
    return &manager.pub;
}

// With a limit of 500, the count is still 499 when scan 500 is announced, and it passes; at scan
// 501 the count is 500 and it is refused. is_decompressor is tested before the cast because a
// compressor's record is laid out differently.
bool beyond_scan_limit(j_common_ptr cinfo, int msg_level) noexcept
{
    // The library counts a scan once it has read its header.
    return msg_level == 1 && cinfo->err->msg_code == JTRC_SOS && cinfo->is_decompressor &&
           reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number >= jpeg_decoder::max_scans;
}

void scan_limit_text(char* text, std::size_t size) noexcept
{
    std::snprintf(text, size, "more than %d scans", jpeg_decoder::max_scans);
}

bool bind_source(source_manager& manager, j_decompress_ptr cinfo, cutl::io::sequential_stream* stream,
                 unsigned char* buffer, std::size_t capacity) noexcept
{
    // Clearing first leaves a blank record on refusal, with cinfo untouched. It also sets
    // bytes_in_buffer to 0, which makes libjpeg ask for the first block.
    std::memset(&manager, 0, sizeof manager);
    if (!stream || !buffer || capacity < 2) return false;
    manager.stream = stream;
    manager.buffer = buffer;
    manager.capacity = capacity;
    manager.pub.init_source = init_source;
    manager.pub.fill_input_buffer = fill_input_buffer;
    manager.pub.skip_input_data = skip_input_data;
    manager.pub.resync_to_restart = jpeg_resync_to_restart;
    manager.pub.term_source = term_source;
    cinfo->src = &manager.pub;
    return true;
}

bool bind_destination(destination_manager& manager, j_compress_ptr cinfo, cutl::io::sequential_stream* stream,
                      unsigned char* buffer, std::size_t capacity) noexcept
{
    std::memset(&manager, 0, sizeof manager);
    if (!stream || !buffer || capacity == 0) return false;
    manager.stream = stream;
    manager.buffer = buffer;
    manager.capacity = capacity;
    manager.pub.init_destination = init_destination;
    manager.pub.empty_output_buffer = empty_output_buffer;
    manager.pub.term_destination = term_destination;
    cinfo->dest = &manager.pub;
    return true;
}

namespace {

// Set when libjpeg was refused a large block on this thread.
thread_local bool large_refused = false;

}  // namespace

bool take_large_refusal() noexcept
{
    // The flag belongs to one thread, so reading and clearing it needs no lock. A reader calls
    // this once before its work, to drop an old answer, and once after it.
    const bool refused = large_refused;
    large_refused = false;
    return refused;
}

}  // namespace media::jpeg

// libjpeg takes its large objects through these two, which a program may
// supply: a progressive file's coefficients, tens of MB, then come from the
// process's large blocks, which no malloc arena keeps after the decode.
extern "C" {

void* jpeg_get_large(j_common_ptr, std::size_t bytes)
{
    void* block = nullptr;
    // jpeg_free_large repeats this test on the same byte count to find where the block came from;
    // change the two together.
    if (!cutl::is_large_block(bytes)) {
        block = std::malloc(bytes);
    } else {
        try {
            block = cutl::take_large_block(cutl::large_block_size(bytes));
        } catch (const std::bad_alloc&) {
        }
    }
    // libjpeg reports its own out-of-memory error.
    if (!block) media::jpeg::large_refused = true;
    return block;
}

void jpeg_free_large(j_common_ptr, void* object, std::size_t bytes)
{
    if (!cutl::is_large_block(bytes)) {
        std::free(object);
    } else {
        cutl::give_back_large_block(object, cutl::large_block_size(bytes));
    }
}

}  // extern "C"
