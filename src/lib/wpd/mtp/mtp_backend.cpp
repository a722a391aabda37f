/*
 * Reads cameras and phones on USB through libmtp and udev, behind the device_manager, device and
 * object_stream interfaces. The factory from backend() makes the manager, whose table of detected
 * devices carries ids built from USB vendor, product and serial; opening one by its id yields an
 * mtp_device. That device turns object ids into libmtp handles, and its folder listings fill a
 * cache from which later property reads and stream opens are answered. Streams keep their device
 * alive and either fetch ranges or read a spooled temporary file. The manager guards its table
 * with a mutex, while an opened device has no lock of its own, so its callers must serialize their
 * calls.
 */
#include "mtp_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <libmtp.h>
#include <libudev.h>

#include <cutl/encoding.hpp>
#include <cutl/log_channel.hpp>
#include <wpd/types.hpp>

namespace media::wpd::mtp {

namespace {

using cutl::encoding::to_utf16;

// Owns one udev context for a scope. The pointer is null when udev_new fails, so users test it
// first; the handle must not be copied, since each destructor drops a reference.
struct udev_handle {
    udev* u = udev_new();
    ~udev_handle()
    {
        if (u) udev_unref(u);
    }
};

// libudev and libmtp answer null for a missing string, which std::string must not be built from.
// The result is a copy, so it outlives the library object that owned the text.
std::string text_or_empty(const char* text) { return text ? text : ""; }

std::string sysattr(udev_device* device, const char* name)
{
    return text_or_empty(udev_device_get_sysattr_value(device, name));
}

// Expects the usb_device node itself, which carries these attributes. The result is empty unless
// vendor and product are both four hex digits; a missing serial only leaves the serial empty.
std::optional<usb_identity> identity_of(udev_device* usb)
{
    return identity_from_attributes(sysattr(usb, "idVendor"), sysattr(usb, "idProduct"), sysattr(usb, "serial"));
}

// What udev tells of one USB device, found by its bus and device numbers.
struct usb_facts {
    // Empty when udev could not be asked, no longer knows the device, or gives malformed vendor or
    // product ids; refresh() then falls back to libmtp's numbers.
    std::optional<usb_identity> identity;
    std::string product;
    std::string manufacturer;
};

// Each early return gives empty facts rather than an error, because the caller has libmtp's own
// data to fall back on.
usb_facts usb_facts_of(unsigned bus, unsigned devnum)
{
    usb_facts facts;
    udev_handle h;
    if (!h.u) return facts;
    udev_enumerate* e = udev_enumerate_new(h.u);
    if (!e) return facts;
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
    // sysfs writes these numbers in plain decimal ("5"), unlike the device node's path, which pads
    // them ("005"); hence std::to_string here and a padded format in usb_node_of.
    udev_enumerate_add_match_sysattr(e, "busnum", std::to_string(bus).c_str());
    udev_enumerate_add_match_sysattr(e, "devnum", std::to_string(devnum).c_str());
    udev_enumerate_scan_devices(e);
    udev_list_entry* first = udev_enumerate_get_list_entry(e);
    // Bus and device number together name one attached device, so the first entry is enough. The
    // list is empty when the device was unplugged after libmtp saw it.
    if (first) {
        if (udev_device* d = udev_device_new_from_syspath(h.u, udev_list_entry_get_name(first))) {
            facts.identity = identity_of(d);
            facts.product = sysattr(d, "product");
            facts.manufacturer = sysattr(d, "manufacturer");
            // A device that reports no product or manufacturer string of its own is named from
            // udev's hardware database instead.
            if (facts.product.empty())
                facts.product = text_or_empty(udev_device_get_property_value(d, "ID_MODEL_FROM_DATABASE"));
            if (facts.manufacturer.empty())
                facts.manufacturer = text_or_empty(udev_device_get_property_value(d, "ID_VENDOR_FROM_DATABASE"));
            udev_device_unref(d);
        }
    }
    // The list entries belong to the enumerator, so it is released only after the last use of
    // them, and before h drops the context.
    udev_enumerate_unref(e);
    return facts;
}

// The process other than this one that has the USB device node open: the
// desktop's own MTP mount, typically.
std::string holder_of(const std::string& node)
{
    // Each numeric entry of /proc is a process, and its fd directory holds one link per open file.
    // Processes whose fd directory cannot be opened, as is usual for those of other users, are
    // passed over, so an empty result means that no holder was seen, not that there is none.
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    std::string holder;
    const std::string self = std::to_string(::getpid());
    while (const dirent* p = ::readdir(proc)) {
        const std::string pid = p->d_name;
        // This process is left out so that a node it has open itself is not reported as another
        // program's hold.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (!dir) continue;
        while (const dirent* f = ::readdir(dir)) {
            char target[256];
            // readlinkat writes no terminator, hence the length passed on to the string_view. The
            // "." and ".." entries are not links and fail here, which skips them. A target cut off
            // at 255 bytes cannot equal the short node path.
            const ssize_t n = ::readlinkat(::dirfd(dir), f->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            if (node == std::string_view(target, static_cast<std::size_t>(n))) {
                // The name is only for the message: when comm cannot be read, the text says
                // "another program" and the pid still identifies it.
                std::string comm;
                if (FILE* c = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
                    char name[64] = {};
                    if (std::fgets(name, sizeof name, c)) comm = name;
                    std::fclose(c);
                }
                while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
                holder = (comm.empty() ? "another program" : comm) + " (pid " + pid + ")";
                break;
            }
        }
        ::closedir(dir);
        // The break above leaves only the loop over one process's files; this one ends the whole
        // scan at the first holder, after that process's directory is closed.
        if (!holder.empty()) break;
    }
    ::closedir(proc);
    return holder;
}

// Bus 1, device 5 gives "/dev/bus/usb/001/005", the form in which the links under /proc name the
// node. holder_of compares the whole text, so the zero padding matters.
std::string usb_node_of(const LIBMTP_raw_device_t& raw)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", raw.bus_location, raw.devnum);
    return node;
}

// Declared ahead because mtp_stream holds a device while mtp_device creates streams;
// mtp_stream::read is defined further down, where mtp_device is complete.
class mtp_device;

// Reads an object in chunks where the device can, else whole into an
// unnamed temporary file first.
class mtp_stream final : public api::object_stream {
public:
    // Takes ownership of spool, which is closed with the stream; -1 means that there is no file
    // and reads go to the device.
    mtp_stream(std::shared_ptr<mtp_device> device, std::uint32_t handle, std::uint64_t size, int spool)
        : device_(std::move(device)), handle_(handle), size_(size), spool_(spool)
    {
    }
    ~mtp_stream() override
    {
        if (spool_ >= 0) ::close(spool_);
    }
    api::hresult read(void* buffer, std::uint32_t length, std::uint32_t& done) override;

private:
    // Keeps the libmtp session open for as long as the stream lives, even when the caller has let
    // go of the device.
    std::shared_ptr<mtp_device> device_;
    std::uint32_t handle_;
    std::uint64_t size_;
    int spool_;
    // Bytes handed out so far, which is also the offset of the next read in both modes.
    std::uint64_t position_ = 0;
};

struct file_facts {
    std::uint32_t storage = 0;
    // Handle of the containing folder; 0 means that the object lies directly in its storage's
    // root.
    std::uint32_t parent = 0;
    std::string name;
    std::uint64_t size = 0;
    // Unix seconds; 0 or less counts as unknown, and get_values then leaves the dates out.
    long long modified = 0;
    // libmtp's own enumeration, not an MTP format code; format_code_of_filetype translates it.
    int filetype = LIBMTP_FILETYPE_UNKNOWN;
};

// One open libmtp session, serving both as the device and as its transfer interface. The caches
// and libmtp's error stack are used without locking, and even get_values may change them, so two
// threads must not be in calls on one device at once.
class mtp_device final : public api::device, public api::resources, public std::enable_shared_from_this<mtp_device> {
public:
    mtp_device(LIBMTP_mtpdevice_t* device, std::string name, std::shared_ptr<cutl::log_channel> log)
        : device_(device), name_(std::move(name)), log_(std::move(log)),
          partial_(LIBMTP_Check_Capability(device, LIBMTP_DEVICECAP_GetPartialObject) != 0)
    {
    }
    // The session passed to the constructor is owned here. Streams and transfer interfaces share
    // ownership of this object, so the release waits for the last of them.
    ~mtp_device() override { LIBMTP_Release_Device(device_); }

