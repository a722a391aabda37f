/*
 * Turns device format codes and content-type GUIDs into what the rest of the program works with:
 * format GUIDs, content types, kinds and MIME texts. Two free functions compute their answers from
 * the 16-bit code alone, while the lookups by GUID go through maps that the pdevice_types
 * constructor fills from the static tables. One shared instance sits in a mutex-guarded slot:
 * initialize() fills it, instance() hands out shared ownership and release() empties it.
 */
#include <wpd/types.hpp>

#include <mutex>

namespace media::wpd {

namespace {

// Template for GUIDs derived from a 16-bit code: data1 stays zero here because format_guid()
// overwrites it, and the remaining fields are common to all of them.
constexpr api::guid format_base{0, 0xAE6C, 0x4804, {0x98, 0xBA, 0xC5, 0x7B, 0x46, 0x96, 0x5F, 0xE7}};
constexpr api::guid format_icon{0x077232ED, 0x102C, 0x4638, {0x9C, 0x22, 0x83, 0xF1, 0x42, 0xBF, 0xC8, 0x22}};
constexpr api::guid format_m4a{0x30ABA7AC, 0x6FFD, 0x4C23, {0xA3, 0x59, 0x3E, 0x9B, 0x52, 0xF3, 0xF1, 0xC8}};
constexpr api::guid format_3gpa{0xE5172730, 0xF971, 0x41EF, {0xA1, 0x0B, 0x22, 0x71, 0xA0, 0x01, 0x9D, 0x7A}};

struct content_row {
    api::guid type;
    std::int32_t kind;
};

const content_row content_rows[] = {
    {content_types::folder, kind_container},
    {content_types::functional_object, kind_container},
    {{0x00F0C3AC, 0xA593, 0x49AC, {0x92, 0x19, 0x24, 0xAB, 0xCA, 0x5A, 0x25, 0x63}}, kind_container},
    {{0x75793148, 0x15F5, 0x4A30, {0xA8, 0x13, 0x54, 0xED, 0x8A, 0x37, 0xE2, 0x26}}, kind_container},
    {{0x012B0DB7, 0xD4C1, 0x45D6, {0xB0, 0x81, 0x94, 0xB8, 0x77, 0x79, 0x61, 0x4F}}, kind_container},
    {{0xAA18737E, 0x5009, 0x48FA, {0xAE, 0x21, 0x85, 0xF2, 0x43, 0x83, 0xB4, 0xE6}}, kind_container},
    {content_types::image, kind_content},
    {content_types::document, kind_content},
    {{0xEABA8313, 0x4525, 0x4707, {0x9F, 0x0E, 0x87, 0xC6, 0x80, 0x8E, 0x94, 0x35}}, kind_content},
    {{0x346B8932, 0x4C36, 0x40D8, {0x94, 0x15, 0x18, 0x28, 0x29, 0x1F, 0x9D, 0xE9}}, kind_content},
    {content_types::audio, kind_content},
    {content_types::video, kind_content},
    {{0x60A169CF, 0xF2AE, 0x4E21, {0x93, 0x75, 0x96, 0x77, 0xF1, 0x1C, 0x1C, 0x6E}}, kind_content},
    {content_types::playlist, kind_content},
    {{0x9CD20ECF, 0x3B50, 0x414F, {0xA6, 0x41, 0xE4, 0x73, 0xFF, 0xE4, 0x57, 0x51}}, kind_content},
    {{0x8038044A, 0x7E51, 0x4F8F, {0x88, 0x3D, 0x1D, 0x06, 0x23, 0xD1, 0x45, 0x33}}, kind_content},
    {{0x0FED060E, 0x8793, 0x4B1E, {0x90, 0xC9, 0x48, 0xAC, 0x38, 0x9A, 0xC6, 0x31}}, kind_content},
    {{0x63252F2C, 0x887F, 0x4CB6, {0xB1, 0xAC, 0xD2, 0x98, 0x55, 0xDC, 0xEF, 0x6C}}, kind_content},
    {{0xD269F96A, 0x247C, 0x4BFF, {0x98, 0xFB, 0x97, 0xF3, 0xC4, 0x92, 0x20, 0xE6}}, kind_content},
    {content_types::generic_file, kind_content},
    {{0xA1FD5967, 0x6023, 0x49A0, {0x9D, 0xF1, 0xF8, 0x06, 0x0B, 0xE7, 0x51, 0xB0}}, kind_content},
    {{0xE80EAAF8, 0xB2DB, 0x4133, {0xB6, 0x7E, 0x1B, 0xEF, 0x4B, 0x4A, 0x6E, 0x5F}}, kind_content},
};

struct format_row {
    std::uint16_t code;  // 0: the GUID below is used whole
    api::guid whole;
    const char* mime;
};

// A row with a nonzero code leaves its GUID empty, since the constructor derives the key; a row
// with code 0 must carry a whole GUID. Several formats may share one MIME text, so the table can't
// be inverted to get a format from a text.
const format_row format_rows[] = {
    {format_codes::jfif, {}, "image/jpeg"},      {format_codes::png, {}, "image/png"},
    {format_codes::tiff, {}, "image/tiff"},      {format_codes::bmp, {}, "image/bmp"},
    {format_codes::gif, {}, "image/gif"},        {format_codes::text, {}, "text/plain"},
    {format_codes::html, {}, "text/html"},       {0x3007, {}, "audio/aiff"},
    {format_codes::wave, {}, "audio/x-wav"},     {format_codes::mp3, {}, "audio/mpeg"},
    {format_codes::avi, {}, "video/x-msvideo"},  {format_codes::mpeg, {}, "video/mp4"},
    {format_codes::asf, {}, "video/x-ms-asf"},   {format_codes::exif_jpeg, {}, "image/jpeg"},
    {format_codes::tiff_ep, {}, "image/tiff"},   {0x380E, {}, "image/tiff"},
    {format_codes::jp2, {}, "image/jp2"},        {format_codes::jpx, {}, "image/jpx"},
    {format_codes::wma, {}, "audio/x-ms-wma"},   {0, format_icon, "image/x-icon"},
    {format_codes::xml, {}, "text/xml"},         {format_codes::aac, {}, "audio/aac"},
    {format_codes::mp4, {}, "video/mp4"},        {0, format_m4a, "audio/mp4"},
    {format_codes::mp2, {}, "video/mp2"},        {format_codes::three_gp, {}, "video/3gp"},
    {0, format_3gpa, "audio/3gp"},
};

// A function-local static is built on first use, so callers don't depend on the initialization
// order of other translation units. The mutex isn't recursive: code holding it must not call
// initialize(), release() or instance().
std::mutex& slot_mutex()
{
    static std::mutex m;
    return m;
}

// Returns a reference to the shared pointer itself, so hold slot_mutex() for as long as the
// reference is used.
std::shared_ptr<pdevice_types>& slot()
{
    static std::shared_ptr<pdevice_types> s;
    return s;
}

}  // namespace

api::guid format_guid(std::uint16_t code)
{
    api::guid g = format_base;
    // The code fills the upper half of data1 and the lower half stays zero: 0x3007 gives
    // 0x30070000.
    g.data1 = static_cast<std::uint32_t>(code) << 16;
    return g;
}

api::guid content_type_of_format(std::uint16_t code)
{
    switch (code) {
    case format_codes::association: return content_types::folder;
    case format_codes::text:
    case format_codes::html:
    case format_codes::xml: return content_types::document;
    case 0x3007:
    case format_codes::wave:
    case format_codes::mp3:
    case format_codes::wma:
    case 0xB902:  // ogg
    case format_codes::aac:
    case 0xB904:  // audible
    case 0xB906:  // flac
        return content_types::audio;
    case format_codes::avi:
    case format_codes::mpeg:
    case format_codes::asf:
    case 0xB981:  // wmv
    case format_codes::mp4:
    case format_codes::mp2:
    case format_codes::three_gp: return content_types::video;
    case 0xBA05:  // abstract playlists
    case 0xBA11:
    case 0xBA14:
    case 0xBA15: return content_types::playlist;
    default: break;
    }
    // 0x3800 to 0x38FF are the image formats.
    if ((code & 0xFF00) == 0x3800) return content_types::image;
    return content_types::generic_file;
}

pdevice_types::pdevice_types(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log))
{
    for (const auto& row : content_rows) content_kinds_.emplace(row.type, row.kind);
    // Both row forms end up under a full GUID, so mime_type() needs a single lookup whichever way
    // the format was listed.
    for (const auto& row : format_rows) formats_.emplace(row.code ? format_guid(row.code) : row.whole, row.mime);
}

