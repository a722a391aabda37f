/*
 * Presents blocks of memory as streams that share one set of calls and report results as status
 * codes. Both readers pass their data, size and position to copy_out and clamped_seek, so they
 * differ mainly in where the bytes come from: a plain pointer, or a buffer filled from a file by
 * load. The writer reads through copy_out too, but has its own seek, because moving past the end
 * there extends the content. Its writes go to a buffer held by pointer, and the position and the
 * buffer's size must be kept in step whenever either changes.
 */
#include <cutl/io/memory_streams.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace cutl::io {

namespace {

// Seek within [0, size]: positions are clamped to the content and a move
// before the start fails, leaving the position unchanged.
status_code clamped_seek(std::uint64_t size, std::uint64_t& position, std::int64_t offset, std::int32_t origin,
                         std::uint64_t& new_position)
{
    // Negating after the cast to unsigned also works for the lowest 64-bit value, whose positive
    // counterpart does not fit in the signed type.
    const std::uint64_t magnitude = offset < 0 ? 0 - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
    std::uint64_t target;
    switch (origin) {
    case seek_begin:
        // The failing paths return before either output is assigned, so callers set new_position
        // to zero beforehand.
        if (offset < 0) return status_failure;
        target = std::min(magnitude, size);
        break;
    case seek_current:
        // The step is compared with the room left instead of adding first, as the sum could wrap.
        // With size 100 and position 90, a step of 20 exceeds the room of 10 and lands on 100. The
        // inner min keeps the subtraction from wrapping should the position lie beyond the size.
        if (offset >= 0) target = magnitude > size - std::min(position, size) ? size : position + magnitude;
        else if (magnitude > position) return status_failure;
        else target = position - magnitude;
        break;
    case seek_end:
        // Offsets from the end count backwards: -30 in a block of 100 gives 70, while zero or a
        // positive offset stops at 100.
        if (offset >= 0) target = size;
        else if (magnitude > size) return status_failure;
        else target = size - magnitude;
        break;
    default:
        return status_failure;
    }
    position = target;
    new_position = target;
    return status_success;
}

// Shared read for all three streams. Running out of data is a success with done at zero, which is
// what the loops in sequential_stream take as the end of the stream.
status_code copy_out(const unsigned char* data, std::uint64_t size, std::uint64_t& position, void* target,
                     std::uint64_t length, std::uint64_t& done)
{
    done = 0;
    // Tested before the pointers, so an empty request succeeds even with a null target or no
    // block.
    if (length == 0) return status_success;
    if (!target || !data) return status_failure;
    if (position >= size) return status_success;
    // A request that crosses the end is shortened: 10 bytes asked at position 95 of 100 copy 5.
    // The test above guarantees that the subtraction cannot wrap.
    const std::uint64_t n = std::min(length, size - position);
    std::memcpy(target, data + position, static_cast<std::size_t>(n));
    position += n;
    done = n;
    return status_success;
}

constexpr stream_caps reader_caps{true, false, true, false, false, true};

}  // namespace

// memory_reader

void memory_reader::close()
{
    // Only the extent goes; data_ stays set, so is_open still answers true and later reads succeed
    // with zero bytes.
    size_ = 0;
    position_ = 0;
}
status_code memory_reader::is_open(bool& open)
{
    open = data_ != nullptr;
    return status_success;
}
status_code memory_reader::is_bof(bool& bof)
{
    // The answer is set before the check, so a caller that ignores the failure still finds a
    // defined value.
    bof = false;
    if (!data_) return status_failure;
    bof = position_ == 0;
    return status_success;
}
status_code memory_reader::is_eof(bool& eof)
{
    eof = false;
    if (!data_) return status_failure;
    eof = position_ >= size_;
    return status_success;
}
status_code memory_reader::get_caps(stream_caps& caps)
{
    caps = reader_caps;
    return status_success;
}
status_code memory_reader::tell(std::uint64_t& position)
{
    position = position_;
    return status_success;
}
status_code memory_reader::read(void* target, std::uint64_t length, std::uint64_t& done)
{
    return copy_out(data_, size_, position_, target, length, done);
}
status_code memory_reader::write(const void*, std::uint64_t, std::uint64_t& done)
{
    // Readers refuse writes, and done is cleared so that the count is valid on failure as well.
    done = 0;
    return status_failure;
}
// Nothing is held back and no space is needed for reading, so flush and reserve succeed without
// doing anything.
status_code memory_reader::flush() { return status_success; }
status_code memory_reader::reserve(std::uint64_t) { return status_success; }
status_code memory_reader::get_data(const void** data, std::uint64_t& size)
{
    // The data pointer is optional: passing null asks for the size alone. The size is written in
    // either case and is zero when there is no block.
    if (data) *data = data_;
    size = data_ ? size_ : 0;
    return data_ ? status_success : status_failure;
}
status_code memory_reader::seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position)
{
    new_position = 0;
    if (!data_) return status_failure;
    return clamped_seek(size_, position_, offset, origin, new_position);
}
status_code memory_reader::set_size(std::uint64_t) { return status_failure; }
status_code memory_reader::truncate() { return status_failure; }

