#pragma once

#include <cstdint>
#include <memory>

#include <cutl/encoding.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/io/stream.hpp>
#include <cutl/memory_buffer.hpp>
#include <wpd/api.hpp>

namespace cutl {
class log_channel;
}

// How the workflows read their sources: a read request names a file or a
// portable-device object, tells its size and time and opens it as a stream.
// Sources are read with pread into memory, never mapped, so a file cut short
// by another program gives a short read rather than a fault.
namespace media::cataloging {

class io_manager;

class io_request {
public:
    // Request kinds are source scheme numbers.
    static constexpr std::int32_t kind_file = 1;
    static constexpr std::int32_t kind_device = 6;

    io_request(std::shared_ptr<io_manager> manager, std::int32_t kind, cutl::dual_string path,
               const cutl::io::file_info& info);
    io_request(const io_request&) = delete;
    io_request& operator=(const io_request&) = delete;
    virtual ~io_request();

    virtual bool exists() = 0;
    // Size and last write time.
    virtual const cutl::io::file_info& stat(bool refresh) = 0;
    // Opens the reader; failures throw media_exception.
    virtual void open_for_reading() = 0;
    virtual void release() = 0;

    // The open reader; std::runtime_error "the stream is closed" when none.
    std::shared_ptr<cutl::io::random_stream> stream() const;

    std::int32_t kind() const noexcept { return kind_; }
    const cutl::dual_string& path() const noexcept { return path_; }

protected:
    std::shared_ptr<io_manager> manager_;
    std::int32_t kind_;
    cutl::dual_string path_;
    cutl::io::file_info info_;
    std::shared_ptr<cutl::io::random_stream> reader_;
};

// A file: files up to memory_limit bytes are loaded whole when opened,
// larger ones are read on demand.
class fs_io_request final : public io_request {
public:
    static constexpr std::uint64_t memory_limit = 4194304;

    fs_io_request(std::shared_ptr<io_manager> manager, cutl::dual_string path);

    // Files and folders both exist.
    bool exists() override;
    // Asks the file system when refresh is set or no time is known yet.
    const cutl::io::file_info& stat(bool refresh) override;
    // Throws media_exception "cannot open file" (with the path) for a file
    // that is missing, not a regular file or unreadable.
    void open_for_reading() override;
    void release() override;
};

// A portable-device object, copied into memory when opened.
class wpd_io_request final : public io_request {
public:
    static constexpr int open_attempts = 6;

    wpd_io_request(std::shared_ptr<io_manager> manager, std::shared_ptr<media::wpd::api::resources> resources,
                   cutl::dual_string object_id, const cutl::io::file_info& info);

    // A size and a transfer interface.
    bool exists() override;
    const cutl::io::file_info& stat(bool refresh) override;
    // Throws media_exception "cannot open portable device file" (with the
    // object id) when the object cannot be streamed or read.
    void open_for_reading() override;
    void release() override;

private:
    std::shared_ptr<media::wpd::api::resources> resources_;
    cutl::memory_buffer data_;
    cutl::memory_buffer chunk_;
};

// The read-request service, one per process.
class io_manager : public std::enable_shared_from_this<io_manager> {
public:
    explicit io_manager(std::shared_ptr<cutl::log_channel> log);
    virtual ~io_manager();

    virtual void activate() {}
    virtual void deactivate() {}

    std::shared_ptr<io_request> file_request(const cutl::dual_string& path);
    std::shared_ptr<io_request> device_request(std::shared_ptr<media::wpd::api::resources> resources,
                                               const cutl::dual_string& object_id, const cutl::io::file_info& info);

    const std::shared_ptr<cutl::log_channel>& log() const noexcept { return log_; }

    // Makes the process-wide manager with the cataloging environment's
    // channel, once; true.
    static bool create_instance();
    static void destroy_instance();
    static std::shared_ptr<io_manager> instance();

private:
    std::shared_ptr<cutl::log_channel> log_;
};

}  // namespace media::cataloging
