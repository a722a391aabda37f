#include <mediacat/devices.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

namespace media::cataloging {

namespace {

// Volumes are the file-system UUIDs that udev publishes as links to the
// block devices; a path's volume is the one whose device holds it.
class device_manager_impl final : public device_manager {
public:
    cutl::dual_string volume_name(const std::string& path) override
    {
        struct stat target {};
        if (path.empty() || ::stat(path.c_str(), &target) != 0) return {};
        DIR* const dir = ::opendir("/dev/disk/by-uuid");
        if (!dir) return {};
        std::string found;
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            struct stat device {};
            if (::fstatat(::dirfd(dir), e->d_name, &device, 0) != 0) continue;
            if (S_ISBLK(device.st_mode) && device.st_rdev == target.st_dev) {
                found = e->d_name;
                break;
            }
        }
        ::closedir(dir);
        return found.empty() ? cutl::dual_string() : cutl::dual_string(found);
    }
};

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

void device_manager::create_instance()
{
    std::lock_guard<std::mutex> lock(slots_mutex());
    if (!manager_slot()) manager_slot() = std::make_shared<device_manager_impl>();
}

void device_manager::destroy_instance()
{
    std::shared_ptr<device_manager> gone;
    std::lock_guard<std::mutex> lock(slots_mutex());
    gone.swap(manager_slot());
}

std::shared_ptr<device_manager> device_manager::instance()
{
    std::lock_guard<std::mutex> lock(slots_mutex());
    return manager_slot();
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
    if (gone) gone->deactivate();
}

std::shared_ptr<device_watcher> device_watcher::instance()
{
    std::lock_guard<std::mutex> lock(slots_mutex());
    return watcher_slot();
}

// Mount and device notifications come with the device issue.
void device_watcher_start() {}
void device_watcher_stop() {}

}  // namespace media::cataloging
