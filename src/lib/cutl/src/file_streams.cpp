/*
 * Provides file streams over plain descriptors, and the temporary files through which a target is
 * replaced in one step. The unbuffered reader and writer keep their own position and pass it to
 * pread and pwrite, so the descriptor's offset plays no part. A writer opened with open_replace
 * fills a temporary beside the target; commit then hands it to install_temporary, which sets
 * permissions, names, syncs and renames it, while discard, close or the destructor drop it. The
 * mapped reader loads the whole file through an unbuffered reader and then serves it from memory.
 */
#include <cutl/io/file_streams.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>

#include <cutl/encoding.hpp>

namespace cutl::io::windows {

namespace {

// Linux moves at most this much per read or write call.
constexpr std::uint64_t max_io = 0x7ffff000;

// Loops until all bytes are out, since pwrite may take fewer than asked. On failure done still
// tells how many were written, and callers advance their position by it. With offset 100 and 40
// bytes done, the next call writes at 140.
bool write_full(int fd, std::uint64_t offset, const void* source, std::uint64_t length, std::uint64_t& done)
{
    done = 0;
    const auto* p = static_cast<const unsigned char*>(source);
    while (done < length) {
        // A request of 3221225472 bytes goes out as 2147479552 and then 1073745920, if each call
        // takes all it is given.
        const std::size_t n = static_cast<std::size_t>(std::min(length - done, max_io));
        const ssize_t r = ::pwrite(fd, p + done, n, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A call that makes no progress would repeat forever, so it is turned into an error with
        // an errno of its own.
        if (r == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<std::uint64_t>(r);
    }
    return true;
}

bool file_size_of(int fd, std::uint64_t& size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Positions past the end are allowed (as lseek allows them); before the start fails.
status_code seek_fd(int fd, std::uint64_t& position, std::int64_t offset, std::int32_t origin,
                    std::uint64_t& new_position)
{
    // On failure new_position reads 0 while the stream's real position stays as it was; position
    // is assigned only after all checks.
    new_position = 0;
    if (fd < 0) return status_failure;
    std::uint64_t base;
    switch (origin) {
    case seek_begin: base = 0; break;
    case seek_current: base = position; break;
    case seek_end:
        if (!file_size_of(fd, base)) return status_failure;
        break;
    default: return status_failure;
    }
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t target;
    if (offset < 0) {
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
        // counterpart does not fit a signed one. Offset -3 from base 10 gives 7; from base 2 it
        // fails.
        const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(offset);
        if (magnitude > base) {
            errno = EINVAL;
            return status_failure;
        }
        target = base - magnitude;
    } else {
        // Compares against the room left, so the sum itself cannot wrap. With base 2 below the
        // limit, offset 2 passes and 3 is refused; the min keeps the subtraction from going below
        // zero.
        if (static_cast<std::uint64_t>(offset) > limit - std::min(base, limit)) return status_failure;
        target = base + static_cast<std::uint64_t>(offset);
    }
    position = target;
    new_position = target;
    return status_success;
}

// Resetting to -1 makes a second close do nothing, so a descriptor number reused elsewhere in the
// process is not closed by mistake.
void close_fd(int& fd) noexcept
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Opens a regular file for reading; FIFOs, devices and folders are refused
// without blocking on them.
int open_regular_for_reading(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The reason is worked out before the close and stored after it, because close may change
        // errno.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = e;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

}  // namespace

// Reaching the end of the file counts as success: true with done below length means the file ended
// there. After an error, done still holds the bytes read before it.
bool read_full(int fd, std::uint64_t offset, void* target, std::uint64_t length, std::uint64_t& done) noexcept
{
    done = 0;
    auto* p = static_cast<unsigned char*>(target);
    while (done < length) {
        const std::size_t n = static_cast<std::size_t>(std::min(length - done, max_io));
        const ssize_t r = ::pread(fd, p + done, n, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        done += static_cast<std::uint64_t>(r);
    }
    return true;
}

namespace unbuffered {

namespace {

// The digits after the target's name in a temporary name.
constexpr std::size_t temporary_digits = 12;

// A hidden name beside the target: ".name.<random>".
std::string temporary_name(const std::string& folder, const std::string& name)
{
    // The counter is shared by all threads and the generator belongs to one thread, so no lock is
    // needed. Two names made in this process can only match if their counts lie a multiple of
    // 65536 apart and the random parts agree as well.
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[40];
    // 8 random and 4 counted hex digits: what the sweeps take for a temporary.
    static_assert(8 + 4 == temporary_digits);
    // For name "a.txt" the result looks like ".a.txt.0123abcd0007". The masks hold the parts to 8
    // and 4 digits, the fixed length that is_temporary_name and name_temporary count back from the
    // end.
    std::snprintf(suffix, sizeof suffix, ".%08llx%04llx", static_cast<unsigned long long>(random() & 0xffffffffu),
                  static_cast<unsigned long long>(counter.fetch_add(1) & 0xffff));
    return folder + "." + name + suffix;
}

// The file of fd has no name yet (made with O_TMPFILE).
bool unnamed(int fd) noexcept
{
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// Gives an unnamed file the name; another random name beside it when that
// one is taken (temp_path then changes).
bool name_temporary(int fd, std::string& temp_path) noexcept
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const std::size_t slash = temp_path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : temp_path.substr(0, slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::linkat(AT_FDCWD, link, AT_FDCWD, temp_path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        // Without /proc, the descriptor itself (a privilege on most systems).
        if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, temp_path.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != EEXIST) return false;
        // The name of the target's base name: after the leading point, up to the random suffix.
        const std::string base =
            temp_path.substr(folder.size() + 1, temp_path.size() - folder.size() - 2 - temporary_digits);
        // The base is cut out by length: in "/a/.b.0123456789ab" (18 characters, folder 3) it
        // starts at 4 and has 18 - 3 - 2 - 12 = 1 character, "b". The 2 stands for the points
        // before and after the name.
        temp_path = temporary_name(folder, base);
    }
    errno = EEXIST;
    return false;
}

}  // namespace

bool is_temporary_name(std::string_view name) noexcept
{
    // The shortest match has 15 characters: a point, one character of name, a point and 12 digits.
    // Capital hex letters do not match, as temporary_name prints small ones.
    if (name.size() < temporary_digits + 3 || name.front() != '.') return false;
    const std::string_view digits = name.substr(name.size() - temporary_digits);
    return name[name.size() - temporary_digits - 1] == '.' &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns a descriptor the caller owns, or -1 with errno set and temp_path empty. The file lies in
// the target's own folder so that the later rename stays within one file system. With the name cut
// to 200 bytes, the temporary name takes at most 1 + 200 + 1 + 12 = 214.
int create_temporary_beside(const std::string& path, std::string& temp_path)
{
    temp_path.clear();
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // An empty path or one that ends in a slash names no file.
    if (name.empty()) {
        errno = EISDIR;
        return -1;
    }
    // Keep the temporary name within NAME_MAX.
    if (name.size() > 200) name.resize(200);
    // Unnamed until it is installed, so that a process killed while it
    // writes leaves nothing behind; the hidden name is taken only then.
    const int unnamed_fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (unnamed_fd >= 0) {
        // Only a planned name so far: nothing exists under it until name_temporary links the file,
        // perhaps under a different one.
        temp_path = temporary_name(folder, name);
        return unnamed_fd;
    }
    // File systems without unnamed files: a named temporary.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = temporary_name(folder, name);
        // O_EXCL makes the open fail on an existing file instead of taking it over; only that case
        // is tried again with a new name.
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp_path = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Keeps errno, so that a caller can still report the error that led here.
void remove_temporary(int fd, const std::string& temp_path) noexcept
{
    const int e = errno;
    // Must come before the close, since the link count is read through the descriptor. The planned
    // name of an unnamed file was not created by it, so whatever lies there is left alone.
    if (!unnamed(fd) && !temp_path.empty()) ::unlink(temp_path.c_str());
    if (fd >= 0) ::close(fd);
    errno = e;
}

namespace {

// Syncs through a fresh descriptor, for a file by its path or, with O_DIRECTORY, for a folder. The
// errno of fsync is carried past the close.
bool sync_path(const std::string& path, int flags) noexcept
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    errno = e;
    return synced;
}

}  // namespace

// Takes over fd and closes it on every path, so the caller must not use it again. The order
// matters: permissions, name, sync and close come before the rename, so the target's name gets a
// finished file. A false result in durable mode can also come from the last folder sync, when the
// rename is already done.
bool install_temporary(int fd, const std::string& given_path, const std::string& target, commit_mode mode) noexcept
{
    const bool durable = mode == commit_mode::durable;
    std::string temp_path = given_path;
    bool ok = true;
    struct stat earlier {};
    // An existing regular target passes its permission bits on: with 0640 there, the new file gets
    // 0640 too. lstat does not follow a symbolic link, so a link passes nothing on, and the rename
    // replaces the link itself.
    if (::lstat(target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
        const mode_t permissions = earlier.st_mode & 0777;
        ok = (fd >= 0 ? ::fchmod(fd, permissions) : ::chmod(temp_path.c_str(), permissions)) == 0;
    }
    // An unnamed file gets its hidden name now and is synced through it.
    const bool was_unnamed = ok && unnamed(fd);
    if (was_unnamed) ok = name_temporary(fd, temp_path);
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on incomplete data.
    if (ok && durable) ok = fd >= 0 && !was_unnamed ? ::fsync(fd) == 0 : sync_path(temp_path, 0);
    int e = errno;
    // The close comes first in the condition so that it runs even after an earlier failure; its
    // own error counts only if nothing failed before, and e keeps the first one.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(temp_path.c_str(), target.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        // A name is only there once given (or for a named temporary).
        struct stat named {};
        if (::lstat(temp_path.c_str(), &named) == 0) ::unlink(temp_path.c_str());
        errno = e;
        return false;
    }
    if (!durable) return true;
    // The rename is a change to the folder, which needs a sync of its own to survive a crash.
    // "/a/f" gives "/a", "/f" gives "/" and a bare "f" gives ".".
    const std::size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    return sync_path(folder, O_DIRECTORY);
}

// file_reader

file_reader::~file_reader() { close(); }

status_code file_reader::open(const char* path)
{
    close();
    if (!path || !*path) return status_failure;
    fd_ = open_regular_for_reading(path);
    return fd_ < 0 ? status_failure : status_success;
}
status_code file_reader::open(const std::string& path) { return open(path.c_str()); }
status_code file_reader::open(const std::u16string& path) { return open(encoding::to_utf8(path)); }

// Also frees the block handed out by get_data, so pointers from it end here.
void file_reader::close()
{
    close_fd(fd_);
    position_ = 0;
    data_.release();
}
status_code file_reader::is_open(bool& open)
{
    open = fd_ >= 0;
    return status_success;
}
status_code file_reader::is_bof(bool& bof)
{
    bof = false;
    if (fd_ < 0) return status_failure;
    bof = position_ == 0;
    return status_success;
}
// The size is asked anew on each call, so a file that grows can stop being at its end.
status_code file_reader::is_eof(bool& eof)
{
    eof = false;
    std::uint64_t size = 0;
    if (fd_ < 0 || !file_size_of(fd_, size)) return status_failure;
    eof = position_ >= size;
    return status_success;
}
status_code file_reader::get_caps(stream_caps& caps)
{
    caps = stream_caps{true, false, true, false, false, true};
    return status_success;
}
status_code file_reader::tell(std::uint64_t& position)
{
    position = 0;
    if (fd_ < 0) return status_failure;
    position = position_;
    return status_success;
}
// A read that meets the end succeeds with done below length, and at the end with 0. The position
// moves by what was read even when the call fails.
status_code file_reader::read(void* target, std::uint64_t length, std::uint64_t& done)
{
    done = 0;
    if (length == 0) return status_success;
    if (!target || fd_ < 0) return status_failure;
    const bool ok = read_full(fd_, position_, target, length, done);
    position_ += done;
    return ok ? status_success : status_failure;
}
status_code file_reader::write(const void*, std::uint64_t, std::uint64_t& done)
{
    done = 0;
    return status_failure;
}
status_code file_reader::flush() { return fd_ >= 0 ? status_success : status_failure; }
status_code file_reader::reserve(std::uint64_t) { return status_success; }
// The reader owns the block: the pointer holds until the next get_data or close. An empty file
// counts as failure, and data may be null when only the size is wanted.
status_code file_reader::get_data(const void** data, std::uint64_t& size)
{
    if (data) *data = nullptr;
    size = 0;
    std::uint64_t file_size = 0;
    if (this->size(file_size).failed() || file_size == 0) return status_failure;
    data_.allocate(file_size, false, memory_buffer::min_granularity);
    if (read_all(data_, file_size).failed() || data_.size == 0) return status_failure;
    if (data) *data = data_.data;
    // The content actually read: a file that shrank meanwhile reports less.
    size = data_.size;
    return status_success;
}
status_code file_reader::seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position)
{
    return seek_fd(fd_, position_, offset, origin, new_position);
}
status_code file_reader::set_size(std::uint64_t) { return status_failure; }
status_code file_reader::truncate() { return status_failure; }

// file_writer

file_writer::~file_writer() { close(); }

// Writes in place: an existing file is emptied right here, and neither close nor discard brings it
// back. Use open_replace to keep the old content until commit.
status_code file_writer::open(const char* path)
{
    close();
    if (!path || !*path) return status_failure;
    fd_ = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    return fd_ < 0 ? status_failure : status_success;
}
status_code file_writer::open(const std::string& path) { return open(path.c_str()); }
status_code file_writer::open(const std::u16string& path) { return open(encoding::to_utf8(path)); }

// Sets temp_path_ and target_path_ together; they are either both filled or both empty between
// calls, and commit, discard and close tell the two ways of opening apart by them.
status_code file_writer::open_replace(const std::string& path)
{
    close();
    if (path.empty()) return status_failure;
    fd_ = create_temporary_beside(path, temp_path_);
    if (fd_ < 0) return status_failure;
    target_path_ = path;
    return status_success;
}
status_code file_writer::open_replace(const std::u16string& path) { return open_replace(encoding::to_utf8(path)); }

status_code file_writer::commit(commit_mode mode)
{
    if (fd_ < 0) return status_failure;
    const int fd = fd_;
    // Forgotten before anything can fail, because the descriptor is closed below in either case. A
    // second commit therefore fails, and a discard after a failed commit finds nothing to do.
    fd_ = -1;
    position_ = 0;
    // Opened in place, so there is nothing to install, but an error reported by close still
    // counts.
    if (target_path_.empty()) return ::close(fd) == 0 ? status_success : status_failure;
    const bool installed = install_temporary(fd, temp_path_, target_path_, mode);
    temp_path_.clear();
    target_path_.clear();
    return installed ? status_success : status_failure;
}

// Drops the temporary of a replacement; a file opened in place is merely closed and keeps what was
// written. Keeps errno for the caller's log.
void file_writer::discard() noexcept
{
    const int e = errno;
    if (!temp_path_.empty())
        remove_temporary(fd_, temp_path_);
    else
        close_fd(fd_);
    fd_ = -1;
    position_ = 0;
    temp_path_.clear();
    target_path_.clear();
    errno = e;
}

// Without a commit a pending replacement is dropped. The destructor comes through here, so an
// early return or an exception leaves no temporary behind.
void file_writer::close()
{
    if (!temp_path_.empty()) {
        discard();
        return;
    }
    close_fd(fd_);
    position_ = 0;
}
status_code file_writer::is_open(bool& open)
{
    open = fd_ >= 0;
    return status_success;
}
status_code file_writer::is_bof(bool& bof)
{
    bof = false;
    if (fd_ < 0) return status_failure;
    bof = position_ == 0;
    return status_success;
}
status_code file_writer::is_eof(bool& eof)
{
    eof = false;
    std::uint64_t size = 0;
    if (fd_ < 0 || !file_size_of(fd_, size)) return status_failure;
    eof = position_ >= size;
    return status_success;
}
status_code file_writer::get_caps(stream_caps& caps)
{
    caps = stream_caps{true, true, true, true, true, false};
    return status_success;
}
status_code file_writer::tell(std::uint64_t& position)
{
    position = 0;
    if (fd_ < 0) return status_failure;
    position = position_;
    return status_success;
}
// Possible because both ways of opening ask for read and write access. Reads and writes share one
// position, so reading back what was just written needs a seek first.
status_code file_writer::read(void* target, std::uint64_t length, std::uint64_t& done)
{
    done = 0;
    if (length == 0) return status_success;
    if (!target || fd_ < 0) return status_failure;
    const bool ok = read_full(fd_, position_, target, length, done);
    position_ += done;
    return ok ? status_success : status_failure;
}
// A failed write may still have stored part of the data: done and the position both count that
// part. Writing after a seek past the end leaves a gap that reads as zeros.
status_code file_writer::write(const void* source, std::uint64_t length, std::uint64_t& done)
{
    done = 0;
    if (length == 0) return status_success;
    if (!source || fd_ < 0) return status_failure;
    const bool ok = write_full(fd_, position_, source, length, done);
    position_ += done;
    return ok ? status_success : status_failure;
}
status_code file_writer::flush()
{
    if (fd_ < 0) return status_failure;
    return ::fsync(fd_) == 0 ? status_success : status_failure;
}
status_code file_writer::reserve(std::uint64_t) { return status_success; }
status_code file_writer::get_data(const void** data, std::uint64_t& size)
{
    if (data) *data = nullptr;
    size = 0;
    return status_failure;
}
status_code file_writer::seek(std::int64_t offset, std::int32_t origin, std::uint64_t& new_position)
{
    return seek_fd(fd_, position_, offset, origin, new_position);
}
// Moves the position to the new end, whatever it was: from 10, set_size(100) leaves it at 100.
// Bytes added by growing read as zero.
status_code file_writer::set_size(std::uint64_t size)
{
    if (fd_ < 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return status_failure;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return status_failure;
    position_ = size;
    return status_success;
}
// Cuts the file to nothing, not to the current position.
status_code file_writer::truncate()
{
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return status_failure;
    position_ = 0;
    return status_success;
}

}  // namespace unbuffered

namespace mapped {

// The content is copied into the buffer and the source closes on return, so later changes to the
// file are not seen. An empty file cannot be opened this way.
status_code file_reader::open(const char* path)
{
    close();
    if (!path || !*path) return status_failure;
    unbuffered::file_reader source;
    if (source.open(path).failed()) return status_failure;
    std::uint64_t size = 0;
    if (source.size(size).failed() || size == 0) return status_failure;
    // A partly filled buffer must go, since is_open judges by the buffer's pointer alone.
    if (source.read_all(buffer(), size).failed() || buffer().size == 0) {
        buffer().release();
        return status_failure;
    }
    return status_success;
}
status_code file_reader::open(const std::string& path) { return open(path.c_str()); }
status_code file_reader::open(const std::u16string& path) { return open(encoding::to_utf8(path)); }

void file_reader::close()
{
    memory_buffer_reader::close();
    buffer().release();
}

status_code file_reader::is_open(bool& open)
{
    open = buffer().data != nullptr;
    return status_success;
}

}  // namespace mapped

}  // namespace cutl::io::windows
