#include <imaging/exiv2_metawriter.hpp>

#include <stdexcept>

#include <exiv2/exiv2.hpp>

#include <cutl/log_channel.hpp>

#include "exiv2_metadata.hpp"
#include "seekable_input.hpp"

namespace media {

namespace {


bool has_mode(const Exiv2::Image& image, Exiv2::MetadataId kind) { return image.checkMode(kind) != Exiv2::amNone; }

}  // namespace

// --- target IO ------------------------------------------------------------------------

tmp_stream_io::tmp_stream_io(cutl::io::random_stream* encoded, cutl::io::sequential_stream* output)
    : exiv2_stream_io(encoded, "encoded"), output_(output)
{
}

void tmp_stream_io::transfer(Exiv2::BasicIo& src)
{
    if (src.open() != 0) throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, src.path(), "cannot open");
    Exiv2::IoCloser closer(src);
    Exiv2::byte block[65536];
    for (;;) {
        const long n = src.read(block, sizeof block);
        if (n <= 0) break;
        if (!write_all(output_, block, static_cast<std::uint64_t>(n)))
            throw Exiv2::Error(Exiv2::kerTransferFailed, path(), "the output refused the image");
    }
    if (src.error()) throw Exiv2::Error(Exiv2::kerTransferFailed, src.path(), "read error");
    // What Exiv2 edited in place, if anything, is part of what it handed over.
    transferred_ = true;
    has_edited_ = false;
}

Exiv2::byte* tmp_stream_io::mmap(bool isWriteable)
{
    if (!isWriteable) return exiv2_stream_io::mmap(false);
    if (has_edited_) return edited_.data;
    // Exiv2 writes into what it maps: a copy, never the encoded image's own block.
    const std::size_t length = size();
    if (!isopen() || length > max_mapped_size) throw Exiv2::Error(Exiv2::kerFailedToMapFileForReadWrite, path(), "");
    const long saved = tell();
    edited_.allocate(length == 0 ? 1 : length);
    if (seek(0, beg) != 0 || read(edited_.data, static_cast<long>(length)) != static_cast<long>(length) ||
        seek(saved, beg) != 0)
        throw Exiv2::Error(Exiv2::kerFailedToReadImageData);
    edited_.size = length;
    has_edited_ = true;
    return edited_.data;
}

int tmp_stream_io::munmap()
{
    // The edited copy stays until `finish` sends it on.
    return exiv2_stream_io::munmap();
}

bool tmp_stream_io::finish()
{
    if (transferred_) return true;
    if (has_edited_) return write_all(output_, edited_.data, edited_.size);
    // Exiv2 left the file as it was.
    if (open() != 0) return false;
    Exiv2::IoCloser closer(*this);
    Exiv2::byte block[65536];
    std::uint64_t total = 0;
    for (;;) {
        const long n = read(block, sizeof block);
        if (n <= 0) break;
        if (!write_all(output_, block, static_cast<std::uint64_t>(n))) return false;
        total += static_cast<std::uint64_t>(n);
    }
    return error() == 0 && total == size();
}

// --- writer -----------------------------------------------------------------------------

std::shared_ptr<metadata_writer> exiv2_metawriter::create(std::shared_ptr<imaging_context> context)
{
    return std::make_shared<exiv2_metawriter>(std::move(context));
}

exiv2_metawriter::exiv2_metawriter(std::shared_ptr<imaging_context> context)
    : metadata_writer(class_name(), std::move(context))
{
    // Before any other Exiv2 use, so that the XMP parser gets its lock.
    exiv2_initialize();
}

// Exiv2 0.27 hands images their IO as std::auto_ptr, which newer compilers
// flag as deprecated; it is the library's own interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void exiv2_metawriter::write(const image_source& source, const image_source& target, cutl::io::sequential_stream* output)
{
    if (!output) throw std::invalid_argument("undefined argument");
    if (!source.stream || source.mime.id == mime_id::none || !target.stream || target.mime.id == mime_id::none)
        throw std::invalid_argument("unknown image format");
    const exiv2_log_scope scope(log());
    // Reading and writing go through Exiv2's XMP code.
    const auto lock = exiv2_xmp_lock();

    exiv2_detail::opened_image from;
    try {
        from = exiv2_detail::open_image(source.stream);
        if (from.image && from.image->good()) from.image->readMetadata();
    } catch (const Exiv2::AnyError& e) {
        CUTL_LOG(log(), cutl::log_level::warning) << "exiv2: " << e.what();
        from.image.reset();
    }
    if (!from.image || !from.image->good()) throw std::invalid_argument("cannot open source image");
    const Exiv2::Image& s = *from.image;
    const bool exif = has_mode(s, Exiv2::mdExif);
    const bool iptc = has_mode(s, Exiv2::mdIptc);
    const bool xmp = has_mode(s, Exiv2::mdXmp);
    const bool comment = has_mode(s, Exiv2::mdComment) && target.mime.id != mime_id::tiff;

    detail::seekable_input encoded(target.stream, detail::max_memory_input);
    if (!encoded.get()) throw std::invalid_argument("cannot open target image");
    auto* io = new tmp_stream_io(encoded.get(), output);
    Exiv2::BasicIo::AutoPtr owned(io);
    Exiv2::Image::AutoPtr to;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    try {
        to = Exiv2::ImageFactory::open(owned);
        if (to.get() && to->good()) {
            to->readMetadata();
            // Before its Exif is replaced: TIFF reads its size from there.
            width = static_cast<std::uint32_t>(to->pixelWidth());
            height = static_cast<std::uint32_t>(to->pixelHeight());
        }
    } catch (const Exiv2::AnyError& e) {
        CUTL_LOG(log(), cutl::log_level::warning) << "exiv2: " << e.what();
        to.reset();
    }
    if (!to.get() || !to->good()) throw std::invalid_argument("cannot open target image");
    if (exif) {
        to->setExifData(s.exifData());
        Exiv2::ExifData& data = to->exifData();
        data["Exif.Image.ImageWidth"] = width;
        data["Exif.Image.ImageLength"] = height;
        data["Exif.Photo.PixelXDimension"] = width;
        data["Exif.Photo.PixelYDimension"] = height;
    }
    if (iptc) to->setIptcData(s.iptcData());
    if (xmp) to->setXmpData(s.xmpData());
    if (comment) to->setComment(s.comment());
    // A source type without any of them still leaves the encoded image to pass on.
    if (exif || iptc || xmp || comment) to->writeMetadata();
    if (!io->finish()) throw std::runtime_error("cannot write target image");
}
#pragma GCC diagnostic pop

}  // namespace media
