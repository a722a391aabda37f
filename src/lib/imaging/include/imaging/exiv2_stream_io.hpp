#pragma once

// Exiv2 over the service's own streams.
//
// Exiv2 never opens source files itself: a file it maps can be truncated by
// another program while it is read, which ends in SIGBUS. The adapter below
// reads through a cutl random stream (pread for files), and what Exiv2 wants
// "mapped" is copied into memory first.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <exiv2/basicio.hpp>

#include <cutl/io/stream.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/memory_buffer.hpp>

namespace media {

// Process-wide Exiv2 set-up: the XMP parser is initialised with a lock
// (decoders and readers run on many threads) and Exiv2's messages go to the
// log instead of standard error. Safe to call from any thread and any number
// of times; every metadata component calls it before it uses Exiv2. Messages
// raised outside an exiv2_log_scope go to `owner` when one was given, else
// to the imaging environment's channel.
void exiv2_initialize(std::shared_ptr<cutl::log_channel> owner = {});
// Terminates the XMP parser (only while no other thread uses Exiv2); a
// later exiv2_initialize sets it up again.
void exiv2_shutdown();

// Exiv2 does not serialise its own use of the XMP toolkit, which is not safe
// on several threads at once: every call that parses or serialises XMP
// (reading an image's metadata, encoding a packet) runs under this lock. It
// is also the lock the toolkit gets at initialisation, so it is recursive.
std::unique_lock<std::recursive_mutex> exiv2_xmp_lock();

// While alive, Exiv2 messages raised on the constructing thread are written
// to `channel` (none when it is null). Scopes nest.
class exiv2_log_scope {
public:
    explicit exiv2_log_scope(cutl::log_channel* channel) noexcept;
    exiv2_log_scope(const exiv2_log_scope&) = delete;
    exiv2_log_scope& operator=(const exiv2_log_scope&) = delete;
    ~exiv2_log_scope();

private:
    cutl::log_channel* previous_;
    bool previous_active_;
};

// A read-only Exiv2 IO over a random stream that it does not own. Opening
// rewinds it; writes fail. The size is taken when opened, so a source that
// shrinks afterwards gives short reads and an Exiv2 error, never a fault.
class exiv2_stream_io : public Exiv2::BasicIo {
public:
    // Largest source that `mmap` copies into memory.
    static constexpr std::uint64_t max_mapped_size = 1073741824;  // 1 GiB

    explicit exiv2_stream_io(cutl::io::random_stream* stream, std::string name = "stream");
    exiv2_stream_io(const exiv2_stream_io&) = delete;
    exiv2_stream_io& operator=(const exiv2_stream_io&) = delete;
    ~exiv2_stream_io() override;

    int open() override;
    int close() override;
    long write(const Exiv2::byte* data, long wcount) override;
    long write(Exiv2::BasicIo& src) override;
    int putb(Exiv2::byte data) override;
    Exiv2::DataBuf read(long rcount) override;
    long read(Exiv2::byte* buf, long rcount) override;
    int getb() override;
    void transfer(Exiv2::BasicIo& src) override;
    int seek(long offset, Position pos) override;
    Exiv2::byte* mmap(bool isWriteable = false) override;
    int munmap() override;
    long tell() const override;
    size_t size() const override;
    bool isopen() const override;
    int error() const override;
    bool eof() const override;
    std::string path() const override;

private:
    // Reads up to length bytes at position_ into target; the count read.
    std::uint64_t read_at_position(void* target, std::uint64_t length);

    cutl::io::random_stream* stream_;
    std::string name_;
    bool open_ = false;
    bool error_ = false;
    bool eof_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    bool stream_at_position_ = false;  // the stream's own position equals position_
    cutl::memory_buffer mapped_;
    Exiv2::byte* borrowed_ = nullptr;  // the stream's own block, when it has one
};

}  // namespace media
