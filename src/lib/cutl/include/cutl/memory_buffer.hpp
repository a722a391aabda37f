#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <cutl/status_code.hpp>

namespace cutl {

// A growable byte block. Callers read the three fields directly and reuse a
// buffer by setting `size` back to 0; the block never shrinks by itself.
// After every text append at least eight zero bytes follow the content, so
// the data reads as a zero-terminated string of either width.
class memory_buffer {
public:
    static constexpr std::uint64_t min_granularity = 32;

    unsigned char* data = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t size = 0;

    memory_buffer() noexcept = default;
    memory_buffer(const memory_buffer&) = delete;
    memory_buffer& operator=(const memory_buffer&) = delete;
    memory_buffer(memory_buffer&& other) noexcept { other.move_to_unchecked(*this); }
    memory_buffer& operator=(memory_buffer&& other) noexcept
    {
        if (this != &other) other.move_to(*this);
        return *this;
    }
    virtual ~memory_buffer();

    // Drops the content and makes the block at least n bytes.
    unsigned char* allocate(std::uint64_t n, bool zero_fill = false, std::uint64_t granularity = min_granularity);
    // Grows the block to at least n bytes keeping the content; size becomes min(size, n).
    unsigned char* reserve(std::uint64_t n, bool zero_fill = false, std::uint64_t granularity = min_granularity);
    void append(const void* source, std::uint64_t length);
    void zero_terminate(std::uint64_t count);
    void fill(unsigned char byte, std::uint64_t count);
    void zero() noexcept;
    void release() noexcept;
    void move_to(memory_buffer& other) noexcept;
    void swap(memory_buffer& other) noexcept;

    // Paths are the file system's own bytes (UTF-8, or raw bytes for names that are not).
    status_code load_from_file(const std::string& path, std::uint64_t max_size);
    status_code save_to_file(const std::string& path) const;
    status_code load_from_file(const std::u16string& path, std::uint64_t max_size);
    status_code save_to_file(const std::u16string& path) const;

    bool empty() const noexcept { return size == 0; }
    const char* chars() const noexcept { return reinterpret_cast<const char*>(data); }
    // The content as text; empty when there is no block.
    std::string_view view() const noexcept
    {
        return data ? std::string_view(chars(), static_cast<std::size_t>(size)) : std::string_view();
    }

    static std::uint64_t round_request(std::uint64_t n, std::uint64_t granularity);

private:
    void move_to_unchecked(memory_buffer& other) noexcept;
};

// A view of the same block as elements of T; sizes stay counted in bytes.
template <class T>
class basic_memory_buffer : public memory_buffer {
public:
    using value_type = T;

    T* get() noexcept { return reinterpret_cast<T*>(data); }
    const T* get() const noexcept { return reinterpret_cast<const T*>(data); }
    std::size_t count() const noexcept { return static_cast<std::size_t>(size / sizeof(T)); }
    T& operator[](std::size_t i) noexcept { return get()[i]; }
    const T& operator[](std::size_t i) const noexcept { return get()[i]; }
    T* begin() noexcept { return get(); }
    T* end() noexcept { return get() + count(); }
    const T* begin() const noexcept { return get(); }
    const T* end() const noexcept { return get() + count(); }
    std::basic_string_view<T> text() const noexcept
        requires(std::is_same_v<T, char> || std::is_same_v<T, char16_t>)
    {
        return data ? std::basic_string_view<T>(get(), count()) : std::basic_string_view<T>();
    }
};

}  // namespace cutl
