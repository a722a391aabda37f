#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

namespace cutl {
class log_channel;
}

namespace media::remoting {

// Log files older than this are deleted when the server starts, and again
// every purge interval while it runs.
inline constexpr std::time_t log_retention_seconds = 604800;
inline constexpr std::chrono::hours log_purge_interval{24};

// True for a name that this service's log channels write:
// YYYYMMDD_hhmmss_<pid>_<channel>.log with a channel of a-z 0-9 _ -.
bool is_own_log_file_name(std::string_view name);

// Deletes the service's own log files in the folder (not in its
// sub-folders) last written before now minus the retention. Files that
// cannot be deleted, and folders that cannot be listed, are left alone.
void purge_old_logs(const boost::filesystem::path& directory, std::time_t now);

// Purges a folder at once and then again after each interval, on a thread
// that runs the io_context, until cancelled; a failure is logged and the
// next round comes all the same. The pending round holds the schedule, so
// it may be dropped before the io_context's threads end.
class log_purge_schedule : public std::enable_shared_from_this<log_purge_schedule> {
public:
    static std::shared_ptr<log_purge_schedule> start(boost::asio::io_context& io, boost::filesystem::path directory,
                                                     std::chrono::steady_clock::duration interval,
                                                     std::shared_ptr<cutl::log_channel> log);

    log_purge_schedule(boost::asio::io_context& io, boost::filesystem::path directory,
                       std::chrono::steady_clock::duration interval, std::shared_ptr<cutl::log_channel> log);

    // No round starts after this returns; a round under way ends first.
    void cancel();

private:
    void round();

    boost::asio::steady_timer timer_;
    const boost::filesystem::path directory_;
    const std::chrono::steady_clock::duration interval_;
    const std::shared_ptr<cutl::log_channel> log_;
    std::mutex mutex_;
    bool cancelled_ = false;
};

}  // namespace media::remoting
