/*
 * Writes a new zip archive or reads an existing one; an open archive does one or the other until
 * it is closed. Writing goes through the zip library and the callbacks below into a temporary file
 * beside the target, and close() adds the central directory and installs the file under its path.
 * Reading loads the names and places once, and extract then copies an entry in chunks. The state
 * of one open archive lives in a separate object, which is put in place after a successful start
 * and taken out before finishing.
 */
#include <cutl/io/zip_archive.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <zip.h>
#include <zlib.h>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/zip_reader.hpp>

namespace cutl::io::structured {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A file that could not be made for want of memory (its stream's buffer,
// the archive's own state) is a shortage, not the file's fault.
[[noreturn]] void fail_creating(int error)
{
    // The caller passes a saved errno, since its own cleanup may have changed the current one.
    if (error == ENOMEM) throw std::bad_alloc();
    fail("Cannot create file.");
}

constexpr const char* operation_failed = "Archive operation failed.";

// Classic zip keeps counts in 16 bits and sizes and offsets in 32; the value
// 0xFFFFFFFF itself announces Zip64, which this archive never writes.
constexpr std::uint64_t max_entries = 0xFFFF;
constexpr std::uint64_t max_offset = 0xFFFFFFFEu;
constexpr std::uint64_t max_name = 0xFFFF;
constexpr std::uint64_t extract_chunk = 64 * 1024;
constexpr unsigned long dos_directory_attribute = 0x10;
constexpr int default_mem_level = 8;  // zlib's default; compressBound assumes it

// The zip library reads and writes through these callbacks over a stdio
// stream of our own, so that the file is the one we opened (a temporary file,
// a checked regular file) and write errors are seen however they surface.
struct file_io {
    std::FILE* file = nullptr;
    // Stays set once a write, seek or close has failed. Both add and finish_writing test it beside
    // the library's own results.
    bool failed = false;
    // Set when the archive is being thrown away: writes then go nowhere.
    bool discarding = false;
};

// The stream is already open, so the name and mode the library passes are ignored.
voidpf ZCALLBACK io_open(voidpf opaque, const void*, int) { return static_cast<file_io*>(opaque)->file; }

uLong ZCALLBACK io_read(voidpf, voidpf stream, void* buffer, uLong size)
{
    return static_cast<uLong>(std::fread(buffer, 1, size, static_cast<std::FILE*>(stream)));
}

uLong ZCALLBACK io_write(voidpf opaque, voidpf stream, const void* buffer, uLong size)
{
    auto* io = static_cast<file_io*>(opaque);
    // Claiming full success lets zipClose run to its end and release its state.
    if (io->discarding) return size;
    const std::size_t n = std::fwrite(buffer, 1, size, static_cast<std::FILE*>(stream));
    if (n != size) io->failed = true;
    return static_cast<uLong>(n);
}

ZPOS64_T ZCALLBACK io_tell(voidpf, voidpf stream)
{
    const off_t position = ::ftello(static_cast<std::FILE*>(stream));
    // The return type is unsigned, so a failure appears as its largest value.
    return position < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(position);
}

long ZCALLBACK io_seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin)
{
    int whence;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: whence = SEEK_SET; break;
    case ZLIB_FILEFUNC_SEEK_CUR: whence = SEEK_CUR; break;
    case ZLIB_FILEFUNC_SEEK_END: whence = SEEK_END; break;
    default: return -1;
    }
    // A larger value would turn negative in the cast to off_t.
    if (offset > static_cast<ZPOS64_T>(std::numeric_limits<off_t>::max())) return -1;
    if (::fseeko(static_cast<std::FILE*>(stream), static_cast<off_t>(offset), whence) != 0) {
        static_cast<file_io*>(opaque)->failed = true;
        return -1;
    }
    return 0;
}