    api::hresult storage_objects(std::vector<std::u16string>& ids) override
    {
        if (LIBMTP_Get_Storage(device_, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) return failure("storage list");
        for (auto* s = device_->storage; s; s = s->next) {
            ids.push_back(to_utf16(encode_object_id({object_handle::kind_type::storage, s->id, 0})));
            // Kept for get_values, which answers a storage's name from this map without asking the
            // device. A storage that has not been listed yet gets an empty name there.
            storage_names_[s->id] = text_or_empty(s->StorageDescription);
        }
        return api::s_ok;
    }

    api::hresult enum_objects(const std::u16string& parent, std::unique_ptr<api::object_enumerator>& children) override;

    api::hresult get_values(const std::u16string& object_id, const std::vector<api::property>& keys,
                            api::property_values& values) override;

    api::hresult transfer(std::shared_ptr<api::resources>& out) override
    {
        // shared_from_this needs an object already owned by a shared_ptr, so an mtp_device has to
        // be made with make_shared, as open_device does.
        out = shared_from_this();
        return api::s_ok;
    }

    api::hresult get_stream(const std::u16string& object_id, std::uint32_t& optimal_size,
                            std::unique_ptr<api::object_stream>& stream) override
    {
        stream.reset();
        optimal_size = 0;
        const auto handle = decode_object_id(cutl::encoding::to_utf8(object_id));
        if (!handle || handle->kind != object_handle::kind_type::object) return api::e_not_found;
        file_facts facts;
        // Looked up before any bytes move: an unknown object fails early, and the range reads need
        // the size to know where the object ends.
        if (!facts_of(handle->handle, facts)) return failure("object metadata");
        int spool = -1;
        if (!partial_) {
            // The whole object at once: into an unnamed file, so that a large
            // video does not need its size in memory.
            const char* dir = std::getenv("TMPDIR");
            // O_TMPFILE creates a file without a name in that directory, so nothing has to be
            // deleted: the space is freed when the descriptor closes. The file system must support
            // it, otherwise the open fails and so does the stream. An unset or empty TMPDIR means
            // /tmp.
            spool = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (spool < 0) return api::e_fail;
            // Blocks until the whole object is copied, so without partial reads the time is spent
            // in opening the stream and not in reading it.
            if (LIBMTP_Get_File_To_File_Descriptor(device_, handle->handle, spool, nullptr, nullptr) != 0) {
                ::close(spool);
                return failure("object transfer");
            }
        }
        // A spooled object is read from a local file, where the device has no preferred size to
        // give.
        optimal_size = partial_ ? chunk : 0;
        stream = std::make_unique<mtp_stream>(shared_from_this(), handle->handle, facts.size, spool);
        return api::s_ok;
    }

    api::hresult read_partial(std::uint32_t handle, std::uint64_t offset, std::uint32_t length, void* buffer,
                              std::uint32_t& done)
    {
        // libmtp allocates the block and the caller frees it. It starts as null so that the free
        // on the failure path is harmless when nothing was allocated.
        unsigned char* data = nullptr;
        unsigned int size = 0;
        if (LIBMTP_GetPartialObject(device_, handle, offset, length, &data, &size) != 0) {
            std::free(data);
            return failure("partial read");
        }
        // Clamped to the caller's length so that the copy cannot run past the buffer, however many
        // bytes the device reports.
        done = std::min<std::uint32_t>(size, length);
        if (done) std::memcpy(buffer, data, done);
        std::free(data);
        return api::s_ok;
    }

    // 1 << 20 is 1048576 bytes, suggested to the reader as the size of each range request.
    static constexpr std::uint32_t chunk = 1 << 20;

private:
    // Logs and clears what libmtp noted of the failure.
    api::hresult failure(const char* what)
    {
        std::string text;
        for (auto* e = LIBMTP_Get_Errorstack(device_); e; e = e->next) {
            if (!text.empty()) text += "; ";
            text += text_or_empty(e->error_text);
        }
        // Clearing frees the entries, so their texts are copied first. Without it, the next
        // failure would be logged with this one's reasons as well.
        LIBMTP_Clear_Errorstack(device_);
        CUTL_LOG(log_, cutl::log_level::error) << "libmtp " << what << " failed: " << (text.empty() ? "no reason given" : text);
        return api::e_fail;
    }

    bool facts_of(std::uint32_t handle, file_facts& facts)
    {
        // A hit costs no device call, but tells the facts as they were when the object was last
        // listed or looked up.
        if (const auto it = files_.find(handle); it != files_.end()) {
            facts = it->second;
            return true;
        }
        LIBMTP_file_t* f = LIBMTP_Get_Filemetadata(device_, handle);
        if (!f) return false;
        // The texts are copied into the cache before libmtp's record, which owns them, is
        // destroyed.
        remember(*f);
        LIBMTP_destroy_file_t(f);
        facts = files_[handle];
        return true;
    }

    // Replaces an older entry of the same handle, so listing a folder again refreshes what is
    // known of its objects.
    void remember(const LIBMTP_file_t& f)
    {
        files_[f.item_id] = {f.storage_id, f.parent_id, text_or_empty(f.filename), f.filesize,
                             static_cast<long long>(f.modificationdate), static_cast<int>(f.filetype)};
    }

    LIBMTP_mtpdevice_t* device_;
    std::string name_;
    std::shared_ptr<cutl::log_channel> log_;
    // Settled once when the device is opened; it decides whether get_stream fetches ranges or
    // spools the whole object.
    bool partial_;
    // What listings told of each object, so that reading its properties
    // costs no further round trip.
    std::map<std::uint32_t, file_facts> files_;
    std::map<std::uint32_t, std::string> storage_names_;
};

// Hands out a list that was fetched in full beforehand, so next() makes no device call and cannot
// fail.
class id_list final : public api::object_enumerator {
public:
    explicit id_list(std::vector<std::u16string> ids) : ids_(std::move(ids)) {}
    api::hresult next(std::uint32_t wanted, std::vector<std::u16string>& ids) override
    {
        std::uint32_t n = 0;
        while (n < wanted && position_ < ids_.size()) {
            ids.push_back(ids_[position_++]);
            ++n;
        }
        // With 100 ids asked for 48 at a time, the calls bring 48, 48 and 4, the last with
        // s_false. With 96 ids the second call still says s_ok, and a third brings none with
        // s_false.
        return n == wanted ? api::s_ok : api::s_false;
    }

private:
    std::vector<std::u16string> ids_;
    std::size_t position_ = 0;
};

// The whole level is listed before the enumerator is made, so a broken listing is reported here
// and children is left untouched. The objects' facts are cached on the way, which makes the
// property reads that follow cheap.
api::hresult mtp_device::enum_objects(const std::u16string& parent, std::unique_ptr<api::object_enumerator>& children)
{
    const auto handle = decode_object_id(cutl::encoding::to_utf8(parent));
    if (!handle) return api::e_not_found;
    std::vector<std::u16string> ids;
    if (handle->kind == object_handle::kind_type::device) {
        const api::hresult r = storage_objects(ids);
        if (api::failed(r)) return r;
    } else {
        const std::uint32_t storage = handle->storage;
        // A storage has no handle of its own for its top folder, so libmtp's root constant stands
        // for it.
        const std::uint32_t folder =
            handle->kind == object_handle::kind_type::storage ? LIBMTP_FILES_AND_FOLDERS_ROOT : handle->handle;
        // Must come before the listing: a note left by an earlier call would make an empty folder
        // look like a failed listing.
        LIBMTP_Clear_Errorstack(device_);
        LIBMTP_file_t* list = LIBMTP_Get_Files_And_Folders(device_, storage, folder);
        // An empty folder and a failed listing both give no list; only the
        // latter leaves a note.
        if (!list && LIBMTP_Get_Errorstack(device_)) return failure("folder listing");
        while (list) {
            // Destroying an entry frees its link to the next one too, so the link is saved first.
            LIBMTP_file_t* next = list->next;
            remember(*list);
            ids.push_back(to_utf16(encode_object_id({object_handle::kind_type::object, list->storage_id, list->item_id})));
            LIBMTP_destroy_file_t(list);
            list = next;
        }
    }
    children = std::make_unique<id_list>(std::move(ids));
    return api::s_ok;
}

// Adds the keys it can answer and leaves the others absent, which is not a failure. Only an object
// missing from the cache causes a device call.
api::hresult mtp_device::get_values(const std::u16string& object_id, const std::vector<api::property>& keys,
                                    api::property_values& values)
{
    const auto handle = decode_object_id(cutl::encoding::to_utf8(object_id));
    if (!handle) return api::e_not_found;
    using api::property;
    using kind = object_handle::kind_type;
    // The device and its storages have no file record, so their few properties are made up here:
    // both are functional objects, and a storage's parent is "DEVICE" while the device's parent is
    // empty.
    if (handle->kind != kind::object) {
        const bool device = handle->kind == kind::device;
        for (const auto key : keys) {
            if (key == property::parent_id) values.values[key] = device ? std::u16string() : std::u16string(u"DEVICE");
            if (key == property::name)
                values.values[key] = to_utf16(device ? name_ : storage_names_[handle->storage]);
            if (key == property::content_type) values.values[key] = content_types::functional_object;
            if (key == property::is_hidden || key == property::is_system) values.values[key] = false;
        }
        return api::s_ok;
    }
    file_facts facts;
    if (!facts_of(handle->handle, facts)) return failure("object metadata");
    const std::uint16_t code = format_code_of_filetype(facts.filetype);
    const std::u16string name = to_utf16(facts.name);
    for (const auto key : keys) {
        switch (key) {
        case property::parent_id:
            // For storage 0x00010001, parent 0 gives "s00010001" and parent 0x2A gives
            // "o00010001-0000002A", the same ids that enum_objects hands out for them.
            values.values[key] = to_utf16(facts.parent == 0
                                              ? encode_object_id({kind::storage, facts.storage, 0})
                                              : encode_object_id({kind::object, facts.storage, facts.parent}));
            break;
        case property::name:
        case property::original_file_name: values.values[key] = name; break;
        case property::content_type: values.values[key] = content_type_of_format(code); break;
        // Hidden as on this system: a name that begins with ".".
        case property::is_hidden: values.values[key] = facts.name.starts_with('.'); break;
        case property::is_system: values.values[key] = false; break;
        // The cached record holds only a modification time, so all three dates answer with it, or
        // are absent when it is unknown.
        case property::date_created:
        case property::date_modified:
        case property::date_authored:
            if (facts.modified > 0) values.values[key] = api::date_text{date_text_of(facts.modified)};
            break;
        case property::size: values.values[key] = facts.size; break;
        case property::format: values.values[key] = format_guid(code); break;
        }
    }
    return api::s_ok;
}

// The end is s_ok with done at 0. An object of 2500000 bytes read 1048576 at a time brings
// 1048576, 1048576 and 402848 bytes when the device fills each request, then none.
api::hresult mtp_stream::read(void* buffer, std::uint32_t length, std::uint32_t& done)
{
    done = 0;
    if (spool_ >= 0) {
        // Reading at an explicit offset ignores the descriptor's own position, which the transfer
        // left at the end of the file, so no rewind is needed.
        const ssize_t n = ::pread(spool_, buffer, length, static_cast<off_t>(position_));
        if (n < 0) return api::e_fail;
        done = static_cast<std::uint32_t>(n);
    } else {
        if (position_ >= size_) return api::s_ok;
        // Asks for no bytes past the object's end; the minimum is taken in 64 bits, since the
        // remainder of a large video may not fit in 32.
        const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size_ - position_));
        const api::hresult r = device_->read_partial(handle_, position_, want, buffer, done);
        if (api::failed(r)) return r;
    }
    // Advances by what came, not by what was asked, so after a short answer the next read goes on
    // at the right byte.
    position_ += done;
    return api::s_ok;
}

struct known_device {
    std::u16string id;
    // A copy of libmtp's record, with the bus and device numbers needed to open the device after
    // the detected list has been freed.
    LIBMTP_raw_device_t raw{};
    usb_facts facts;
};

class mtp_manager final : public api::device_manager {
public:
    explicit mtp_manager(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log))
    {
        static std::once_flag once;
        // libmtp's initialization is process-wide, so it runs once however many managers are made.
        std::call_once(once, [] {
            LIBMTP_Set_Debug(0);
            LIBMTP_Init();
        });
    }