// memory_buffer_reader

status_code memory_buffer_reader::load(const std::string& path, std::uint64_t max_size)
{
    // Position and size are reset before loading, so a position from the earlier content cannot
    // carry over into the new one.
    position_ = 0;
    buffer_.size = 0;
    return buffer_.load_from_file(path, max_size);
}
status_code memory_buffer_reader::load(const std::u16string& path, std::uint64_t max_size)
{
    position_ = 0;
    buffer_.size = 0;
    return buffer_.load_from_file(path, max_size);
}
// Rewinds and no more. The buffer keeps its bytes and size, so the content can be read again from
// the start.
void memory_buffer_reader::close() { position_ = 0; }
status_code memory_buffer_reader::is_open(bool& open)
{
    open = buffer_.data != nullptr;
    return status_success;
}
status_code memory_buffer_reader::is_bof(bool& bof)
{
    bof = false;
    if (!buffer_.data) return status_failure;
    bof = position_ == 0;
    return status_success;
}
status_code memory_buffer_reader::is_eof(bool& eof)
{
    eof = false;
    if (!buffer_.data) return status_failure;
    eof = position_ >= buffer_.size;
    return status_success;
}
status_code memory_buffer_reader::get_caps(stream_caps& caps)
{
    caps = reader_caps;
    return status_success;
}
status_code memory_buffer_reader::tell(std::uint64_t& position)
{
    position = position_;
    return status_success;
}
status_code memory_buffer_reader::read(void* target, std::uint64_t length, std::uint64_t& done)
{
    return copy_out(buffer_.data, buffer_.size, position_, target, length, done);
}
status_code memory_buffer_reader::write(const void*, std::uint64_t, std::uint64_t& done)
{
    done = 0;
    return status_failure;
}
status_code memory_buffer_reader::flush() { return status_success; }
status_code memory_buffer_reader::reserve(std::uint64_t) { return status_success; }
status_code memory_buffer_reader::get_data(const void** data, std::uint64_t& size)
{
    if (data) *data = buffer_.data;
    size = buffer_.data ? buffer_.size : 0;
    return buffer_.data ? status_success : status_failure;
}
status_code memory_buffer_reader::seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position)
{
    new_position = 0;
    if (!buffer_.data) return status_failure;
    return clamped_seek(buffer_.size, position_, offset, origin, new_position);
}
status_code memory_buffer_reader::set_size(std::uint64_t) { return status_failure; }
status_code memory_buffer_reader::truncate() { return status_failure; }

// memory_writer