int ZCALLBACK io_close(voidpf opaque, voidpf stream)
{
    auto* io = static_cast<file_io*>(opaque);
    // Closing flushes buffered data, so a full disk may show only here. The stream is gone even
    // when this fails, hence file is cleared either way.
    const int result = std::fclose(static_cast<std::FILE*>(stream));
    io->file = nullptr;
    if (result != 0) io->failed = true;
    return result;
}

int ZCALLBACK io_error(voidpf, voidpf stream) { return std::ferror(static_cast<std::FILE*>(stream)); }

zlib_filefunc64_def make_file_functions(file_io& io)
{
    zlib_filefunc64_def f{};
    f.zopen64_file = io_open;
    f.zread_file = io_read;
    f.zwrite_file = io_write;
    f.ztell64_file = io_tell;
    f.zseek64_file = io_seek;
    f.zclose_file = io_close;
    f.zerror_file = io_error;
    // The library keeps this address, so the object must stay in place while the zip is open.
    f.opaque = &io;
    return f;
}

// Both add and extract name entries through this, so "dir\a.txt" and "dir/a.txt" are the same
// entry. The wide form is used only when the narrow one is empty.
std::string entry_name_of(const dual_string& name)
{
    std::string entry = name.narrow.empty() ? encoding::to_utf8(name.wide) : name.narrow;
    std::replace(entry.begin(), entry.end(), '\\', '/');
    return entry;
}

void check_name_and_stream(const dual_string& name, const void* stream)
{
    if (name.empty()) throw std::invalid_argument("name");
    if (!stream) throw std::invalid_argument("data");
}

tm_zip current_zip_time()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    tm_zip t{};
    // DOS dates begin in 1980.
    if (local.tm_year < 80) return tm_zip{0, 0, 0, 1, 0, 1980};
    t.tm_sec = static_cast<uInt>(local.tm_sec);
    t.tm_min = static_cast<uInt>(local.tm_min);
    t.tm_hour = static_cast<uInt>(local.tm_hour);
    t.tm_mday = static_cast<uInt>(local.tm_mday);
    t.tm_mon = static_cast<uInt>(local.tm_mon);
    // Months count from 0 in both structures, but the year is given in full here: tm_year 124
    // becomes 2024.
    t.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return t;
}

}  // namespace

// State of one open archive, either writing or reading, as the writing flag tells. The start
// functions clean up after their own failures, and the destructor cleans up whatever was never
// closed.
class zip_archive_impl {
public:
    struct entry {
        std::string name;
        zip_entry place;
    };

    zip_archive_impl() = default;
    // A copy would share the temporary file and the library's handle, which still points to the
    // first object's io.
    zip_archive_impl(const zip_archive_impl&) = delete;
    zip_archive_impl& operator=(const zip_archive_impl&) = delete;
    ~zip_archive_impl()
    {
        // Only reached with a state still open when an archive is dropped
        // without close; a written one is then abandoned.
        if (writing) abandon_writing();
        end_reading();
    }

    bool writing = false;
    file_io io;
    // Used by both add and extract; its contents matter only within one call.
    memory_buffer scratch;

    // Writing.
    zipFile zip = nullptr;
    std::string temp_path;
    // The temporary's own descriptor beside the stream's, for its install
    // (an unnamed file is named through it).
    int temp_fd = -1;
    std::uint64_t entry_count = 0;
    // Bytes the central directory needs so far: a fixed header and the name for each entry added.
    std::uint64_t central_size = 0;
    bool broken = false;  // an entry was left half-written

    // Reading.
    std::optional<zip_reader> reader;
    // In directory order; first_entry_by_name holds positions in this list.
    std::vector<entry> entries;
    std::unordered_map<std::string, std::size_t> first_entry_by_name;
    // Device and inode identify the file that was read, for remove() to compare before it deletes.
    dev_t device = 0;
    ino_t inode = 0;

