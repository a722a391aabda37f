/*
 * Keeps one growable block of bytes, with capacity telling how much is owned and size how much of
 * it is content. Requests are rounded up first, and the rounded capacity also decides which
 * allocator takes the block back, so data and capacity must change together. One way of getting
 * room drops the contents and the other keeps them; appending, terminating, filling and loading
 * build on these two. Loading and saving pass the bytes through unbuffered file streams and report
 * failures as a status, while a shortage of memory is thrown.
 */
#include <cutl/memory_buffer.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <cutl/encoding.hpp>
#include <cutl/heap.hpp>
#include <cutl/io/file_streams.hpp>

namespace cutl {

namespace {

// A block's size tells where it came from: from 1 MiB the heap's large
// blocks (in huge pages from 4 MiB), below it malloc's.
std::uint64_t block_size(std::uint64_t n) noexcept { return is_large_block(n) ? large_block_size(n) : n; }

// The capacity must be the very one the block was taken with: it alone chooses between the two
// allocators.
void free_block(unsigned char* data, std::uint64_t capacity) noexcept
{
    if (is_large_block(capacity)) {
        give_back_large_block(data, capacity);
    } else {
        std::free(data);
    }
}

}  // namespace

memory_buffer::~memory_buffer() { free_block(data, capacity); }

// Rounds up to a multiple of the granularity, which is itself raised to min_granularity; zero
// gives one whole step. With g = 64, a request of 100 leaves a rest of 36 and becomes 128.
std::uint64_t memory_buffer::round_request(std::uint64_t n, std::uint64_t granularity)
{
    const std::uint64_t g = std::max(granularity, min_granularity);
    if (n <= g) return g;
    const std::uint64_t rest = n % g;
    if (rest == 0) return n;
    // Rounding up near the top of the range would wrap to a tiny block, so it is refused.
    if (n > std::numeric_limits<std::uint64_t>::max() - (g - rest)) throw std::bad_alloc();
    return n + (g - rest);
}

static void check_addressable(std::uint64_t n)
{
    if (n > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
}

// Drops the contents but keeps a block that is already large enough. Size is 0 on return even when
// n is not, so the caller sets it after writing.
unsigned char* memory_buffer::allocate(std::uint64_t n, bool zero_fill, std::uint64_t granularity)
{
    const std::uint64_t r = block_size(round_request(n, granularity));
    if (!data || capacity < r) {
        check_addressable(r);
        // The old block goes first, so that both are never held at once. The fields are emptied
        // before the new one is taken: if that throws, the destructor finds nothing to free a
        // second time.
        free_block(data, capacity);
        data = nullptr;
        capacity = 0;
        size = 0;
        if (is_large_block(r)) {
            data = static_cast<unsigned char*>(take_large_block(r));
        } else {
            data = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(r)));
            if (!data) throw std::bad_alloc();
        }
        capacity = r;
    }
    size = 0;
    if (zero_fill && n) std::memset(data, 0, static_cast<std::size_t>(n));
    return data;
}

// Keeps the contents, but an n below size cuts them to n. Zero filling covers only the bytes from
// the kept size up to n, not the rest of the capacity.
unsigned char* memory_buffer::reserve(std::uint64_t n, bool zero_fill, std::uint64_t granularity)
{
    const std::uint64_t r = block_size(round_request(n, granularity));
    if (!data || capacity < r) {
        check_addressable(r);
        if (data && is_large_block(capacity)) {
            data = static_cast<unsigned char*>(grow_large_block(data, capacity, r));
        } else if (is_large_block(r)) {
            auto* grown = static_cast<unsigned char*>(take_large_block(r));
            // The whole capacity is copied, not just size bytes, since zero_terminate writes past
            // size.
            if (data) std::memcpy(grown, data, static_cast<std::size_t>(capacity));
            free_block(data, capacity);
            data = grown;
        } else {
            void* grown = std::realloc(data, static_cast<std::size_t>(r));
            if (!grown) {
                // A failed realloc leaves the old block alive; it is freed here, so the buffer is
                // empty when the exception leaves.
                std::free(data);
                data = nullptr;
                capacity = 0;
                size = 0;
                throw std::bad_alloc();
            }
            data = static_cast<unsigned char*>(grown);
        }
        capacity = r;
    }
    size = std::min(n, size);
    if (zero_fill && n > size) std::memset(data + size, 0, static_cast<std::size_t>(n - size));
    return data;
}