    api::hresult refresh_device_list() override
    {
        std::lock_guard lock(mutex_);
        return refresh();
    }

    api::hresult get_devices(std::vector<std::u16string>& ids) override
    {
        std::lock_guard lock(mutex_);
        // Detects only if nothing has been detected yet; after that the table is served as it
        // stands until refresh_device_list or a failed lookup in open_device renews it.
        if (!refreshed_) {
            const api::hresult r = refresh();
            if (api::failed(r)) return r;
        }
        for (const auto& d : devices_) ids.push_back(d.id);
        return api::s_ok;
    }

    api::hresult get_device_friendly_name(const std::u16string& id, std::u16string& text) override
    {
        // The device's own product string, or udev's name for it, comes before the name in
        // libmtp's table; the description uses the table's name alone.
        return describe(id, text, [](const known_device& d) {
            return !d.facts.product.empty() ? d.facts.product : text_or_empty(d.raw.device_entry.product);
        });
    }
    api::hresult get_device_description(const std::u16string& id, std::u16string& text) override
    {
        return describe(id, text, [](const known_device& d) { return text_or_empty(d.raw.device_entry.product); });
    }
    api::hresult get_device_manufacturer(const std::u16string& id, std::u16string& text) override
    {
        return describe(id, text, [](const known_device& d) {
            return !d.facts.manufacturer.empty() ? d.facts.manufacturer : text_or_empty(d.raw.device_entry.vendor);
        });
    }

