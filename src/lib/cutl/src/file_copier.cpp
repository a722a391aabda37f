/*
 * Copies one file onto a target, from disk or from a portable device, and reports the outcome as a
 * status code and log lines. The run method times the job and calls copy, which each copier
 * supplies. Both copiers write through a file_writer opened with open_replace, so the data gathers
 * in a temporary beside the target until commit installs it; a failed or cancelled copy discards
 * it. The context carries the cancel state and the durability choice, and the working state of a
 * copy stays in locals because one copier serves several jobs.
 */
#include <cutl/file_copier.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include <cutl/encoding.hpp>
#include <cutl/io/file_streams.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>

namespace cutl {

// Polled by both copy loops before each block. An interrupted boost thread leaves here by an
// exception, not by the return value, so cleanup in the callers rests on destructors. The
// predicate may be empty and is asked only while the flag is unset.
bool filecopy_context::is_cancelled()
{
    boost::this_thread::interruption_point();
    if (cancelled.load(std::memory_order_relaxed)) return true;
    return cancel_predicate && cancel_predicate(*this);
}

status_code file_copier::run(const std::shared_ptr<filecopy_context>& context, const std::string& source,
                             const std::string& target)
{
    if (!context) return status_failure;
    using boost::posix_time::microsec_clock;
    // Both times are set first, so end_time already has a value if copy leaves by an exception;
    // elapsed is written only once copy has returned, with success or failure.
    context->start_time = context->end_time = microsec_clock::local_time();
    const status_code s = copy(context, source, target);
    context->end_time = microsec_clock::local_time();
    context->elapsed = context->end_time - context->start_time;
    return s;
}

// An error of 0 stands for "no system error" and gives an empty text: a cancelled copy logs "file
// copy cancelled ()".
void file_copier::log_error(std::string_view message, int error)
{
    windows::win32_error e(error);
    std::string text = error ? e.text() : "";
    CUTL_LOG(log_, log_level::error) << message << " (" << text << ")";
}

// Puts the device result before the system text: result 5 with error 0 ends the line with "(5)
// ()".
void file_copier::log_error(std::string_view message, std::int32_t result, int error)
{
    windows::win32_error e(error);
    std::string text = error ? e.text() : "";
    CUTL_LOG(log_, log_level::error) << message << " (" << result << ") (" << text << ")";
}

namespace windows {

namespace {

// Errors that say the kernel cannot copy between these two files itself;
// the copy then goes through user space.
bool kernel_copy_unsupported(int e)
{
    return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF || e == EPERM;
}

// Picks the wording of the log line only: copy_file_range reports trouble with either file through
// the same errno.
bool is_write_side_error(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG || e == EROFS; }

io::windows::unbuffered::commit_mode commit_mode_of(const filecopy_context& context)
{
    return context.durable ? io::windows::unbuffered::commit_mode::durable
                           : io::windows::unbuffered::commit_mode::normal;
}

}  // namespace

// The size is read once, so bytes appended to the source during the copy are left out. Progress is
// kept in written alone, which lets the loop change from kernel copy to user space in the middle
// of a file.
status_code unbuffered_file_copier::copy(const std::shared_ptr<filecopy_context>& context, const std::string& source,
                                         const std::string& target)
{
    if (!context) return status_failure;

    io::windows::unbuffered::file_reader in;
    if (in.open(source).failed()) {
        log_error("cannot open source file", errno);
        return status_failure;
    }
    struct stat st {};
    if (::fstat(in.native_handle(), &st) != 0) {
        log_error("cannot get source file stat", errno);
        return status_failure;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);

    io::windows::unbuffered::file_writer out;
    if (out.open_replace(target).failed()) {
        log_error("cannot open dest file", errno);
        return status_failure;
    }
    ::posix_fadvise(out.native_handle(), 0, 0, POSIX_FADV_SEQUENTIAL);

    const int fd_in = in.native_handle(), fd_out = out.native_handle();
    bool kernel_copy = true;
    memory_buffer block;  // only where the kernel cannot copy
    std::uint64_t written = 0;
    const char* failure = nullptr;
    int error = 0;

    while (written < size) {
        if (context->is_cancelled()) {
            failure = "file copy cancelled";
            error = 0;
            break;
        }
        const auto chunk = static_cast<std::size_t>(std::min(chunk_size, size - written));
        ssize_t n = -1;
        if (kernel_copy) {
            // Explicit offsets leave the positions of both descriptors alone; the kernel updates
            // these two locals, and progress is taken from n instead.
            loff_t off_in = static_cast<loff_t>(written), off_out = static_cast<loff_t>(written);
            n = ::copy_file_range(fd_in, &off_in, fd_out, &off_out, chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            // Nothing was copied by the refused call, so the next round repeats the same range
            // with pread, and the rest of the file stays on that path.
            if (n < 0 && kernel_copy_unsupported(errno)) {
                kernel_copy = false;
                continue;
            }
            if (n < 0) {
                error = errno;
                failure = is_write_side_error(error) ? "cannot write dest file" : "cannot read source file";
                break;
            }
        } else {
            // The copier serves every job: each copy has a block of its own.
            if (block.capacity < chunk_size) block.allocate(chunk_size, false, memory_buffer::min_granularity);
            n = ::pread(fd_in, block.data, chunk, static_cast<off_t>(written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                failure = "cannot read source file";
                break;
            }
            std::uint64_t done = 0;
            // The writer's own position knows nothing of bytes the kernel moved. If 4096 bytes
            // went that way first, it is still 0 and must be set to 4096 before writing.
            if (n > 0 && !(out.seek(written).ok() && out.write(block.data, static_cast<std::uint64_t>(n), done).ok())) {
                error = errno;
                failure = "cannot write dest file";
                break;
            }
        }
        if (n == 0) break;  // the source shrank meanwhile: what is there is copied
        written += static_cast<std::uint64_t>(n);
    }

    if (!failure && out.commit(commit_mode_of(*context)).failed()) {
        error = errno;
        failure = "cannot write dest file";
    }
    if (failure) {
        out.discard();
        log_error(failure, error);
        return status_failure;
    }
    return status_success;
}

status_code wpd_file_copier::copy(const std::shared_ptr<filecopy_context>& context, const std::string& source,
                                  const std::string& target)
{
    if (!context || !context->resources) return status_failure;
    // Held for the whole copy even if the context lets go of it.
    const std::shared_ptr<media::wpd::api::resources> resources = context->resources;
    namespace api = media::wpd::api;

    // Waits in milliseconds, 2 seconds in all. The array is sized by open_attempts, so raising
    // that constant without adding entries gives waits of zero.
    static constexpr int back_off_ms[open_attempts] = {100, 100, 200, 300, 500, 800};
    const std::u16string object_id = encoding::to_utf16(source);
    std::unique_ptr<api::object_stream> stream;
    std::uint32_t optimal = 0;
    api::hresult result = api::e_fail;
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        errno = 0;
        result = resources->get_stream(object_id, optimal, stream);
        if (!api::failed(result) && stream) break;
        stream.reset();
        // Only a pending result is worth another try; other failures, or a success without a
        // stream, end the loop at once.
        if (result != api::e_pending) break;
        // The device is still busy with an earlier transfer: wait a little longer each time.
        log_error("cannot open source file on portable device", result, errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(back_off_ms[attempt]));
    }
    if (!stream) {
        log_error("cannot open source file on portable device", result, errno);
        return status_failure;
    }

    // The device's preferred size is used from 4096 up: 65536 stays 65536, 512 is raised to 4096,
    // and 0 (no preference given) becomes 16384.
    const std::uint32_t buffer_size = optimal >= 4096 ? optimal : (optimal != 0 ? 4096 : 16384);
    // The copier serves every job, and device copies run side by side: each
    // reads through a block of its own.
    memory_buffer block;
    block.allocate(buffer_size, false, memory_buffer::min_granularity);

    io::windows::unbuffered::file_writer out;
    if (out.open_replace(target).failed()) {
        log_error("cannot open dest file", errno);
        return status_failure;
    }

    const char* failure = nullptr;
    int error = 0;
    std::int32_t failed_result = 0;
    for (;;) {
        if (context->is_cancelled()) {
            failure = "file copy cancelled";
            break;
        }
        std::uint32_t n = 0;
        errno = 0;
        // No total size is known here: a successful read of zero bytes marks the end. The writes
        // follow one another, so the writer's position needs no seek.
        result = stream->read(block.data, buffer_size, n);
        if (api::failed(result)) {
            error = errno;
            failed_result = result;
            failure = "cannot read source file on portable device";
            break;
        }
        if (n == 0) break;
        std::uint64_t done = 0;
        if (out.write(block.data, n, done).failed()) {
            error = errno;
            failure = "cannot write dest file";
            break;
        }
    }
    // The device stream is let go before the commit, which may wait for the disk in durable mode.
    stream.reset();
    if (!failure && out.commit(commit_mode_of(*context)).failed()) {
        error = errno;
        failure = "cannot write dest file";
    }
    if (failure) {
        out.discard();
        // Set only by a failed device read, so disk errors and cancellation are logged without a
        // device result.
        if (failed_result != 0) log_error(failure, failed_result, error);
        else log_error(failure, error);
        return status_failure;
    }
    return status_success;
}

std::shared_ptr<file_copier> make_unbuffered_file_copier(std::shared_ptr<log_channel> log)
{
    return std::make_shared<unbuffered_file_copier>(std::move(log));
}

std::shared_ptr<file_copier> make_wpd_file_copier(std::shared_ptr<log_channel> log)
{
    return std::make_shared<wpd_file_copier>(std::move(log));
}

}  // namespace windows

}  // namespace cutl
