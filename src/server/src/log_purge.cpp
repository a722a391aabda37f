/*
 * Deletes old log files from one directory, again and again on an io_context. A posted first round
 * purges, then arms a timer whose handler runs the next round, until cancelled. Only regular files
 * whose names have the expected form and whose last write is older than the retention time go. The
 * mutex covers the timer and the cancelled flag.
 */
#include <server/log_purge.hpp>

#include <exception>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <cutl/log_channel.hpp>

namespace media::remoting {

namespace fs = boost::filesystem;

namespace {

bool all_digits(std::string_view text)
{
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool is_own_log_file_name(std::string_view name)
{
    constexpr std::string_view extension = ".log";
    if (name.size() <= extension.size() || !name.ends_with(extension)) return false;
    name.remove_suffix(extension.size());
    // date and time
    if (name.size() < 16 || !all_digits(name.substr(0, 8)) || name[8] != '_' || !all_digits(name.substr(9, 6)) ||
        name[15] != '_')
        return false;
    // For "00000000_000000_7_a_b.log" this leaves "7_a_b": the first underscore ends the number,
    // so the channel "a_b" may hold more of them. Digits are not checked for range.
    name.remove_prefix(16);
    const auto separator = name.find('_');
    if (separator == std::string_view::npos || !all_digits(name.substr(0, separator))) return false;
    const auto channel = name.substr(separator + 1);
    if (channel.empty() || channel.size() > 64) return false;
    for (const char c : channel)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

void purge_old_logs(const fs::path& directory, std::time_t now)
{
    boost::system::error_code ec;
    if (!fs::is_directory(directory, ec)) return;
    const std::time_t bound = now - log_retention_seconds;
    // Removal waits until the walk is over, so the directory is not changed by it under the
    // iterator.
    std::vector<fs::path> doomed;
    fs::directory_iterator it(directory, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (!is_own_log_file_name(path.filename().string())) continue;
        // The link itself is examined, not its target, so symbolic links are kept. An error here
        // skips one entry: increment sets ec anew before the loop tests it.
        if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) continue;
        const std::time_t written = fs::last_write_time(path, ec);
        if (!ec && written < bound) doomed.push_back(path);
    }
    for (const auto& path : doomed) fs::remove(path, ec);
}

std::shared_ptr<log_purge_schedule> log_purge_schedule::start(boost::asio::io_context& io, fs::path directory,
                                                              std::chrono::steady_clock::duration interval,
                                                              std::shared_ptr<cutl::log_channel> log)
{
    auto schedule = std::make_shared<log_purge_schedule>(io, std::move(directory), interval, std::move(log));
    boost::asio::post(io, [schedule] { schedule->round(); });
    return schedule;
}

log_purge_schedule::log_purge_schedule(boost::asio::io_context& io, fs::path directory,
                                       std::chrono::steady_clock::duration interval,
                                       std::shared_ptr<cutl::log_channel> log)
    : timer_(io), directory_(std::move(directory)), interval_(interval), log_(std::move(log))
{
}

void log_purge_schedule::cancel()
{
    std::lock_guard lock(mutex_);
    // A handler already queued cannot be withdrawn by the timer; its round finds this flag and
    // arms nothing.
    cancelled_ = true;
    timer_.cancel();
}

void log_purge_schedule::round()
{
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    try {
        purge_old_logs(directory_, std::time(nullptr));
    } catch (const std::exception& e) {
        CUTL_LOG(log_, cutl::log_level::error) << "log purge: " << e.what();
    }
    timer_.expires_after(interval_);
    // The handler's shared pointer keeps the schedule alive while it waits. Arming after the purge
    // keeps rounds from overlapping.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->round();
    });
}

}  // namespace media::remoting
