/*
 * Lists portable devices, opens them and walks their object trees through the backend interfaces
 * in api. The manager hands out pdevice objects, and those opened under the same id while a link
 * is alive share one device_link with its lock. From a pdevice come a content browser, which keeps
 * a stack of listed levels, and a transfer interface whose streams use the same lock. The
 * initialize functions fill process-wide slots that instance() reads, and the release functions
 * empty them; objects already handed out live on through their own references.
 */
#include <wpd/pdevice.hpp>

#include <algorithm>

#include <cutl/log_channel.hpp>
#include <wpd/names.hpp>
#include <wpd/types.hpp>

#include "device_link.hpp"

namespace media::wpd {

namespace {

using detail::device_link;

// Every call through the transfer interface holds the device's I/O lock.
class locked_stream final : public api::object_stream {
public:
    locked_stream(std::shared_ptr<device_link> link, std::unique_ptr<api::object_stream> inner)
        : link_(std::move(link)), inner_(std::move(inner))
    {
    }
    // The inner stream must go under the lock, as its destruction may reach the device. The lock
    // ends with this body, before link_ is destroyed; that matters when link_ is the last
    // reference, because ~device_link takes the same non-recursive mutex.
    ~locked_stream() override
    {
        std::lock_guard lock(link_->io);
        inner_.reset();
    }

    // The lock covers one read and not the whole transfer, so other calls to the device can run
    // between two chunks.
    api::hresult read(void* buffer, std::uint32_t length, std::uint32_t& done) override
    {
        std::lock_guard lock(link_->io);
        return inner_->read(buffer, length, done);
    }

private:
    std::shared_ptr<device_link> link_;
    std::unique_ptr<api::object_stream> inner_;
};

// Wraps the backend's transfer interface so that the streams it gives out are locked as well. The
// wrapper and each stream hold link_, which keeps the device open for as long as one of them
// exists.
class locked_resources final : public api::resources {
public:
    locked_resources(std::shared_ptr<device_link> link, std::shared_ptr<api::resources> inner)
        : link_(std::move(link)), inner_(std::move(inner))
    {
    }
    ~locked_resources() override
    {
        std::lock_guard lock(link_->io);
        inner_.reset();
    }

