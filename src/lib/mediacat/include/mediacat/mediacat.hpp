#pragma once

#include <memory>

#include <boost/filesystem/path.hpp>

#include <wpd/api.hpp>

namespace cutl {
class log_channel;
}

// The cataloging library's start and stop, run once each by the process on
// its main thread.
namespace media::cataloging {

// Makes the library's environment, then the imaging environment, the engine
// with its running task manager, the device manager, the io manager, the
// device watcher (started later by the control socket), the file copy
// manager, the tile cache and the portable-device environment over the
// backend that devices makes (none: no portable devices). False when the
// imaging environment failed (and nothing after it was made). A second call
// only repeats the first answer.
bool initialize(const boost::filesystem::path& log_directory, std::shared_ptr<cutl::log_channel> log,
                const media::wpd::api::backend_factory& devices = {});

// Releases them: file copy manager, device watcher, io manager, device
// manager, engine (its procedures cancelled, every queued task run, catalogs
// closed), tile cache, portable-device environment, imaging environment, the
// environment. Nothing without
// a start.
void shutdown();

}  // namespace media::cataloging