    void start_writing(const std::string& path)
    {
        const int fd = windows::unbuffered::create_temporary_beside(path, temp_path);
        if (fd < 0) fail_creating(errno);
        // The stream takes over fd and closes it, while this duplicate survives for the install.
        temp_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // Cleared so that an old ENOMEM is not taken for the cause of a failure that sets no
        // errno.
        errno = 0;
        io.file = temp_fd >= 0 ? ::fdopen(fd, "w+b") : nullptr;
        if (!io.file) {
            // No stream took over fd, so it is closed by hand. The error is saved first because
            // the cleanup may change errno.
            const int error = errno;
            ::close(fd);
            remove_temporary();
            fail_creating(error);
        }
        zlib_filefunc64_def functions = make_file_functions(io);
        errno = 0;
        zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
        if (!zip) {
            const int error = errno;
            // Does nothing if the library has already closed the stream through io_close, which
            // clears the pointer.
            close_file();
            remove_temporary();
            fail_creating(error);
        }
        // Set last, so a failed start leaves nothing for the destructor to abandon.
        writing = true;
    }

    // Writes the central directory and renames the temporary file to path.
    bool finish_writing(const std::string& path)
    {
        // Cleared first, so the destructor cannot close the same zip a second time.
        writing = false;
        const bool closed = zipClose(zip, nullptr) == ZIP_OK;
        zip = nullptr;
        close_file();
        // Read only after the stream is closed, because the final flush may still set the failure
        // flag. A half-written entry rules out the install even if zipClose succeeds.
        bool ok = closed && !io.failed && !broken;
        if (ok) {
            ok = windows::unbuffered::install_temporary(temp_fd, temp_path, path,
                                                        windows::unbuffered::commit_mode::normal);
            temp_fd = -1;
        } else {
            remove_temporary();
        }
        temp_path.clear();
        return ok;
    }

    void abandon_writing() noexcept
    {
        writing = false;
        if (zip) {
            // Must come before zipClose, which is still needed to release the library's state but
            // would otherwise write the central directory.
            io.discarding = true;
            (void)zipClose(zip, nullptr);
            zip = nullptr;
        }
        close_file();
        remove_temporary();
    }

    void start_reading(const std::string& path)
    {
        reader.emplace(path);
        device = reader->status().st_dev;
        inode = reader->status().st_ino;
        // The names and places of all entries, read once so that lookups do
        // not walk the central directory.
        const bool read = reader->read_directory([this](std::string_view name, const zip_entry& place) {
            // With duplicate names emplace keeps the first. The size is read before push_back, so
            // it is the position of the entry being added.
            first_entry_by_name.emplace(name, entries.size());
            entries.push_back({std::string(name), place});
        });
        if (!read) {
            end_reading();
            fail("Cannot open file.");
        }
    }

    void end_reading() noexcept
    {
        reader.reset();
        entries.clear();
        first_entry_by_name.clear();
    }

    void close_file() noexcept
    {
        if (io.file) std::fclose(io.file);
        io.file = nullptr;
    }

    void remove_temporary() noexcept
    {
        windows::unbuffered::remove_temporary(temp_fd, temp_path);
        temp_fd = -1;
        temp_path.clear();
    }
};

zip_archive::~zip_archive()
{
    // A write that was not closed did not finish: its temporary file goes
    // (the impl's destructor) and the earlier file stays.
    impl_.reset();
}

bool zip_archive::is_open() const { return !path_.empty() && impl_; }

void zip_archive::create(const std::string& path)
{
    // Finishes an archive that is still open; if that fails, the exception comes before anything
    // new is made.
    close();
    if (!path.empty()) {
        const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
        struct stat st {};
        // Parents are created only when the folder is missing; a bare file name has no parent to
        // create.
        if (!parent.empty() && ::stat(parent.c_str(), &st) != 0 && errno == ENOENT)
            boost::filesystem::create_directories(parent);
    }
    struct stat st {};
    if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) fail("Cannot create file.");
    // The members are set only after the start succeeds, so a throw leaves this archive closed.
    auto impl = std::make_shared<zip_archive_impl>();
    impl->start_writing(path);
    impl_ = std::move(impl);
    path_ = path;
}

