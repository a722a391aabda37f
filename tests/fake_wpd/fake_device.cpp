/*
 * Serves scripted portable devices from memory, filled from a JSON document or by direct calls
 * from a test. A universe keeps one shared state per plugged device; opening a device hands out an
 * object that shares this state, and listing, property reads and transfers go through that object.
 * Unplugging marks the state as disconnected instead of deleting it, so handles that are already
 * open start to answer with errors. The universe's mutex guards the device list and each state has
 * its own; where both are needed, the universe's is taken first. Faults come from fields of the
 * nodes and from counters that run down.
 */
#include "fake_device.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <cutl/encoding.hpp>
#include <wpd/types.hpp>

namespace media::wpd::fake {

namespace {

// Reads one object from start to end. It shares ownership of an immutable object, so the bytes
// live as long as the stream does.
class fake_stream : public api::object_stream {
public:
    explicit fake_stream(std::shared_ptr<const fake_object> object) : object_(std::move(object)) {}

    // At the end of the bytes this answers s_ok with done at 0, which is how a caller sees the
    // end.
    api::hresult read(void* buffer, std::uint32_t length, std::uint32_t& done) override
    {
        done = 0;
        if (!buffer) return api::e_pointer;
        const std::uint64_t size = object_->bytes.size();
        // The request is cut to what remains: with 10 bytes and position 8, a request for 4 gives
        // 2.
        const std::uint64_t n = std::min<std::uint64_t>(length, size - std::min(position_, size));
        // A read that would cross fail_read_at fails whole and leaves the position where it was.
        // With the limit at 4, a first read of 4 bytes passes and the next one fails, while a
        // first read of 5 delivers nothing.
        if (n > 0 && position_ + n > object_->fail_read_at) return api::e_fail;
        std::memcpy(buffer, object_->bytes.data() + position_, n);
        position_ += n;
        done = static_cast<std::uint32_t>(n);
        return api::s_ok;
    }

private:
    std::shared_ptr<const fake_object> object_;
    std::uint64_t position_ = 0;
};

}  // namespace

void fake_resources::add(const std::u16string& id, fake_object object)
{
    // Adding an id again replaces its object and starts its open count from 0. Streams already
    // handed out keep their own copy.
    std::lock_guard lock(mutex_);
    objects_[id] = std::make_shared<entry>(entry{std::move(object), 0});
}

// Refused opens count too, since get_stream counts before it looks at pending_opens. An id that
// was never added gives 0.
int fake_resources::open_calls(const std::u16string& id) const
{
    std::lock_guard lock(mutex_);
    auto it = objects_.find(id);
    return it == objects_.end() ? 0 : it->second->opens;
}

api::hresult fake_resources::get_stream(const std::u16string& object_id, std::uint32_t& optimal,
                                        std::unique_ptr<api::object_stream>& stream)
{
    std::lock_guard lock(mutex_);
    optimal = 0;
    stream.reset();
    auto it = objects_.find(object_id);
    if (it == objects_.end()) return api::e_not_found;
    entry& e = *it->second;
    ++e.opens;
    // With pending_opens at 2, the first two calls answer e_pending and the third gives the
    // stream, so open_calls then reports 3.
    if (e.object.pending_opens > 0) {
        --e.object.pending_opens;
        return api::e_pending;
    }
    optimal = optimal_size;
    // The object is copied, so the stream needs no lock while it reads.
    stream = std::make_unique<fake_stream>(std::make_shared<const fake_object>(e.object));
    return api::s_ok;
}

// ---- the fake universe ----

struct fake_universe::device_state {
    // Not changed once the device is in the list, which is why the name getters read it without
    // the device's mutex. Its node vector gives the listing order.
    fake_device_setup setup;
    // The same nodes keyed by id, for lookup.
    std::map<std::u16string, fake_node> nodes;
    // Busy answers still to give, by object id; node_resources counts them down.
    std::map<std::u16string, int> busy_left;
    bool connected = true;
    // Calls now inside the device, kept by call_guard.
    std::atomic<int> active{0};
    std::mutex mutex;
};

namespace {

using state_ptr = std::shared_ptr<fake_universe::device_state>;

// Marks one call into a device; two at once means the caller's lock failed.
class call_guard {
public:
    call_guard(fake_universe::device_state& state, fake_counters& counters, int delay_us) : state_(state)
    {
        // fetch_add returns the count before this call, so anything but 0 means another call is
        // still inside.
        if (state_.active.fetch_add(1) != 0) counters.overlapped = true;
        // The sleep comes after the count is raised, so a second caller arriving meanwhile is
        // noticed. For the same reason callers create the guard before they lock the device's
        // mutex: a call waiting for that mutex is already counted.
        if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    }
    ~call_guard() { state_.active.fetch_sub(1); }

private:
    fake_universe::device_state& state_;
};

// An explicit child list wins over the parent links, which lets a test name an ancestor as a child
// and so build a loop. Without one, the children are the nodes that name this parent, in setup
// order.
std::vector<std::u16string> children_of(fake_universe::device_state& state, const std::u16string& parent)
{
    if (const auto it = state.nodes.find(parent); it != state.nodes.end() && !it->second.children.empty())
        return it->second.children;
    std::vector<std::u16string> ids;
    for (const auto& n : state.setup.nodes)
        if (n.parent == parent) ids.push_back(n.id);
    return ids;
}

// Hands out a list of ids fixed when it was made, so it needs no device lock. It holds the
// counters only by reference: the universe must outlive it.
class fake_enumerator final : public api::object_enumerator {
public:
    fake_enumerator(std::vector<std::u16string> ids, int fail_after, fake_counters& counters)
        : ids_(std::move(ids)), fail_after_(fail_after), counters_(counters)
    {
    }

