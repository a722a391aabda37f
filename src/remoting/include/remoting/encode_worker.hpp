#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <cutl/io/stream.hpp>
#include <cutl/memory_buffer.hpp>
#include <imaging/bitmap_info.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/mime_types.hpp>

#include <remoting/cmd_encode.hpp>

namespace cutl {
class log_channel;
}

namespace media {
class imaging;
class imaging_factory;
}  // namespace media

namespace media::remoting {

// The outcome of one encode.
struct encode_job {
    std::int32_t error = 0;  // 1 after the first failure
    std::string message;     // for the client
    cutl::io::file_info source_file;
    mime_info source_type;
    bitmap_info source_bitmap;
    mime_info target_type;
    bitmap_info written_bitmap;
    mime_info output_type;
    std::uint64_t length = 0;  // bytes written to the target
};

// Does the work of one "encode" call on the caller's thread: recognises both
// types, reads the source into memory, decodes it and encodes the target.
// Expected failures are not exceptions: they set the job's error and message.
//
// Memory is bounded before it is taken: the source file by its size, the
// decoded image by its area (64-bit), raw rows by their layout, whose
// height x stride must also stay within the file size limit. The target is
// written under a temporary name beside it and takes its place only when
// complete, so a failure leaves an earlier file as it was.
class encode_worker {
public:
    static constexpr std::uint64_t max_file_size = 838860800;  // 800 MiB
    static constexpr std::uint64_t max_area = 200000000;       // pixels
    static constexpr std::uint32_t max_raw_side = 20000;

    explicit encode_worker(std::shared_ptr<cutl::log_channel> log);
    encode_worker(const encode_worker&) = delete;
    encode_worker& operator=(const encode_worker&) = delete;
    ~encode_worker();

    void run(const encode_descriptor& source, const encode_descriptor& target, encode_job& job);

private:
    bool classify_source(const encode_descriptor& source, const encode_descriptor& target, encode_job& job);
    bool read_file(const encode_descriptor& source, encode_job& job);
    // The raw layout's checks; its row bytes in total.
    bool check_raw_layout(const encode_descriptor& source, encode_job& job, std::uint64_t& total);
    bool read_raw(const encode_descriptor& source, encode_job& job);
    bool read_gzip(const encode_descriptor& source, encode_job& job);
    bool decode(encode_job& job);
    bool decode_raw(const encode_descriptor& source, encode_job& job);
    // Decodes the input into the pixel buffer, made `bytes` long first.
    bool decode_pixels(const decode_request& request, std::uint64_t bytes, bool zeroed, encode_job& job);
    bool encode(const encode_descriptor& target, encode_job& job);

    // Sets the job's error; logs the line when it is not empty.
    bool fail(encode_job& job, const std::string& message, const std::string& log_line = {});

    const std::shared_ptr<cutl::log_channel> log_;
    const std::shared_ptr<media::mime_types> types_;
    const std::shared_ptr<media::imaging> registry_;
    const std::shared_ptr<media::imaging_factory> factory_;
    std::shared_ptr<image_decoder> decoder_;
    std::shared_ptr<image_encoder> encoder_;
    cutl::memory_buffer input_;
    cutl::memory_buffer pixels_;
};

}  // namespace media::remoting
