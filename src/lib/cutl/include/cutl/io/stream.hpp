#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/system/error_code.hpp>

#include <cutl/memory_buffer.hpp>
#include <cutl/status_code.hpp>

namespace cutl::io {

struct stream_caps {
    bool can_read = false;
    bool can_write = false;
    bool can_seek = false;
    bool can_set_size = false;
    bool can_truncate = false;
    bool has_data = false;  // the whole content is one block, see get_data
};

enum seek_origin : std::int32_t { seek_begin = 0, seek_current = 1, seek_end = 2 };

// Byte stream. No operation throws for I/O problems; every one reports a
// status and leaves its out-parameters zeroed on failure.
class sequential_stream {
public:
    virtual ~sequential_stream() = default;

    virtual void close() = 0;
    virtual status_code is_open(bool& open) = 0;
    virtual status_code is_bof(bool& bof) = 0;
    virtual status_code is_eof(bool& eof) = 0;
    virtual status_code get_caps(stream_caps& caps) = 0;
    virtual status_code tell(std::uint64_t& position) = 0;
    virtual status_code read(void* target, std::uint64_t length, std::uint64_t& done) = 0;
    virtual status_code write(const void* source, std::uint64_t length, std::uint64_t& done) = 0;
    virtual status_code flush() = 0;
    virtual status_code reserve(std::uint64_t length) = 0;
    virtual status_code get_data(const void** data, std::uint64_t& size) = 0;

    // Reads up to length bytes with one read into buffer (its size becomes the count read).
    status_code read_into(memory_buffer& buffer, std::uint64_t length);
    // Reads from the current position to the end, at most max_length bytes.
    status_code read_all(memory_buffer& buffer, std::uint64_t max_length);
    status_code write_buffer(const memory_buffer& buffer, std::uint64_t& done);
    status_code write_buffer(const memory_buffer& buffer, std::uint64_t length, std::uint64_t& done);
    // Copies the rest of this stream to target through scratch (at least 48 KiB).
    status_code copy_to(sequential_stream* target, memory_buffer& scratch, std::uint64_t& copied);

    static constexpr std::uint64_t copy_chunk = 49152;
};

class random_stream : public sequential_stream {
public:
    // Offsets are 64-bit so that files past 4 GiB can be addressed.
    virtual status_code seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position) = 0;
    virtual status_code set_size(std::uint64_t size) = 0;
    virtual status_code truncate() = 0;

    using sequential_stream::read;
    // The size of the content; the position is kept.
    status_code size(std::uint64_t& size);
    // Absolute position from the start.
    status_code seek(std::uint64_t position);
    status_code rewind();
};

struct file_info {
    std::uint64_t size = 0;
    boost::posix_time::ptime last_write_time;  // UTC; not-a-date-time when unknown
};

file_info query_file_info(const std::string& path, boost::system::error_code& error);
file_info query_file_info(const std::u16string& path, boost::system::error_code& error);

}  // namespace cutl::io
