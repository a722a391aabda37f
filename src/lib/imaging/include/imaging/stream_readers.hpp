#pragma once

// Header walkers for JPEG markers and TIFF directories. They read hostile
// files: every offset, count and length taken from a file is checked against
// the stream before use, each directory is walked at most once, and memory
// stays bounded whatever the file says.

#include <cstdint>
#include <deque>
#include <unordered_set>
#include <utility>

#include <cutl/io/stream.hpp>
#include <cutl/memory_buffer.hpp>
#include <cutl/status_code.hpp>

namespace media {

namespace tiff_type {
inline constexpr std::uint32_t byte = 1;
inline constexpr std::uint32_t ascii = 2;
inline constexpr std::uint32_t short_ = 3;
inline constexpr std::uint32_t long_ = 4;
inline constexpr std::uint32_t rational = 5;
inline constexpr std::uint32_t sbyte = 6;
inline constexpr std::uint32_t undefined = 7;
inline constexpr std::uint32_t sshort = 8;
inline constexpr std::uint32_t slong = 9;
inline constexpr std::uint32_t srational = 10;
}  // namespace tiff_type

namespace tiff_tag {
inline constexpr std::uint32_t exif_ifd = 34665;
inline constexpr std::uint32_t gps_ifd = 34853;
inline constexpr std::uint32_t interop_ifd = 40965;
}  // namespace tiff_tag

// Streams outside these sizes are refused by both walkers.
inline constexpr std::uint64_t min_header_stream_size = 16;
inline constexpr std::uint64_t max_header_stream_size = 1073741824;  // 1 GiB

// One directory entry as reported to a TIFF observer.
struct tiff_entry {
    std::uint32_t ifd = 0;      // 0 for the first directory of a chain, 1 for the next, ...
    std::uint32_t entries = 0;  // entries in that directory
    std::uint32_t tag = 0;
    std::uint32_t count = 0;
    std::uint32_t type = 0;
    // BYTE and SBYTE: the first byte; SHORT: 16 bits; SSHORT: sign-extended;
    // any other type: the 32-bit word (an offset when the value is longer
    // than four bytes).
    std::uint32_t value = 0;
    // The pointer tag that led to this chain (Exif, GPS or Interoperability
    // directory); 0 for the file's main chain.
    std::uint32_t pointer_tag = 0;
};

namespace detail {

// Reads a random stream through one block of up to 64 KiB, so that walkers
// can look at single bytes in memory. Positions are absolute and 64-bit.
class block_source {
public:
    enum class result { ok, end, error };

    // Takes the stream and its size; fails for sizes outside the accepted range.
    cutl::status_code open(cutl::io::random_stream* stream);
    void close() noexcept;

    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t position() const noexcept { return block_pos_ + read_pos_; }
    cutl::status_code seek(std::uint64_t position);
    result read_byte(std::uint8_t& value);
    // Reads up to length bytes from the current position; `done` tells how many.
    result read(void* target, std::uint64_t length, std::uint64_t& done);
    // Exactly length bytes at offset into out (its size becomes length); the
    // current position is kept. Fails when the range is not inside the stream.
    cutl::status_code read_at(std::uint64_t offset, std::uint64_t length, cutl::memory_buffer& out);

private:
    result refill();

    cutl::io::random_stream* stream_ = nullptr;
    std::uint64_t size_ = 0;
    cutl::memory_buffer block_;
    std::uint64_t block_pos_ = 0;  // stream position of the block's first byte
    std::uint64_t read_pos_ = 0;   // read position inside the block
};

}  // namespace detail

class tiff_stream_reader;
class tiff_stream_observer;
class jpeg_stream_reader;
class jpeg_stream_observer;

// What a TIFF observer can do during a report.
class tiff_stream_context {
public:
    tiff_stream_context(tiff_stream_reader& reader, tiff_stream_observer& observer) noexcept
        : reader_(&reader), observer_(&observer)
    {
    }

    bool little_endian() const noexcept;
    std::uint64_t stream_size() const noexcept;
    // The bytes of an ASCII entry's value (count below 65536; the four value
    // bytes themselves when the count is at most 4), followed by four zero
    // bytes that are not counted in out.size; fails for other types and for
    // values outside the stream.
    cutl::status_code read_value(const tiff_entry& entry, cutl::memory_buffer& out);
    // Exactly length bytes at offset; fails outside the stream.
    cutl::status_code read_at(std::uint64_t offset, std::uint64_t length, cutl::memory_buffer& out);
    // Ends the walk after the current report (when this observer is the
    // reader's current one). `on_end` is then not called by the reader.
    void stop() noexcept;
    bool stopped() const noexcept;

    // 16- and 32-bit values from raw bytes in the file's byte order.
    std::uint16_t get16(const unsigned char* p) const noexcept;
    std::uint32_t get32(const unsigned char* p) const noexcept;

private:
    tiff_stream_reader* reader_;
    tiff_stream_observer* observer_;
};

class tiff_stream_observer {
public:
    virtual ~tiff_stream_observer() = default;
    virtual void on_begin() = 0;
    virtual void on_end() = 0;
    virtual void on_error() = 0;
    virtual void on_tag(tiff_stream_context& context, const tiff_entry& entry) = 0;
};

// State of one TIFF walk, reused from walk to walk; one walk at a time.
class tiff_stream_reader {
public:
    // Most directories walked in one walk; further ones are left out, which
    // bounds the walk's memory whatever the file links together.
    static constexpr std::size_t max_directories = 65536;

