#include <cutl/io/zip_reader.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace cutl::io::structured {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint64_t end_record_size = 22;
constexpr std::uint64_t max_comment = 0xFFFF;
// The most that one directory entry takes: its header and three 16-bit lengths.
constexpr std::uint64_t max_central_entry = zip_central_header_size + 3 * 0xFFFF;
constexpr std::uint64_t directory_step = 256 * 1024;
constexpr std::uint16_t encrypted_flag = 1;
constexpr std::uint16_t descriptor_flag = 8;  // CRC and sizes follow the data
constexpr std::uint16_t stored = 0;
constexpr std::uint16_t deflated = 8;
constexpr std::uint64_t inflate_chunk = 64 * 1024;

[[noreturn]] void fail() { throw std::runtime_error("Archive operation failed."); }

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The whole stretch or false.
bool read_at(int fd, void* buffer, std::uint64_t count, std::uint64_t offset)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t n = ::pread(fd, out, std::min<std::uint64_t>(count, 1u << 30), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        count -= static_cast<std::uint64_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The central directory as it is parsed: the stretch of it in memory, read
// a step at a time from where the parse has come to. What the end record
// claims is never read in one piece, and a parse that fails stops the reads.
class directory_window {
public:
    directory_window(int fd, std::uint64_t start, std::uint64_t size) : fd_(fd), start_(start), size_(size) {}

    // The directory's bytes already in memory, from the tail read for the end record.
    void hold(const unsigned char* bytes) noexcept
    {
        data_ = bytes;
        first_ = 0;
        length_ = size_;
    }

    // The count bytes from the directory's position on, which lie within
    // the directory; null when they cannot be read.
    const unsigned char* at(std::uint64_t position, std::uint64_t count)
    {
        if (position >= first_ && position + count <= first_ + length_) return data_ + (position - first_);
        const std::uint64_t length = std::min(size_ - position, std::max(count, directory_step));
        buffer_.resize(length);
        if (!read_at(fd_, buffer_.data(), length, start_ + position)) return nullptr;
        data_ = buffer_.data();
        first_ = position;
        length_ = length;
        return data_;
    }

private:
    const int fd_;
    const std::uint64_t start_;
    const std::uint64_t size_;
    std::vector<unsigned char> buffer_;
    const unsigned char* data_ = nullptr;
    std::uint64_t first_ = 0;   // the directory position of data_[0]
    std::uint64_t length_ = 0;  // bytes held from there
};

}  // namespace

zip_reader::zip_reader(const std::string& path)
{
    // Non-blocking so that a FIFO is refused rather than waited on; reads of
    // a regular file do not heed the flag.
    fd_ = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
        struct stat st {};
        if (path.empty() || ::stat(path.c_str(), &st) != 0) throw missing_file();
        throw std::runtime_error("Cannot open file.");
    }
    if (::fstat(fd_, &status_) != 0 || !S_ISREG(status_.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("Cannot open file.");
    }
}

zip_reader::~zip_reader() { ::close(fd_); }

bool zip_reader::read_directory(const std::function<void(std::string_view name, const zip_entry& entry)>& visit) const
{
    const int fd = fd_;
    const std::uint64_t file_size = size();
    if (file_size < end_record_size) return false;
    // The end record is the last one in the file, behind at most a comment.
    const std::uint64_t tail_size = std::min(file_size, end_record_size + max_comment);
    const std::uint64_t tail_start = file_size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    if (!read_at(fd, tail.data(), tail_size, tail_start)) return false;
    std::uint64_t at = tail_size - end_record_size + 1;
    while (at > 0 && le32(&tail[at - 1]) != end_signature) --at;
    if (at == 0) return false;
    const unsigned char* end = &tail[at - 1];
    const std::uint64_t end_position = tail_start + at - 1;

    const std::uint16_t entries = le16(end + 10);
    const std::uint64_t directory_size = le32(end + 12);
    const std::uint64_t directory_offset = le32(end + 16);
    // One disk, and a directory that ends at most where the end record begins;
    // whatever lies between (a prefix to the archive) shifts every offset. A
    // directory larger than its entries can take, or than the cap, is not
    // read at all.
    if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != entries ||
        directory_offset + directory_size > end_position || directory_size > entries * max_central_entry ||
        directory_size > max_directory_size)
        return false;
    const std::uint64_t shift = end_position - (directory_offset + directory_size);

    // Most often the directory lies within the tail already read.
    const std::uint64_t directory_start = shift + directory_offset;
    directory_window directory(fd, directory_start, directory_size);
    if (directory_start >= tail_start) directory.hold(tail.data() + (directory_start - tail_start));
    std::uint64_t position = 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        if (directory_size - position < zip_central_header_size) return false;
        const unsigned char* header = directory.at(position, zip_central_header_size);
        if (!header || le32(header) != central_signature) return false;
        const std::uint16_t name_length = le16(header + 28);
        if (directory_size - position - zip_central_header_size < name_length) return false;
        header = directory.at(position, zip_central_header_size + name_length);
        if (!header) return false;
        zip_entry entry;
        entry.flags = le16(header + 8);
        entry.method = le16(header + 10);
        entry.crc = le32(header + 16);
        entry.compressed_size = le32(header + 20);
        entry.size = le32(header + 24);
        entry.name_length = name_length;
        entry.header_offset = shift + le32(header + 42);
        const std::uint64_t rest = std::uint64_t{le16(header + 30)} + le16(header + 32);
        visit(std::string_view(reinterpret_cast<const char*>(header + zip_central_header_size), entry.name_length), entry);
        position += zip_central_header_size + entry.name_length + rest;
        if (position > directory_size && i + 1 < entries) return false;
    }
    return true;
}

