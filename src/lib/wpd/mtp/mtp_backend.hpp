#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <wpd/api.hpp>
#include <wpd/names.hpp>

// The backend for real devices: MTP and PTP over USB through libmtp, with
// names and "mounted as disk" from udev. Devices are opened uncached and
// only ever read.
namespace media::wpd::mtp {

api::backend_factory backend();

// The identity of a USB device from its sysfs attributes idVendor, idProduct
// and serial (absent serial: empty); nothing when the ids are not hex.
std::optional<usb_identity> identity_from_attributes(std::string_view vendor, std::string_view product,
                                                     std::string_view serial);

// The MTP/PTP format code of a libmtp file type.
std::uint16_t format_code_of_filetype(int filetype);

// The device's date text for a time libmtp read from it (libmtp turns the
// device's wall clock into a time_t as local time; this turns it back).
std::string date_text_of(long long time);

}  // namespace media::wpd::mtp
