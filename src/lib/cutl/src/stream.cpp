/*
 * Builds the larger stream operations from the basic read, write, seek and tell that concrete
 * streams supply, and looks up a file's size and time. The reading loops rely on one convention: a
 * successful read of zero bytes means the end. Buffers passed in are reused, growing when too
 * small, and on return their size tells how many bytes are valid.
 */
#include <cutl/io/stream.hpp>

#include <algorithm>
#include <limits>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>

#include <cutl/encoding.hpp>

namespace cutl::io {

// Makes a single read, so the result may be shorter than length. The size stays zero if that read
// fails.
status_code sequential_stream::read_into(memory_buffer& buffer, std::uint64_t length)
{
    buffer.size = 0;
    if (length == 0) return status_success;
    buffer.allocate(length, false, memory_buffer::min_granularity);
    std::uint64_t done = 0;
    status_code s = read(buffer.data, length, done);
    if (s.ok()) buffer.size = std::min(done, buffer.capacity);
    return s;
}

status_code sequential_stream::read_all(memory_buffer& buffer, std::uint64_t max_length)
{
    buffer.size = 0;
    if (max_length == 0) return status_success;
    std::uint64_t total = 0;
    std::uint64_t chunk = std::min<std::uint64_t>(max_length, copy_chunk);
    status_code s = status_success;
    for (int round = 0;; ++round) {
        // The size follows the bytes gathered so far, and the next chunk is read in directly
        // behind them.
        buffer.size = total;
        if (buffer.capacity < total + chunk) buffer.reserve(total + chunk, false, memory_buffer::min_granularity);
        std::uint64_t done = 0;
        s = read(buffer.data + total, chunk, done);
        // Bytes from earlier rounds survive a failure: the size below still counts them, while the
        // failed status is returned.
        if (s.failed() || done == 0) break;
        total += done;
        if (total >= max_length) break;
        // Chunks: 48 KiB twice, then doubling, never past max_length.
        if (round >= 1) chunk *= 2;
        // With full reads and a limit of 200 KiB the chunks are 48, 48, 96 and finally 8 KiB. The
        // test on total above ensures that at least one byte remains to be asked for here.
        chunk = std::min(chunk, max_length - total);
    }
    buffer.size = std::min(total, buffer.capacity);
    return s;
}

status_code sequential_stream::write_buffer(const memory_buffer& buffer, std::uint64_t& done)
{
    done = 0;
    if (buffer.size == 0) return status_success;
    return write(buffer.data, buffer.size, done);
}

// Writes the first length bytes whatever buffer.size says, so the caller must make sure that the
// block holds that many.
status_code sequential_stream::write_buffer(const memory_buffer& buffer, std::uint64_t length, std::uint64_t& done)
{
    done = 0;
    if (length == 0) return status_success;
    if (!buffer.data) return status_failure;
    return write(buffer.data, length, done);
}

status_code sequential_stream::copy_to(sequential_stream* target, memory_buffer& scratch, std::uint64_t& copied)
{
    copied = 0;
    if (!target) return status_failure;
    if (scratch.capacity < copy_chunk) scratch.allocate(copy_chunk, false, memory_buffer::min_granularity);
    // The whole capacity is used, so a caller can get larger reads by passing a larger scratch
    // buffer.
    const std::uint64_t chunk = scratch.capacity;
    for (;;) {
        std::uint64_t n = 0;
        status_code s = read(scratch.data, chunk, n);
        if (s.failed()) return s;
        if (n == 0) return status_success;
        std::uint64_t written = 0;
        s = target->write(scratch.data, n, written);
        if (s.failed()) return s;
        // Added up per round, so after a failure the caller still learns how much had been written
        // before it.
        copied += written;
    }
}

// Measures by moving: the position is noted, a seek to the end reports the size, and a last seek
// goes back. The stream must therefore not be used by others meanwhile.
status_code random_stream::size(std::uint64_t& size)
{
    size = 0;
    std::uint64_t position = 0;
    status_code s = tell(position);
    if (s.failed()) return s;
    s = seek(0, seek_end, size);
    if (s.failed()) return s;
    (void)seek(position);
    return s;
}

status_code random_stream::seek(std::uint64_t position)
{
    // A larger position would turn negative in the cast below and be taken for a move before the
    // start.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return status_failure;
    std::uint64_t ignored = 0;
    return seek(static_cast<std::int64_t>(position), seek_begin, ignored);
}

status_code random_stream::rewind()
{
    std::uint64_t ignored = 0;
    return seek(0, seek_begin, ignored);
}

file_info query_file_info(const std::string& path, boost::system::error_code& error)
{
    namespace fs = boost::filesystem;
    file_info info;
    error.clear();
    const fs::file_status st = fs::status(path, error);
    if (error || !fs::exists(st)) return info;
    const std::uint64_t size = fs::file_size(path, error);
    if (error) return info;
    const std::time_t t = fs::last_write_time(path, error);
    if (error) return info;
    // Filled in only after both queries have succeeded, so every early return hands back a default
    // file_info instead of one with a size but no time.
    info.size = size;
    info.last_write_time = boost::posix_time::from_time_t(t);
    return info;
}

file_info query_file_info(const std::u16string& path, boost::system::error_code& error)
{
    return query_file_info(encoding::to_utf8(path), error);
}

}  // namespace cutl::io
