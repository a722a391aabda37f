/*
 * Converts between the values that name things on a portable device and their text: device ids,
 * object ids, device dates, file names and keys for comparing ids. Each id decoder accepts only
 * the spelling its encoder produces, so two different texts do not decode to the same device or
 * object. Malformed ids come back as an empty optional and malformed dates as not_a_date_time. The
 * functions share no state.
 */
#include <wpd/names.hpp>

#include <cstdio>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace media::wpd {

namespace {

// Compares ASCII ranges directly, so the locale cannot change which bytes get escaped. '-' and '%'
// are not plain, since one separates the fields of a device id and the other starts an escape.
bool is_plain_serial_byte(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly `digits` hex digits of the given case ('a' or 'A'), nothing else.
std::optional<std::uint32_t> read_hex(std::string_view text, std::size_t digits, char letter_case)
{
    // The callers ask for 2, 4 or 8 digits; 8 is the most that fits the 32-bit value.
    if (text.size() != digits) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // With 'a' an upper-case letter is refused, with 'A' a lower-case one; digits pass either
        // way. Otherwise "00AB" and "00ab" would be two spellings of one vendor.
        if (letter && (letter_case == 'a') != (c >= 'a')) return std::nullopt;
        const int v = hex_value(c);
        if (v < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(v);
    }
    return value;
}

// Empty text gives 0 and overflow is not checked, so callers must pass short slices of known
// length. Those in parse_device_date have 2 or 4 digits.
std::optional<int> read_digits(std::string_view text)
{
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::string encode_device_id(const usb_identity& identity)
{
    // The head is 14 characters and a terminator, because both ids are 16 bits wide and take
    // exactly four hex digits.
    char head[16];
    std::snprintf(head, sizeof head, "usb-%04x-%04x-", identity.vendor, identity.product);
    std::string id = head;
    for (const char ch : identity.serial) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_plain_serial_byte(c)) {
            id += ch;
        } else {
            // Holds '%', two digits and the terminator. The serial "AB-1" becomes "AB%2D1", in the
            // upper-case hex that decode_device_id insists on.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            id += escaped;
        }
    }
    return id;
}

std::optional<usb_identity> decode_device_id(std::string_view id)
{
    constexpr std::string_view prefix = "usb-";
    // 14 is the length of the fixed head, so the size test must come before id[8] and id[13] are
    // read. An id that ends right after the head is valid and gives an empty serial.
    if (!id.starts_with(prefix) || id.size() < 14 || id[8] != '-' || id[13] != '-') return std::nullopt;
    const auto vendor = read_hex(id.substr(4, 4), 4, 'a');
    const auto product = read_hex(id.substr(9, 4), 4, 'a');
    if (!vendor || !product) return std::nullopt;
    usb_identity identity{static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*product), {}};
    const std::string_view serial = id.substr(14);
    for (std::size_t i = 0; i < serial.size(); ++i) {
        const char c = serial[i];
        if (c == '%') {
            // Two characters must follow the '%'. In a closing "%2D", i + 2 is the last index and
            // passes; a closing "%2" is refused.
            const auto byte = i + 2 < serial.size() ? read_hex(serial.substr(i + 1, 2), 2, 'A') : std::nullopt;
            // Only what the encoder escapes may appear escaped: one spelling per id.
            if (!byte || is_plain_serial_byte(static_cast<unsigned char>(*byte))) return std::nullopt;
            identity.serial += static_cast<char>(*byte);
            i += 2;
        } else if (is_plain_serial_byte(static_cast<unsigned char>(c))) {
            identity.serial += c;
        } else {
            return std::nullopt;
        }
    }
    return identity;
}

std::string encode_object_id(const object_handle& handle)
{
    // The longest form, an object id, takes 18 characters and the terminator.
    char text[24];
    switch (handle.kind) {
    case object_handle::kind_type::device: return std::string(device_object_id);
    case object_handle::kind_type::storage: std::snprintf(text, sizeof text, "s%08X", handle.storage); break;
    case object_handle::kind_type::object:
        std::snprintf(text, sizeof text, "o%08X-%08X", handle.storage, handle.handle);
        break;
    }
    return text;
}

