#include <mediacat/workflows/job.hpp>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <cutl/file_copier.hpp>
#include <cutl/heap.hpp>
#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/memory_budget.hpp>
#include <cutl/memory_ceiling.hpp>
#include <cutl/work_pool.hpp>
#include <cutl/windows_helpers.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/raster_adapter.hpp>
#include <imaging/raster_cursor.hpp>
#include <imaging/raster_resizer.hpp>
#include <imaging/size_fitting.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/file_copy_manager.hpp>
#include <mediacat/io_manager.hpp>
#include <wpd/pdevice.hpp>

namespace media::cataloging::workflows {

namespace {

using cutl::log_level;

constexpr char cannot_decode[] = "cannot decode image";

// An item's status after its decoder failed: a file refused for its cost
// says which limit, damage of any kind is one status.
std::string decode_failure(const std::exception& e)
{
    if (dynamic_cast<const media::decode_limit_error*>(&e)) return e.what();
    return cannot_decode;
}

// The most the items may hold together under the process's ceilings when
// they hold `held` now. An image's pixels and outputs are large blocks:
// those the items have taken are already in the process's size.
std::uint64_t image_memory_room(std::uint64_t held) noexcept
{
    return cutl::room_for_pieces(cutl::read_memory_ceilings(), held, cutl::large_blocks_held(), image_memory_margin);
}

}  // namespace

job::job(context_ptr run) : context_(std::move(run))
{
    if (context_ && context_->owner) make_path_resolver(context_->owner, resolver_);
}

job::~job()
{
    let_go_memory(memory_held_);
}

cutl::memory_budget& image_memory()
{
    // Blocks kept for the next image are not counted: with every piece's
    // room taken they would only add to the peak. They are kept while items
    // hold room, for the next item's blocks.
    static cutl::memory_budget budget(image_memory_limit, cutl::work_pool::shared(), cutl::drop_kept_large_blocks,
                                      image_memory_room);
    static const bool keeping = [] {
        cutl::keep_large_blocks_while([]() noexcept { return budget.held() != 0; });
        return true;
    }();
    (void)keeping;
    return budget;
}

job::memory_use job::memory_needed(const media::pixel_format& format, const media::bitmap_size& size) const
{
    // The pixels' block is made for the full size even when the decoder
    // reduces.
    const std::uint32_t width = header_.width;
    const std::uint32_t height = header_.height;
    const std::uint64_t pixels = std::uint64_t{media::row_stride(width, format.bits_per_pixel, 8)} * height;
    const bool file_kept = file_data_.capacity <= keep_limit_;
    const std::uint64_t kept = pixels + (file_kept ? file_data_.capacity : 0);
    const std::uint64_t decoder = (file_kept ? 0 : file_data_.capacity) + decoder_working_bytes_;
    std::uint64_t outputs = 0;
    if (size.width == 0 && context_->settings->createTile) {
        const std::uint64_t rgb = std::uint64_t{width} * height * 3;
        // The next two levels (a quarter and a sixteenth) and the tiles that
        // wait for their turn in the file.
        outputs += rgb / 3;
        if (format.has_alpha()) outputs += rgb;
    }
    return {kept + std::max(decoder, outputs), kept + outputs};
}

void job::hold_memory(std::uint64_t bytes)
{
    if (bytes <= memory_held_) return;
    // All given back first: two items that each held some and waited for
    // more would wait for each other.
    let_go_memory(memory_held_);
    image_memory().hold(bytes);
    memory_held_ = bytes;
}

void job::let_go_memory(std::uint64_t bytes) noexcept
{
    bytes = std::min(bytes, memory_held_);
    if (bytes == 0) return;
    memory_held_ -= bytes;
    image_memory().release(bytes);
}

std::int64_t job::micros_since(clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
}

void job::record_done(run_value index, clock::time_point start, const char* what)
{
    const std::int64_t micros = micros_since(start);
    item_->run_values[index] = micros;
    CUTL_LOG(context_->log, cutl::log_level::info) << what << item_->uri << " " << micros / 1000 << " ms";
}

void job::mark_modified()
{
    if (item_ && item_->state != record_new) item_->state = record_changed;
}

// ---- per item ----

void job::reset(media_item_ptr item)
{
    if (!item) throw std::invalid_argument("undefined argument");
    item_ = std::move(item);
    identified_ = source_found_ = original_found_ = decodable_ = false;
    status_ = 0;
    scheme_ = item_->scheme;
    output_.reset();
    source_name_.clear();
    source_path_.clear();
    original_path_.clear();
    source_info_ = {};
    original_info_ = {};
    mime_ = {};
    metadata_.clear();
    metadata_tried_ = metadata_ok_ = false;
    header_.clear();
    decoder_working_bytes_ = 0;
    image_.clear();
    full_size_ = false;
    file_data_.size = pixels_.size = scratch_.size = metadata_data_.size = encoded_.size = 0;
    if (metadata_reader_) metadata_reader_->clear_metadata();
    if (decoder_) decoder_->clear_info();
    if (encoder_) encoder_->result.clear();
    if (optimizer_) optimizer_->result.clear();
    if (binder_) binder_->set_item(item_);
    item_->status = context_->status_ok;
}

void job::release_item()
{
    item_.reset();
    if (binder_) binder_->set_item(nullptr);
    file_data_.size = pixels_.size = scratch_.size = metadata_data_.size = encoded_.size = 0;
    if (pixels_.capacity > keep_limit_) {
        pixels_.release();
        adapter_.reset();
        view_.reset();
    }
    for (cutl::memory_buffer* buffer : {&metadata_data_, &file_data_, &scratch_, &encoded_})
        if (buffer->capacity > keep_limit_) buffer->release();
    if (metadata_.thumbnail.capacity > keep_limit_) metadata_.thumbnail.release();
    // The codecs keep their own buffers (a preview's resized pixels): a job
    // that keeps none goes without them too while another item waits for
    // memory. Made again for every item, they cost the scan a tenth more
    // time and twice the page faults.
    if (keep_limit_ == 0 && image_memory().wanted()) drop_codecs();
    let_go_memory(memory_held_);
}

void job::drop_codecs() noexcept
{
    metadata_reader_.reset();
    decoder_.reset();
    encoder_.reset();
    optimizer_.reset();
}

void job::release()
{
    item_.reset();
    free_item_memory();
    render_template_.reset();
    binder_.reset();
    resolver_.reset();
    context_.reset();
}

void job::free_item_memory() noexcept
{
    file_data_.size = pixels_.size = scratch_.size = metadata_data_.size = encoded_.size = 0;
    image_.clear();
    adapter_.reset();
    view_.reset();
    for (cutl::memory_buffer* buffer : {&metadata_data_, &file_data_, &scratch_, &encoded_, &pixels_})
        buffer->release();
    metadata_.thumbnail.release();
    drop_codecs();
    let_go_memory(memory_held_);
}

void job::fail_out_of_memory() noexcept
{
    // Given back first: the log line and the status need a little memory,
    // and the items beside this one the rest.
    free_item_memory();
    try {
        fail(not_enough_memory);
    } catch (...) {
        status_ = 1;
        if (item_) item_->status = "error";  // within the string's own room
    }
}

void job::fail(const std::string& message)
{
    CUTL_LOG(context_->log, log_level::error) << message << " - source:" << source_name_;
    if (output_) {
        // The record keeps the first value of a name; the failure replaces it.
        cutl::properties::props record;
        record.set_string(context_->status_key, message);
        for (const auto& [name, value] : *output_) record.insert(name, value);
        *output_ = std::move(record);
    }
    if (item_) item_->status = message;
    status_ = 1;
}

// ---- identification ----

void job::identify()
{
    if (identified_ || !item_) return;
    identified_ = true;
    basic_media_item& item = *item_;
    source_name_ = item.source_path.narrow;
    source_path_ = item.source_path;
    source_info_ = context_->source_info(&item);
    source_found_ = real_date(source_info_.last_write_time);

    if (item.original_size != 0 && resolver_) {
        original_path_ = resolver_->original_path(item);
        original_info_ = context::file_info(original_path_.narrow);
        // A copy of another size than the one recorded is not the copy made.
        original_found_ = real_date(original_info_.last_write_time) &&
                          original_info_.size == static_cast<std::uint64_t>(item.original_size);
    }

    const auto& types = context_->mime_types;
    if (original_found_) {
        if (types) mime_ = types->find_by_file(original_path_.narrow);
    } else if (!source_found_) {
        fail("cannot find source file");
        return;
    } else {
        item.source_size = static_cast<std::int64_t>(source_info_.size);
        item.source_ftime.set(source_info_.last_write_time);
        mark_modified();
        if (scheme_ == scheme_file) {
            if (types) mime_ = types->find_by_file(source_path_.narrow);
            item.source_type = mime_.mime;
        } else if (scheme_ == scheme_wpd && types) {
            if (!item.source_type.empty()) {
                mime_ = types->find_by_mime(item.source_type);
            } else {
                const std::string& path = source_path_.narrow;
                const std::size_t dot = path.find_last_of('.');
                const std::size_t slash = path.find_last_of('/');
                if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                    mime_ = types->find_by_extension(std::string_view(path).substr(dot));
            }
        }
    }

    if (!mime_.empty()) {
        decodable_ = context_->factory && context_->factory->has_decoder(mime_);
        if (!decodable_)
            CUTL_LOG(context_->log, log_level::warning)
                << "undecodable file type:" << mime_.mime << " - " << source_name_;
    } else {
        CUTL_LOG(context_->log, log_level::warning) << "unrecognized file type:" << source_name_;
    }
}

const cutl::io::file_info& job::reference_info() const noexcept
{
    return original_found_ ? original_info_ : source_info_;
}

bool job::check_file_size()
{
    const std::int64_t limit = context_->settings->max_file_size;
    const std::uint64_t size = reference_info().size;
    if (limit > 0 && size < static_cast<std::uint64_t>(limit)) return true;
    fail("file size exceeds " + std::to_string(static_cast<std::uint64_t>(limit) >> 20) + " mb");
    return false;
}

bool job::check_image_area()
{
    const std::int64_t limit = context_->settings->max_image_area;
    const std::int64_t area = image_area(header_);
    if (area < limit) return true;
    fail("image area exceeds " + std::to_string(limit) + " pix");
    return false;
}

// ---- components ----

bool job::find_decoder()
{
    if (decoder_ && decoder_->supports(mime_)) return true;
    decoder_ = context_->factory ? context_->factory->create_decoder(mime_) : nullptr;
    if (decoder_) return true;
    CUTL_LOG(context_->log, log_level::warning) << "no decoder available:" << mime_.mime;
    return false;
}

bool job::find_encoder(const media::mime_info& mime)
{
    if (encoder_ && encoder_->supports(mime)) return true;
    encoder_ = context_->factory ? context_->factory->create_encoder(mime) : nullptr;
    if (encoder_) return true;
    CUTL_LOG(context_->log, log_level::warning) << "no encoder available:" << mime.mime;
    return false;
}

bool job::find_metadata_reader()
{
    // JPEG and TIFF have a full reader and a header-only one: the full one
    // only when the metadata file is asked for.
    const bool by_name = mime_.id == media::mime_id::jpeg || mime_.id == media::mime_id::tiff;
    const std::string wanted = context_->settings->extractMeta ? "exiv2_metareader" : "fast_metareader";
    if (metadata_reader_ && metadata_reader_->supports(mime_) && (!by_name || metadata_reader_->name == wanted))
        return true;
    const auto& factory = context_->factory;
    metadata_reader_ = !factory ? nullptr
                       : by_name ? factory->create_metadata_reader(wanted)
                                 : factory->create_metadata_reader(mime_);
    if (metadata_reader_) return true;
    CUTL_LOG(context_->log, log_level::warning) << "no metareader available:" << mime_.mime;
    return false;
}

// ---- bytes, header, pixels ----

bool job::fetch()
{
    if (file_data_.data != nullptr && file_data_.size != 0) return true;
    identify();
    if (status_ != 0) return false;
    if (!check_file_size()) return false;
    return fetch_request();
}

bool job::fetch_request()
{
    const auto start = clock::now();
    // A device file larger than this is copied into the catalog first and
    // read from there.
    constexpr std::uint64_t device_read_limit = 10485760;
    if (scheme_ == scheme_wpd && !original_found_ && reference_info().size > device_read_limit &&
        (!copy_source() || !original_found_))
        return false;
    if (!context_->io) {
        fail("cannot open file");
        return false;
    }
    const bool from_device = scheme_ == scheme_wpd && !original_found_;
    const cutl::dual_string& path = original_found_ ? original_path_ : from_device ? item_->source_id : source_path_;
    std::shared_ptr<io_request> request;
    if (from_device) {
        const auto resources = device_resources();
        if (!resources) return false;
        request = context_->io->device_request(resources, item_->source_id, source_info_);
    } else {
        request = context_->io->file_request(path);
    }
    try {
        request->open_for_reading();
    } catch (const std::exception& e) {
        // A small file is read whole when opened.
        if (out_of_memory(e)) throw;
        fail("cannot open file");
        return false;
    } catch (...) {
        fail("cannot open file");
        return false;
    }
    item_->status = context_->status_ok;
    const auto stream = request->stream();
    if (stream->rewind().failed()) {
        status_ = 1;
        fail("cannot read file:" + path.narrow);
        return false;
    }
    // Exactly the size identified (and checked against the limit): a file
    // cut short since then gives a short read, which is the item's error.
    const std::uint64_t expected = reference_info().size;
    file_data_.allocate(expected == 0 ? 1 : expected, false, cutl::memory_buffer::min_granularity);
    std::uint64_t done = 0;
    const bool read = stream->read(file_data_.data, expected, done).ok();
    request->release();
    if (!read || done != expected) {
        file_data_.size = 0;
        fail("cannot read file:" + path.narrow);
        return false;
    }
    file_data_.size = done;
    CUTL_LOG(context_->log, log_level::info)
        << "file fetched:" << path.narrow << " " << micros_since(start) / 1000 << " ms";
    return true;
}

bool job::probe()
{
    if (header_.width != 0 && header_.height != 0) return true;
    identify();
    if (status_ != 0 || !decodable_ || !find_decoder() || !fetch()) return false;
    try {
        cutl::io::memory_reader input(file_data_);
        decoder_->read_info(&input);
        header_ = decoder_->source_info;
        decoder_working_bytes_ = decoder_->working_bytes;
    } catch (const std::exception& e) {
        if (out_of_memory(e)) throw;
        CUTL_LOG(context_->log, log_level::error) << e.what();
        header_.clear();
        fail(decode_failure(e));
        return false;
    }
    if (header_.width == 0 || header_.height == 0) {
        header_.clear();
        fail(cannot_decode);
        return false;
    }
    basic_media_item& item = *item_;
    if (source_found_) {
        item.source_w = static_cast<std::int32_t>(header_.width);
        item.source_h = static_cast<std::int32_t>(header_.height);
        item.pages = static_cast<std::int32_t>(header_.page_count);
        item.source_type = mime_.mime;
    }
    if (original_found_) {
        item.original_w = static_cast<std::int32_t>(header_.width);
        item.original_h = static_cast<std::int32_t>(header_.height);
        item.pages = static_cast<std::int32_t>(header_.page_count);
    }
    mark_modified();
    return true;
}

bool job::decode()
{
    if (image_.is_complete()) return true;
    const auto start = clock::now();
    identify();
    if (status_ != 0 || !decodable_ || !find_decoder() || !fetch() || !probe() || !check_image_area()) return false;

    const media::pixel_format format = header_.format.has_alpha() ? media::pixel_formats::rgba32
                                                                  : media::pixel_formats::rgb24;
    media::decode_request request;
    request.pixel_format = format;
    // When only renditions are made of these pixels, a decoder that can
    // reduce while it decodes (JPEG's DCT scaling) is asked for no more than
    // the largest rendition needs.
    const media::bitmap_size wanted = rendition_size();
    request.width = wanted.width;
    request.height = wanted.height;
    const std::uint64_t needed =
        std::uint64_t{media::row_stride(header_.width, format.bits_per_pixel, 8)} * header_.height;
    const memory_use use = memory_needed(format, wanted);
    hold_memory(use.decoding);
    if (pixels_.capacity < needed) pixels_.allocate(needed, false, cutl::memory_buffer::min_granularity);
    pixels_.size = 0;
    std::string failure;
    try {
        cutl::io::memory_reader input(file_data_);
        cutl::io::memory_writer output(pixels_);
        decoder_->decode(request, &input, &output);
    } catch (const std::exception& e) {
        if (out_of_memory(e)) throw;
        CUTL_LOG(context_->log, log_level::error) << e.what();
        failure = decode_failure(e);
    }
    // The decoder's own memory went with the decode, and the file's bytes
    // unless kept for the next item.
    if (file_data_.capacity > keep_limit_) file_data_.release();
    let_go_memory(use.decoding - use.decoded);
    if (!failure.empty() || !decoder_->output_info.is_complete() ||
        pixels_.size < decoder_->output_info.byte_size()) {
        pixels_.size = 0;
        fail(failure.empty() ? cannot_decode : failure);
        return false;
    }
    image_ = decoder_->output_info;
    ++decode_count_;
    record_done(run_decode, start, "item decoded:");
    return true;
}

media::bitmap_size job::rendition_size()
{
    const settings& run = *context_->settings;
    // The tile file needs every pixel.
    if (full_size_ || (run.createTile && !up_to_date(output_kind::tiles))) return {};
    std::uint32_t box = 0;
    if (run.createThumb) box = std::max(box, run.thumbSize);
    if (run.createPreview) box = std::max(box, run.previewSize);
    if (box == 0) return {};
    const media::bitmap_size fitted = media::fit_into_box(header_.size(), {box, box}, false);
    // Nothing to gain from an image that already fits.
    if (fitted == header_.size()) return {};
    return fitted;
}

bool job::convert_to_rgb24()
{
    if (!decode()) return false;
    if (image_.format == media::pixel_formats::rgb24) return true;
    if (image_.format == media::pixel_formats::bgr24) {
        // Blue first, as BMPs decode: the tiler takes red first; the same
        // bytes in another order, swapped in place without a second image.
        for (std::uint32_t y = 0; y < image_.height; ++y) {
            unsigned char* p = pixels_.data + std::uint64_t{y} * image_.stride;
            for (std::uint32_t x = 0; x < image_.width; ++x, p += 3) std::swap(p[0], p[2]);
        }
        image_.format = media::pixel_formats::rgb24;
        return true;
    }
    const media::bitmap_info target(image_.size(), media::pixel_formats::rgb24);
    if (!adapter_) adapter_ = std::make_unique<media::raster_adapter>();
    media::raster_data_cursor source(media::bitmap_data{image_, pixels_.data});
    adapter_->attach(&source, target);
    scratch_.size = 0;
    scratch_.allocate(target.byte_size(), false, cutl::memory_buffer::min_granularity);
    while (adapter_->next()) adapter_->band().append_to(scratch_);
    const media::bitmap_info made = adapter_->info();
    adapter_->attach(nullptr, target);
    if (!made.is_complete() || scratch_.size < made.byte_size()) {
        fail(cannot_decode);
        return false;
    }
    image_ = made;
    scratch_.swap(pixels_);
    return true;
}

bool job::resize(std::uint32_t width, std::uint32_t height)
{
    if (!decode()) return false;
    if (width == 0) throw std::out_of_range("width must be greater than zero");
    if (image_.format.bits_per_pixel == 0) throw std::out_of_range("bpp must be greater than zero");
    if (image_.width == width && image_.height == height) return true;
    // Exactly the size asked for: a level of a pyramid has its own arithmetic.
    media::raster_data_cursor source(media::bitmap_data{image_, pixels_.data});
    media::raster_resizer resizer;
    resizer.setup(&source, media::resize_request{width, height, 2, false});
    scratch_.size = 0;
    while (resizer.next()) resizer.band().append_to(scratch_);
    const media::bitmap_info made = resizer.info();
    if (made.width != width || made.height != height || scratch_.size < made.byte_size()) return false;
    image_ = made;
    scratch_.swap(pixels_);
    return true;
}

// ---- metadata ----

bool job::fetch_metadata()
{
    if (metadata_tried_) return metadata_ok_;
    const auto start = clock::now();
    identify();
    if (status_ != 0 || !decodable_ || !find_metadata_reader() || !fetch()) return false;
    metadata_tried_ = true;
    const settings& run = *context_->settings;
    media::metadata_options options;
    options.thumbnail = !run.ignoreExifThumb;
    options.thumbnail_width = options.thumbnail_height = run.thumbSize;
    options.format = run.metaFormat;

    metadata_data_.size = 0;
    try {
        cutl::io::memory_reader input(file_data_);
        const media::image_source source{&input, mime_};
        if (run.extractMeta) {
            if (metadata_data_.capacity < 8192) metadata_data_.reserve(8192);
            cutl::io::memory_writer output(metadata_data_);
            metadata_reader_->extract(options, source, &output);
        } else {
            metadata_reader_->read(options, source);
        }
    } catch (const std::exception& e) {
        if (out_of_memory(e)) throw;
        // A metadata block that the reader rejects is no reason to give up
        // pixels that decode: the other outputs are still made.
        metadata_data_.size = 0;
        metadata_reader_->clear_metadata();
        CUTL_LOG(context_->log, log_level::error)
            << "cannot read image metadata:" << e.what() << " - source:" << source_name_;
        return false;
    }
    metadata_ = std::move(metadata_reader_->metadata);
    metadata_reader_->clear_metadata();
    basic_media_item& item = *item_;
    item.orientation = metadata_.orientation;
    item.capture_time.set(metadata_.date);
    if (!metadata_.gps_latitude.empty() && !metadata_.gps_longitude.empty()) {
        std::string location;
        if (metadata_.gps_text(location)) item.location = location;
    }
    mark_modified();
    const std::int64_t micros = micros_since(start);
    item.run_values[run_metadata] = micros;
    CUTL_LOG(context_->log, log_level::info)
        << "metadata fetched:" << source_name_ << " " << micros / 1000 << " ms";
    metadata_ok_ = true;
    return true;
}

// ---- up to date ----

bool job::up_to_date(output_kind kind)
{
    if (!item_ || !resolver_) return false;
    const basic_media_item& item = *item_;
    bool recorded = false;
    std::int64_t size = 0;
    const cutl::dual_string* path = nullptr;
    switch (kind) {
    case output_kind::metadata:
        recorded = !item.metadata_ext.empty();
        size = item.metadata_size;
        if (recorded) path = &resolver_->metadata_path(item);
        break;
    case output_kind::thumbnail:
        recorded = item.thumbnail_w != 0 && item.thumbnail_h != 0;
        size = item.thumbnail_size;
        if (recorded) path = &resolver_->thumbnail_path(item);
        break;
    case output_kind::preview:
        recorded = item.preview_w != 0 && item.preview_h != 0;
        size = item.preview_size;
        if (recorded) path = &resolver_->preview_path(item);
        break;
    case output_kind::tiles:
        recorded = !item.tile_ext.empty();
        size = item.tile_size;
        if (recorded) path = &resolver_->tile_path(item);
        break;
    }
    if (!recorded || !path) return false;
    const cutl::io::file_info info = context::file_info(path->narrow);
    // A file of another size than the one recorded is not the output made:
    // never trusted, whatever its time.
    if (!real_date(info.last_write_time) || info.size != static_cast<std::uint64_t>(size)) return false;
    const auto& reference = reference_info().last_write_time;
    return !real_date(reference) || info.last_write_time >= reference;
}

// ---- writing ----

bool job::write_output(const cutl::dual_string& path, const void* data, std::uint64_t size)
{
    cutl::io::windows::unbuffered::file_writer writer;
    if (writer.open_replace(path.narrow).failed()) return false;
    std::uint64_t done = 0;
    if ((size != 0 && (writer.write(data, size, done).failed() || done != size)) || writer.commit().failed()) {
        const int error = errno;
        writer.discard();
        errno = error;
        return false;
    }
    return true;
}

}  // namespace media::cataloging::workflows
