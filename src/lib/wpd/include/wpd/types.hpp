#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <wpd/api.hpp>

namespace cutl {
class log_channel;
}

// Content types and object formats of portable-device objects, and the two
// tables that turn them into an object kind and a MIME type.
namespace media::wpd {

// Object kinds.
inline constexpr std::int32_t kind_other = 0;
inline constexpr std::int32_t kind_container = 1;
inline constexpr std::int32_t kind_content = 2;

namespace content_types {
inline constexpr api::guid unspecified{0x28D8D31E, 0x249C, 0x454E, {0xAA, 0xBC, 0x34, 0x88, 0x31, 0x68, 0xE6, 0x34}};
inline constexpr api::guid folder{0x27E2E392, 0xA111, 0x48E0, {0xAB, 0x0C, 0xE1, 0x77, 0x05, 0xA0, 0x5F, 0x85}};
inline constexpr api::guid functional_object{0x99ED0160, 0x17FF, 0x4C44, {0x9D, 0x98, 0x1D, 0x7A, 0x6F, 0x94, 0x19, 0x21}};
inline constexpr api::guid image{0xEF2107D5, 0xA52A, 0x4243, {0xA2, 0x6B, 0x62, 0xD4, 0x17, 0x6D, 0x76, 0x03}};
inline constexpr api::guid document{0x680ADF52, 0x950A, 0x4041, {0x9B, 0x41, 0x65, 0xE3, 0x93, 0x64, 0x81, 0x55}};
inline constexpr api::guid audio{0x4AD2C85E, 0x5E2D, 0x45E5, {0x88, 0x64, 0x4F, 0x22, 0x9E, 0x3C, 0x6C, 0xF0}};
inline constexpr api::guid video{0x9261B03C, 0x3D78, 0x4519, {0x85, 0xE3, 0x02, 0xC5, 0xE1, 0xF5, 0x0B, 0xB9}};
inline constexpr api::guid playlist{0x1A33F7E4, 0xAF13, 0x48F5, {0x99, 0x4E, 0x77, 0x36, 0x9D, 0xFE, 0x04, 0xA3}};
inline constexpr api::guid generic_file{0x0085E0A6, 0x8D34, 0x45D7, {0xBC, 0x5C, 0x44, 0x7E, 0x59, 0xC7, 0x3D, 0x48}};
}  // namespace content_types

// MTP/PTP object format codes that the backends meet.
namespace format_codes {
inline constexpr std::uint16_t undefined = 0x3000;
inline constexpr std::uint16_t association = 0x3001;  // a folder
inline constexpr std::uint16_t text = 0x3004;
inline constexpr std::uint16_t html = 0x3005;
inline constexpr std::uint16_t wave = 0x3008;
inline constexpr std::uint16_t mp3 = 0x3009;
inline constexpr std::uint16_t avi = 0x300A;
inline constexpr std::uint16_t mpeg = 0x300B;
inline constexpr std::uint16_t asf = 0x300C;
inline constexpr std::uint16_t exif_jpeg = 0x3801;
inline constexpr std::uint16_t tiff_ep = 0x3802;
inline constexpr std::uint16_t bmp = 0x3804;
inline constexpr std::uint16_t gif = 0x3807;
inline constexpr std::uint16_t jfif = 0x3808;
inline constexpr std::uint16_t png = 0x380B;
inline constexpr std::uint16_t tiff = 0x380D;
inline constexpr std::uint16_t jp2 = 0x380F;
inline constexpr std::uint16_t jpx = 0x3810;
inline constexpr std::uint16_t wma = 0xB901;
inline constexpr std::uint16_t aac = 0xB903;
inline constexpr std::uint16_t mp4 = 0xB982;
inline constexpr std::uint16_t mp2 = 0xB983;
inline constexpr std::uint16_t three_gp = 0xB984;
inline constexpr std::uint16_t xml = 0xBA82;
}  // namespace format_codes

// The format GUID of an MTP/PTP format code: {XXXX0000-AE6C-4804-98BA-C57B46965FE7}.
api::guid format_guid(std::uint16_t code);
// The content type a device reports for an object of that format: folders
// for associations, images, audio, video and documents by their codes, a
// generic file otherwise.
api::guid content_type_of_format(std::uint16_t code);

// The two lookup tables, one process-wide instance while the module runs.
class pdevice_types {
public:
    explicit pdevice_types(std::shared_ptr<cutl::log_channel> log);
    pdevice_types(const pdevice_types&) = delete;
    pdevice_types& operator=(const pdevice_types&) = delete;
    virtual ~pdevice_types() = default;

    // True and the kind when the content type is listed; false and 0 otherwise.
    bool content_kind(const api::guid& content_type, std::int32_t& kind) const;
    // True and the MIME text when the format is listed; false and an empty text otherwise.
    bool mime_type(const api::guid& format, std::string& text) const;

    static bool initialize(std::shared_ptr<cutl::log_channel> log);
    static void release();
    static std::shared_ptr<pdevice_types> instance();

private:
    std::shared_ptr<cutl::log_channel> log_;
    std::map<api::guid, std::string> formats_;
    std::map<api::guid, std::int32_t> content_kinds_;
};

}  // namespace media::wpd