    api::hresult next(std::uint32_t wanted, std::vector<std::u16string>& ids) override
    {
        ++counters_.next_calls;
        std::uint32_t n = 0;
        while (n < wanted && position_ < ids_.size()) {
            // The failure comes in the middle of a batch: with fail_after at 2, next(3) appends
            // two ids and then answers e_fail. A limit equal to the number of ids never triggers,
            // because the loop ends first.
            if (fail_after_ >= 0 && position_ >= static_cast<std::size_t>(fail_after_)) return api::e_fail;
            ids.push_back(ids_[position_++]);
            ++n;
        }
        // s_false marks a short batch, which may still carry ids: five ids asked for by threes
        // give s_ok with three, then s_false with two. Four ids by twos need a third, empty call
        // to reach s_false.
        return n == wanted ? api::s_ok : api::s_false;
    }

private:
    std::vector<std::u16string> ids_;
    int fail_after_;
    std::size_t position_ = 0;
    fake_counters& counters_;
};

// Opens the content of file nodes. It has no call_guard, so stream opens are not checked for
// overlap.
class node_resources final : public api::resources {
public:
    node_resources(state_ptr state, std::shared_ptr<fake_universe> universe)
        : state_(std::move(state)), universe_(std::move(universe))
    {
    }

    api::hresult get_stream(const std::u16string& object_id, std::uint32_t& optimal,
                            std::unique_ptr<api::object_stream>& stream) override
    {
        ++universe_->counters.stream_opens;
        std::lock_guard lock(state_->mutex);
        optimal = 0;
        stream.reset();
        // Checked at each open, so a transfer object obtained before the unplugging stops giving
        // streams.
        if (!state_->connected) return api::e_device_not_connected;
        const auto it = state_->nodes.find(object_id);
        if (it == state_->nodes.end() || it->second.kind != fake_node::type::file) return api::e_not_found;
        // An id without an entry gets one at 0, which means not busy.
        int& busy = state_->busy_left[object_id];
        if (busy > 0) {
            --busy;
            CUTL_LOG(universe_->log(), cutl::log_level::warning)
                << "fake device busy:" << cutl::encoding::to_utf8(object_id);
            return api::e_pending;
        }
        optimal = state_->setup.optimal_size;
        // The busy answers were already counted above, hence 0 for pending_opens. The bytes are
        // copied, so a stream that is open can still be read after the device is unplugged.
        stream = std::make_unique<fake_stream>(
            std::make_shared<const fake_object>(fake_object{it->second.bytes, 0, it->second.fail_read_at}));
        return api::s_ok;
    }

private:
    state_ptr state_;
    std::shared_ptr<fake_universe> universe_;
};

// An opened device. It owns a share of both the state and the universe, so neither goes away while
// a client still holds it.
class fake_device final : public api::device {
public:
    fake_device(state_ptr state, std::shared_ptr<fake_universe> universe, int delay_us)
        : state_(std::move(state)), universe_(std::move(universe)), delay_us_(delay_us)
    {
    }

