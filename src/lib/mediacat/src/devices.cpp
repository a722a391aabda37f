/*
 * Finds the UUID of the volume a path lies on and keeps the mount list behind that answer current.
 * volume_name picks the path's mount from a kept copy of /proc/self/mountinfo, then searches
 * /dev/disk/by-uuid for its device. The watcher waits on an asio loop for mount changes and udev
 * events, and empties the kept copy when volumes or devices come or go, so that the next lookup
 * reads it anew. Manager and watcher are single shared instances under one mutex; each must be
 * created before the functions that fetch it have an effect.
 */
#include <mediacat/devices.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/filesystem/path.hpp>

#include <libudev.h>

#include <cutl/log_channel.hpp>

namespace media::cataloging {

namespace {

// mountinfo writes blank, tab, newline and backslash as \ and three octal digits.
std::string unescape(std::string_view field)
{
    // A backslash without three octal digits after it is kept as it stands. For \040 the sum is 0
    // * 64 + 4 * 8 + 0 = 32, a blank.
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            field.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The digit check comes first because strtoul alone would also take leading blanks, a sign or
// trailing text. On false the value is left as it was.
bool read_number(const std::string& text, std::uint32_t& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

std::string read_mountinfo()
{
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // An empty text parses to an empty list, which volume_name takes as not yet read, so the next
    // call tries again.
    if (fd < 0) return {};
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// A device path as its links resolve, when it exists.
std::string real_path(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    // A path that does not resolve is used as given, so volume_name can still match a file that
    // does not exist to a mount.
    if (!resolved) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

class device_manager_impl final : public device_manager {
public:
    // Resolves links first, since the mount that counts is the one holding the target. Gives an
    // empty name when no mount holds the path or no UUID is found for its device.
    cutl::dual_string volume_name(const std::string& path) override
    {
        if (path.empty()) return {};
        const std::string canonical = real_path(path);
        mount_entry mount;
        {
            std::lock_guard lock(mutex_);
            // An empty list means never read or invalidated; the read happens under the lock, so
            // callers waiting here find it filled.
            if (mounts_.empty()) mounts_ = parse_mountinfo(read_mountinfo());
            const mount_entry* m = mount_of(mounts_, canonical);
            if (!m) return {};
            // Copied because mount_of returns a pointer into mounts_, which invalidate or refresh
            // may change once the lock is gone. The device searches below then run unlocked.
            mount = *m;
        }
        std::string uuid;
        if (mount.source.starts_with("/dev/")) uuid = uuid_of_device("/dev/disk/by-uuid", mount.source);
        // Reached for sources outside /dev/ and also when the search by name found nothing.
        if (uuid.empty()) uuid = uuid_by_number(::makedev(mount.major, mount.minor));
        return uuid.empty() ? cutl::dual_string() : cutl::dual_string(uuid);
    }

    void refresh() override
    {
        // Read before the lock is taken, so lookups are not held up by the file.
        auto mounts = parse_mountinfo(read_mountinfo());
        std::lock_guard lock(mutex_);
        mounts_ = std::move(mounts);
    }

private:
    // File systems whose source names no block device (btrfs subvolumes
    // report the device by number only).
    static std::string uuid_by_number(dev_t number)
    {
        DIR* const dir = ::opendir("/dev/disk/by-uuid");
        if (!dir) return {};
        std::string found;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            struct stat device {};
            // Flags of 0 make fstatat follow the link, so st_rdev is the number of the block
            // device itself and not of the link.
            if (::fstatat(::dirfd(dir), e->d_name, &device, 0) != 0) continue;
            if (S_ISBLK(device.st_mode) && device.st_rdev == number) {
                found = e->d_name;
                break;
            }
        }
        ::closedir(dir);
        return found;
    }
};

// Guards both slots below. It is held just long enough to read or change a slot, while activate,
// deactivate and stop are called after it is released.
std::mutex& slots_mutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<device_manager>& manager_slot()
{
    static std::shared_ptr<device_manager> slot;
    return slot;
}

std::shared_ptr<device_watcher>& watcher_slot()
{
    static std::shared_ptr<device_watcher> slot;
    return slot;
}

}  // namespace

// Splits each line at blanks and drops lines that lack fields or have bad numbers, keeping the
// order of the rest, on which mount_of relies. Unescaping waits until after the split, or a blank
// inside a mount point would break it in two.
std::vector<mount_entry> parse_mountinfo(std::string_view text)
{
    std::vector<mount_entry> mounts;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) f.push_back(word);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        // In "36 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7, so the type
        // is field 8 and the source field 9. The search starts at 6 because the optional fields
        // may number zero or more.
        if (f.size() < 6 || dash + 2 >= f.size()) continue;
        mount_entry m;
        const auto colon = f[2].find(':');
        if (!read_number(f[0], m.id) || !read_number(f[1], m.parent) || colon == std::string::npos ||
            !read_number(f[2].substr(0, colon), m.major) || !read_number(f[2].substr(colon + 1), m.minor))
            continue;
        m.root = unescape(f[3]);
        m.mount_point = unescape(f[4]);
        m.fs_type = unescape(f[dash + 1]);
        m.source = unescape(f[dash + 2]);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// Picks the longest mount point that holds the path, or null. The pointer is into mounts and lasts
// only as long as that list is unchanged.
const mount_entry* mount_of(const std::vector<mount_entry>& mounts, std::string_view path)
{
    const mount_entry* best = nullptr;
    for (const auto& m : mounts) {
        const std::string_view point = m.mount_point;
        // The slash check keeps whole names apart: /media/usb holds /media/usb/a but not
        // /media/usb2/a. The root needs its own case, as the character after its slash is normally
        // the start of a name.
        const bool holds = point == "/" ? path.starts_with('/')
                                        : path == point || (path.starts_with(point) && path[point.size()] == '/');
        // The last of equal mount points is the one on top.
        if (holds && (!best || point.size() >= best->mount_point.size())) best = &m;
    }
    return best;
}

// Compares the target of each link in the folder with the device and returns the name of the first
// link that fits, empty when none does.
std::string uuid_of_device(const std::string& by_uuid_folder, const std::string& device)
{
    namespace fs = boost::filesystem;
    DIR* const dir = ::opendir(by_uuid_folder.c_str());
    if (!dir) return {};
    const std::string wanted = real_path(device);
    std::string found;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        // readlinkat writes no terminating zero, so the length comes from n.
        fs::path link(std::string(target, static_cast<std::size_t>(n)));
        // A target such as ../../sdb1 is relative to the folder of the link:
        // /dev/disk/by-uuid/../../sdb1 normalizes to /dev/sdb1.
        if (link.is_relative()) link = fs::path(by_uuid_folder) / link;
        const std::string resolved = link.lexically_normal().string();
        // The text comparisons come first and spare a file system lookup. The last one covers a
        // device and a link that reach the same node by different names.
        if (resolved == device || resolved == wanted || real_path(resolved) == wanted) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Two entries are the same mount when mount point, source and root agree; ids and options do not
// count. If /mnt changes from /dev/sdb1 to /dev/sdc1, it is listed both as mounted and as removed.
mount_changes diff_mounts(const std::vector<mount_entry>& before, const std::vector<mount_entry>& after)
{
    auto listed = [](const std::vector<mount_entry>& list, const mount_entry& m) {
        for (const auto& other : list)
            if (other.mount_point == m.mount_point && other.source == m.source && other.root == m.root) return true;
        return false;
    };
    mount_changes changes;
    for (const auto& m : after)
        if (!listed(before, m)) changes.mounted.push_back(m.mount_point);
    for (const auto& m : before)
        if (!listed(after, m)) changes.removed.push_back(m.mount_point);
    return changes;
}

// Only drops the list; the next volume_name reads it again, so a burst of events costs no reads by
// itself.
void device_manager::invalidate()
{
    std::lock_guard lock(mutex_);
    mounts_.clear();
}

// Does nothing when an instance exists. Check and assignment share one lock, so two callers at
// once cannot make two.
void device_manager::create_instance()
{
    std::shared_ptr<device_manager> made;
    {
        std::lock_guard<std::mutex> lock(slots_mutex());
        if (manager_slot()) return;
        made = manager_slot() = std::make_shared<device_manager_impl>();
    }
    made->activate();
}

void device_manager::destroy_instance()
{
    std::shared_ptr<device_manager> gone;
    {
        std::lock_guard<std::mutex> lock(slots_mutex());
        // Takes the instance out of the slot under the lock and deactivates it outside. Callers
        // that fetched it earlier keep it alive through their own pointer.
        gone.swap(manager_slot());
    }
    if (gone) gone->deactivate();
}

std::shared_ptr<device_manager> device_manager::instance()
{
    std::lock_guard<std::mutex> lock(slots_mutex());
    return manager_slot();
}

// The two watches on the main loop: udev's device events and mountinfo's
// change notices (POLLPRI).
struct device_watcher::watches : std::enable_shared_from_this<watches> {
    watches(device_watcher& owner, boost::asio::io_context& loop) : owner(owner), mounts_fd(loop), udev_fd(loop) {}
    ~watches()
    {
        boost::system::error_code ignored;
        mounts_fd.close(ignored);
        // The socket belongs to the monitor, which closes it when unreferenced. Releasing it first
        // keeps the descriptor object from closing it a second time.
        if (udev_fd.is_open()) udev_fd.release();
        if (monitor) udev_monitor_unref(monitor);
        if (u) udev_unref(u);
    }

    void arm_mounts()
    {
        // A wait fires once, so the handler arms the next one itself. It holds a shared pointer to
        // the watches, which keeps them alive until a cancelled wait has also been delivered.
        mounts_fd.async_wait(boost::asio::posix::stream_descriptor::wait_error,
                             [self = shared_from_this()](const boost::system::error_code& ec) {
                                 // A wait that completed just before the cancel arrives without an
                                 // error; stopped then keeps it away from the owner, which may be
                                 // gone.
                                 if (ec || self->stopped) return;
                                 auto now = parse_mountinfo(read_mountinfo());
                                 self->owner.on_mounts_change(diff_mounts(self->mounts, now));
                                 // Replaces the snapshot after the comparison, so each change is
                                 // reported against the state last seen.
                                 self->mounts = std::move(now);
                                 self->arm_mounts();
                             });
    }

    void arm_udev()
    {
        udev_fd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               if (ec || self->stopped) return;
                               // The monitor's socket does not block: this ends when it is drained.
                               while (udev_device* d = udev_monitor_receive_device(self->monitor)) {
                                   const char* action = udev_device_get_action(d);
                                   const char* subsystem = udev_device_get_subsystem(d);
                                   const char* node = udev_device_get_devnode(d);
                                   // Devices without a node in /dev are named by their sysname.
                                   const char* name = node ? node : udev_device_get_sysname(d);
                                   device_event event;
                                   const std::string_view a = action ? action : "";
                                   // Other actions, such as change, become other, which
                                   // on_device_change ignores.
                                   event.event = a == "add"      ? device_event::code::arrival
                                                 : a == "remove" ? device_event::code::removal
                                                                 : device_event::code::other;
                                   event.subsystem = subsystem ? subsystem : "";
                                   event.name = name ? name : "";
                                   // The action, subsystem and name strings belong to the device,
                                   // so they are copied into the event before this.
                                   udev_device_unref(d);
                                   self->owner.on_device_change(event);
                               }
                               self->arm_udev();
                           });
    }

    device_watcher& owner;
    boost::asio::posix::stream_descriptor mounts_fd;
    boost::asio::posix::stream_descriptor udev_fd;
    udev* u = nullptr;
    udev_monitor* monitor = nullptr;
    std::vector<mount_entry> mounts;
    // A plain bool without a lock: stop() must not run at the same time as a handler on another
    // thread.
    bool stopped = false;
};

void device_watcher::start(boost::asio::io_context& loop)
{
    // A second start replaces the running watches instead of adding to them.
    stop();
    auto w = std::make_shared<watches>(*this, loop);
    // Opened before the snapshot is read, so a mount made between the two still wakes the wait.
    // This descriptor is only waited on; read_mountinfo opens its own each time.
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        w->mounts_fd.assign(fd);
        w->mounts = parse_mountinfo(read_mountinfo());
        w->arm_mounts();
    } else {
        CUTL_LOG(log_, cutl::log_level::warning) << "mounts are not watched: /proc/self/mountinfo cannot be read";
    }
    w->u = udev_new();
    w->monitor = w->u ? udev_monitor_new_from_netlink(w->u, "udev") : nullptr;
    // The filters are set before receiving is enabled, so no unwanted events queue up. An event
    // passes if it fits either one; block has no device type, which lets in disks and partitions
    // alike. Failure here leaves the mount watch running.
    if (w->monitor && udev_monitor_filter_add_match_subsystem_devtype(w->monitor, "usb", "usb_device") >= 0 &&
        udev_monitor_filter_add_match_subsystem_devtype(w->monitor, "block", nullptr) >= 0 &&
        udev_monitor_enable_receiving(w->monitor) >= 0) {
        w->udev_fd.assign(udev_monitor_get_fd(w->monitor));
        w->arm_udev();
    } else {
        CUTL_LOG(log_, cutl::log_level::warning) << "device arrivals are not watched: no udev monitor";
    }
    watches_ = std::move(w);
}

void device_watcher::stop()
{
    if (!watches_) return;
    // Set before the cancels, so that handlers already queued see it. The reset drops only this
    // share; the watches go once their handlers have run.
    watches_->stopped = true;
    boost::system::error_code ignored;
    watches_->mounts_fd.cancel(ignored);
    watches_->udev_fd.cancel(ignored);
    watches_.reset();
}

void device_watcher::on_device_change(const device_event& event)
{
    if (event.event == device_event::code::other) return;
    if (const auto manager = device_manager::instance()) manager->invalidate();
    CUTL_LOG(log_, cutl::log_level::info) << (event.event == device_event::code::arrival ? "device connected" : "device removed")
                                          << (event.name.empty() ? "" : ": ") << event.subsystem
                                          << (event.name.empty() ? "" : " ") << event.name;
}

void device_watcher::on_mounts_change(const mount_changes& changes)
{
    // mountinfo also signals changes that diff_mounts does not count, such as new mount options;
    // these leave the kept list alone.
    if (changes.mounted.empty() && changes.removed.empty()) return;
    if (const auto manager = device_manager::instance()) manager->invalidate();
    for (const auto& m : changes.mounted) CUTL_LOG(log_, cutl::log_level::info) << "volume mounted: " << m;
    for (const auto& m : changes.removed) CUTL_LOG(log_, cutl::log_level::info) << "volume removed: " << m;
}

void device_watcher::create_instance(std::shared_ptr<cutl::log_channel> log)
{
    std::shared_ptr<device_watcher> made;
    {
        std::lock_guard<std::mutex> lock(slots_mutex());
        if (watcher_slot()) return;
        made = std::make_shared<device_watcher>(std::move(log));
        watcher_slot() = made;
    }
    made->activate();
}

void device_watcher::destroy_instance()
{
    std::shared_ptr<device_watcher> gone;
    {
        std::lock_guard<std::mutex> lock(slots_mutex());
        gone.swap(watcher_slot());
    }
    if (gone) {
        // Ends the waits while the watcher still exists, because their handlers refer to it by
        // plain reference.
        gone->stop();
        gone->deactivate();
    }
}

std::shared_ptr<device_watcher> device_watcher::instance()
{
    std::lock_guard<std::mutex> lock(slots_mutex());
    return watcher_slot();
}

// Does nothing before create_instance or after destroy_instance. The local pointer keeps the
// watcher alive during the call even if another thread destroys the instance.
void device_watcher_start(boost::asio::io_context& loop)
{
    if (const auto watcher = device_watcher::instance()) watcher->start(loop);
}

void device_watcher_stop()
{
    if (const auto watcher = device_watcher::instance()) watcher->stop();
}

}  // namespace media::cataloging
