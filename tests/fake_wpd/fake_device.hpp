#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cutl/log_channel.hpp>
#include <wpd/api.hpp>

// In-memory devices for tests: a scriptable list of devices with their
// object trees and bytes, and faults to inject (failing calls, "busy"
// answers, a tree that loops, a device that another program holds).
namespace media::wpd::fake {

struct fake_object {
    std::string bytes;
    int pending_opens = 0;                      // get_stream answers e_pending this many times first
    std::uint64_t fail_read_at = UINT64_MAX;    // a read reaching this offset fails
};

class fake_resources : public api::resources {
public:
    void add(const std::u16string& id, fake_object object);
    std::uint32_t optimal_size = 0;
    int open_calls(const std::u16string& id) const;

    api::hresult get_stream(const std::u16string& object_id, std::uint32_t& optimal,
                            std::unique_ptr<api::object_stream>& stream) override;

private:
    struct entry {
        fake_object object;
        int opens = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::u16string, std::shared_ptr<entry>> objects_;
};

// One object of a fake device. Storages are the children of "DEVICE".
struct fake_node {
    enum class type { storage, folder, file, unknown };

    std::u16string id;
    std::u16string parent;
    std::u16string name;
    std::u16string original_name;  // empty: the name
    type kind = type::file;
    std::uint16_t format = 0;      // a file's MTP/PTP format code
    std::string created;           // the device's date texts
    std::string modified;
    bool hidden = false;
    bool system = false;
    std::string bytes;
    std::int64_t size = -1;        // the reported size; -1: the bytes' size
    int busy_opens = 0;            // get_stream answers "busy" this many times first
    std::uint64_t fail_read_at = UINT64_MAX;
    int fail_list_after = -1;      // listing the children breaks after this many ids
    bool fail_values = false;      // its properties cannot be read
    std::vector<std::u16string> children;  // in listing order; may name an ancestor
};

struct fake_device_setup {
    std::u16string id;
    std::u16string friendly_name;
    std::u16string description;
    std::u16string manufacturer;
    bool mounted_as_disk = false;
    // Another program holds the device: opening it fails with this text.
    std::string held_by;
    std::uint32_t optimal_size = 0;
    std::vector<fake_node> nodes;
};

// Counts of what the devices were asked, for tests.
struct fake_counters {
    std::atomic<int> next_calls{0};
    std::atomic<int> get_values_calls{0};
    std::atomic<int> stream_opens{0};
    std::atomic<int> opens{0};
    // Two calls into one device at the same time.
    std::atomic<bool> overlapped{false};
};

class fake_universe : public api::device_manager, public std::enable_shared_from_this<fake_universe> {
public:
    fake_universe() = default;
    // The devices of a JSON document (see fake_device.cpp); a file named so
    // is read again at every refresh, so a test can plug and unplug.
    static std::shared_ptr<fake_universe> from_json_file(const std::string& path);
    void load_json(const std::string& text);

    void add_device(fake_device_setup setup);
    void remove_device(const std::u16string& id);
    void set_fail_listing(bool fail);
    // Each call into a device sleeps this long, to widen races in tests.
    void set_call_delay_us(int us) { call_delay_us_ = us; }
    // Where each "busy" answer is logged, so that a test of the whole
    // service sees that the device really was busy.
    void set_log(std::shared_ptr<cutl::log_channel> log) { log_ = std::move(log); }
    const std::shared_ptr<cutl::log_channel>& log() const { return log_; }

    fake_counters counters;

    api::hresult refresh_device_list() override;
    api::hresult get_devices(std::vector<std::u16string>& ids) override;
    api::hresult get_device_friendly_name(const std::u16string& id, std::u16string& text) override;
    api::hresult get_device_description(const std::u16string& id, std::u16string& text) override;
    api::hresult get_device_manufacturer(const std::u16string& id, std::u16string& text) override;
    api::hresult get_disks(std::vector<api::disk>& disks) override;
    api::hresult open_device(const std::u16string& id, const api::client_information& client,
                             std::shared_ptr<api::device>& out, std::string& failure) override;

    struct device_state;

private:
    std::shared_ptr<device_state> find(const std::u16string& id) const;

    mutable std::mutex mutex_;
    std::string json_path_;
    bool fail_listing_ = false;
    std::atomic<int> call_delay_us_{0};
    std::shared_ptr<cutl::log_channel> log_;
    std::vector<std::shared_ptr<device_state>> devices_;
};

// The fake backend for the service: the devices of the JSON file named by
// the environment variable ZANDOR_FAKE_DEVICES (none when it is unset).
api::backend_factory json_file_backend();

}  // namespace media::wpd::fake