    api::hresult get_disks(std::vector<api::disk>& disks) override
    {
        udev_handle h;
        if (!h.u) return api::e_fail;
        udev_enumerate* e = udev_enumerate_new(h.u);
        if (!e) return api::e_fail;
        udev_enumerate_add_match_subsystem(e, "block");
        udev_enumerate_add_match_property(e, "DEVTYPE", "disk");
        udev_enumerate_scan_devices(e);
        for (udev_list_entry* l = udev_enumerate_get_list_entry(e); l; l = udev_list_entry_get_next(l)) {
            udev_device* d = udev_device_new_from_syspath(h.u, udev_list_entry_get_name(l));
            // A disk may vanish between the scan and this lookup; it is skipped rather than
            // failing the whole list.
            if (!d) continue;
            // The parent is owned by d.
            if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device")) {
                const auto identity = identity_of(usb);
                const char* node = udev_device_get_devnode(d);
                // The disk's USB identity is encoded just like the device ids, so a disk and a
                // portable device that are the same hardware can be matched by it. Disks that are
                // not on USB never get here.
                if (identity && node) disks.push_back({node, encode_device_id(*identity)});
            }
            udev_device_unref(d);
        }
        udev_enumerate_unref(e);
        return api::s_ok;
    }

    // Access must be exactly generic_read: any further bit is refused before the device is
    // touched. The mutex is held through the whole opening, so listing and opening cannot overlap.
    api::hresult open_device(const std::u16string& id, const api::client_information& client,
                             std::shared_ptr<api::device>& out, std::string& failure) override
    {
        out.reset();
        // Only reading is ever asked of a device.
        if (client.desired_access != api::generic_read) return api::e_access_denied;
        std::lock_guard lock(mutex_);
        const known_device* found = find(id);
        if (!found) {
            (void)refresh();
            // The refresh rebuilt the table, so the entry has to be looked up anew. This lets a
            // device plugged in since the last listing be opened by its id.
            found = find(id);
        }
        if (!found) return api::e_device_not_connected;
        LIBMTP_raw_device_t raw = found->raw;
        // The uncached form does not read the whole object tree at opening, which could take long
        // on a full phone; enum_objects fetches one folder at a time instead.
        LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device_Uncached(&raw);
        if (!device) {
            // libmtp only says that opening failed. An open device node in another process tells a
            // device that is held elsewhere from one that is locked or in the wrong USB mode, and
            // each needs different advice.
            const std::string holder = holder_of(usb_node_of(raw));
            if (!holder.empty()) {
                failure = "the device is held by " + holder +
                          ", the desktop's own mount of it; unmount the device in the file manager (or end that "
                          "program) and try again";
                return api::e_device_in_use;
            }
            failure = "the device did not answer; unlock it, choose \"file transfer\" (MTP) or \"PTP\" on it, "
                      "and try again";
            return api::e_fail;
        }
        const std::string name =
            !found->facts.product.empty() ? found->facts.product : text_or_empty(found->raw.device_entry.product);
        out = std::make_shared<mtp_device>(device, name, log_);
        return api::s_ok;
    }

