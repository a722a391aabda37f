#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include <cutl/encoding.hpp>
#include <cutl/status_code.hpp>
#include <wpd/api.hpp>

namespace cutl {
class log_channel;
}

// The service's portable-device layer over the interface of wpd/api.hpp:
// the process-wide manager that lists devices and opens them, an opened
// device, and the browser of its object tree. Backend failures are logged
// and become status 1, false or an empty pointer; nothing here throws but
// std::bad_alloc.
//
// Locks: the manager's lock guards its own tables and is held only while
// they change, never during a device call; each physical device has one I/O
// lock, held around each single call into it (listing, property read,
// stream open, stream read) and around nothing else. Neither is held while
// any other lock is taken, so they cannot join a cycle with the catalogs'.
namespace media::wpd {

class pdevice_types;

// One disk drive that the system mounts, matched to devices by match_key.
struct disk_info {
    cutl::dual_string device_id;
    cutl::dual_string pnp_device_id;
    cutl::dual_string match_key;
};

// One listed device.
struct device_entry {
    cutl::dual_string id;
    cutl::dual_string friendly_name;
    cutl::dual_string description;
    cutl::dual_string manufacturer;
    // The disk drive the device is also mounted as, or null.
    std::shared_ptr<disk_info> disk;
};

// One object of a device's tree.
struct pdevice_object {
    cutl::dual_string parent_id;
    cutl::dual_string object_id;
    std::int32_t kind = 0;
    cutl::dual_string name;
    std::uint64_t size = 0;
    boost::posix_time::ptime date_created{boost::posix_time::not_a_date_time};
    boost::posix_time::ptime date_modified{boost::posix_time::not_a_date_time};
    // Stored only when it differs from name.
    cutl::dual_string original_file_name;
    std::string mime_type;
    // "h" or "-", then "s" or "-".
    std::string attributes = "--";

    // The original file name, else the name, else the object id, made safe
    // as one file name (sanitize_file_name).
    std::u16string file_name() const;
};

using pdevice_object_ptr = std::shared_ptr<pdevice_object>;

namespace detail {
struct device_link;
}

class pdevice_content;

// One opened device; every pdevice of one id shares the backend device and
// its I/O lock.
class pdevice : public std::enable_shared_from_this<pdevice> {
public:
    pdevice(std::shared_ptr<cutl::log_channel> log, cutl::dual_string id, std::shared_ptr<detail::device_link> link);
    pdevice(const pdevice&) = delete;
    pdevice& operator=(const pdevice&) = delete;
    virtual ~pdevice();

    const cutl::dual_string& id() const noexcept { return id_; }

    // A new browser of the device's objects, with its own walk state.
    std::shared_ptr<pdevice_content> content();
    // The device's transfer interface; every call through it (stream opens
    // and reads) holds the device's I/O lock. On failure resources is empty.
    cutl::status_code transfer(std::shared_ptr<api::resources>& resources);

private:
    std::shared_ptr<cutl::log_channel> log_;
    cutl::dual_string id_;
    std::shared_ptr<detail::device_link> link_;
};

// Browses one device's object tree: one level at a time (begin_walk), or
// depth first one object at a time (storages, then next_object). A listing
// or walk that breaks part way answers status 1, as does a tree deeper than
// max_depth; an object met twice (a device whose tree loops) is passed over.
class pdevice_content {
public:
    static constexpr const char* start_folder = "STORAGE";
    static constexpr std::uint32_t batch = 48;
    static constexpr std::size_t max_depth = 64;

    pdevice_content(std::shared_ptr<cutl::log_channel> log, cutl::dual_string device_id,
                    std::shared_ptr<detail::device_link> link);
    pdevice_content(const pdevice_content&) = delete;
    pdevice_content& operator=(const pdevice_content&) = delete;
    virtual ~pdevice_content();

