/*
 * Offers files on disk and objects on portable devices through one request type that is opened,
 * read as a random stream and released. The io_manager in a mutex-guarded slot makes the requests,
 * and each request shares ownership of its manager. open_for_reading sets the reader that stream()
 * hands out, so it has to succeed first. A failed open is logged and thrown as a media_exception
 * that carries the message and the path.
 */
#include <mediacat/io_manager.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <cutl/io/file_streams.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/media_exception.hpp>

namespace media::cataloging {

namespace {

std::mutex& io_slot_mutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<io_manager>& io_slot()
{
    static std::shared_ptr<io_manager> s;
    return s;
}

// A special time, such as not_a_date_time, marks file information that has not been read yet.
bool real_date(const boost::posix_time::ptime& time)
{
    return !time.is_special();
}

[[noreturn]] void throw_open_failure(const char* message, const std::string& path)
{
    media_exception e;
    e << error_msg_(message) << error_path_(path);
    MEDIA_THROW(e);
}

}  // namespace

// ---- io_request ----

io_request::io_request(std::shared_ptr<io_manager> manager, std::int32_t kind, cutl::dual_string path,
                       const cutl::io::file_info& info)
    : manager_(std::move(manager)), kind_(kind), path_(std::move(path)), info_(info)
{
}

// The reader is closed even if a caller still holds it from stream(), so a stream is of use only
// as long as its request.
io_request::~io_request()
{
    if (reader_) reader_->close();
}

std::shared_ptr<cutl::io::random_stream> io_request::stream() const
{
    // This is the state before the first open, after release and after a failed open.
    if (!reader_) throw std::runtime_error("the stream is closed");
    return reader_;
}

// ---- fs_io_request ----

fs_io_request::fs_io_request(std::shared_ptr<io_manager> manager, cutl::dual_string path)
    : io_request(std::move(manager), kind_file, std::move(path), cutl::io::file_info{})
{
}

bool fs_io_request::exists()
{
    struct stat info {};
    return ::stat(path_.narrow.c_str(), &info) == 0;
}

const cutl::io::file_info& fs_io_request::stat(bool refresh)
{
    // The information is kept after the first query. Without refresh the disk is asked again only
    // while the stored write time is still special.
    if (refresh || !real_date(info_.last_write_time)) {
        boost::system::error_code error;
        info_ = cutl::io::query_file_info(path_.narrow, error);
    }
    return info_;
}

void fs_io_request::open_for_reading()
{
    // Opening again starts afresh: the old reader is closed before a new one is tried.
    release();
    const auto& info = stat(false);
    bool opened = false;
    // Files up to memory_limit are loaded whole and then served from memory; larger ones are read
    // from disk through the unbuffered reader.
    if (info.size <= memory_limit) {
        auto reader = std::make_shared<cutl::io::memory_buffer_reader>();
        opened = reader->load(path_.narrow, UINT64_MAX).ok();
        // An empty file opens, and reads as no bytes.
        if (opened && reader->buffer().data == nullptr) reader->buffer().allocate(1);
        if (opened) reader_ = std::move(reader);
    } else {
        auto reader = std::make_shared<cutl::io::windows::unbuffered::file_reader>();
        opened = reader->open(path_.narrow).ok();
        if (opened) reader_ = std::move(reader);
    }
    if (opened) return;
    CUTL_LOG(manager_ ? manager_->log() : nullptr, cutl::log_level::error) << "cannot open file:" << path_.narrow;
    throw_open_failure("cannot open file", path_.narrow);
}

void fs_io_request::release()
{
    if (!reader_) return;
    reader_->close();
    reader_.reset();
}

// ---- wpd_io_request ----

wpd_io_request::wpd_io_request(std::shared_ptr<io_manager> manager,
                               std::shared_ptr<media::wpd::api::resources> resources, cutl::dual_string object_id,
                               const cutl::io::file_info& info)
    : io_request(std::move(manager), kind_device, std::move(object_id), info), resources_(std::move(resources))
{
}

// Answered from what is already known, without asking the device. An object of size 0 counts as
// missing.
bool wpd_io_request::exists()
{
    return info_.size != 0 && resources_ != nullptr;
}

// The refresh flag has no effect here: the information is what the constructor was given, with the
// size corrected by open_for_reading.
const cutl::io::file_info& wpd_io_request::stat(bool)
{
    return info_;
}

void wpd_io_request::open_for_reading()
{
    namespace api = media::wpd::api;
    release();
    std::string error_text;
    // Does not return, since throw_open_failure throws; the code after each call relies on that.
    // error_text is captured by reference and must be set before the call to appear in the log.
    const auto fail = [&]() {
        CUTL_LOG(manager_ ? manager_->log() : nullptr, cutl::log_level::error)
            << "cannot open portable device file, " << error_text << " " << path_.narrow;
        throw_open_failure("cannot open portable device file", path_.narrow);
    };
    if (!resources_) fail();

    // A device busy with an earlier transfer answers "pending": wait a little
    // longer each time, then give up.
    static constexpr int back_off_ms[open_attempts] = {100, 100, 200, 300, 500, 800};
    std::unique_ptr<api::object_stream> stream;
    std::uint32_t optimal = 0;
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        errno = 0;
        const api::hresult result = resources_->get_stream(path_.wide, optimal, stream);
        if (!api::failed(result) && stream) break;
        stream.reset();
        // Only a pending answer is worth another try. The waits listed add up to 2000 ms, and the
        // last one is also slept through before giving up.
        if (result != api::e_pending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(back_off_ms[attempt]));
    }
    if (!stream) {
        error_text = cutl::windows::win32_error().text();
        fail();
    }