void memory_buffer::append(const void* source, std::uint64_t length)
{
    if (!source || length == 0) return;
    const auto* src = static_cast<const unsigned char*>(source);
    if (data) {
        // Growth may move the block, so no part of it may be appended to itself.
        const auto s = reinterpret_cast<std::uintptr_t>(src);
        const auto b = reinterpret_cast<std::uintptr_t>(data);
        // Tested against the whole capacity, so a source in the unused tail is refused as well.
        if (s < b + capacity && b < s + length) throw std::runtime_error("Memory overlap.");
    }
    if (size == 0) {
        if (capacity < length) allocate(length, false, min_granularity);
        std::memcpy(data, src, static_cast<std::size_t>(length));
    } else {
        // Holds the sum to half the range, so that doubling it below cannot wrap.
        if (length > std::numeric_limits<std::uint64_t>::max() / 2 - size) throw std::bad_alloc();
        const std::uint64_t needed = size + length;
        // Doubling keeps repeated appends from copying each time: with size 600 and capacity 1000,
        // appending 500 needs 1100 and asks for 2200.
        if (capacity < needed) reserve(2 * needed, false, min_granularity);
        std::memcpy(data + size, src, static_cast<std::size_t>(length));
    }
    size += length;
}

// The zeros follow the contents without being counted in size, so the next append overwrites them.
void memory_buffer::zero_terminate(std::uint64_t count)
{
    if (count == 0) return;
    if (size == 0) {
        if (capacity < count) allocate(count, false, min_granularity);
    } else {
        const std::uint64_t needed = size + count;
        if (capacity < needed) reserve((3 * needed) / 2, false, min_granularity);
    }
    std::memset(data + size, 0, static_cast<std::size_t>(count));
}

void memory_buffer::fill(unsigned char byte, std::uint64_t count)
{
    if (count == 0) return;
    allocate(count, false, min_granularity);
    std::memset(data, byte, static_cast<std::size_t>(count));
    size = count;
}

// Clears the whole capacity, also past size, and leaves size as it was.
void memory_buffer::zero() noexcept
{
    if (data) std::memset(data, 0, static_cast<std::size_t>(capacity));
}

void memory_buffer::release() noexcept
{
    free_block(data, capacity);
    data = nullptr;
    capacity = 0;
    size = 0;
}

// Overwrites the other's pointer without freeing it, so the other must own no block; move_to
// releases it first.
void memory_buffer::move_to_unchecked(memory_buffer& other) noexcept
{
    other.data = data;
    other.capacity = capacity;
    other.size = size;
    data = nullptr;
    capacity = 0;
    size = 0;
}

void memory_buffer::move_to(memory_buffer& other) noexcept
{
    // Moving to itself would otherwise release the very block to be moved.
    if (&other == this) return;
    other.release();
    move_to_unchecked(other);
}

void memory_buffer::swap(memory_buffer& other) noexcept
{
    std::swap(data, other.data);
    std::swap(capacity, other.capacity);
    std::swap(size, other.size);
}

// Reads at most max_size bytes; a longer file is cut there without an error. Size is 0 from the
// start and set only after a successful read, so a failure leaves no old contents showing, though
// the block stays for reuse.
status_code memory_buffer::load_from_file(const std::string& path, std::uint64_t max_size)
{
    size = 0;
    io::windows::unbuffered::file_reader reader;
    status_code s = reader.open(path);
    if (s.failed()) return s;
    std::uint64_t file_size = 0;
    s = reader.size(file_size);
    if (s.ok() && file_size != 0) {
        const std::uint64_t n = std::min(file_size, max_size);
        allocate(n, false, min_granularity);
        s = reader.rewind();
        if (s.ok()) {
            std::uint64_t done = 0;
            s = reader.read(data, n, done);
            if (s.ok()) size = std::min(done, capacity);
        }
    }
    reader.close();
    return s;
}

status_code memory_buffer::save_to_file(const std::string& path) const
{
    io::windows::unbuffered::file_writer writer;
    status_code s = writer.open_replace(path);
    if (s.failed()) return s;
    if (size != 0) {
        std::uint64_t done = 0;
        s = writer.write(data, size, done);
    }
    // Only a write that succeeded is committed; after a failed one the writer is told to discard,
    // and the write's own status is returned.
    if (s.ok()) return writer.commit();
    writer.discard();
    return s;
}

status_code memory_buffer::load_from_file(const std::u16string& path, std::uint64_t max_size)
{
    return load_from_file(encoding::to_utf8(path), max_size);
}

status_code memory_buffer::save_to_file(const std::u16string& path) const
{
    return save_to_file(encoding::to_utf8(path));
}

}  // namespace cutl