private:
    // Call with mutex_ held. It empties the table first, so pointers obtained from find() are
    // invalid afterwards.
    api::hresult refresh()
    {
        refreshed_ = true;
        devices_.clear();
        LIBMTP_raw_device_t* raw = nullptr;
        int count = 0;
        const LIBMTP_error_number_t e = LIBMTP_Detect_Raw_Devices(&raw, &count);
        // Having no device is a normal answer: the table stays empty and the call succeeds, with a
        // hint in the log when the USB nodes cannot be read.
        if (e == LIBMTP_ERROR_NO_DEVICE_ATTACHED) {
            CUTL_LOG(log_, cutl::log_level::info)
                << "no portable device found: libmtp sees no MTP or PTP device on USB"
                << (::access("/dev/bus/usb", R_OK) != 0 ? " (the USB device nodes in /dev/bus/usb are not readable here)"
                                                         : "");
            std::free(raw);
            return api::s_ok;
        }
        if (e != LIBMTP_ERROR_NONE) {
            CUTL_LOG(log_, cutl::log_level::error) << "libmtp device detection failed with error " << static_cast<int>(e);
            std::free(raw);
            return api::e_fail;
        }
        for (int i = 0; i < count; ++i) {
            known_device d;
            d.raw = raw[i];
            d.facts = usb_facts_of(raw[i].bus_location, raw[i].devnum);
            // Without udev's facts the id is built from libmtp's vendor and product numbers and an
            // empty serial.
            usb_identity identity = d.facts.identity.value_or(
                usb_identity{raw[i].device_entry.vendor_id, raw[i].device_entry.product_id, {}});
            d.id = to_utf16(encode_device_id(identity));
            devices_.push_back(std::move(d));
        }
        // The raw list is one block; the entry strings belong to libmtp's device table.
        std::free(raw);
        return api::s_ok;
    }

    // The first match wins if two entries share an id, as two devices of one model without serials
    // do. Call with mutex_ held, and use the pointer only until the next refresh.
    const known_device* find(const std::u16string& id) const
    {
        for (const auto& d : devices_)
            if (d.id == id) return &d;
        return nullptr;
    }

    template <class Text>
    api::hresult describe(const std::u16string& id, std::u16string& text, Text what)
    {
        // Held while what() runs, since d points into the table. The table is not refreshed here,
        // so an id that was never listed answers e_device_not_connected.
        std::lock_guard lock(mutex_);
        const known_device* d = find(id);
        if (!d) return api::e_device_not_connected;
        text = to_utf16(what(*d));
        return api::s_ok;
    }

    std::shared_ptr<cutl::log_channel> log_;
    std::mutex mutex_;  // libmtp's detection and this table
    bool refreshed_ = false;
    std::vector<known_device> devices_;
};

}  // namespace