void zip_archive::create(const std::u16string& path) { create(encoding::to_utf8(path)); }

void zip_archive::open(const std::string& path)
{
    close();
    auto impl = std::make_shared<zip_archive_impl>();
    impl->start_reading(path);
    impl_ = std::move(impl);
    path_ = path;
}

void zip_archive::open(const std::u16string& path) { open(encoding::to_utf8(path)); }

void zip_archive::close()
{
    // The members are emptied before the file is finished, so a failure leaves the archive closed
    // and a second close() does nothing.
    const std::string path = std::move(path_);
    path_.clear();
    if (!impl_) return;
    const std::shared_ptr<zip_archive_impl> impl = std::move(impl_);
    impl_.reset();
    if (impl->writing) {
        if (!impl->finish_writing(path)) fail(operation_failed);
    } else {
        impl->end_reading();
    }
}

// Discards the archive. One being written loses its temporary file, and an earlier file at the
// path stays; one opened for reading is deleted from disk.
void zip_archive::remove()
{
    if (path_.empty()) fail("Archive is closed.");
    const std::string path = std::move(path_);
    path_.clear();
    const std::shared_ptr<zip_archive_impl> impl = std::move(impl_);
    impl_.reset();
    if (!impl) return;
    if (impl->writing) {
        impl->abandon_writing();
        return;
    }
    const dev_t device = impl->device;
    const ino_t inode = impl->inode;
    impl->end_reading();
    // Delete the file that was read, and nothing that has taken its place.
    struct stat st {};
    // lstat describes a link itself, so a link now at the path fails the regular-file test instead
    // of leading elsewhere. A file already gone counts as removed, here and at the unlink.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail(operation_failed);
    }
    if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) fail(operation_failed);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(operation_failed);
}

void zip_archive::list(std::vector<dual_string>& names)
{
    names.clear();
    if (!impl_) fail("Archive is closed.");
    // An archive being written lists as empty.
    if (impl_->writing) return;
    names.reserve(impl_->entries.size());
    for (const zip_archive_impl::entry& e : impl_->entries) {
        // find gives the largest value when there is no null, so the minimum ignores it. A name
        // "ab" followed by a null and "c" is listed as "ab", and one that starts with a null is
        // skipped.
        const std::size_t length = std::min({e.name.size(), max_listed_name, e.name.find('\0')});
        if (length == 0) continue;
        names.emplace_back(e.name.substr(0, length), encoding::cp_utf8);
    }
}

void zip_archive::remove_entry(const dual_string&) { fail("Not implemented."); }

