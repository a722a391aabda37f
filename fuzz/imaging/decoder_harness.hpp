#pragma once

// What the decoder harnesses share: an output that keeps nothing, and a
// decode under an image area limit that fits a run's memory.

#include <cstddef>
#include <cstdint>
#include <exception>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/stream.hpp>
#include <imaging/imaging_components.hpp>

namespace fuzz {

// Counts what is written.
class null_writer : public cutl::io::sequential_stream {
public:
    void close() override {}
    cutl::status_code is_open(bool& open) override { open = true; return cutl::status_success; }
    cutl::status_code is_bof(bool& bof) override { bof = written == 0; return cutl::status_success; }
    cutl::status_code is_eof(bool& eof) override { eof = true; return cutl::status_success; }
    cutl::status_code get_caps(cutl::io::stream_caps& caps) override
    {
        caps = {};
        caps.can_write = true;
        return cutl::status_success;
    }
    cutl::status_code tell(std::uint64_t& position) override { position = written; return cutl::status_success; }
    cutl::status_code read(void*, std::uint64_t, std::uint64_t& done) override { done = 0; return cutl::status_failure; }
    cutl::status_code write(const void*, std::uint64_t length, std::uint64_t& done) override
    {
        written += length;
        done = length;
        return cutl::status_success;
    }
    cutl::status_code flush() override { return cutl::status_success; }
    cutl::status_code reserve(std::uint64_t) override { return cutl::status_success; }
    cutl::status_code get_data(const void** data, std::uint64_t& size) override
    {
        if (data) *data = nullptr;
        size = 0;
        return cutl::status_failure;
    }

    std::uint64_t written = 0;
};

// The decoders refuse images above the process's area limit before they
// allocate for them; a smaller limit than the service's keeps the images the
// fuzzer makes up within its memory limit, and files that claim more go
// through the decoders to be refused there.
inline constexpr std::int64_t max_area = 1 << 22;

// Reads the header, then decodes at full size and at a small requested
// size. Exceptions are the decoders' way to refuse input.
inline void read_and_decode(media::image_decoder& decoder, const std::uint8_t* data, std::size_t size)
{
    media::decode_limits::max_image_area = max_area;
    try {
        cutl::io::memory_reader header(data, size);
        decoder.read_info(&header);
    } catch (const std::exception&) {
        return;
    }
    for (const std::uint32_t box : {0u, 16u}) {
        media::decode_request request;
        request.width = request.height = box;
        if (size % 2) request.pixel_format = media::pixel_formats::rgb24;
        cutl::io::memory_reader input(data, size);
        null_writer output;
        try {
            decoder.decode(request, &input, &output);
        } catch (const std::exception&) {
            continue;
        }
        // A successful decode wrote exactly the rows it describes.
        if (output.written != decoder.output_info.byte_size()) __builtin_trap();
    }
}

}  // namespace fuzz