    api::hresult storage_objects(std::vector<std::u16string>& ids) override
    {
        call_guard guard(*state_, universe_->counters, delay_us_);
        std::lock_guard lock(state_->mutex);
        if (!state_->connected) return api::e_device_not_connected;
        for (const auto& n : state_->setup.nodes)
            if (n.kind == fake_node::type::storage && n.parent == u"DEVICE") ids.push_back(n.id);
        return api::s_ok;
    }

    api::hresult enum_objects(const std::u16string& parent, std::unique_ptr<api::object_enumerator>& children) override
    {
        call_guard guard(*state_, universe_->counters, delay_us_);
        std::lock_guard lock(state_->mutex);
        if (!state_->connected) return api::e_device_not_connected;
        int fail_after = -1;
        // "DEVICE" is the root and needs no node of its own, so it skips the lookup and its
        // listing has no injected failure.
        if (parent != u"DEVICE") {
            const auto it = state_->nodes.find(parent);
            if (it == state_->nodes.end()) return api::e_not_found;
            fail_after = it->second.fail_list_after;
        }
        children = std::make_unique<fake_enumerator>(children_of(*state_, parent), fail_after, universe_->counters);
        return api::s_ok;
    }

    // On an error nothing has been written to values. A property the node lacks is left out rather
    // than set to an empty value, so callers must handle missing keys.
    api::hresult get_values(const std::u16string& id, const std::vector<api::property>& keys,
                            api::property_values& values) override
    {
        call_guard guard(*state_, universe_->counters, delay_us_);
        ++universe_->counters.get_values_calls;
        std::lock_guard lock(state_->mutex);
        if (!state_->connected) return api::e_device_not_connected;
        // Stands in for the root, which has no stored node; it lives here so that the pointer
        // stays valid through the loop.
        fake_node device_node;
        const fake_node* node = nullptr;
        if (id == u"DEVICE") {
            device_node.id = id;
            device_node.name = state_->setup.friendly_name;
            device_node.kind = fake_node::type::storage;  // a functional object, as storages are
            node = &device_node;
        } else if (const auto it = state_->nodes.find(id); it != state_->nodes.end()) {
            node = &it->second;
        } else {
            return api::e_not_found;
        }
        if (node->fail_values) return api::e_fail;
        for (const auto key : keys) {
            using api::property;
            switch (key) {
            case property::parent_id: values.values[key] = node->parent; break;
            case property::name: values.values[key] = node->name; break;
            case property::content_type:
                switch (node->kind) {
                case fake_node::type::storage: values.values[key] = content_types::functional_object; break;
                case fake_node::type::folder: values.values[key] = content_types::folder; break;
                case fake_node::type::file: values.values[key] = content_type_of_format(node->format); break;
                case fake_node::type::unknown: values.values[key] = content_types::unspecified; break;
                }
                break;
            case property::is_hidden: values.values[key] = node->hidden; break;
            case property::is_system: values.values[key] = node->system; break;
            case property::date_created:
                if (!node->created.empty()) values.values[key] = api::date_text{node->created};
                break;
            case property::date_modified:
            // Both keys answer with the same text, as a node has no separate authored date.
            case property::date_authored:
                if (!node->modified.empty()) values.values[key] = api::date_text{node->modified};
                break;
            case property::original_file_name:
                values.values[key] = node->original_name.empty() ? node->name : node->original_name;
                break;
            case property::size:
                // A size of 0 or more overrides the real byte count, so a test can report 4096 for
                // a 3-byte file; a negative one gives the number of bytes.
                values.values[key] =
                    static_cast<std::uint64_t>(node->size >= 0 ? node->size : static_cast<std::int64_t>(node->bytes.size()));
                break;
            case property::format:
                // Storages and unknown nodes report no format.
                if (node->kind == fake_node::type::file) values.values[key] = format_guid(node->format);
                if (node->kind == fake_node::type::folder) values.values[key] = format_guid(format_codes::association);
                break;
            }
        }
        return api::s_ok;
    }