    // A device that names no optimal size is read in chunks of 16384 bytes, and a smaller wish
    // than 4096 is raised: 1000 becomes 4096, 65536 stays.
    const std::uint32_t chunk = optimal == 0 ? 16384 : std::max<std::uint32_t>(optimal, 4096);
    data_.size = 0;
    // The reported size only guides the reservation; the loop below reads until the device returns
    // no more bytes.
    data_.reserve(info_.size);
    // The chunk buffer is kept between opens and replaced only when it is too small.
    if (chunk_.capacity < chunk) chunk_.allocate(chunk, false, cutl::memory_buffer::min_granularity);
    for (;;) {
        std::uint32_t done = 0;
        errno = 0;
        if (api::failed(stream->read(chunk_.data, chunk, done))) {
            error_text = cutl::windows::win32_error().text();
            fail();
        }
        if (done == 0) break;
        data_.append(chunk_.data, done);
    }
    // From here on stat() and exists() go by the bytes really received, not by the size first
    // reported.
    info_.size = data_.size;
    // Made only after the last append, because growing data_ could move the bytes the reader is
    // given.
    reader_ = std::make_shared<cutl::io::memory_reader>(data_.data, data_.size);
}

void wpd_io_request::release()
{
    // The reader was made over data_, so it is dropped before the data is marked empty.
    reader_.reset();
    data_.size = 0;
}

// ---- io_manager ----

io_manager::io_manager(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log)) {}

io_manager::~io_manager() = default;

std::shared_ptr<io_request> io_manager::file_request(const cutl::dual_string& path)
{
    // shared_from_this needs a manager owned by a shared_ptr, as create_instance makes it.
    return std::make_shared<fs_io_request>(shared_from_this(), path);
}

std::shared_ptr<io_request> io_manager::device_request(std::shared_ptr<media::wpd::api::resources> resources,
                                                       const cutl::dual_string& object_id,
                                                       const cutl::io::file_info& info)
{
    return std::make_shared<wpd_io_request>(shared_from_this(), std::move(resources), object_id, info);
}

bool io_manager::create_instance()
{
    std::shared_ptr<io_manager> made;
    {
        std::lock_guard<std::mutex> lock(io_slot_mutex());
        if (io_slot()) return true;
        const auto env = environment::instance();
        made = std::make_shared<io_manager>(env ? env->log() : nullptr);
        io_slot() = made;
    }
    // Called with the slot unlocked: the mutex is not recursive, so a call to instance() during
    // activation would otherwise deadlock.
    made->activate();
    return true;
}

void io_manager::destroy_instance()
{
    std::shared_ptr<io_manager> gone;
    {
        std::lock_guard<std::mutex> lock(io_slot_mutex());
        gone.swap(io_slot());
    }
    // Deactivated outside the lock for the same reason as activation. Requests still alive keep
    // the manager object itself in existence.
    if (gone) gone->deactivate();
}

std::shared_ptr<io_manager> io_manager::instance()
{
    std::lock_guard<std::mutex> lock(io_slot_mutex());
    return io_slot();
}

}  // namespace media::cataloging
