#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <cutl/encoding.hpp>

namespace boost::asio {
class io_context;
}

namespace cutl {
class log_channel;
}

// Volumes and the device watcher. A volume is the file-system UUID of the
// mount that holds a path, read from /proc/self/mountinfo and udev's
// /dev/disk/by-uuid links; the watcher follows mounts and USB and block
// devices coming and going on the main loop.
namespace media::cataloging {

// One line of /proc/self/mountinfo, its fields unescaped.
struct mount_entry {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string root;         // the folder of the file system mounted here (not "/" for a bind mount)
    std::string mount_point;
    std::string fs_type;
    std::string source;

    bool operator==(const mount_entry&) const = default;
};

// Lines that do not have the form of mountinfo are passed over.
std::vector<mount_entry> parse_mountinfo(std::string_view text);
// The mount whose mount point holds the (canonical) path: the longest one,
// and of several on one mount point the last, which hides the others. Null
// when none does.
const mount_entry* mount_of(const std::vector<mount_entry>& mounts, std::string_view path);
// The name of the link in the by-uuid folder that leads to the device: its
// file-system UUID; empty when none does.
std::string uuid_of_device(const std::string& by_uuid_folder, const std::string& device);
// Mount points that appeared in and went from the list, in list order.
struct mount_changes {
    std::vector<std::string> mounted;
    std::vector<std::string> removed;
};
mount_changes diff_mounts(const std::vector<mount_entry>& before, const std::vector<mount_entry>& after);

// Process-wide: tells which volume holds a path.
class device_manager {
public:
    virtual ~device_manager() = default;

    // The file-system UUID of the mount holding the path; empty when it has
    // none (tmpfs, overlay, network mounts) or the path cannot be read.
    virtual cutl::dual_string volume_name(const std::string& path) = 0;
    virtual void activate() {}
    virtual void deactivate() {}
    // Reads the mounts again.
    virtual void refresh() = 0;
    // Forgets the mounts; the next question reads them again.
    void invalidate();

    static void create_instance();
    static void destroy_instance();
    static std::shared_ptr<device_manager> instance();

protected:
    std::mutex mutex_;
    std::vector<mount_entry> mounts_;
};

// Where a device notification came from.
struct device_event {
    enum class code { arrival, removal, other } event = code::other;
    std::string subsystem;  // "usb" or "block"
    std::string name;       // the device node or its sysfs name
};

// Process-wide: follows mounts and device arrivals on the main loop once
// started.
class device_watcher {
public:
    explicit device_watcher(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log)) {}
    virtual ~device_watcher() = default;

    virtual void activate() {}
    virtual void deactivate() {}
    // Watches on the loop until stop; a watch that cannot be set up is
    // logged and left out.
    virtual void start(boost::asio::io_context& loop);
    virtual void stop();
    // Forgets the volumes and logs "device connected" or "device removed".
    void on_device_change(const device_event& event);
    void on_mounts_change(const mount_changes& changes);

    // Makes the watcher with the channel and activates it, unless it exists.
    static void create_instance(std::shared_ptr<cutl::log_channel> log);
    // Deactivates and releases it.
    static void destroy_instance();
    static std::shared_ptr<device_watcher> instance();

protected:
    std::shared_ptr<cutl::log_channel> log_;

private:
    struct watches;
    std::shared_ptr<watches> watches_;
};

// What the control socket's creation and close do for the watcher.
void device_watcher_start(boost::asio::io_context& loop);
void device_watcher_stop();

}  // namespace media::cataloging
