/*
 * Uses Exiv2 to read the Exif, IPTC and XMP data of an image, copies selected facts into an
 * image_metadata record, and writes the metadata out as JSON or as an XMP packet. open_image gives
 * the image, and load must come next, because it reads the metadata and sets the flags that fill
 * and write_xmp go by. Absent data is mostly no error: fields are left alone or blocks left out.
 * Work that goes through the XMP toolkit runs under exiv2_xmp_lock.
 */
#include "exiv2_metadata.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sstream>
#include <string_view>

#include <boost/iostreams/stream.hpp>

#include <imaging/exiv2_stream_io.hpp>
#include <imaging/imaging_components.hpp>

namespace media {

std::streamsize stream_sink::write(const char* s, std::streamsize n)
{
    if (!stream_) throw std::ios_base::failure("Invalid stream.");
    if (n <= 0) return 0;
    std::uint64_t done = 0;
    // A partial write counts as a failure as well. The exception reaches the stream built on this
    // sink, which turns it into a bad state that write_json checks.
    if (stream_->write(s, static_cast<std::uint64_t>(n), done).failed() || done != static_cast<std::uint64_t>(n)) {
        throw std::ios_base::failure("Cannot write stream.");
    }
    return n;
}

}  // namespace media

namespace media::exiv2_detail {

namespace {

using boost::posix_time::ptime;

ptime no_date() { return ptime(boost::posix_time::not_a_date_time); }

// A fixed set instead of std::isspace, which depends on the locale and is undefined for negative
// char values.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string trim_right(std::string s)
{
    while (!s.empty() && is_blank(s.back())) s.pop_back();
    return s;
}

// A classic-locale text stream, so numbers never take the user's separators.
class classic_stream : public std::ostringstream {
public:
    classic_stream() { imbue(std::locale::classic()); }
};

}  // namespace

// --- opening ----------------------------------------------------------------------

// Exiv2 0.27 hands images their input as std::auto_ptr, which newer
// compilers flag as deprecated; it is the library's own interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
opened_image open_image(cutl::io::sequential_stream* stream)
{
    // The image pointer stays null when the input is empty, cannot be read or has a type Exiv2
    // does not recognise, so callers must test it.
    opened_image r;
    if (auto* random = dynamic_cast<cutl::io::random_stream*>(stream)) {
        Exiv2::BasicIo::AutoPtr io(new exiv2_stream_io(random));
        // Moves ownership from the library's auto_ptr into the result.
        r.image.reset(Exiv2::ImageFactory::open(io).release());
        return r;
    }
    // A stream that cannot seek is read once into memory.
    r.memory = std::make_unique<cutl::memory_buffer>();
    if (stream->read_all(*r.memory, max_memory_size).failed() || r.memory->size == 0) return r;
    // MemIo reads from the given block without copying it, so the buffer is kept in the result and
    // has to live as long as the image.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::MemIo(r.memory->data, static_cast<long>(r.memory->size)));
    r.image.reset(Exiv2::ImageFactory::open(io).release());
    return r;
}
#pragma GCC diagnostic pop

// --- the record ---------------------------------------------------------------------

void load(Exiv2::Image& image, image_metadata& record)
{
    {
        // Reading decodes the XMP packet.
        const auto lock = exiv2_xmp_lock();
        image.readMetadata();
    }
    // A flag needs both a format that can hold this kind of metadata and at least one entry.
    record.has_exif = image.supportsMetadata(Exiv2::mdExif) && !image.exifData().empty();
    record.has_iptc = image.supportsMetadata(Exiv2::mdIptc) && !image.iptcData().empty();
    record.has_xmp = image.supportsMetadata(Exiv2::mdXmp) && !image.xmpData().empty();
}

namespace {

// The capture date: the earliest date that carries a time of day, else the
// earliest date at all, among the Exif dates and the IPTC creation date.
ptime read_date(const Exiv2::ExifData& exif, const Exiv2::IptcData& iptc, const keys& k, const std::locale& locale)
{
    // Three Exif dates and the IPTC one. A missing or unreadable date leaves its slot at
    // not-a-date, which the search below skips.
    parsed_date candidates[4] = {{no_date(), false}, {no_date(), false}, {no_date(), false}, {no_date(), false}};
    auto take = [&](const Exiv2::Metadatum& datum, parsed_date& out) {
        parsed_date parsed{no_date(), false};
        if (parse_date_time(datum.toString(), locale, parsed)) out = parsed;
    };
    const Exiv2::ExifKey* exif_keys[3] = {&k.date_time, &k.date_time_original, &k.date_time_digitized};
    for (int i = 0; i < 3; ++i) {
        const auto it = exif.findKey(*exif_keys[i]);
        if (it != exif.end()) take(*it, candidates[i]);
    }
    const auto created = iptc.findKey(k.date_created);
    if (created != iptc.end()) take(*created, candidates[3]);

    // The first pass accepts only dates with a time, the second takes any. Given 1 May without a
    // time and 2 May 10:00, the result is 2 May 10:00, though it is later.
    for (const bool need_time : {true, false}) {
        ptime best = no_date();
        for (const auto& c : candidates) {
            if (c.value.is_special() || (need_time && !c.has_time)) continue;
            if (best.is_special() || c.value < best) best = c.value;
        }
        if (!best.is_special()) return best;
    }
    return no_date();
}

}  // namespace

// Returns false only when the image has no usable size. Without Exif it stops early and still
// succeeds, so an IPTC date is used only when there is Exif data too.
bool fill(Exiv2::Image& image, image_metadata& record, const keys& k, const std::locale& date_locale)
{
    const int width = image.pixelWidth();
    const int height = image.pixelHeight();
    if (width < 1 || height < 1) return false;
    record.width = static_cast<std::uint32_t>(width);
    record.height = static_cast<std::uint32_t>(height);
    record.mime = image.mimeType();
    if (!record.has_exif) return true;

    const Exiv2::ExifData& exif = image.exifData();
    // Also finds the orientation tags of several makers' notes. Values
    // outside 1 to 8 name no orientation (some makers count differently).
    const auto orientation = Exiv2::orientation(exif);
    if (orientation != exif.end() && orientation->count() > 0) {
        const long v = orientation->toLong(0);
        // An orientation outside the range is recorded as 0; without the tag the field is not
        // touched.
        record.orientation = v >= 1 && v <= 8 ? static_cast<std::int32_t>(v) : 0;
    }

    const ptime date = read_date(exif, image.iptcData(), k, date_locale);
    if (!date.is_special()) record.date = date;

    // Read into locals first, because read_gps can fail with the latitude already set; the record
    // gets a complete position or none.
    std::string latitude, longitude, datum;
    if (read_gps(exif, k, latitude, longitude, datum)) {
        record.gps_latitude = std::move(latitude);
        record.gps_longitude = std::move(longitude);
        record.gps_datum = std::move(datum);
    }
    return true;
}

namespace {

// Returns an empty string when the coordinate is missing or not made of three fractions, which
// read_gps takes as no position.
std::string coordinate_text(const Exiv2::ExifData& exif, const Exiv2::ExifKey& value_key,
                            const Exiv2::ExifKey& ref_key, const gps_axis& axis)
{
    const auto value = exif.findKey(value_key);
    if (value == exif.end()) return {};
    const Exiv2::TypeId type = value->typeId();
    if (value->count() != 3 || (type != Exiv2::unsignedRational && type != Exiv2::signedRational)) return {};
    std::int64_t numerators[3], denominators[3];
    for (int i = 0; i < 3; ++i) {
        // The fractions are handed on undivided, so a zero denominator is not divided by here.
        const Exiv2::Rational r = value->toRational(i);
        numerators[i] = r.first;
        denominators[i] = r.second;
    }
    const auto ref = exif.findKey(ref_key);
    // A missing hemisphere reference is passed as an empty string, leaving the decision to
    // gps_coordinate_text.
    return gps_coordinate_text(numerators, denominators, ref != exif.end() ? ref->toString() : std::string(), axis);
}

}  // namespace

// True only if both coordinates have text. The datum is optional and ends up empty when absent;
// without a latitude, the longitude and datum arguments keep their old contents.
bool read_gps(const Exiv2::ExifData& exif, const keys& k, std::string& latitude, std::string& longitude,
              std::string& datum)
{
    latitude = coordinate_text(exif, k.latitude, k.latitude_ref, gps_latitude_axis);
    if (latitude.empty()) return false;
    longitude = coordinate_text(exif, k.longitude, k.longitude_ref, gps_longitude_axis);
    datum.clear();
    const auto d = exif.findKey(k.map_datum);
    if (d != exif.end()) datum = trim(d->toString());
    return !latitude.empty() && !longitude.empty();
}

// An image without previews is a success with nothing recorded; false means that the chosen
// preview had no data or no size.
bool read_preview(Exiv2::Image& image, image_metadata& record, const std::string& preferred_mime)
{
    const Exiv2::PreviewManager previews(image);
    const Exiv2::PreviewPropertiesList list = previews.getPreviewProperties();
    if (list.empty()) return true;
    // Prefers a preview in the wanted format with both sides from 100 to 200 pixels, and otherwise
    // falls back to the first in the list.
    auto chosen = std::find_if(list.begin(), list.end(), [&](const Exiv2::PreviewProperties& p) {
        return p.width_ >= 100 && p.width_ <= 200 && p.height_ >= 100 && p.height_ <= 200 &&
               p.mimeType_ == preferred_mime;
    });
    if (chosen == list.end()) chosen = list.begin();
    const Exiv2::PreviewImage preview = previews.getPreviewImage(*chosen);
    // Drops the bytes of an earlier thumbnail, since append adds to the end.
    record.thumbnail.size = 0;
    if (preview.size() == 0 || !preview.pData()) return false;
    record.thumbnail.append(preview.pData(), preview.size());
    if (preview.width() == 0 || preview.height() == 0) return false;
    // Set after the checks: on a false return the buffer may already hold bytes, so has_thumbnail
    // and not the buffer's size tells whether a thumbnail was stored.
    record.has_thumbnail = true;
    record.thumbnail_width = preview.width();
    record.thumbnail_height = preview.height();
    record.thumbnail_mime = preview.mimeType();
    record.thumbnail_extension = preview.extension();
    return true;
}

// --- documents ------------------------------------------------------------------

namespace {

// Values of byte-like types longer than this are summarised.
constexpr long max_printed_blob = 80;

// Builds the entry apart from the list and adds it as the last step, so an exception halfway
// leaves no partial entry behind.
void add_entry(nlohmann::ordered_json& list, const Exiv2::Metadatum& datum, const Exiv2::ExifData* context)
{
    try {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["key"] = datum.key();
        entry["tag"] = datum.tag();
        entry["label"] = datum.tagLabel();
        const Exiv2::TypeId type = datum.typeId();
        // Exiv2 gives no name for types it does not know; the number is written then.
        if (const char* name = Exiv2::TypeInfo::typeName(type)) {
            entry["type"] = name;
        } else {
            entry["type"] = static_cast<int>(type);
        }
        // The readable form of a value. Some tags need other Exif entries to be explained, hence
        // the context, which is null for IPTC and XMP.
        auto interpreted = [&] {
            classic_stream s;
            datum.write(s, context);
            return s.str();
        };
        auto plain = [&] {
            classic_stream s;
            s << datum.value();
            return s.str();
        };
        std::string value, raw;
        bool has_raw = false;
        // The stored comment starts with a character set marker; comment() returns the text
        // without it. No raw form is kept.
        if (datum.key() == "Exif.Photo.UserComment") {
            const auto* comment = dynamic_cast<const Exiv2::CommentValue*>(&datum.value());
            if (comment) value = trim_right(comment->comment());
        } else if (type == Exiv2::undefined || type == Exiv2::unsignedByte || type == Exiv2::signedByte) {
            // Exactly 80 bytes are still printed, 81 become a placeholder, which keeps large
            // binary blocks out of the document.
            if (datum.size() <= max_printed_blob) {
                value = interpreted();
                raw = plain();
                has_raw = true;
            } else {
                value = "[blob]";
            }
        } else {
            value = trim_right(interpreted());
            raw = trim_right(plain());
            has_raw = true;
        }
        // The raw form appears only where it adds something: an orientation of 1 reads "top, left"
        // and keeps "1" as raw.
        if (has_raw && raw != value) entry["raw"] = raw;
        entry["value"] = value;
        list.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        // Running out of memory is not the fault of one entry, so it must not be swallowed by the
        // handler below.
        throw;
    } catch (...) {
        // An entry that cannot be printed is left out; the others stay.
    }
}

template <class Data>
void add_block(nlohmann::ordered_json& doc, const char* name, const Data& data, const Exiv2::ExifData* context)
{
    // An empty group leaves no key at all in the document, rather than an empty list.
    if (data.empty()) return;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& datum : data) add_entry(list, datum, context);
    doc[name] = std::move(list);
}

}  // namespace

