#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace cutl {
class log_channel;
}

// The calls that the service makes of a portable device (camera, phone),
// shaped like the platform's portable-device API: a manager that lists
// devices, a device opened for reading, its object tree and the transfer of
// an object's bytes. Backends implement it (libmtp for real devices, an
// in-memory fake for tests). Results are HRESULT-shaped: 0 success, 1 "fewer
// than asked", negative failure. Nothing here writes to a device.
namespace media::wpd::api {

using hresult = std::int32_t;

inline constexpr hresult s_ok = 0;
inline constexpr hresult s_false = 1;
inline constexpr hresult e_fail = static_cast<hresult>(0x80004005u);
inline constexpr hresult e_pointer = static_cast<hresult>(0x80004003u);
inline constexpr hresult e_invalid_arg = static_cast<hresult>(0x80070057u);
inline constexpr hresult e_not_found = static_cast<hresult>(0x80070002u);
inline constexpr hresult e_access_denied = static_cast<hresult>(0x80070005u);
inline constexpr hresult e_not_supported = static_cast<hresult>(0x80070032u);
inline constexpr hresult e_device_not_connected = static_cast<hresult>(0x8007048Fu);
// Another program holds the device (the desktop's own mount of it).
inline constexpr hresult e_device_in_use = static_cast<hresult>(0x800700AAu);
// The device is still busy with an earlier transfer; the caller may try again.
inline constexpr hresult e_pending = static_cast<hresult>(0x800703E5u);
inline constexpr hresult e_already_opened = static_cast<hresult>(0x802A0001u);

constexpr bool failed(hresult r) noexcept { return r < 0; }

// A fixed English text for a result, standing in for the system's message.
inline std::string error_text(hresult r)
{
    switch (r) {
    case s_ok: return "The operation completed successfully.";
    case s_false: return "Fewer items than asked.";
    case e_pointer: return "Invalid pointer.";
    case e_invalid_arg: return "The parameter is incorrect.";
    case e_not_found: return "The object was not found.";
    case e_access_denied: return "Access is denied.";
    case e_not_supported: return "The request is not supported.";
    case e_device_not_connected: return "The device is not connected.";
    case e_device_in_use: return "The device is in use by another program.";
    case e_pending: return "The device is busy.";
    case e_already_opened: return "The device is already opened.";
    default: return "Unspecified error.";
    }
}

struct guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    auto operator<=>(const guid&) const = default;
};

// The object properties that the service reads.
enum class property : std::int32_t {
    parent_id,
    name,
    content_type,
    is_hidden,
    is_system,
    date_created,
    date_modified,
    date_authored,
    original_file_name,
    size,
    format,
};

// A date as the device writes it: "YYYYMMDDThhmmss", optionally followed by
// ".s" tenths and a zone ("Z", "+hhmm", "-hhmm"), which are read but not
// applied: the device's wall clock is taken as it is.
struct date_text {
    std::string text;
};

using property_value = std::variant<std::u16string, guid, bool, std::uint64_t, date_text>;

// The values of one object for the keys asked; a key the device could not
// give is absent.
struct property_values {
    std::map<property, property_value> values;
};

// The client that opens a device; devices are only ever opened to read.
struct client_information {
    std::u16string name;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t revision = 0;
    std::uint32_t security_quality_of_service = 0;
    std::uint32_t desired_access = 0;
};

inline constexpr std::uint32_t generic_read = 0x80000000u;
inline constexpr std::uint32_t security_impersonation = 0x20000u;

// The bytes of one object's default resource, read in chunks until a read brings none.
class object_stream {
public:
    virtual ~object_stream() = default;
    virtual hresult read(void* buffer, std::uint32_t length, std::uint32_t& done) = 0;
};

// The transfer side of a device's content.
class resources {
public:
    virtual ~resources() = default;
    // Opens the object's default resource for reading; optimal_size receives
    // the device's preferred transfer size (0 when it has none).
    virtual hresult get_stream(const std::u16string& object_id, std::uint32_t& optimal_size,
                               std::unique_ptr<object_stream>& stream) = 0;
};

// Child ids of one object, handed out in batches.
class object_enumerator {
public:
    virtual ~object_enumerator() = default;
    // Appends up to wanted ids: s_ok when exactly wanted came, s_false when
    // fewer (the end), a failure when the listing broke.
    virtual hresult next(std::uint32_t wanted, std::vector<std::u16string>& ids) = 0;
};

// One device. The root object is "DEVICE"; its storages are its storage
// functional objects.
class device {
public:
    virtual ~device() = default;

    virtual hresult storage_objects(std::vector<std::u16string>& ids) = 0;
    virtual hresult enum_objects(const std::u16string& parent_id, std::unique_ptr<object_enumerator>& children) = 0;
    virtual hresult get_values(const std::u16string& object_id, const std::vector<property>& keys,
                               property_values& values) = 0;
    virtual hresult transfer(std::shared_ptr<resources>& out) = 0;
};

// One disk (a mass-storage device or card reader) that the system mounts:
// the block device and the stable id of the USB device it belongs to.
struct disk {
    std::string device_id;
    std::string pnp_device_id;
};

// Lists the connected devices and opens them.
class device_manager {
public:
    virtual ~device_manager() = default;

    virtual hresult refresh_device_list() = 0;
    virtual hresult get_devices(std::vector<std::u16string>& ids) = 0;
    virtual hresult get_device_friendly_name(const std::u16string& id, std::u16string& text) = 0;
    virtual hresult get_device_description(const std::u16string& id, std::u16string& text) = 0;
    virtual hresult get_device_manufacturer(const std::u16string& id, std::u16string& text) = 0;
    // The disks the system mounts, standing in for the platform's disk query.
    virtual hresult get_disks(std::vector<disk>& disks) = 0;
    // Opens a device for reading. A failure may come with a text that says
    // why and what the user can do (failure stays empty otherwise).
    virtual hresult open_device(const std::u16string& id, const client_information& client,
                                std::shared_ptr<device>& out, std::string& failure) = 0;
};

// Makes the backend once the service's log channel exists; an empty factory
// means no portable devices at all.
using backend_factory = std::function<std::shared_ptr<device_manager>(std::shared_ptr<cutl::log_channel>)>;

}  // namespace media::wpd::api