    // The objects of one level. folder: empty for the children of "DEVICE";
    // "STORAGE" for the storages (the children of "DEVICE" when there are
    // none); any other text is an object id whose children are listed.
    cutl::status_code begin_walk(const cutl::dual_string& folder, std::vector<pdevice_object_ptr>& objects);
    cutl::status_code rewind(std::vector<pdevice_object_ptr>& objects);
    // Sets the root level of a depth-first walk: "DEVICE" for an empty
    // folder, the storages for "STORAGE" ("DEVICE" when none), else the object.
    cutl::status_code storages(const cutl::dual_string& folder);
    // The next object of the walk; null with status 0 at its end.
    cutl::status_code next_object(pdevice_object_ptr& object);

private:
    struct level {
        std::vector<std::u16string> ids;
        std::size_t cursor = 0;
    };

    cutl::status_code enum_objects(const std::u16string& parent);
    cutl::status_code storage_ids(std::vector<std::u16string>& ids);
    pdevice_object_ptr read_object(const std::u16string& id);
    cutl::status_code read_file_properties(const std::u16string& id, pdevice_object& object);
    cutl::status_code next(std::size_t limit, pdevice_object_ptr& object);
    void log_failure(const char* method, api::hresult result);

    std::shared_ptr<cutl::log_channel> log_;
    cutl::dual_string device_id_;
    std::shared_ptr<detail::device_link> link_;
    std::shared_ptr<pdevice_types> types_;
    std::mutex mutex_;
    std::vector<level> stack_;
    // Objects met in this walk.
    std::set<std::u16string> seen_;
};

// The process-wide list of devices.
class pdevice_manager {
public:
    pdevice_manager(std::shared_ptr<cutl::log_channel> log, std::shared_ptr<api::device_manager> backend);
    pdevice_manager(const pdevice_manager&) = delete;
    pdevice_manager& operator=(const pdevice_manager&) = delete;
    virtual ~pdevice_manager();

    // The connected devices, each with the disk it is also mounted as.
    cutl::status_code enumerate(bool refresh, std::vector<device_entry>& entries);
    // Whether a device with exactly this id is connected.
    bool find(const cutl::dual_string& id, bool refresh);
    // Opens the device for reading, or shares the one already open; null on
    // failure, with failure saying why when the backend knows (another
    // program holds the device, and what to do).
    std::shared_ptr<pdevice> open(const cutl::dual_string& id, std::string& failure);
    std::shared_ptr<pdevice> open(const cutl::dual_string& id);

    const std::shared_ptr<cutl::log_channel>& log() const noexcept { return log_; }

    static bool initialize(std::shared_ptr<cutl::log_channel> log, const api::backend_factory& backend);
    static void release();
    static std::shared_ptr<pdevice_manager> instance();

private:
    struct open_slot;

    bool device_ids(bool refresh, std::vector<std::u16string>& ids);
    device_entry make_entry(const std::u16string& id, const std::vector<std::shared_ptr<disk_info>>& disks);
    std::vector<std::shared_ptr<disk_info>> query_disks();
    void log_failure(const char* method, api::hresult result);

    std::shared_ptr<cutl::log_channel> log_;
    std::shared_ptr<api::device_manager> backend_;
    api::client_information client_;
    // The tables: the ids of the last listing and one open slot per id.
    std::mutex mutex_;
    std::vector<std::u16string> last_ids_;
    std::map<std::u16string, std::shared_ptr<open_slot>> slots_;
};

// The module object: makes and releases the types and the manager.
class environment {
public:
    explicit environment(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log)) {}
    environment(const environment&) = delete;
    environment& operator=(const environment&) = delete;
    virtual ~environment() = default;

    static bool initialize(std::shared_ptr<cutl::log_channel> log, const api::backend_factory& backend);
    static void shutdown();
    static std::shared_ptr<environment> instance();

private:
    std::shared_ptr<cutl::log_channel> log_;
};

}  // namespace media::wpd
