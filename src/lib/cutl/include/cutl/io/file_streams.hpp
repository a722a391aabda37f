#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <cutl/io/memory_streams.hpp>
#include <cutl/io/stream.hpp>

// File streams. Paths are the file system's bytes; the u16string overloads
// convert from UTF-16 first. Each call is one system call on the file (no
// buffering of our own); lengths are 64-bit throughout.
namespace cutl::io::windows {

// Reads up to `length` bytes of the open file from `offset`, retrying short
// reads and signals until the file ends: false on a failed read, `done`
// saying how many bytes came.
bool read_full(int fd, std::uint64_t offset, void* target, std::uint64_t length, std::uint64_t& done) noexcept;

namespace unbuffered {

class file_reader : public random_stream {
public:
    file_reader() noexcept = default;
    file_reader(const file_reader&) = delete;
    file_reader& operator=(const file_reader&) = delete;
    ~file_reader() override;

    status_code open(const std::string& path);
    status_code open(const std::u16string& path);
    status_code open(const char* path);
    int native_handle() const noexcept { return fd_; }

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
    int fd_ = -1;
    std::uint64_t position_ = 0;
    memory_buffer data_;
};

// How a finished replacement takes its target's place.
enum class commit_mode {
    normal,   // renamed into place; the system writes it out in its own time
    durable,  // its content is on disk before the rename, the rename before commit returns
};

// Writes a file. `open` creates or truncates the file in place; `open_replace`
// writes a hidden temporary file beside the target that `commit` renames over
// it, so readers see the old or the new complete file and a failed write
// leaves the old one as it was. Every output the service writes for the user
// goes through a replacement: a durable one for a file that a database record
// is about to point at (the original copy), a normal one for what can be made
// again.
class file_writer : public random_stream {
public:
    file_writer() noexcept = default;
    file_writer(const file_writer&) = delete;
    file_writer& operator=(const file_writer&) = delete;
    ~file_writer() override;  // an uncommitted replacement is discarded

    status_code open(const std::string& path);
    status_code open(const std::u16string& path);
    status_code open(const char* path);
    status_code open_replace(const std::string& path);
    status_code open_replace(const std::u16string& path);
    // Closes and renames the temporary file into place (install_temporary);
    // plain files just close.
    status_code commit(commit_mode mode = commit_mode::normal);
    // Closes and removes the temporary file, leaving the target untouched.
    void discard() noexcept;
    int native_handle() const noexcept { return fd_; }
    const std::string& temporary_path() const noexcept { return temp_path_; }

    void close() override;  // an uncommitted replacement is discarded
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
    int fd_ = -1;
    std::uint64_t position_ = 0;
    std::string target_path_;  // set only for a replacement
    std::string temp_path_;
};

// Makes a temporary file in path's folder, open for writing; returns its
// descriptor or -1 with errno set. The file has no name while it is written
// (where the file system allows it), so a process killed meanwhile leaves
// nothing; temp_path is the hidden name beside the target (".name.XXXXXX")
// that it takes when installed, or has from the start otherwise.
int create_temporary_beside(const std::string& path, std::string& temp_path);

// Whether a file name has the form of the temporary names above: a point,
// the target's name, a point and twelve lower-case hexadecimal digits. A
// process killed between naming and renaming leaves such a file.
bool is_temporary_name(std::string_view name) noexcept;

// Throws a temporary away: closes fd (when open) and removes its name (when
// it has one).
void remove_temporary(int fd, const std::string& temp_path) noexcept;

// Renames a complete temporary file (made by create_temporary_beside) over
// target; an unnamed one must come with its descriptor, it is named first. It takes the permissions of the regular file it replaces, so that a
// user's choice of who may read a file survives its renewal; a new target
// keeps the temporary's own. fd is the temporary still open, or -1; it is
// closed here. False with errno set on failure: the temporary is then removed
// and the target left as it was, except when only the durable folder sync
// failed after the rename.
bool install_temporary(int fd, const std::string& temp_path, const std::string& target, commit_mode mode) noexcept;

}  // namespace unbuffered

namespace mapped {

// Whole-file reader for sources parsed in place. The file is read into memory
// with pread when opened rather than mapped, so a file truncated by another
// program gives a read error instead of a fault. An empty file does not open.
class file_reader : public memory_buffer_reader {
public:
    status_code open(const std::string& path);
    status_code open(const std::u16string& path);
    status_code open(const char* path);
    void close() override;
    status_code is_open(bool& open) override;
};

}  // namespace mapped

}  // namespace cutl::io::windows