    tiff_stream_reader() = default;
    tiff_stream_reader(const tiff_stream_reader&) = delete;
    tiff_stream_reader& operator=(const tiff_stream_reader&) = delete;

    bool little_endian() const noexcept { return little_endian_; }
    bool running() const noexcept { return running_; }

private:
    friend class tiff_stream_context;
    friend cutl::status_code read_tiff_stream(tiff_stream_reader&, cutl::io::random_stream*, tiff_stream_observer*);

    cutl::status_code walk();
    cutl::status_code read_header();
    cutl::status_code walk_chain(std::uint32_t offset, std::uint32_t pointer_tag);
    cutl::status_code report_entries(std::uint32_t ifd, std::uint32_t count, std::uint32_t pointer_tag);
    bool read16(std::uint16_t& value);
    bool read32(std::uint32_t& value);
    bool stopped() const noexcept { return observer_ == nullptr; }
    bool visit(std::uint32_t offset);

    bool little_endian_ = true;
    detail::block_source source_;
    bool running_ = false;
    tiff_stream_observer* observer_ = nullptr;
    std::deque<std::pair<std::uint32_t, std::uint32_t>> queue_;  // offset, pointer tag
    std::unordered_set<std::uint32_t> walked_;
};

// Walks the directories of a TIFF structure and reports each entry; status 1
// when a walk is already running on this reader, when stream or observer is
// missing, or when the structure is broken (the observer then got on_error).
cutl::status_code read_tiff_stream(tiff_stream_reader& reader, cutl::io::random_stream* stream,
                                   tiff_stream_observer* observer);

// What a JPEG observer can do during a report.
class jpeg_stream_context {
public:
    jpeg_stream_context(jpeg_stream_reader& reader, jpeg_stream_observer& observer) noexcept
        : reader_(&reader), observer_(&observer)
    {
    }

    std::uint8_t marker() const noexcept;
    std::uint64_t segment_length() const noexcept;    // payload bytes
    std::uint64_t segment_position() const noexcept;  // stream position of the payload
    // One byte at the current position; `got` is false at the end of data.
    cutl::status_code read_byte(std::uint8_t& value, bool& got);
    // A big-endian 16-bit word at the current position.
    cutl::status_code read_word(std::uint16_t& value);
    // The whole payload of the current segment; fails when it runs past the stream.
    cutl::status_code read_segment(cutl::memory_buffer& out);
    cutl::status_code read_at(std::uint64_t offset, std::uint64_t length, cutl::memory_buffer& out);
    void stop() noexcept;
    bool stopped() const noexcept;

private:
    jpeg_stream_reader* reader_;
    jpeg_stream_observer* observer_;
};

class jpeg_stream_observer {
public:
    virtual ~jpeg_stream_observer() = default;
    virtual void on_begin() = 0;
    virtual void on_end() = 0;
    virtual void on_error() = 0;
    virtual void on_jfif(jpeg_stream_context& context) = 0;
    virtual void on_jfxx(jpeg_stream_context& context) = 0;
    virtual void on_exif(jpeg_stream_context& context) = 0;
    virtual void on_photoshop(jpeg_stream_context& context) = 0;
    virtual void on_xmp(jpeg_stream_context& context) = 0;
    virtual void on_frame(jpeg_stream_context& context) = 0;
};

// State of one JPEG marker walk; one walk at a time.
class jpeg_stream_reader {
public:
    jpeg_stream_reader() = default;
    jpeg_stream_reader(const jpeg_stream_reader&) = delete;
    jpeg_stream_reader& operator=(const jpeg_stream_reader&) = delete;

    bool running() const noexcept { return running_; }

private:
    friend class jpeg_stream_context;
    friend cutl::status_code read_jpeg_stream(jpeg_stream_reader&, cutl::io::random_stream*, jpeg_stream_observer*);

    enum class scan { marker, end, error };

    cutl::status_code walk();
    scan next_marker(std::uint8_t& marker);
    // Reads n bytes at the current position into the segment buffer (after
    // what it holds when `append`); false when fewer are available.
    bool read_signature(std::uint64_t n, bool append);
    void report(std::uint8_t marker);
    bool stopped() const noexcept { return observer_ == nullptr; }

    detail::block_source source_;
    cutl::memory_buffer segment_;
    bool pending_ = false;
    std::uint8_t marker_ = 0;
    std::uint64_t payload_length_ = 0;
    std::uint64_t payload_position_ = 0;
    bool running_ = false;
    jpeg_stream_observer* observer_ = nullptr;
};

// Walks the markers of a JPEG stream and reports the segments an observer
// cares about; statuses as for read_tiff_stream.
cutl::status_code read_jpeg_stream(jpeg_stream_reader& reader, cutl::io::random_stream* stream,
                                   jpeg_stream_observer* observer);

}  // namespace media
