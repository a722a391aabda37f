#pragma once

// Reading classic zip files (no Zip64) by pread on a descriptor that the
// caller owns, so that any number of threads can read one open file at once.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <cutl/memory_buffer.hpp>

namespace cutl::io::structured {

// The fixed part of a zip file's headers, before their names and fields:
// the writer lays them out, the reader steps over them.
inline constexpr std::uint64_t zip_local_header_size = 30;
inline constexpr std::uint64_t zip_central_header_size = 46;

// What the central directory says of one entry. The offset is where its
// local header lies in the file, any bytes before the archive counted.
struct zip_entry {
    std::uint64_t header_offset = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t name_length = 0;
};

// What a zip_reader throws when its path names nothing.
class missing_file : public std::runtime_error {
public:
    missing_file() : std::runtime_error("File does not exists.") {}
};

// A zip file open for reading: a regular file's descriptor, which the entry
// readers share, and its status as it was opened.
class zip_reader {
public:
    // missing_file when the path names nothing; "Cannot open
    // file." for what is not a readable regular file (a FIFO is refused
    // rather than waited on).
    explicit zip_reader(const std::string& path);
    zip_reader(const zip_reader&) = delete;
    zip_reader& operator=(const zip_reader&) = delete;
    ~zip_reader();

    // The largest central directory that is read: 256 bytes for each of the
    // 65535 entries that a classic zip holds, where a tile file's take about 60.
    static constexpr std::uint64_t max_directory_size = 16 << 20;

    // Reads the central directory, a step at a time, and calls visit(name,
    // entry) for every entry in archive order. False when the file is not a
    // classic zip (no end record, a directory that is cut short, out of
    // place, larger than its entries can take or than max_directory_size,
    // or whose headers disagree with it) or cannot be read.
    bool read_directory(const std::function<void(std::string_view name, const zip_entry& entry)>& visit) const;

    int fd() const noexcept { return fd_; }
    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(status_.st_size); }
    const struct stat& status() const noexcept { return status_; }

private:
    int fd_ = -1;
    struct stat status_ {};
};

class zip_inflater;

// One entry's content: its local header checked against the directory, then
// copied when stored or inflated when deflated, never past the size that the
// directory gives. Failures throw std::runtime_error "Archive operation
// failed.".
class zip_entry_reader {
public:
    // data_offset: where the content starts when a reader of the same entry
    // found it before (its local header is then not read again); 0 unknown.
    zip_entry_reader(const zip_reader& file, const zip_entry& entry, std::uint64_t data_offset = 0);
    zip_entry_reader(const zip_entry_reader&) = delete;
    zip_entry_reader& operator=(const zip_entry_reader&) = delete;
    ~zip_entry_reader();

    // Up to count bytes of the content; 0 once it is all read, after its CRC
    // was found right (unless check_crc was turned off).
    std::uint64_t read(void* buffer, std::uint64_t count);
    // Appends the whole content to out, grown once to the entry's size.
    void read_all(memory_buffer& out);

    std::uint64_t data_offset() const noexcept { return data_offset_; }
    // Off for content whose CRC a reader of the same file has checked before.
    void set_check_crc(bool check) noexcept { check_crc_ = check; }

private:
    void locate();
    std::uint64_t read_stored(unsigned char* out, std::uint64_t count);
    void finish();

    int fd_;
    std::uint64_t file_size_;
    zip_entry entry_;
    std::uint64_t data_offset_;
    std::uint64_t produced_ = 0;   // content bytes handed out
    std::uint64_t consumed_ = 0;   // stored bytes read from the file
    std::uint32_t crc_ = 0;
    bool check_crc_ = true;
    bool finished_ = false;
    std::unique_ptr<zip_inflater> inflater_;
};

}  // namespace cutl::io::structured