    // Succeeds even on an unplugged device; the error then comes from get_stream.
    api::hresult transfer(std::shared_ptr<api::resources>& out) override
    {
        call_guard guard(*state_, universe_->counters, delay_us_);
        out = std::make_shared<node_resources>(state_, universe_);
        return api::s_ok;
    }

private:
    state_ptr state_;
    std::shared_ptr<fake_universe> universe_;
    int delay_us_;
};

// A key that is missing or not a string gives an empty text. The value() calls used for other
// fields differ: they throw when the type does not fit.
std::u16string wide(const nlohmann::json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? cutl::encoding::to_utf16(it->get<std::string>()) : std::u16string();
}

// A file that cannot be opened reads as empty. For the device document this makes the parser
// throw, which refresh_device_list turns into e_fail.
std::string read_whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

fake_device_setup device_from_json(const nlohmann::json& d)
{
    fake_device_setup setup;
    setup.id = wide(d, "id");
    setup.friendly_name = wide(d, "name");
    setup.description = wide(d, "description");
    setup.manufacturer = wide(d, "manufacturer");
    setup.mounted_as_disk = d.value("disk", false);
    setup.held_by = d.value("held_by", std::string());
    setup.optimal_size = d.value("optimal_size", 0u);
    for (const auto& o : d.value("objects", nlohmann::json::array())) {
        fake_node n;
        n.id = wide(o, "id");
        n.parent = wide(o, "parent");
        n.name = wide(o, "name");
        n.original_name = wide(o, "original_name");
        const std::string type = o.value("type", std::string("file"));
        // Any other text, like a missing type, makes a file.
        n.kind = type == "storage" ? fake_node::type::storage
                 : type == "folder" ? fake_node::type::folder
                 : type == "unknown" ? fake_node::type::unknown
                                     : fake_node::type::file;
        // Without this the storage would be missing from storage_objects, which lists only
        // children of "DEVICE".
        if (n.kind == fake_node::type::storage && n.parent.empty()) n.parent = u"DEVICE";
        n.format = o.value("format", static_cast<std::uint16_t>(format_codes::undefined));
        n.created = o.value("created", std::string());
        n.modified = o.value("modified", std::string());
        n.hidden = o.value("hidden", false);
        n.system = o.value("system", false);
        if (o.contains("file")) n.bytes = read_whole_file(o["file"].get<std::string>());
        // Read after "file", so the inline text wins when both are given.
        if (o.contains("text")) n.bytes = o["text"].get<std::string>();
        // The type of the default decides the type read: 64 bits here keep sizes above 2 GB whole.
        n.size = o.value("size", static_cast<std::int64_t>(-1));
        n.busy_opens = o.value("busy", 0);
        n.fail_read_at = o.value("fail_read_at", static_cast<std::uint64_t>(UINT64_MAX));
        n.fail_list_after = o.value("fail_list_after", -1);
        n.fail_values = o.value("fail_values", false);
        for (const auto& child : o.value("children", nlohmann::json::array()))
            n.children.push_back(cutl::encoding::to_utf16(child.get<std::string>()));
        setup.nodes.push_back(std::move(n));
    }
    return setup;
}

}  // namespace

// Takes the universe's mutex, which is not recursive, so callers must not hold it. Disconnected
// states are skipped, so a device plugged in again is found by its new state.
std::shared_ptr<fake_universe::device_state> fake_universe::find(const std::u16string& id) const
{
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
        if (d->setup.id == id && d->connected) return d;
    return nullptr;
}

// The universe has to be owned by a shared_ptr, because open_device uses shared_from_this. A
// document that cannot be read is not reported here: the universe starts empty and later refreshes
// try again.
std::shared_ptr<fake_universe> fake_universe::from_json_file(const std::string& path)
{
    auto universe = std::make_shared<fake_universe>();
    universe->json_path_ = path;
    (void)universe->refresh_device_list();
    return universe;
}

// With A and B plugged, a document listing B and C disconnects A, leaves B as it is and adds C. If
// A is listed again later it gets a new state with its busy answers restored, while old handles to
// it stay disconnected.
void fake_universe::load_json(const std::string& text)
{
    // Parsing comes before any change, so a malformed document leaves the devices as they were.
    const auto document = nlohmann::json::parse(text);
    const auto listed = document.value("devices", nlohmann::json::array());
    std::vector<std::u16string> ids;
    for (const auto& d : listed) ids.push_back(wide(d, "id"));
    {
        std::lock_guard lock(mutex_);
        // Devices that left the document are unplugged; those that stay keep their state.
        for (auto& d : devices_)
            if (std::find(ids.begin(), ids.end(), d->setup.id) == ids.end()) d->connected = false;
    }
    // Only a device that is new is read whole: the files its objects name
    // are read for it, and the document is read again at every listing.
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (!find(ids[i])) add_device(device_from_json(listed[i]));
}

void fake_universe::add_device(fake_device_setup setup)
{
    auto state = std::make_shared<device_state>();
    // The nodes are indexed before setup is moved from below. If an id repeats, the later node
    // replaces the earlier one in the map.
    for (const auto& n : setup.nodes) {
        state->nodes[n.id] = n;
        if (n.busy_opens > 0) state->busy_left[n.id] = n.busy_opens;
    }
    state->setup = std::move(setup);
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(state));
}