nlohmann::ordered_json make_document(const Exiv2::Image& image)
{
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    add_block(doc, "Exif", image.exifData(), &image.exifData());
    add_block(doc, "Iptc", image.iptcData(), nullptr);
    add_block(doc, "Xmp", image.xmpData(), nullptr);
    return doc;
}

cutl::status_code write_json(const Exiv2::Image& image, cutl::io::sequential_stream* out)
{
    if (!out) return cutl::status_failure;
    // File names and camera texts need not be UTF-8; bad bytes become U+FFFD.
    const std::string text = make_document(image).dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    boost::iostreams::stream<stream_sink> sink(stream_sink(out), 4096);
    sink << text;
    // Up to 4096 bytes can still sit in the buffer; without the flush, a failure to write them
    // would come after the check below.
    sink.flush();
    // A document cut short by a failed write is a failure, not a result.
    return sink.good() ? cutl::status_success : cutl::status_failure;
}

// Merges the Exif and IPTC data into the XMP data and writes the packet. The lock is held to the
// end, as both the conversion and the encoding may use the XMP toolkit.
cutl::status_code write_xmp(const Exiv2::Image& image, const image_metadata& record, const std::string& declaration,
                            cutl::io::sequential_stream* out)
{
    if (!out) return cutl::status_failure;
    const auto lock = exiv2_xmp_lock();
    // A copy, so that the merge does not change the image's own XMP data.
    Exiv2::XmpData xmp = image.xmpData();
    if (record.has_exif) Exiv2::copyExifToXmp(image.exifData(), xmp);
    if (record.has_iptc) Exiv2::copyIptcToXmp(image.iptcData(), xmp);
    std::string packet;
    if (Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::omitPacketWrapper | Exiv2::XmpParser::useCompactFormat,
                                 0) != 0) {
        return cutl::status_failure;
    }
    // Nothing to write is a success, and the declaration is not written alone.
    if (packet.empty()) return cutl::status_success;
    // The declaration goes first unless the packet already starts with one; if writing it fails,
    // the packet is not attempted.
    const bool written = (packet.rfind("<?xml", 0) == 0 || write_all(out, declaration.data(), declaration.size())) &&
                         write_all(out, packet.data(), packet.size());
    return written ? cutl::status_success : cutl::status_failure;
}

}  // namespace media::exiv2_detail