// Length and first letter pick the form before any digits are read. "o00010001-0000002A" gives
// storage 0x10001 and handle 0x2A; a storage id leaves the handle 0.
std::optional<object_handle> decode_object_id(std::string_view id)
{
    using kind = object_handle::kind_type;
    if (id == device_object_id) return object_handle{kind::device, 0, 0};
    if (id.size() == 9 && id[0] == 's') {
        if (const auto storage = read_hex(id.substr(1), 8, 'A')) return object_handle{kind::storage, *storage, 0};
        return std::nullopt;
    }
    if (id.size() == 18 && id[0] == 'o' && id[9] == '-') {
        const auto storage = read_hex(id.substr(1, 8), 8, 'A');
        const auto handle = read_hex(id.substr(10), 8, 'A');
        if (storage && handle) return object_handle{kind::object, *storage, *handle};
    }
    return std::nullopt;
}

boost::posix_time::ptime parse_device_date(std::string_view text)
{
    using boost::posix_time::ptime;
    const ptime none(boost::posix_time::not_a_date_time);
    // "YYYYMMDDThhmmss" is 15 characters; once that length is certain, none of the slices below
    // starts past the end.
    if (text.size() < 15 || text[8] != 'T') return none;
    const auto year = read_digits(text.substr(0, 4)), month = read_digits(text.substr(4, 2)),
               day = read_digits(text.substr(6, 2)), hour = read_digits(text.substr(9, 2)),
               minute = read_digits(text.substr(11, 2)), second = read_digits(text.substr(13, 2));
    if (!year || !month || !day || !hour || !minute || !second) return none;
    std::string_view rest = text.substr(15);
    long micro_seconds = 0;
    if (rest.starts_with('.')) {
        // One digit per the protocol; more are read as a decimal fraction.
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 1) return none;
        // The digits are cut or padded to six, which makes them microseconds: ".5" gives 500000
        // and ".1234567" gives 123456. The whole run is still removed from rest.
        const std::string_view fraction = rest.substr(1, std::min<std::size_t>(n - 1, 6));
        long micro = 0;
        for (std::size_t i = 0; i < 6; ++i) micro = micro * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
        micro_seconds = micro;
        rest.remove_prefix(n);
    }
    // A zone suffix is checked for its form only and not applied, so the result is the clock time
    // as written in the text.
    if (!(rest.empty() || rest == "Z" ||
          (rest.size() == 5 && (rest[0] == '+' || rest[0] == '-') && read_digits(rest.substr(1)))))
        return none;
    // Boost dates cover the years 1400 to 9999. Month and day are left to the date constructor,
    // which throws an out_of_range type for, say, day 30 of month 2.
    if (*hour > 23 || *minute > 59 || *second > 59 || *year < 1400 || *year > 9999) return none;
    try {
        const boost::gregorian::date date(static_cast<unsigned short>(*year), static_cast<unsigned short>(*month),
                                          static_cast<unsigned short>(*day));
        return ptime(date, boost::posix_time::hours(*hour) + boost::posix_time::minutes(*minute) +
                               boost::posix_time::seconds(*second) + boost::posix_time::microseconds(micro_seconds));
    } catch (const std::out_of_range&) {
        return none;
    }
}

// Replaces characters one for one. Different names can come out equal ("a:b" and "a?b" both give
// "a~b"), so the result does not identify an object.
std::u16string sanitize_file_name(std::u16string_view name)
{
    // As part of a path these would mean no name, the current directory or its parent.
    if (name.empty() || name == u".") return u"~";
    if (name == u"..") return u"~~";
    std::u16string safe(name);
    for (char16_t& c : safe) {
        switch (c) {
        case u'"':
        case u'*':
        case u':':
        case u'<':
        case u'>':
        case u'?':
        case u'\\':
        case u'|':
        case u'/': c = u'~'; break;
        default:
            if (c < 0x20) c = u'~';
            break;
        }
    }
    return safe;
}

// Makes ids comparable whether their parts are joined by slashes or by '#': "USBSTOR\Disk" and
// "usbstor#disk" give the same key. The change cannot be undone, so the key is for matching only.
std::string normalize_id(std::string_view id)
{
    std::string key(id);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c == '/' || c == '\\') c = '#';
    }
    return key;
}

}  // namespace media::wpd