class zip_inflater {
public:
    zip_inflater()
    {
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~zip_inflater() { inflateEnd(&stream); }
    zip_inflater(const zip_inflater&) = delete;
    zip_inflater& operator=(const zip_inflater&) = delete;

    z_stream stream{};
    std::vector<unsigned char> input;
};

zip_entry_reader::zip_entry_reader(const zip_reader& file, const zip_entry& entry, std::uint64_t data_offset)
    : fd_(file.fd()), file_size_(file.size()), entry_(entry), data_offset_(data_offset)
{
    if ((entry_.flags & encrypted_flag) != 0) fail();
    if (entry_.method == stored) {
        if (entry_.compressed_size != entry_.size) fail();
    } else if (entry_.method == deflated) {
        inflater_ = std::make_unique<zip_inflater>();
    } else {
        fail();
    }
    if (data_offset_ == 0) locate();
    if (data_offset_ > file_size_ || file_size_ - data_offset_ < entry_.compressed_size) fail();
}

zip_entry_reader::~zip_entry_reader() = default;

void zip_entry_reader::locate()
{
    unsigned char header[zip_local_header_size];
    if (entry_.header_offset > file_size_ || file_size_ - entry_.header_offset < zip_local_header_size ||
        !read_at(fd_, header, zip_local_header_size, entry_.header_offset))
        fail();
    // The local header must be the directory's entry; its own extra field may differ.
    if (le32(header) != local_signature || le16(header + 8) != entry_.method || le16(header + 26) != entry_.name_length)
        fail();
    if ((le16(header + 6) & descriptor_flag) == 0 &&
        (le32(header + 14) != entry_.crc || le32(header + 18) != entry_.compressed_size || le32(header + 22) != entry_.size))
        fail();
    data_offset_ = entry_.header_offset + zip_local_header_size + entry_.name_length + le16(header + 28);
}

std::uint64_t zip_entry_reader::read_stored(unsigned char* out, std::uint64_t count)
{
    if (!read_at(fd_, out, count, data_offset_ + produced_)) fail();
    return count;
}

std::uint64_t zip_entry_reader::read(void* buffer, std::uint64_t count)
{
    if (finished_) return 0;
    if (produced_ == entry_.size) {
        finish();
        return 0;
    }
    count = std::min<std::uint64_t>(count, entry_.size - produced_);
    if (count == 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t n = 0;
    if (!inflater_) {
        n = read_stored(out, count);
    } else {
        z_stream& z = inflater_->stream;
        z.next_out = out;
        z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(count, 1u << 30));
        while (z.avail_out > 0) {
            if (z.avail_in == 0) {
                const std::uint64_t left = entry_.compressed_size - consumed_;
                if (left == 0) fail();  // the stream is cut short
                std::vector<unsigned char>& input = inflater_->input;
                input.resize(std::min(left, inflate_chunk));
                if (!read_at(fd_, input.data(), input.size(), data_offset_ + consumed_)) fail();
                consumed_ += input.size();
                z.next_in = input.data();
                z.avail_in = static_cast<uInt>(input.size());
            }
            const int status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                if (z.avail_out > 0) fail();  // ended before its size
                break;
            }
            if (status != Z_OK) fail();
        }
        n = static_cast<std::uint64_t>(z.next_out - out);
    }
    if (check_crc_) crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out, static_cast<z_size_t>(n)));
    produced_ += n;
    return n;
}

void zip_entry_reader::read_all(memory_buffer& out)
{
    const std::uint64_t left = entry_.size - produced_;
    out.reserve(out.size + left);
    while (const std::uint64_t n = read(out.data + out.size, entry_.size - produced_)) out.size += n;
}

void zip_entry_reader::finish()
{
    finished_ = true;
    if (check_crc_ && crc_ != entry_.crc) fail();
}

}  // namespace cutl::io::structured