// Builds an identity from sysfs texts. Vendor and product must be exactly four hex digits in
// either case, or there is no identity; the serial may be empty.
std::optional<usb_identity> identity_from_attributes(std::string_view vendor, std::string_view product,
                                                     std::string_view serial)
{
    auto hex4 = [](std::string_view text) -> std::optional<std::uint16_t> {
        if (text.size() != 4) return std::nullopt;
        unsigned value = 0;
        for (const char c : text) {
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (v < 0) return std::nullopt;
            // For "04a9" the value runs 0, 4, 74, 1193, which is 0x04A9. Four digits cannot exceed
            // 0xFFFF, so the narrowing below loses nothing.
            value = value * 16 + static_cast<unsigned>(v);
        }
        return static_cast<std::uint16_t>(value);
    };
    const auto v = hex4(vendor), p = hex4(product);
    if (!v || !p) return std::nullopt;
    // Trailing blanks some devices pad their serial with are not part of it.
    while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\n')) serial.remove_suffix(1);
    return usb_identity{*v, *p, std::string(serial)};
}

// Translates libmtp's file type back into an MTP format code, from which get_values derives both
// the format GUID and the content type. Types not listed, the unknown one included, become
// undefined; folders must map to association to be reported as folders. Bare numbers are codes
// that format_codes has no name for.
std::uint16_t format_code_of_filetype(int filetype)
{
    static const std::map<int, std::uint16_t> codes = {
        {LIBMTP_FILETYPE_FOLDER, format_codes::association}, {LIBMTP_FILETYPE_WAV, format_codes::wave},
        {LIBMTP_FILETYPE_MP3, format_codes::mp3},           {LIBMTP_FILETYPE_WMA, format_codes::wma},
        {LIBMTP_FILETYPE_OGG, 0xB902},                       {LIBMTP_FILETYPE_AUDIBLE, 0xB904},
        {LIBMTP_FILETYPE_MP4, format_codes::mp4},           {LIBMTP_FILETYPE_WMV, 0xB981},
        {LIBMTP_FILETYPE_AVI, format_codes::avi},           {LIBMTP_FILETYPE_MPEG, format_codes::mpeg},
        {LIBMTP_FILETYPE_ASF, format_codes::asf},           {LIBMTP_FILETYPE_JPEG, format_codes::exif_jpeg},
        {LIBMTP_FILETYPE_JFIF, format_codes::jfif},         {LIBMTP_FILETYPE_TIFF, format_codes::tiff},
        {LIBMTP_FILETYPE_BMP, format_codes::bmp},           {LIBMTP_FILETYPE_GIF, format_codes::gif},
        {LIBMTP_FILETYPE_PICT, 0x380A},                      {LIBMTP_FILETYPE_PNG, format_codes::png},
        {LIBMTP_FILETYPE_TEXT, format_codes::text},         {LIBMTP_FILETYPE_HTML, format_codes::html},
        {LIBMTP_FILETYPE_AAC, format_codes::aac},           {LIBMTP_FILETYPE_FLAC, 0xB906},
        {LIBMTP_FILETYPE_MP2, format_codes::mp2},           {LIBMTP_FILETYPE_XML, format_codes::xml},
        {LIBMTP_FILETYPE_JP2, format_codes::jp2},           {LIBMTP_FILETYPE_JPX, format_codes::jpx},
        {LIBMTP_FILETYPE_ALBUM, 0xBA03},                     {LIBMTP_FILETYPE_PLAYLIST, 0xBA05},
    };
    const auto it = codes.find(filetype);
    return it == codes.end() ? format_codes::undefined : it->second;
}

// Writes local time without a zone, as date_text is taken as wall-clock time: 5 March 2024,
// 14:07:09 becomes "20240305T140709". The text is empty when the time cannot be converted.
std::string date_text_of(long long time)
{
    const auto t = static_cast<std::time_t>(time);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
    return text;
}

// Nothing touches libmtp until the returned factory is called, because the manager needs the log
// channel first. Each call makes a separate manager with its own table.
api::backend_factory backend()
{
    return [](std::shared_ptr<cutl::log_channel> log) -> std::shared_ptr<api::device_manager> {
        return std::make_shared<mtp_manager>(std::move(log));
    };
}

}  // namespace media::wpd::mtp