void memory_writer::close() { position_ = 0; }
status_code memory_writer::is_open(bool& open)
{
    // The block belongs to the buffer, so a writer whose buffer has no memory yet counts as not
    // open, although write will still work and obtain some.
    open = buffer_->data != nullptr;
    return status_success;
}
status_code memory_writer::is_bof(bool& bof)
{
    bof = position_ == 0;
    return status_success;
}
status_code memory_writer::is_eof(bool& eof)
{
    // Needs no block, unlike the readers' version: with an empty buffer and position zero this
    // reports the end and succeeds.
    eof = position_ >= buffer_->size;
    return status_success;
}
status_code memory_writer::get_caps(stream_caps& caps)
{
    caps = stream_caps{true, true, true, true, true, true};
    return status_success;
}
status_code memory_writer::tell(std::uint64_t& position)
{
    position = position_;
    return status_success;
}
status_code memory_writer::read(void* target, std::uint64_t length, std::uint64_t& done)
{
    return copy_out(buffer_->data, buffer_->size, position_, target, length, done);
}
status_code memory_writer::write(const void* source, std::uint64_t length, std::uint64_t& done)
{
    done = 0;
    if (length == 0) return status_success;
    if (!source) return status_failure;
    // Limiting the end to a quarter of the 64-bit range leaves room for the growth sum below,
    // which goes up to one and a half times the end.
    if (length > std::numeric_limits<std::uint64_t>::max() / 4 - position_) return status_failure;
    const std::uint64_t end = position_ + length;
    // Half as much again is requested so that many small writes do not each enlarge the block. A
    // write ending at 10000 in a smaller block asks for 15000.
    if (buffer_->capacity < end) buffer_->reserve(end + end / 2, false, 4096);
    std::memcpy(buffer_->data + position_, source, static_cast<std::size_t>(length));
    position_ = end;
    // Overwriting in the middle must not shorten the content, hence the larger of the two. Writing
    // 10 bytes at position 20 of 100 leaves the size at 100.
    buffer_->size = std::min(std::max(buffer_->size, position_), buffer_->capacity);
    done = length;
    return status_success;
}
status_code memory_writer::flush() { return status_success; }
status_code memory_writer::reserve(std::uint64_t length)
{
    // A size hint only ever grows the block; content already written stays.
    if (length > buffer_->capacity) buffer_->reserve(length, false, 4096);
    return status_success;
}
status_code memory_writer::get_data(const void** data, std::uint64_t& size)
{
    if (data) *data = buffer_->data;
    size = buffer_->data ? buffer_->size : 0;
    return buffer_->data ? status_success : status_failure;
}
// Unlike the readers' seek, this does not clamp: a target beyond the content extends it. Failures
// leave the writer's position as it was and report zero.
status_code memory_writer::seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position)
{
    new_position = 0;
    if (!buffer_->data) return status_failure;
    std::int64_t base;
    switch (origin) {
    case seek_begin: base = 0; break;
    case seek_current: base = static_cast<std::int64_t>(position_); break;
    case seek_end: base = static_cast<std::int64_t>(buffer_->size); break;
    default: return status_failure;
    }
    // The offset is moved to the other side of the comparison so that the sum is formed only once
    // it is known to fit.
    if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() / 4 - offset) return status_failure;
    const std::int64_t target = base + offset;
    if (target < 0) return status_failure;
    const auto t = static_cast<std::uint64_t>(target);
    if (t > buffer_->size) {
        // Past the end the content grows to the target, the gap zero-filled,
        // so that a following write lands at the reported position.
        const std::uint64_t old = buffer_->size;
        try {
            buffer_->reserve(t, false, 4096);
        } catch (const std::bad_alloc&) {
            return status_failure;
        }
        // Only the gap is cleared. Going to 150 in content of 100 zeroes bytes 100 to 149 and
        // makes the size 150.
        std::memset(buffer_->data + old, 0, static_cast<std::size_t>(t - old));
        buffer_->size = t;
    }
    position_ = t;
    new_position = t;
    return status_success;
}
status_code memory_writer::set_size(std::uint64_t size)
{
    // Emptying needs no allocation, so it is settled before the part that can fail.
    if (size == 0) {
        buffer_->size = 0;
        position_ = 0;
        return status_success;
    }
    try {
        const std::uint64_t old = buffer_->size;
        buffer_->reserve(size, false, memory_buffer::min_granularity);
        if (size > old) std::memset(buffer_->data + old, 0, static_cast<std::size_t>(size - old));
    } catch (const std::bad_alloc&) {
        return status_failure;
    }
    // Assigned after the allocation and the zero fill, so running out of memory leaves the
    // recorded size and position alone. Shrinking pulls a position beyond the new end back to it.
    buffer_->size = size;
    position_ = std::min(position_, size);
    return status_success;
}
// Drops the whole content wherever the position is, with the same result as set_size(0).
status_code memory_writer::truncate()
{
    position_ = 0;
    buffer_->size = 0;
    return status_success;
}

}  // namespace cutl::io