void fake_universe::remove_device(const std::u16string& id)
{
    std::lock_guard lock(mutex_);
    for (auto& d : devices_)
        if (d->setup.id == id) {
            // Waits for a call that holds the device's mutex; calls that take it afterwards see
            // the device as gone.
            std::lock_guard device_lock(d->mutex);
            d->connected = false;
        }
}

// Only get_devices fails; refreshing, opening and listing disks go on working.
void fake_universe::set_fail_listing(bool fail)
{
    std::lock_guard lock(mutex_);
    fail_listing_ = fail;
}

api::hresult fake_universe::refresh_device_list()
{
    std::string path;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the lock is released before load_json, which takes the same mutex.
        path = json_path_;
    }
    if (!path.empty()) {
        try {
            load_json(read_whole_file(path));
        } catch (const std::exception&) {
            return api::e_fail;
        }
    }
    return api::s_ok;
}

api::hresult fake_universe::get_devices(std::vector<std::u16string>& ids)
{
    std::lock_guard lock(mutex_);
    if (fail_listing_) return api::e_fail;
    for (const auto& d : devices_)
        if (d->connected) ids.push_back(d->setup.id);
    return api::s_ok;
}

api::hresult fake_universe::get_device_friendly_name(const std::u16string& id, std::u16string& text)
{
    const auto d = find(id);
    if (!d) return api::e_device_not_connected;
    text = d->setup.friendly_name;
    return api::s_ok;
}

api::hresult fake_universe::get_device_description(const std::u16string& id, std::u16string& text)
{
    const auto d = find(id);
    if (!d) return api::e_device_not_connected;
    text = d->setup.description;
    return api::s_ok;
}

api::hresult fake_universe::get_device_manufacturer(const std::u16string& id, std::u16string& text)
{
    const auto d = find(id);
    if (!d) return api::e_device_not_connected;
    text = d->setup.manufacturer;
    return api::s_ok;
}

api::hresult fake_universe::get_disks(std::vector<api::disk>& disks)
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& d : devices_)
        if (d->connected && d->setup.mounted_as_disk)
            disks.push_back({"/dev/sd" + std::string(1, static_cast<char>('b' + n++)), cutl::encoding::to_utf8(d->setup.id)});
    return api::s_ok;
}

api::hresult fake_universe::open_device(const std::u16string& id, const api::client_information& client,
                                        std::shared_ptr<api::device>& out, std::string& failure)
{
    out.reset();
    // Counts attempts, including those refused below.
    ++counters.opens;
    if (client.desired_access != api::generic_read) return api::e_access_denied;
    auto d = find(id);
    if (!d) {
        // As a real backend, look again before saying the device is gone.
        (void)refresh_device_list();
        d = find(id);
    }
    if (!d) return api::e_device_not_connected;
    if (!d->setup.held_by.empty()) {
        // The only case that sets the failure text; the other errors leave it untouched.
        failure = d->setup.held_by;
        return api::e_device_in_use;
    }
    // The delay is read once here, so a later set_call_delay_us affects only devices opened after
    // it.
    out = std::make_shared<fake_device>(d, shared_from_this(), call_delay_us_.load());
    return api::s_ok;
}

api::backend_factory json_file_backend()
{
    return [](std::shared_ptr<cutl::log_channel> log) -> std::shared_ptr<api::device_manager> {
        // Read when the service calls the factory, not when the factory is made. An empty value
        // counts as unset and gives a universe without devices.
        const char* path = std::getenv("ZANDOR_FAKE_DEVICES");
        auto universe = path && *path ? fake_universe::from_json_file(path) : std::make_shared<fake_universe>();
        universe->set_log(std::move(log));
        return universe;
    };
}

}  // namespace media::wpd::fake