// Has the entry's data in memory as one block and makes its checks before calling the zip library,
// so a refused entry leaves the archive usable. A failure after that marks it broken, and close()
// will then fail too.
void zip_archive::add(const dual_string& name, sequential_stream* data)
{
    check_name_and_stream(name, data);
    if (!impl_) fail("Archive is closed.");
    zip_archive_impl& impl = *impl_;
    // Adding to an archive opened for reading does nothing and raises no error; extract treats one
    // being written the same way.
    if (!impl.writing) return;

    stream_caps caps;
    if (data->get_caps(caps).failed()) fail(operation_failed);
    const unsigned char* block = nullptr;
    std::uint64_t size = 0;
    const void* view = nullptr;
    // A stream that cannot hand out its data as one block (an empty file, say)
    // is read through instead.
    if (caps.has_data && data->get_data(&view, size).ok()) {
        if (!view) return;
        block = static_cast<const unsigned char*>(view);
    } else {
        impl.scratch.size = 0;
        if (data->read_all(impl.scratch, std::numeric_limits<std::uint64_t>::max()).failed())
            fail(operation_failed);
        block = impl.scratch.data;
        size = impl.scratch.size;
    }

    const std::string entry = entry_name_of(name);
    // A trailing slash makes the entry a folder, which may not carry data.
    const bool folder = entry.back() == '/';
    // Backslashes are already slashes here, so "\a" is refused like "/a", and the colon rule
    // refuses "C:/a". A null inside would cut the name short, as the library takes it as a C
    // string.
    if (entry.front() == '/' || entry.find(':') != std::string::npos || (folder && size != 0) ||
        entry.size() > max_name || entry.find('\0') != std::string::npos)
        fail(operation_failed);

    // Empty data is stored whatever the setting, as there is nothing to deflate.
    const bool store = compression_ == 0 || size == 0;
    // Setting 1 is deflate at its fastest, and any other nonzero setting deflate at its strongest.
    const int level = compression_ == 0 ? 0 : compression_ == 1 ? 1 : 9;
    // Refuse what would need Zip64 before anything reaches the file, judging
    // deflate by its worst case.
    const std::uint64_t worst = store ? size : static_cast<std::uint64_t>(::compressBound(static_cast<uLong>(size)));
    // The next local header starts here, so this is the offset the central directory will have to
    // hold.
    const off_t position = ::ftello(impl.io.file);
    // Entry 65535 is still accepted and the next refused. The sums are in 64 bits, so they cannot
    // wrap before they are compared.
    if (position < 0 || impl.entry_count >= max_entries || size > max_offset ||
        static_cast<std::uint64_t>(position) + zip_local_header_size + entry.size() + worst > max_offset ||
        impl.central_size + zip_central_header_size + entry.size() > max_offset)
        fail(operation_failed);

    zip_fileinfo info{};
    info.tmz_date = current_zip_time();
    info.external_fa = folder ? dos_directory_attribute : 0;
    // Negative window bits ask for raw deflate without the zlib header, the form zip entries use.
    if (zipOpenNewFileInZip3(impl.zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, store ? 0 : Z_DEFLATED,
                             store ? 0 : level, 0, -MAX_WBITS, default_mem_level, Z_DEFAULT_STRATEGY, nullptr,
                             0) != ZIP_OK) {
        impl.broken = true;
        fail(operation_failed);
    }
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < size;) {
        // The library takes the length as unsigned, so data goes in pieces of at most 1 GiB: 2.5
        // GiB takes three calls.
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(size - done, 1u << 30));
        ok = zipWriteInFileInZip(impl.zip, block + done, n) == ZIP_OK;
        done += n;
    }
    // The close stands first so that it runs even after a failed write.
    ok = zipCloseFileInZip(impl.zip) == ZIP_OK && ok && !impl.io.failed;
    if (!ok) {
        // The entry may be half in the file: the archive can no longer be finished.
        impl.broken = true;
        fail(operation_failed);
    }
    // Counted only once the entry is complete, so refused entries use up none of the limits.
    ++impl.entry_count;
    impl.central_size += zip_central_header_size + entry.size();
}

void zip_archive::extract(const dual_string& name, sequential_stream* out, std::uint64_t max_size)
{
    check_name_and_stream(name, out);
    if (!impl_) fail("Archive is closed.");
    zip_archive_impl& impl = *impl_;
    if (impl.writing) return;

    const auto found = impl.first_entry_by_name.find(entry_name_of(name));
    // An unknown name writes nothing and raises no error.
    if (found == impl.first_entry_by_name.end()) return;
    const zip_entry& place = impl.entries[found->second].place;
    // The size in the directory is checked before any output. A later failure may leave earlier
    // chunks already written to out.
    if (place.size > max_size) fail(operation_failed);
    zip_entry_reader reader(*impl.reader, place);
    // The buffer may be larger from an earlier add; it is replaced only when too small for one
    // chunk.
    if (impl.scratch.capacity < extract_chunk) impl.scratch.allocate(extract_chunk);
    // The last read, which gives nothing, checks the CRC.
    while (const std::uint64_t n = reader.read(impl.scratch.data, extract_chunk)) {
        std::uint64_t written = 0;
        // A short write counts as a failure even when the stream reports success.
        if (out->write(impl.scratch.data, n, written).failed() || written != n) fail(operation_failed);
    }
}

}  // namespace cutl::io::structured
