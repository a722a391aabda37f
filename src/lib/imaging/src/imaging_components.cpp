/*
 * Supplies the common behaviour under the decoders, encoders, optimizers and metadata readers and
 * writers. Each component carries a name and an optional context, through which it reaches the log
 * and the table of image types. The helpers here also check image areas, write streams in full and
 * turn gathered metadata into XMP: write_xmp fills the properties, and write_xmp_packet serialises
 * them.
 */
#include <imaging/imaging_components.hpp>

#include <imaging/exiv2_stream_io.hpp>

#include <cstdio>
#include <exception>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <exiv2/exiv2.hpp>

#include <cutl/io/stream.hpp>
#include <cutl/log_channel.hpp>

namespace media {

imaging_component::imaging_component(std::string name, std::shared_ptr<imaging_context> context)
    : name(std::move(name)), context(std::move(context))
{
}

imaging_component::~imaging_component() = default;

// Null without a context. The pointer is borrowed and lives only as long as the context's owner
// does.
cutl::log_channel* imaging_component::log() const noexcept { return context ? context->owner.get() : nullptr; }

mime_info imaging_component::find_mime(std::int32_t id) const
{
    if (context && context->mime_types) return context->mime_types->find_by_id(id);
    // Components made outside a factory still know their own type.
    static const mime_types own_table;
    return own_table.find_by_id(id);
}

image_decoder::image_decoder(std::string name, std::shared_ptr<imaging_context> context)
    : imaging_component(std::move(name), std::move(context))
{
}

void image_decoder::clear_info() noexcept
{
    source_info.clear();
    output_info.clear();
    working_bytes = 0;
}

bool image_decoder::within_area_limit(std::uint32_t width, std::uint32_t height) const
{
    // The product needs 64 bits: 70000 x 70000 is 4,900,000,000 and would not fit into 32.
    const std::uint64_t area = std::uint64_t{width} * height;
    const std::int64_t limit = decode_limits::max_image_area;
    // The limit is signed, so the sign is tested before the cast; a negative limit would otherwise
    // become a huge one. As it stands, a negative limit refuses every image.
    if (limit >= 0 && area <= static_cast<std::uint64_t>(limit)) return true;
    CUTL_LOG(log(), cutl::log_level::warning)
        << name << ": " << width << " x " << height << " pixels exceed the image area limit of " << limit;
    return false;
}

void image_result::clear()
{
    info.clear();
    mime = mime_info();
}

image_encoder::image_encoder(std::string name, std::shared_ptr<imaging_context> context)
    : imaging_component(std::move(name), std::move(context))
{
}

cutl::io::random_stream* image_source::seekable() const noexcept
{
    // Null when there is no stream or when it cannot seek, so callers must check. Ownership stays
    // with whoever holds the stream.
    return dynamic_cast<cutl::io::random_stream*>(stream);
}

// The locale is built once per reader and kept for its date parsing. The call is qualified because
// the member date_locale hides the function.
metadata_reader::metadata_reader(std::string name, std::shared_ptr<imaging_context> context)
    : imaging_component(std::move(name), std::move(context)), date_locale(media::date_locale())
{
}

void metadata_reader::clear_metadata() { metadata.clear(); }

bool to_xmp_date_time(const boost::posix_time::ptime& time, std::string& out)
{
    out.clear();
    // Special values have no calendar fields to print, so they are refused and out stays empty.
    if (time.is_special()) return false;
    const auto date = time.date();
    const auto day_time = time.time_of_day();
    char text[32];
    // Gives text such as 2021-03-04T05:06:07. Fractions of a second are dropped, and no zone is
    // written because the value carries none.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(day_time.hours()),
                  static_cast<int>(day_time.minutes()), static_cast<int>(day_time.seconds()));
    out = text;
    return true;
}

cutl::status_code metadata_reader::write_xmp(Exiv2::XmpData* xmp) const
{
    if (!xmp) return cutl::status_failure;
    try {
        // Width and height are written only as a pair, and zero means unknown, as clear leaves it.
        // The same holds for an orientation of 0.
        if (metadata.width != 0 && metadata.height != 0) {
            (*xmp)["Xmp.tiff.ImageWidth"] = metadata.width;
            (*xmp)["Xmp.tiff.ImageLength"] = metadata.height;
        }
        if (metadata.orientation > 0) (*xmp)["Xmp.tiff.Orientation"] = metadata.orientation;
        std::string date;
        if (to_xmp_date_time(metadata.date, date)) (*xmp)["Xmp.tiff.DateTime"] = date;
    } catch (const std::exception&) {
        // Properties set before the exception remain in xmp, so a failure does not mean that it is
        // unchanged.
        return cutl::status_failure;
    }
    return cutl::status_success;
}

cutl::status_code metadata_reader::write_xmp_packet(const Exiv2::XmpData* xmp, cutl::io::sequential_stream* output) const
{
    if (!xmp || !output) return cutl::status_failure;
    std::string packet;
    try {
        // Exiv2's XMP code does not take its own lock when it serialises.
        const auto lock = exiv2_xmp_lock();
        if (Exiv2::XmpParser::encode(packet, *xmp, Exiv2::XmpParser::omitPacketWrapper | Exiv2::XmpParser::useCompactFormat,
                                     0) != 0)
            return cutl::status_failure;
    } catch (const std::exception&) {
        return cutl::status_failure;
    }
    // Nothing to say is a success: not even the XML declaration is written.
    if (packet.empty()) return cutl::status_success;
    const bool written = write_all(output, xml_declaration.data(), xml_declaration.size()) &&
                         write_all(output, packet.data(), packet.size());
    return written ? cutl::status_success : cutl::status_failure;
}

bool write_all(cutl::io::sequential_stream* output, const void* data, std::uint64_t length)
{
    std::uint64_t done = 0;
    // A short write counts as failure and is not retried. output must not be null here; callers
    // check it beforehand.
    return output->write(data, length, done).ok() && done == length;
}

metadata_writer::metadata_writer(std::string name, std::shared_ptr<imaging_context> context)
    : imaging_component(std::move(name), std::move(context))
{
}

bitmap_size optimize_options::target_size(std::uint32_t width, std::uint32_t height) const
{
    // An unknown size or a missing function gives the size back unchanged, so size_function is not
    // called with a zero side.
    if (width == 0 || height == 0 || !size_function) return {width, height};
    return size_function(bitmap_size{width, height});
}

image_optimizer::image_optimizer(std::string name, std::shared_ptr<imaging_context> context)
    : imaging_component(std::move(name), std::move(context))
{
}

}  // namespace media
