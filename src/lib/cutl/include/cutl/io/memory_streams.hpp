/*
 * Random-access streams over memory, which differ in who holds the bytes: memory_reader keeps a
 * pointer and size into memory of the caller, memory_buffer_reader has a buffer of its own, and
 * memory_writer works on a buffer of the caller. Each object keeps its own position, so several
 * readers can go through the same bytes independently. memory_buffer_reader starts without content
 * and gets it from load or through buffer(); the other two are given theirs when constructed.
 */
#pragma once

#include <cstdint>
#include <string>

#include <cutl/io/stream.hpp>

namespace cutl::io {

// Reads borrowed memory.
class memory_reader : public random_stream {
public:
    // Stays an empty stream: no method attaches memory later, and assignment is deleted.
    memory_reader() noexcept = default;
    // Takes the pointer and size as they are now. If the buffer is later reallocated or resized,
    // this reader does not follow, so make it once the buffer is final.
    explicit memory_reader(const memory_buffer& buffer) noexcept : data_(buffer.data), size_(buffer.data ? buffer.size : 0) {}
    // Null data forces the size to 0, so (nullptr, 100) is an empty stream and a non-zero size_
    // implies a usable pointer.
    memory_reader(const void* data, std::uint64_t size) noexcept
        : data_(static_cast<const unsigned char*>(data)), size_(data ? size : 0) {}
    memory_reader(const memory_reader&) = delete;
    memory_reader& operator=(const memory_reader&) = delete;

    void close() override;
    status_code is_open(bool& open) override;
    status_code is_bof(bool& bof) override;
    status_code is_eof(bool& eof) override;
    status_code get_caps(stream_caps& caps) override;
    status_code tell(std::uint64_t& position) override;
    status_code read(void* target, std::uint64_t length, std::uint64_t& done) override;
    status_code write(const void* source, std::uint64_t length, std::uint64_t& done) override;
    status_code flush() override;
    status_code reserve(std::uint64_t length) override;
    status_code get_data(const void** data, std::uint64_t& size) override;
    using random_stream::seek;
    // Declaring this overload alone would hide the base's seek(position); the using-declaration
    // above keeps it callable on this class.
    status_code seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position) override;
    status_code set_size(std::uint64_t size) override;
    status_code truncate() override;

private:
    const unsigned char* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
};

// Reads a buffer that it owns, typically a whole file loaded at once.
class memory_buffer_reader : public random_stream {
public:
    memory_buffer_reader() noexcept = default;
    memory_buffer_reader(const memory_buffer_reader&) = delete;
    memory_buffer_reader& operator=(const memory_buffer_reader&) = delete;

    status_code load(const std::string& path, std::uint64_t max_size);
    status_code load(const std::u16string& path, std::uint64_t max_size);
    // Changing the buffer through this reference does not move position_: at position 80, a buffer
    // cut to 50 bytes leaves the position past the end until the next seek.
    memory_buffer& buffer() noexcept { return buffer_; }

    // mapped::file_reader overrides this and is_open again, so both must stay virtual.
    void close() override;
    status_code is_open(bool& open) override;
    status_code is_bof(bool& bof) override;
    status_code is_eof(bool& eof) override;
    status_code get_caps(stream_caps& caps) override;
    status_code tell(std::uint64_t& position) override;
    status_code read(void* target, std::uint64_t length, std::uint64_t& done) override;
    status_code write(const void* source, std::uint64_t length, std::uint64_t& done) override;
    status_code flush() override;
    status_code reserve(std::uint64_t length) override;
    status_code get_data(const void** data, std::uint64_t& size) override;
    using random_stream::seek;
    status_code seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position) override;
    status_code set_size(std::uint64_t size) override;
    status_code truncate() override;

private:
    // Held by value, so the bytes live as long as the reader, where memory_reader depends on its
    // caller for that.
    memory_buffer buffer_;
    std::uint64_t position_ = 0;
};

// Writes into a borrowed buffer whose content is the stream.
class memory_writer : public random_stream {
public:
    // The position starts at 0 whatever the buffer already holds; to append, seek to the end
    // first.
    explicit memory_writer(memory_buffer& buffer) noexcept : buffer_(&buffer) {}
    memory_writer(const memory_writer&) = delete;
    memory_writer& operator=(const memory_writer&) = delete;

    void close() override;
    status_code is_open(bool& open) override;
    status_code is_bof(bool& bof) override;
    status_code is_eof(bool& eof) override;
    status_code get_caps(stream_caps& caps) override;
    status_code tell(std::uint64_t& position) override;
    status_code read(void* target, std::uint64_t length, std::uint64_t& done) override;
    status_code write(const void* source, std::uint64_t length, std::uint64_t& done) override;
    status_code flush() override;
    status_code reserve(std::uint64_t length) override;
    status_code get_data(const void** data, std::uint64_t& size) override;
    using random_stream::seek;
    status_code seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position) override;
    status_code set_size(std::uint64_t size) override;
    status_code truncate() override;

private:
    // Must outlive the writer. The caller sees the written bytes in its own buffer without a copy.
    memory_buffer* buffer_;
    std::uint64_t position_ = 0;
};

}  // namespace cutl::io