// The output is written either way: an unlisted type sets kind_other and returns false, which lets
// a caller ignore the result and still have a usable kind.
bool pdevice_types::content_kind(const api::guid& content_type, std::int32_t& kind) const
{
    const auto it = content_kinds_.find(content_type);
    kind = it == content_kinds_.end() ? kind_other : it->second;
    return it != content_kinds_.end();
}

bool pdevice_types::mime_type(const api::guid& format, std::string& text) const
{
    const auto it = formats_.find(format);
    if (it == formats_.end()) {
        // Clearing keeps a text left over from an earlier call from passing for the answer.
        text.clear();
        return false;
    }
    text = it->second;
    return true;
}

bool pdevice_types::initialize(std::shared_ptr<cutl::log_channel> log)
{
    std::lock_guard lock(slot_mutex());
    // Only the call that finds the slot empty creates the object; later calls leave the existing
    // one and its log channel in place and still return true. After release() a new call builds a
    // fresh one.
    if (!slot()) slot() = std::make_shared<pdevice_types>(std::move(log));
    return true;
}

void pdevice_types::release()
{
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // reference, the object's destructor runs without the mutex held. Holders of a pointer from
    // instance() keep the object alive beyond this call.
    std::shared_ptr<pdevice_types> gone;
    std::lock_guard lock(slot_mutex());
    gone.swap(slot());
}

// Null before initialize() and after release(), so check the result. The copy is made under the
// lock, and the caller's share then keeps the object valid without it.
std::shared_ptr<pdevice_types> pdevice_types::instance()
{
    std::lock_guard lock(slot_mutex());
    return slot();
}

}  // namespace media::wpd