    api::hresult get_stream(const std::u16string& object_id, std::uint32_t& optimal_size,
                            std::unique_ptr<api::object_stream>& stream) override
    {
        std::unique_ptr<api::object_stream> inner;
        api::hresult result;
        {
            std::lock_guard lock(link_->io);
            result = inner_->get_stream(object_id, optimal_size, inner);
        }
        // Done after the lock is released: the caller's old stream may be a locked_stream of this
        // device, and its destructor would wait forever on a mutex this thread already holds.
        stream.reset();
        if (inner) stream = std::make_unique<locked_stream>(link_, std::move(inner));
        return result;
    }

private:
    std::shared_ptr<device_link> link_;
    std::shared_ptr<api::resources> inner_;
};

// Asked for on every object that is read, folders included; enough to name it and to decide
// whether the walk goes into it.
const std::vector<api::property> object_keys = {api::property::parent_id, api::property::name,
                                                api::property::content_type, api::property::is_hidden,
                                                api::property::is_system};

// Asked for in a second call, and by the walk only for objects of kind_content, so folders cost
// one round trip fewer.
const std::vector<api::property> file_keys = {api::property::date_created,       api::property::date_modified,
                                              api::property::date_authored,      api::property::original_file_name,
                                              api::property::size,               api::property::format};

// Gives null both when the key is absent and when its value has another type, so callers treat the
// two alike. The pointer refers into values and lasts no longer than it.
template <class T>
const T* value_of(const api::property_values& values, api::property key)
{
    const auto it = values.values.find(key);
    return it == values.values.end() ? nullptr : std::get_if<T>(&it->second);
}

const char* key_name(api::property key)
{
    switch (key) {
    case api::property::parent_id: return "WPD_OBJECT_PARENT_ID";
    case api::property::name: return "WPD_OBJECT_NAME";
    case api::property::content_type: return "WPD_OBJECT_CONTENT_TYPE";
    case api::property::is_hidden: return "WPD_OBJECT_ISHIDDEN";
    case api::property::is_system: return "WPD_OBJECT_ISSYSTEM";
    case api::property::date_created: return "WPD_OBJECT_DATE_CREATED";
    case api::property::date_modified: return "WPD_OBJECT_DATE_MODIFIED";
    case api::property::date_authored: return "WPD_OBJECT_DATE_AUTHORED";
    case api::property::original_file_name: return "WPD_OBJECT_ORIGINAL_FILE_NAME";
    case api::property::size: return "WPD_OBJECT_SIZE";
    case api::property::format: return "WPD_OBJECT_FORMAT";
    }
    return "";
}

// Reports e_not_found whatever the cause, since value_of does not tell a missing value from one of
// the wrong type.
void log_value_failure(const std::shared_ptr<cutl::log_channel>& log, const char* getter, api::property key)
{
    CUTL_LOG(log, cutl::log_level::error) << "windows portable device " << getter << " " << key_name(key)
                                          << " failed - " << api::error_text(api::e_not_found);
}

// Guards manager_slot and environment_slot. It is not recursive, so code holding it must not call
// an initialize, release or instance function of the manager or the environment.
std::mutex& slots_mutex()
{
    static std::mutex m;
    return m;
}

// Returns a reference to the slot itself, to be used only while slots_mutex is held.
std::shared_ptr<pdevice_manager>& manager_slot()
{
    static std::shared_ptr<pdevice_manager> s;
    return s;
}

std::shared_ptr<environment>& environment_slot()
{
    static std::shared_ptr<environment> s;
    return s;
}

}  // namespace

// Takes the first non-empty of original name, name and object id. The original name is empty when
// it equals the name, so the fallback also covers that case. An original name of "a:b.jpg" gives
// "a~b.jpg".
std::u16string pdevice_object::file_name() const
{
    const cutl::dual_string& source =
        !original_file_name.wide.empty() ? original_file_name : (!name.wide.empty() ? name : object_id);
    return sanitize_file_name(source.wide);
}

// ---- pdevice ----

pdevice::pdevice(std::shared_ptr<cutl::log_channel> log, cutl::dual_string id, std::shared_ptr<device_link> link)
    : log_(std::move(log)), id_(std::move(id)), link_(std::move(link))
{
}

pdevice::~pdevice() = default;

// Each call makes a new browser with a walk of its own, so two browsers of one device do not
// disturb each other's position; they share only the link and its lock.
std::shared_ptr<pdevice_content> pdevice::content()
{
    if (!link_ || !link_->device) return nullptr;
    return std::make_shared<pdevice_content>(log_, id_, link_);
}

// On failure resources is left null, also when the caller passed in an older interface.
cutl::status_code pdevice::transfer(std::shared_ptr<api::resources>& resources)
{
    resources.reset();
    if (!link_ || !link_->device) return cutl::status_failure;
    std::shared_ptr<api::resources> inner;
    api::hresult result;
    {
        std::lock_guard lock(link_->io);
        result = link_->device->transfer(inner);
    }
    // A call that reports success but delivers no interface counts as failed and is logged as
    // e_pointer, since its own result would read as success.
    if (api::failed(result) || !inner) {
        CUTL_LOG(log_, cutl::log_level::error)
            << "windows portable device Transfer failed - " << api::error_text(api::failed(result) ? result : api::e_pointer);
        return cutl::status_failure;
    }
    resources = std::make_shared<locked_resources>(link_, std::move(inner));
    return cutl::status_success;
}

// ---- pdevice_content ----

pdevice_content::pdevice_content(std::shared_ptr<cutl::log_channel> log, cutl::dual_string device_id,
                                 std::shared_ptr<device_link> link)
    : log_(std::move(log)), device_id_(std::move(device_id)), link_(std::move(link)),
      types_(pdevice_types::instance())
{
    // Outside the module (a tool, a test) the browser keeps tables of its own.
    if (!types_) types_ = std::make_shared<pdevice_types>(log_);
}

pdevice_content::~pdevice_content() = default;

void pdevice_content::log_failure(const char* method, api::hresult result)
{
    CUTL_LOG(log_, cutl::log_level::error) << "windows portable device " << method << " failed - "
                                           << api::error_text(result);
}

// Lists the children of parent and pushes them as a new level on stack_. It does not take mutex_;
// begin_walk and next_object hold it around the calls made from here.
cutl::status_code pdevice_content::enum_objects(const std::u16string& parent)
{
    if (parent.empty()) return cutl::status_failure;
    std::unique_ptr<api::object_enumerator> children;
    api::hresult result;
    {
        std::lock_guard lock(link_->io);
        result = link_->device->enum_objects(parent, children);
    }
    if (api::failed(result) || !children) {
        log_failure("EnumObjects", api::failed(result) ? result : api::e_pointer);
        return cutl::status_failure;
    }
    // Filled apart from stack_ and pushed only when complete, so a failed listing leaves the stack
    // as it was.
    level fresh;
    for (;;) {
        const std::size_t before = fresh.ids.size();
        {
            // Locked per batch, so a long listing lets other calls to the device in between.
            std::lock_guard lock(link_->io);
            result = children->next(batch, fresh.ids);
        }
        if (api::failed(result)) {
            // A listing that broke part way is not the whole listing.
            log_failure("Next", result);
            return cutl::status_failure;
        }
        // Any result but s_ok, or a batch that is not full, ends the listing. With exactly two
        // full batches a third call is needed, which adds nothing and ends it.
        if (result != api::s_ok || fresh.ids.size() - before != batch) break;
    }
    {
        std::lock_guard lock(link_->io);
        children.reset();
    }
    stack_.push_back(std::move(fresh));
    return cutl::status_success;
}

cutl::status_code pdevice_content::storage_ids(std::vector<std::u16string>& ids)
{
    api::hresult result;
    {
        std::lock_guard lock(link_->io);
        result = link_->device->storage_objects(ids);
    }
    if (api::failed(result)) {
        log_failure("GetFunctionalObjects", result);
        return cutl::status_failure;
    }
    return cutl::status_success;
}

// Returns null only for an empty id or when the whole query fails. A single missing property is
// logged and its field keeps its default, so one gap does not cost the caller the object.
pdevice_object_ptr pdevice_content::read_object(const std::u16string& id)
{
    if (id.empty()) return nullptr;
    api::property_values values;
    api::hresult result;
    {
        std::lock_guard lock(link_->io);
        result = link_->device->get_values(id, object_keys, values);
    }
    if (api::failed(result)) {
        log_failure("GetValues", result);
        return nullptr;
    }
    auto object = std::make_shared<pdevice_object>();
    object->object_id = cutl::dual_string(id);
    if (const auto* parent = value_of<std::u16string>(values, api::property::parent_id))
        object->parent_id = cutl::dual_string(*parent);
    else
        log_value_failure(log_, "GetStringValue", api::property::parent_id);
    if (const auto* type = value_of<api::guid>(values, api::property::content_type))
        types_->content_kind(*type, object->kind);
    else
        log_value_failure(log_, "GetGuidValue", api::property::content_type);
    if (const auto* name = value_of<std::u16string>(values, api::property::name))
        object->name = cutl::dual_string(*name);
    else
        log_value_failure(log_, "GetStringValue", api::property::name);
    // Position 0 shows hidden and position 1 system, with '-' for a plain no. A device that
    // reports neither is not logged, and the characters keep their defaults.
    if (const auto* hidden = value_of<bool>(values, api::property::is_hidden)) object->attributes[0] = *hidden ? 'h' : '-';
    if (const auto* system = value_of<bool>(values, api::property::is_system)) object->attributes[1] = *system ? 's' : '-';
    return object;
}

// Fills in what read_object left open and expects object.name to be set already, as the original
// name is compared with it. If the query fails, object is not changed.
cutl::status_code pdevice_content::read_file_properties(const std::u16string& id, pdevice_object& object)
{
    api::property_values values;
    api::hresult result;
    {
        std::lock_guard lock(link_->io);
        result = link_->device->get_values(id, file_keys, values);
    }
    if (api::failed(result)) {
        log_failure("GetValues", result);
        return cutl::status_failure;
    }
    if (const auto* size = value_of<std::uint64_t>(values, api::property::size))
        object.size = *size;
    else
        log_value_failure(log_, "GetUnsignedLargeIntegerValue", api::property::size);
    for (const auto key : {api::property::date_created, api::property::date_modified}) {
        auto& field = key == api::property::date_created ? object.date_created : object.date_modified;
        const auto* text = value_of<api::date_text>(values, key);
        // A default ptime is not_a_date_time, so a missing text and an unreadable one both end in
        // the is_special branch and leave the field alone.
        const auto time = text ? parse_device_date(text->text) : boost::posix_time::ptime();
        if (time.is_special())
            log_value_failure(log_, "GetValue", key);
        else
            field = time;
    }
    if (const auto* original = value_of<std::u16string>(values, api::property::original_file_name)) {
        // Stored only when it differs from the name; file_name() falls back to the name otherwise.
        if (*original != object.name.wide) object.original_file_name = cutl::dual_string(*original);
    } else {
        log_value_failure(log_, "GetStringValue", api::property::original_file_name);
    }
    if (const auto* format = value_of<api::guid>(values, api::property::format))
        types_->mime_type(*format, object.mime_type);
    else
        log_value_failure(log_, "GetGuidValue", api::property::format);
    return cutl::status_success;
}

// Advances the walk by one object, depth first, giving a folder before its children. Success with
// a null object means the walk is over. On failure object may still hold the folder whose children
// could not be listed. The caller must hold mutex_.
cutl::status_code pdevice_content::next(std::size_t limit, pdevice_object_ptr& object)
{
    object.reset();
    for (;;) {
        while (!stack_.empty() && stack_.back().cursor >= stack_.back().ids.size()) stack_.pop_back();
        if (stack_.empty()) return cutl::status_success;
        level& top = stack_.back();
        const std::u16string id = top.ids[top.cursor++];
        // A tree that loops back, or lists an object twice, is walked once.
        if (!seen_.insert(id).second) {
            CUTL_LOG(log_, cutl::log_level::warning)
                << "windows portable device object met twice, not walked again: " << cutl::encoding::to_utf8(id);
            continue;
        }
        // Taken before enum_objects pushes a level: 1 for objects of the starting level, 2 for
        // their children.
        const std::size_t depth = stack_.size();
        object = read_object(id);
        // An object that cannot be read breaks the walk: the caller must not
        // take what came before it for the whole tree.
        if (!object) return cutl::status_failure;
        // A file whose further properties cannot be read is still returned, with those fields at
        // their defaults; the failure is in the log and does not stop the walk.
        if (object->kind == kind_content) {
            (void)read_file_properties(id, *object);
            return cutl::status_success;
        }
        // At the limit a folder is returned but its children are not listed, so the stack does not
        // grow.
        if (depth >= limit) return cutl::status_success;
        if (depth >= max_depth) {
            CUTL_LOG(log_, cutl::log_level::error) << "windows portable device tree deeper than " << max_depth
                                                   << " levels at " << object->object_id.narrow;
            return cutl::status_failure;
        }
        // Lists the children now, so the next call starts with the first of them; the rest of this
        // level waits below on the stack.
        return enum_objects(id);
    }
}

// Lists a single level: an empty folder id stands for the children of the device object,
// start_folder for the storages, and other ids for that folder's children. Results are appended to
// objects. If the level cannot be opened objects is cleared, while a failure later on leaves what
// was read so far, so the status must be checked.
cutl::status_code pdevice_content::begin_walk(const cutl::dual_string& folder, std::vector<pdevice_object_ptr>& objects)
{
    std::lock_guard lock(mutex_);
    stack_.clear();
    seen_.clear();
    cutl::status_code status = cutl::status_success;
    if (folder.narrow.empty()) {
        status = enum_objects(std::u16string(u"DEVICE"));
    } else if (folder.narrow == start_folder) {
        level storages;
        // The storages are the level themselves and need no enum_objects. A device that reports
        // none is listed from its root object instead.
        status = storage_ids(storages.ids);
        if (status.ok()) {
            if (!storages.ids.empty())
                stack_.push_back(std::move(storages));
            else
                status = enum_objects(std::u16string(u"DEVICE"));
        }
    } else {
        status = enum_objects(folder.wide);
    }
    if (status.failed() || stack_.empty()) {
        objects.clear();
        return status;
    }
    objects.reserve(objects.size() + stack_.back().ids.size());
    for (;;) {
        pdevice_object_ptr object;
        // The limit equals the current depth, here 1, so next() does not descend. When the level
        // is used up it is popped and object stays null, which ends the loop.
        status = next(stack_.size(), object);
        if (status.failed() || !object) break;
        objects.push_back(std::move(object));
    }
    return status;
}

cutl::status_code pdevice_content::rewind(std::vector<pdevice_object_ptr>& objects)
{
    return begin_walk(cutl::dual_string(start_folder), objects);
}

// Sets up a walk for next_object without returning anything yet. Unlike begin_walk, it puts the
// device object or the folder itself on the stack, so that object comes out first and its children
// follow.
cutl::status_code pdevice_content::storages(const cutl::dual_string& folder)
{
    std::lock_guard lock(mutex_);
    stack_.clear();
    seen_.clear();
    level root;
    cutl::status_code status = cutl::status_success;
    if (folder.narrow.empty()) {
        root.ids.emplace_back(u"DEVICE");
    } else if (folder.narrow == start_folder) {
        status = storage_ids(root.ids);
        // With no storage ids the walk starts at the device object, even if the query failed; the
        // returned status still carries that failure.
        if (root.ids.empty()) root.ids.emplace_back(u"DEVICE");
    } else {
        root.ids.push_back(folder.wide);
    }
    stack_.push_back(std::move(root));
    return status;
}

// The large limit lets the walk go down into folders, where begin_walk stays on one level. Call
// storages() first: on an empty stack this returns success and a null object.
cutl::status_code pdevice_content::next_object(pdevice_object_ptr& object)
{
    std::lock_guard lock(mutex_);
    return next(0x7fffffff, object);
}

// ---- pdevice_manager ----

struct pdevice_manager::open_slot {
    std::mutex mutex;  // one open of this id at a time
    // Weak, so the slot does not keep the device open. Once the last pdevice, browser, transfer
    // interface and stream are gone the link expires, and the next open() goes to the backend
    // again.
    std::weak_ptr<device_link> link;
};

pdevice_manager::pdevice_manager(std::shared_ptr<cutl::log_channel> log, std::shared_ptr<api::device_manager> backend)
    : log_(std::move(log)), backend_(std::move(backend))
{
    client_.name = u"vavadaro";
    client_.major = 1;
    client_.security_quality_of_service = api::security_impersonation;
    // Devices are only ever opened to read.
    client_.desired_access = api::generic_read;
}

pdevice_manager::~pdevice_manager() = default;

void pdevice_manager::log_failure(const char* method, api::hresult result)
{
    CUTL_LOG(log_, cutl::log_level::error) << "windows portable device " << method << " failed - "
                                           << api::error_text(result);
}

// Without a backend this succeeds with an empty list, so callers see "no devices" and not an
// error. On failure ids is empty too.
bool pdevice_manager::device_ids(bool refresh, std::vector<std::u16string>& ids)
{
    ids.clear();
    if (!backend_) {
        CUTL_LOG(log_, cutl::log_level::warning) << "windows portable device support is not part of this build";
        return true;
    }
    if (refresh) {
        const api::hresult result = backend_->refresh_device_list();
        if (api::failed(result)) {
            log_failure("RefreshDeviceList", result);
            return false;
        }
    }
    const api::hresult result = backend_->get_devices(ids);
    if (api::failed(result)) {
        log_failure("GetDevices", result);
        ids.clear();
        return false;
    }
    return true;
}

// A failed query gives an empty list, and the devices are then listed without a disk. backend_
// must be set; enumerate calls this only after device_ids has returned ids, which takes a backend.
std::vector<std::shared_ptr<disk_info>> pdevice_manager::query_disks()
{
    std::vector<std::shared_ptr<disk_info>> disks;
    std::vector<api::disk> found;
    const api::hresult result = backend_->get_disks(found);
    if (api::failed(result)) {
        CUTL_LOG(log_, cutl::log_level::error) << "disk query failed - " << api::error_text(result);
        return disks;
    }
    for (const auto& d : found) {
        // An empty pnp id would give an empty match_key, and make_entry would find that in every
        // device id.
        if (d.device_id.empty() || d.pnp_device_id.empty()) continue;
        auto info = std::make_shared<disk_info>();
        info->device_id = cutl::dual_string(d.device_id);
        info->pnp_device_id = cutl::dual_string(d.pnp_device_id);
        info->match_key = cutl::dual_string(normalize_id(d.pnp_device_id));
        CUTL_LOG(log_, cutl::log_level::info) << "disk device found pnpid:" << d.pnp_device_id;
        disks.push_back(std::move(info));
    }
    return disks;
}

// Builds one list entry from the id alone, without opening the device. A name that cannot be read
// is logged and stays empty, and the other names are still asked for.
device_entry pdevice_manager::make_entry(const std::u16string& id, const std::vector<std::shared_ptr<disk_info>>& disks)
{
    device_entry entry;
    if (id.empty()) return entry;
    entry.id = cutl::dual_string(id);
    // The disk belongs to the device if its key occurs anywhere in the device's key; the first
    // match wins. Disk "USBSTOR\DISK\7" has the key "usbstor#disk#7", which is found in a device
    // id such as "x#USBSTOR#disk#7#y".
    const std::string key = normalize_id(entry.id.narrow);
    for (const auto& d : disks) {
        if (key.find(d->match_key.narrow) != std::string::npos) {
            entry.disk = d;
            break;
        }
    }
    // Each row ties a backend call to the field it fills and the name to log, so a further text
    // property takes one more row.
    struct getter {
        const char* method;
        api::hresult (api::device_manager::*call)(const std::u16string&, std::u16string&);
        cutl::dual_string device_entry::*field;
    };
    static constexpr getter getters[] = {
        {"GetDeviceFriendlyName", &api::device_manager::get_device_friendly_name, &device_entry::friendly_name},
        {"GetDeviceDescription", &api::device_manager::get_device_description, &device_entry::description},
        {"GetDeviceManufacturer", &api::device_manager::get_device_manufacturer, &device_entry::manufacturer},
    };
    for (const auto& g : getters) {
        std::u16string text;
        const api::hresult result = ((*backend_).*g.call)(id, text);
        if (api::failed(result))
            log_failure(g.method, result);
        else
            (entry.*g.field) = cutl::dual_string(text);
    }
    CUTL_LOG(log_, cutl::log_level::info) << "windows portable device found name:" << entry.friendly_name.narrow
                                          << " manufacturer:" << entry.manufacturer.narrow;
    return entry;
}

// On failure entries is empty and last_ids_ keeps the list from the last successful query.
cutl::status_code pdevice_manager::enumerate(bool refresh, std::vector<device_entry>& entries)
{
    entries.clear();
    std::vector<std::u16string> ids;
    if (!device_ids(refresh, ids)) return cutl::status_failure;
    CUTL_LOG(log_, cutl::log_level::info) << "windows portable device manager reported " << ids.size() << " devices";
    {
        // mutex_ covers only the copy; the backend calls before and after run without it, so a
        // slow query does not block open().
        std::lock_guard lock(mutex_);
        last_ids_ = ids;
    }
    if (ids.empty()) return cutl::status_success;
    const auto disks = query_disks();
    entries.reserve(ids.size());
    for (const auto& id : ids) {
        if (id.empty()) continue;
        entries.push_back(make_entry(id, disks));
    }
    return cutl::status_success;
}

// Asks the backend anew and replaces last_ids_. The id must match exactly, case included;
// normalize_id plays no part here.
bool pdevice_manager::find(const cutl::dual_string& id, bool refresh)
{
    if (id.wide.empty()) return false;
    std::vector<std::u16string> ids;
    if (!device_ids(refresh, ids)) return false;
    {
        std::lock_guard lock(mutex_);
        last_ids_ = ids;
    }
    return std::find(ids.begin(), ids.end(), id.wide) != ids.end();
}

std::shared_ptr<pdevice> pdevice_manager::open(const cutl::dual_string& id)
{
    std::string failure;
    return open(id, failure);
}

// Returns the device, sharing a link that is still alive or opening a new one. For an empty id or
// a missing backend it returns null with failure left empty, so callers must test the pointer and
// not the text.
std::shared_ptr<pdevice> pdevice_manager::open(const cutl::dual_string& id, std::string& failure)
{
    failure.clear();
    if (id.wide.empty() || !backend_) return nullptr;
    std::shared_ptr<open_slot> slot;
    {
        // mutex_ is held just long enough to find or create the slot. The open itself runs under
        // the slot's own mutex, so a slow device holds up only callers that want the same id.
        std::lock_guard lock(mutex_);
        auto& s = slots_[id.wide];
        if (!s) s = std::make_shared<open_slot>();
        slot = s;
    }
    std::lock_guard opening(slot->mutex);
    // A second caller that waited for the slot gets the link the first one made, and with it the
    // same I/O lock.
    if (auto link = slot->link.lock()) return std::make_shared<pdevice>(log_, id, std::move(link));

    std::shared_ptr<api::device> device;
    const api::hresult result = backend_->open_device(id.wide, client_, device, failure);
    // Tested ahead of the failure branch, so that a device delivered along with this code is used.
    if (result == api::e_already_opened && device) {
        CUTL_LOG(log_, cutl::log_level::warning) << "windows portable device already opened";
    } else if (api::failed(result) || !device) {
        // The backend's own text is kept if it gave one; otherwise the error code supplies it,
        // with e_pointer standing for success without a device.
        if (failure.empty()) failure = api::error_text(api::failed(result) ? result : api::e_pointer);
        CUTL_LOG(log_, cutl::log_level::error) << "windows portable device Open failed - " << failure;
        return nullptr;
    }
    auto link = std::make_shared<device_link>(std::move(device));
    slot->link = link;
    return std::make_shared<pdevice>(log_, id, std::move(link));
}

// The first call wins; later ones return true and change nothing.
bool pdevice_manager::initialize(std::shared_ptr<cutl::log_channel> log, const api::backend_factory& backend)
{
    {
        // Released before the backend starts, so that instance() is not blocked meanwhile. Two
        // threads can therefore both get past this test, which is why the slot is tested again
        // below.
        std::lock_guard lock(slots_mutex());
        if (manager_slot()) return true;
    }
    std::shared_ptr<api::device_manager> made;
    if (backend) {
        // A backend that throws is logged and leaves made empty. The manager is created all the
        // same and reports no devices.
        try {
            made = backend(log);
        } catch (const std::exception& e) {
            CUTL_LOG(log, cutl::log_level::error) << "portable device backend failed to start: " << e.what();
        }
    }
    auto manager = std::make_shared<pdevice_manager>(std::move(log), std::move(made));
    std::lock_guard lock(slots_mutex());
    // If another thread was first, this manager is dropped. It is declared before the lock, so it
    // is destroyed after the mutex is released.
    if (!manager_slot()) manager_slot() = std::move(manager);
    return true;
}

void pdevice_manager::release()
{
    // Declared before the lock and so destroyed after it: if this was the last reference, the
    // manager's destructor runs without slots_mutex held.
    std::shared_ptr<pdevice_manager> gone;
    std::lock_guard lock(slots_mutex());
    gone.swap(manager_slot());
}

// The returned reference keeps the manager alive even if release() runs meanwhile. Null before
// initialize and after release.
std::shared_ptr<pdevice_manager> pdevice_manager::instance()
{
    std::lock_guard lock(slots_mutex());
    return manager_slot();
}

// ---- environment ----

bool environment::initialize(std::shared_ptr<cutl::log_channel> log, const api::backend_factory& backend)
{
    {
        // The scope ends before the calls below because pdevice_manager::initialize takes the same
        // mutex.
        std::lock_guard lock(slots_mutex());
        if (environment_slot()) return true;
        environment_slot() = std::make_shared<environment>(log);
    }
    // The log is copied here and moved only in the last call that needs it.
    pdevice_types::initialize(log);
    pdevice_manager::initialize(std::move(log), backend);
    return true;
}

// Takes things down in the reverse order of initialize: manager, type tables, environment. Does
// nothing when there is no environment, so a second call is harmless.
void environment::shutdown()
{
    if (!instance()) return;
    pdevice_manager::release();
    pdevice_types::release();
    std::shared_ptr<environment> gone;
    // Taken only now, since pdevice_manager::release locks the same mutex.
    std::lock_guard lock(slots_mutex());
    gone.swap(environment_slot());
}

std::shared_ptr<environment> environment::instance()
{
    std::lock_guard lock(slots_mutex());
    return environment_slot();
}

}  // namespace media::wpd
