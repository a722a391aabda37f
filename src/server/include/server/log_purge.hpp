#pragma once

#include <ctime>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace media::remoting {

// Log files older than this are deleted when the server starts.
inline constexpr std::time_t log_retention_seconds = 604800;

// True for a name that this service's log channels write:
// YYYYMMDD_hhmmss_<pid>_<channel>.log with a channel of a-z 0-9 _ -.
bool is_own_log_file_name(std::string_view name);

// Deletes the service's own log files in the folder (not in its
// sub-folders) last written before now minus the retention. Files that
// cannot be deleted, and folders that cannot be listed, are left alone.
void purge_old_logs(const boost::filesystem::path& directory, std::time_t now);

}  // namespace media::remoting
