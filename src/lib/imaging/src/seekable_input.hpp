#pragma once

#include <cstdint>
#include <optional>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/stream.hpp>
#include <cutl/memory_buffer.hpp>

namespace media::detail {

// An input that is not a file on disk is read into memory up to this size.
inline constexpr std::uint64_t max_memory_input = std::uint64_t{1} << 30;

// The libraries that read a file out of order (libtiff, MuPDF) need to seek:
// the input itself when it can, else its rest read into memory, up to
// max_size bytes.
class seekable_input {
public:
    seekable_input(cutl::io::sequential_stream* input, std::uint64_t max_size);
    seekable_input(const seekable_input&) = delete;
    seekable_input& operator=(const seekable_input&) = delete;

    // Null when the input could not be read or is larger than allowed.
    cutl::io::random_stream* get() noexcept { return stream_; }

private:
    cutl::memory_buffer copy_;
    std::optional<cutl::io::memory_reader> reader_;
    cutl::io::random_stream* stream_ = nullptr;
};

}  // namespace media::detail
