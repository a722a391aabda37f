#pragma once

#include <memory>
#include <string>

#include <cutl/encoding.hpp>

namespace cutl {
class log_channel;
}

// Volumes and the device watcher. This is the least the catalogs need of
// them; the device issue builds the rest here.
namespace media::cataloging {

// Process-wide: tells which volume holds a path.
class device_manager {
public:
    virtual ~device_manager() = default;

    // The file-system UUID of the mount holding the path; empty when it has
    // none (tmpfs, overlay, network mounts) or the path cannot be read.
    virtual cutl::dual_string volume_name(const std::string& path) = 0;

    static void create_instance();
    static void destroy_instance();
    static std::shared_ptr<device_manager> instance();
};

// Process-wide: follows mounts and device arrivals on the main loop once
// started.
class device_watcher {
public:
    explicit device_watcher(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log)) {}
    virtual ~device_watcher() = default;

    virtual void activate() {}
    virtual void deactivate() {}

    // Makes the watcher with the channel and activates it, unless it exists.
    static void create_instance(std::shared_ptr<cutl::log_channel> log);
    // Deactivates and releases it.
    static void destroy_instance();
    static std::shared_ptr<device_watcher> instance();

protected:
    std::shared_ptr<cutl::log_channel> log_;
};

// What the control socket's creation and close do for the watcher.
void device_watcher_start();
void device_watcher_stop();

}  // namespace media::cataloging
