#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cutl/memory_buffer.hpp>
#include <cutl/status_code.hpp>
#include <wpd/api.hpp>

namespace cutl {

class log_channel;

// The state of one copy, shared by the step that asks for it and the copier.
struct filecopy_context {
    std::int32_t reserved = 0;
    // Asked between chunks; true stops the copy.
    std::function<bool(filecopy_context&)> cancel_predicate;
    // Set from other threads while the copy runs.
    std::atomic<bool> cancelled{false};
    boost::posix_time::ptime start_time;
    boost::posix_time::ptime end_time;
    boost::posix_time::time_duration elapsed;
    // The device's transfer interface, for copies from a portable device.
    std::shared_ptr<media::wpd::api::resources> resources;
    // The copy is on disk when run returns (a durable commit): set for the
    // original copy, which a database commit is about to record.
    bool durable = false;

    // Throws boost::thread_interrupted when the calling thread was asked to stop.
    bool is_cancelled();
};

// Copies one source into one target file chunk by chunk, testing for
// cancellation between chunks. The target is written under a temporary name
// and renamed into place only when complete, so a failed or cancelled copy
// leaves an earlier target as it was and no partial file behind. Failures are
// logged on the copier's channel and reported as status 1.
class file_copier {
public:
    explicit file_copier(std::shared_ptr<log_channel> log) : log_(std::move(log)) {}
    file_copier(const file_copier&) = delete;
    file_copier& operator=(const file_copier&) = delete;
    virtual ~file_copier() = default;

    // Source is a file path, or an object id for device copies; target a file path.
    virtual status_code copy(const std::shared_ptr<filecopy_context>& context, const std::string& source,
                             const std::string& target) = 0;

    // Records start, end and elapsed time in the context around the copy.
    status_code run(const std::shared_ptr<filecopy_context>& context, const std::string& source,
                    const std::string& target);
    // The same while holding mutex, so that copies never overlap.
    template <class Mutex>
    status_code run(Mutex& mutex, const std::shared_ptr<filecopy_context>& context, const std::string& source,
                    const std::string& target)
    {
        std::lock_guard<Mutex> lock(mutex);
        return run(context, source, target);
    }

    // One line at error level: message, then the system error text in parentheses.
    void log_error(std::string_view message, int error);
    // The same with a device result code before the error text.
    void log_error(std::string_view message, std::int32_t result, int error);

protected:
    std::shared_ptr<log_channel> log_;
};

namespace windows {

class unbuffered_file_copier : public file_copier {
public:
    using file_copier::file_copier;
    status_code copy(const std::shared_ptr<filecopy_context>& context, const std::string& source,
                     const std::string& target) override;
    static constexpr std::uint64_t chunk_size = 65536;
};

class wpd_file_copier : public file_copier {
public:
    using file_copier::file_copier;
    status_code copy(const std::shared_ptr<filecopy_context>& context, const std::string& source,
                     const std::string& target) override;
    static constexpr int open_attempts = 6;
};

std::shared_ptr<file_copier> make_unbuffered_file_copier(std::shared_ptr<log_channel> log);
std::shared_ptr<file_copier> make_wpd_file_copier(std::shared_ptr<log_channel> log);

}  // namespace windows

}  // namespace cutl
