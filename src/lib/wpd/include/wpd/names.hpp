#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/ptime.hpp>

// Names and ids of portable devices and their objects.
namespace media::wpd {

// A device id that stays the same across replugging:
// "usb-<vendor>-<product>-<serial>", vendor and product as four lower-case
// hex digits, the serial with every byte outside [0-9A-Za-z._] written as
// %XX, so that the id is one safe token and splits back unambiguously.
struct usb_identity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::string serial;

    bool operator==(const usb_identity&) const = default;
};

std::string encode_device_id(const usb_identity& identity);
// Nothing for a text that encode_device_id cannot have made.
std::optional<usb_identity> decode_device_id(std::string_view id);

// Object ids of a device reached through MTP/PTP handles: "DEVICE" for the
// device, "s" and eight upper-case hex digits for a storage, "o", the
// storage's eight digits, "-" and the handle's eight digits for an object.
struct object_handle {
    enum class kind_type { device, storage, object } kind = kind_type::device;
    std::uint32_t storage = 0;
    std::uint32_t handle = 0;

    bool operator==(const object_handle&) const = default;
};

inline constexpr std::string_view device_object_id = "DEVICE";

std::string encode_object_id(const object_handle& handle);
std::optional<object_handle> decode_object_id(std::string_view id);

// A device's date text ("YYYYMMDDThhmmss" with optional tenths and zone) as
// the wall-clock time it names: the zone is not applied. not_a_date_time for
// anything else.
boost::posix_time::ptime parse_device_date(std::string_view text);

// The file name that a device object's name may become: characters below
// U+0020 and " * : < > ? \ | / become "~", so that the name is one path
// component, and "." and ".." (and an empty name) become "~", "~~" and "~".
std::u16string sanitize_file_name(std::u16string_view name);

// Lower-cased (ASCII, independent of the process locale), with "/" and "\"
// turned into "#": the form in which device ids and disk ids are matched.
std::string normalize_id(std::string_view id);

}  // namespace media::wpd
