/*
 * Collects the common image record from the events of the TIFF and JPEG stream readers. The TIFF
 * observer sorts entries into main image, thumbnail and GPS values, holds dates and coordinates
 * back, and settles them in on_end. The JPEG observer owns a TIFF observer and runs an Exif
 * segment through it, then puts the size from the frame header into the same record and stops.
 * Starting a walk resets what the one before left, so the observers can be reused.
 */
#include <imaging/fast_observers.hpp>

#include <cstring>
#include <exception>
#include <string_view>

#include <cutl/io/memory_streams.hpp>

namespace media {

namespace {

namespace tag {
constexpr std::uint32_t image_width = 256;
constexpr std::uint32_t image_length = 257;
constexpr std::uint32_t compression = 259;
constexpr std::uint32_t orientation = 274;
constexpr std::uint32_t date_time = 306;
constexpr std::uint32_t jpeg_offset = 513;
constexpr std::uint32_t jpeg_length = 514;
constexpr std::uint32_t date_time_original = 36867;
constexpr std::uint32_t date_time_digitized = 36868;
// GPS entries have a numbering of their own, so these values mean something only after on_tag has
// sent the entry to gps_tag.
constexpr std::uint32_t gps_latitude_ref = 1;
constexpr std::uint32_t gps_latitude = 2;
constexpr std::uint32_t gps_longitude_ref = 3;
constexpr std::uint32_t gps_longitude = 4;
constexpr std::uint32_t gps_map_datum = 18;
}  // namespace tag

constexpr std::uint32_t jpeg_compression = 6;

boost::posix_time::ptime no_date() { return boost::posix_time::ptime(boost::posix_time::not_a_date_time); }

// The value of an integer entry; negative signed values count as 0.
bool integer_value(const tiff_entry& e, std::uint32_t& v) noexcept
{
    switch (e.type) {
    case tiff_type::byte:
    case tiff_type::short_:
    case tiff_type::long_: v = e.value; return true;
    // The low eight bits decide the sign: 0xFF is -1 and gives 0, while 0x05 gives 5.
    case tiff_type::sbyte: v = static_cast<std::int8_t>(e.value & 0xFF) < 0 ? 0 : e.value; return true;
    case tiff_type::sshort:
    case tiff_type::slong: v = static_cast<std::int32_t>(e.value) < 0 ? 0 : e.value; return true;
    // Other types report false, and the callers then leave the record as it was.
    default: v = 0; return false;
    }
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, which has to outlive it; text made of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) noexcept
{
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// --- TIFF observer ------------------------------------------------------------

fast_tiff_observer::fast_tiff_observer(thumbnail_probe probe)
    : probe_(std::move(probe)),
      locale_(date_locale()),
      date_time_(no_date()),
      date_original_(no_date()),
      date_digitized_(no_date())
{
}

void fast_tiff_observer::on_begin()
{
    thumbnail_ = false;
    thumbnail_offset_ = 0;
    thumbnail_length_ = 0;
    date_time_ = date_original_ = date_digitized_ = no_date();
    gps_pointer_ = gps_seen_ = false;
    latitude_ = coordinate();
    longitude_ = coordinate();
    datum_.clear();
    metadata_.clear();
}

// Clears just the record, so values from a broken block do not survive. The dates and coordinates
// held back are reset by the next on_begin.
void fast_tiff_observer::on_error() { metadata_.clear(); }

void fast_tiff_observer::on_end()
{
    // The original date, if parsed, is already in the record. Otherwise the first usable one wins
    // in the order below: with a digitized date of 2019 and a plain date of 2021, the record gets
    // 2019.
    if (metadata_.date.is_special()) {
        for (const auto& d : {date_original_, date_digitized_, date_time_}) {
            if (!d.is_special()) {
                metadata_.date = d;
                break;
            }
        }
    }
    if (latitude_.present && longitude_.present) {
        std::string lat =
            gps_coordinate_text(latitude_.numerator, latitude_.denominator, latitude_.reference, gps_latitude_axis);
        std::string lon =
            gps_coordinate_text(longitude_.numerator, longitude_.denominator, longitude_.reference, gps_longitude_axis);
        // A position is stored whole or not at all, and the datum only along with it; half a
        // position would be of no use.
        if (!lat.empty() && !lon.empty()) {
            metadata_.gps_latitude = std::move(lat);
            metadata_.gps_longitude = std::move(lon);
            metadata_.gps_datum = std::string(trim(datum_));
        }
    }
}

void fast_tiff_observer::on_tag(tiff_stream_context& context, const tiff_entry& entry)
{
    if (entry.tag == tiff_tag::exif_ifd) metadata_.has_exif = true;
    // Has to come before the directory checks: GPS tags reuse small numbers, and GPS entries under
    // directory 0 would otherwise reach main_tag.
    if (entry.pointer_tag == tiff_tag::gps_ifd) {
        if (entry.ifd == 0) gps_tag(context, entry);
        return;
    }
    if (entry.ifd == 0) {
        main_tag(context, entry);
    } else if (entry.ifd == 1) {
        thumbnail_tag(context, entry);
        // Tested on thumbnail entries alone, because a complete record needs a thumbnail and that
        // comes from directory 1.
        if (complete()) {
            context.stop();
            // Settles the held-back position before the walk ends early. Running on_end again
            // gives the same record, since a date already set is kept and the coordinates are
            // unchanged.
            on_end();
        }
    }
}

// Works for any entry the context can read; callers that need a text type check it themselves.
// value_ is a scratch buffer shared with the thumbnail and coordinate reads, so the text is copied
// out at once. On failure the text is left empty.
bool fast_tiff_observer::read_text(tiff_stream_context& context, const tiff_entry& entry, std::string& text)
{
    text.clear();
    if (context.read_value(entry, value_).failed()) return false;
    text.assign(value_.chars());  // the value is zero-terminated
    return true;
}

void fast_tiff_observer::main_tag(tiff_stream_context& context, const tiff_entry& entry)
{
    std::uint32_t v = 0;
    switch (entry.tag) {
    case tag::image_width:
        if (integer_value(entry, v)) metadata_.width = v;
        break;
    case tag::image_length:
        if (integer_value(entry, v)) metadata_.height = v;
        break;
    case tag::orientation:
        // Values outside 1..8 name no orientation and are not kept.
        if (integer_value(entry, v) && metadata_.orientation <= 0 && v >= 1 && v <= 8) {
            metadata_.orientation = static_cast<std::int32_t>(v);
        }
        break;
    case tag::date_time:
    case tag::date_time_original:
    case tag::date_time_digitized: {
        if (entry.type != tiff_type::ascii) break;
        std::string text;
        parsed_date parsed{no_date(), false};
        // A date that cannot be read or parsed is skipped without failing the walk, and an earlier
        // good value stays.
        if (!read_text(context, entry, text) || !parse_date_time(text, locale_, parsed)) break;
        if (entry.tag == tag::date_time) {
            date_time_ = parsed.value;
        } else if (entry.tag == tag::date_time_digitized) {
            date_digitized_ = parsed.value;
        } else {
            date_original_ = parsed.value;
            // Set at once, since nothing outranks the original date; this also lets complete end
            // the walk early. The other two dates wait for on_end.
            metadata_.date = parsed.value;
        }
        break;
    }
    case tiff_tag::gps_ifd:
        // Notes that GPS entries are to be expected, so complete does not stop the walk before
        // they arrive. A zero pointer leads nowhere and is not waited for.
        if (entry.pointer_tag == 0 && integer_value(entry, v) && v != 0) gps_pointer_ = true;
        break;
    default: break;
    }
}

// Gathers three entries in order: compression 6 first, then offset and length in either order. For
// instance 259 = 6, 513 = 1000 and 514 = 5000 ask for 5000 bytes from offset 1000, if that length
// is within the limits. An offset or length seen before the compression entry is ignored.
void fast_tiff_observer::thumbnail_tag(tiff_stream_context& context, const tiff_entry& entry)
{
    std::uint32_t v = 0;
    if (entry.tag == tag::compression) {
        if (integer_value(entry, v) && v == jpeg_compression) thumbnail_ = true;
    } else if (thumbnail_ && entry.tag == tag::jpeg_offset) {
        if (integer_value(entry, v)) thumbnail_offset_ = v;
    } else if (thumbnail_ && entry.tag == tag::jpeg_length) {
        if (integer_value(entry, v)) thumbnail_length_ = v;
    }
    if (!thumbnail_ || thumbnail_offset_ == 0 || thumbnail_length_ == 0) return;
    // The length is checked before anything is read, so a hostile length
    // never becomes an allocation.
    if (probe_ && thumbnail_length_ >= min_thumbnail_length && thumbnail_length_ <= max_thumbnail_length &&
        context.read_at(thumbnail_offset_, thumbnail_length_, value_).ok()) {
        try {
            probe_(metadata_, value_);
        } catch (...) {
            // A thumbnail that cannot be decoded costs only the thumbnail; the rest of the record
            // is kept and the walk goes on.
            metadata_.clear_thumbnail();
        }
    }
    // Reset whether or not the probe succeeded, so another attempt needs a new compression entry.
    thumbnail_ = false;
    thumbnail_offset_ = 0;
    thumbnail_length_ = 0;
}

void fast_tiff_observer::read_coordinate(tiff_stream_context& context, const tiff_entry& entry, coordinate& c)
{
    if ((entry.type != tiff_type::rational && entry.type != tiff_type::srational) || entry.count != 3) return;
    // Three fractions of two 32-bit numbers take 3 * 8 = 24 bytes. That is too much for the
    // entry's own value field, which therefore holds their offset.
    if (context.read_at(entry.value, 24, value_).failed()) return;
    const bool is_signed = entry.type == tiff_type::srational;
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t a = context.get32(value_.data + 8 * i);
        const std::uint32_t b = context.get32(value_.data + 8 * i + 4);
        // The cast to 32 signed bits comes before the widening: 0xFFFFFFFF becomes -1 for a signed
        // fraction and 4294967295 for an unsigned one.
        c.numerator[i] = is_signed ? static_cast<std::int32_t>(a) : static_cast<std::int64_t>(a);
        c.denominator[i] = is_signed ? static_cast<std::int32_t>(b) : static_cast<std::int64_t>(b);
    }
    // Set last, so a coordinate that could not be read does not count in on_end.
    c.present = true;
}

void fast_tiff_observer::gps_tag(tiff_stream_context& context, const tiff_entry& entry)
{
    // Set by any GPS entry, even one not used below, because it records that the directory was
    // reached.
    gps_seen_ = true;
    switch (entry.tag) {
    // Reference and numbers may arrive in either order; on_end joins them. A failed text read
    // leaves the reference empty and does not end the walk.
    case tag::gps_latitude_ref: (void)read_text(context, entry, latitude_.reference); break;
    case tag::gps_latitude: read_coordinate(context, entry, latitude_); break;
    case tag::gps_longitude_ref: (void)read_text(context, entry, longitude_.reference); break;
    case tag::gps_longitude: read_coordinate(context, entry, longitude_); break;
    case tag::gps_map_datum: (void)read_text(context, entry, datum_); break;
    default: break;
    }
}

// True once further entries could add nothing that is still waited for. A GPS pointer seen without
// any GPS entry yet keeps the walk going.
bool fast_tiff_observer::complete() const noexcept
{
    return !metadata_.date.is_special() && metadata_.has_thumbnail && metadata_.width != 0 &&
           metadata_.height != 0 && metadata_.orientation > 0 && !(gps_pointer_ && !gps_seen_);
}

// --- JPEG observer ------------------------------------------------------------

fast_jpeg_observer::fast_jpeg_observer(thumbnail_probe probe) : tiff_(std::move(probe)) {}

// The record is cleared here too, because a JPEG without an Exif block does not start the TIFF
// observer, and values from the previous image would remain.
void fast_jpeg_observer::on_begin()
{
    tiff_.metadata().clear();
    exif_read_ = false;
}
void fast_jpeg_observer::on_end() {}
void fast_jpeg_observer::on_error()
{
    tiff_.metadata().clear();
    exif_read_ = false;
}
void fast_jpeg_observer::on_jfif(jpeg_stream_context&) {}
void fast_jpeg_observer::on_jfxx(jpeg_stream_context&) {}
void fast_jpeg_observer::on_photoshop(jpeg_stream_context&) {}
void fast_jpeg_observer::on_xmp(jpeg_stream_context&) {}

void fast_jpeg_observer::on_exif(jpeg_stream_context& context)
{
    constexpr std::uint64_t signature_length = 6;  // "Exif" and two bytes
    // The minimum also keeps the subtraction below from wrapping around. A segment of 1000 bytes
    // leaves a block of 994, where offset 8 is byte 14 of the segment.
    if (context.read_segment(segment_).failed() || segment_.size < 32) return;
    // Offsets inside the block count from its TIFF header.
    cutl::io::memory_reader block(segment_.data + signature_length, segment_.size - signature_length);
    // A broken block has already cleared the record through on_error.
    exif_read_ = read_tiff_stream(reader_, &block, &tiff_).ok();
}

// Reads the precision byte, then height before width, the order of a JPEG frame header. An
// unreadable header or a precision above 16 is passed over without stopping the walk.
void fast_jpeg_observer::on_frame(jpeg_stream_context& context)
{
    std::uint8_t precision = 0;
    bool got = false;
    if (context.read_byte(precision, got).failed() || !got || precision > 16) return;
    std::uint16_t height = 0, width = 0;
    if (context.read_word(height).failed() || context.read_word(width).failed()) return;
    auto& m = tiff_.metadata();
    // Replaces any size the Exif block gave, as the frame header describes the encoded picture
    // itself. Stopping here makes this the last event needed, so Exif has to come before the frame
    // to be seen.
    m.width = width;
    m.height = height;
    context.stop();
    on_end();
}

}  // namespace media
