// The job's outputs: the original copy, the metadata file, the thumbnail and
// the preview.

#include <mediacat/workflows/job.hpp>

#include <cerrno>

#include <cutl/file_copier.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/raster_cursor.hpp>
#include <imaging/size_fitting.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/file_copy_manager.hpp>
#include <mediacat/workflows/pending_outputs.hpp>
#include <wpd/pdevice.hpp>

namespace media::cataloging::workflows {

namespace {

using cutl::log_level;

}  // namespace

// Each copy gets a context of its own, with a cancel predicate built from the job's context_.
// Callers add what differs between copies: the durable flag and, for a device, its resources.
std::shared_ptr<cutl::filecopy_context> job::new_copy_context()
{
    auto copy = std::make_shared<cutl::filecopy_context>();
    copy->cancel_predicate = job_copy_cancel_fn{context_};
    return copy;
}

// Returns the job to the state before the source was read. copy_source() needs this because the
// buffers, type, metadata and header still describe the source, while later steps must read the
// copy.
void job::forget_source_facts()
{
    // Only the sizes drop to zero; the buffers themselves are not released here. Code that uses
    // them has to go by size, not by whether data is set.
    file_data_.size = pixels_.size = metadata_data_.size = scratch_.size = encoded_.size = 0;
    mime_ = {};
    metadata_.clear();
    metadata_tried_ = metadata_ok_ = false;
    header_.clear();
    image_.clear();
    identified_ = source_found_ = original_found_ = decodable_ = false;
}

// ---- the original copy ----

bool job::copy_source()
{
    // identify() comes first because it settles source_found_, mime_ and source_path_, on which
    // the checks and the extension below depend.
    identify();
    if (!source_found_) return false;
    basic_media_item& item = *item_;
    // Worked out while mime_ still describes the source, since forget_source_facts() resets it
    // further down.
    const cutl::dual_string ext = original_extension(mime_, source_path_.narrow);

    context_->owner->ensure_folder(resolver_->original_folder(item));
    const cutl::dual_string target = resolver_->original_path(item, std::string_view(ext.narrow));
    const bool copied = scheme_ == scheme_wpd ? copy_from_device(target) : copy_from_file(target);
    if (!copied) return false;

    // The item changes only once the copy has succeeded, so a failed copy leaves its earlier
    // original_* values as they were. The size is read from the file just written, while width and
    // height are carried over from the source.
    item.original_size = static_cast<std::int64_t>(context::file_info(target.narrow).size);
    item.original_ext = ext;
    item.original_w = item.source_w;
    item.original_h = item.source_h;
    mark_modified();
    // Everything after this reads the copy.
    forget_source_facts();
    // Fills the facts in again after the reset, so that callers such as copy_as_is() can go on at
    // once. The result stays true whatever this finds, as the copy itself was made.
    identify();
    return true;
}

// The common path of copy_from_file() and copy_file(). Each false return has already gone through
// fail(), so callers just pass it on.
bool job::copy_one(const std::string& source, const std::string& target, bool durable)
{
    const auto copy = new_copy_context();
    copy->durable = durable;
    const auto copier = context_->copiers ? context_->copiers->get_copier(file_copy_factory::default_name) : nullptr;
    if (!copier) {
        fail("cannot get file copier");
        return false;
    }
    // With a copy manager the copier runs through it; without one the same copier is run directly
    // with the same arguments.
    const cutl::status_code status = context_->copy_manager
                                         ? context_->copy_manager->run(*copier, copy, source, target)
                                         : copier->run(copy, source, target);
    // A special elapsed value is no ordinary duration, so it is recorded as 0. The time is stored
    // before the status is checked, and so a failed copy leaves one too.
    item_->run_values[run_copy] = copy->elapsed.is_special() ? 0 : copy->elapsed.total_microseconds();
    if (status.failed()) {
        fail("cannot copy file");
        return false;
    }
    return true;
}

bool job::copy_from_file(const cutl::dual_string& target)
{
    // The copy is on disk before the commit that records it.
    if (!copy_one(source_path_.narrow, target.narrow, true)) return false;
    CUTL_LOG(context_->log, log_level::info)
        << "source copied to " << item_->uri << " from " << source_name_;
    return true;
}

// A null result means fail() has already been called, so the caller only has to return.
std::shared_ptr<media::wpd::api::resources> job::device_resources()
{
    std::string failure;
    const auto device = context_->device(item_->source_volume, failure);
    std::shared_ptr<media::wpd::api::resources> resources;
    // The order matters: transfer() is reached only with a device, and a transfer that succeeds
    // but yields no resources still counts as a failure. The detailed reason goes to the log; the
    // item gets the fixed text.
    if (!device || device->transfer(resources).failed() || !resources) {
        if (!failure.empty()) CUTL_LOG(context_->log, log_level::error) << failure;
        fail("cannot access portable device resources");
        return nullptr;
    }
    return resources;
}

bool job::copy_from_device(const cutl::dual_string& target)
{
    // Any other scheme takes the file path, so the device code below runs only for items that have
    // a source_volume to open and a source_id to read.
    if (scheme_ != scheme_wpd) return copy_from_file(target);
    auto resources = device_resources();
    if (!resources) return false;
    const auto copy = new_copy_context();
    copy->durable = true;
    // The context takes over the resources, which therefore live as long as the copy that uses
    // them.
    copy->resources = std::move(resources);
    const auto copier = context_->copiers ? context_->copiers->get_copier(file_copy_factory::device_name) : nullptr;
    if (!copier) {
        fail("cannot get wpd file copier");
        return false;
    }
    // Not under the file copy manager's lock: the device's own I/O lock
    // orders its calls, and a device copy may run beside a file copy.
    const cutl::status_code status = copier->run(copy, item_->source_id.narrow, target.narrow);
    item_->run_values[run_copy] = copy->elapsed.is_special() ? 0 : copy->elapsed.total_microseconds();
    if (status.failed()) {
        fail("cannot copy file");
        return false;
    }
    CUTL_LOG(context_->log, log_level::info) << "source copied to " << item_->uri << " from the device";
    return true;
}

// Not durable, unlike the original copy. It also sets run_values[run_copy]: when copy_as_is() has
// just called copy_source(), the time of this second copy replaces that of the first.
bool job::copy_file(const cutl::dual_string& source, const cutl::dual_string& target)
{
    return copy_one(source.narrow, target.narrow, false);
}

// ---- the metadata file ----

bool job::save_metadata()
{
    // Missing or empty metadata ends here, before a folder is made and with the item's earlier
    // metadata fields untouched.
    if (!fetch_metadata() || metadata_data_.size == 0) return false;
    const auto start = clock::now();
    basic_media_item& item = *item_;
    context_->owner->ensure_folder(resolver_->metadata_folder(item));
    const std::string ext = metadata_extension(context_->settings->metaFormat);
    const cutl::dual_string target = resolver_->metadata_path(item, std::string_view(ext));
    // Marked before the write because the item changes either way: success sets the size and
    // extension, failure clears them.
    mark_modified();
    if (!write_output(target, metadata_data_.data, metadata_data_.size)) {
        CUTL_LOG(context_->log, log_level::error) << "cannot save item metadata:" << item.uri;
        item.metadata_size = 0;
        item.metadata_ext.clear();
        return false;
    }
    item.metadata_size = static_cast<std::int64_t>(metadata_data_.size);
    item.metadata_ext = cutl::dual_string(ext);
    CUTL_LOG(context_->log, log_level::info)
        << "item metadata saved:" << item.uri << " " << micros_since(start) / 1000 << " ms";
    return true;
}

// ---- thumbnail and preview ----

void job::clear_rendition(int kind)
{
    basic_media_item& item = *item_;
    // Kind 0 is the thumbnail and any other value the preview, as in make_rendition(). Size,
    // extension and sides are cleared together so that the item never describes half a rendition.
    if (kind == 0) {
        item.thumbnail_size = 0;
        item.thumbnail_ext.clear();
        item.thumbnail_w = item.thumbnail_h = 0;
    } else {
        item.preview_size = 0;
        item.preview_ext.clear();
        item.preview_w = item.preview_h = 0;
    }
}

bool job::make_thumbnail()
{
    if (!context_->settings->ignoreExifThumb && save_embedded_thumbnail()) return true;
    // False from the embedded path often just means that there was no usable thumbnail, and then
    // status_ is still 0 and the image is rendered instead. A nonzero status_ is a real failure,
    // and rendering is skipped.
    if (status_ != 0) return false;
    return render_thumbnail();
}

// Writes the thumbnail's bytes as they stand in the metadata, without decoding the image. Its
// refusals are logged as warnings rather than passed to fail(), which lets make_thumbnail() fall
// back to rendering.
bool job::save_embedded_thumbnail()
{
    if (!fetch_metadata()) return false;
    // Started after fetch_metadata(), so the recorded time leaves out reading the metadata.
    // render_thumbnail() starts its clock before decoding.
    const auto start = clock::now();
    const std::string& name = source_name_;
    if (!metadata_.has_thumbnail || metadata_.thumbnail.size == 0) {
        CUTL_LOG(context_->log, log_level::warning) << "no thumbnail in metadata:" << name;
        return false;
    }
    const media::mime_info type =
        context_->mime_types ? context_->mime_types->find_by_mime(metadata_.thumbnail_mime) : media::mime_info{};
    if (type.id != media::mime_id::jpeg && type.id != media::mime_id::png) {
        CUTL_LOG(context_->log, log_level::warning)
            << "thumbnail " << metadata_.thumbnail_mime << " discarded:" << name;
        return false;
    }
    // A thumbnail shaped differently from its image would misrepresent it, so it is refused and a
    // new one can be rendered.
    if (media::size_aspect({metadata_.thumbnail_width, metadata_.thumbnail_height}) !=
        media::size_aspect({metadata_.width, metadata_.height})) {
        CUTL_LOG(context_->log, log_level::warning) << "thumbnail ratio does not match:" << name;
        return false;
    }
    basic_media_item& item = *item_;
    context_->owner->ensure_folder(resolver_->thumbnail_folder(item));
    const cutl::dual_string ext(metadata_.thumbnail_extension);
    // The extension comes from the metadata and becomes part of the path, so it is checked before
    // the path is built and before the item is marked modified.
    if (!is_item_extension(ext.narrow)) return false;
    const cutl::dual_string target = resolver_->thumbnail_path(item, std::string_view(ext.narrow));
    mark_modified();
    if (!write_output(target, metadata_.thumbnail.data, metadata_.thumbnail.size)) {
        CUTL_LOG(context_->log, log_level::error) << "cannot save item thumbnail:" << item.uri;
        // The fields are emptied here, but render_thumbnail() may still fill them again if status_
        // has stayed 0.
        clear_rendition(0);
        return false;
    }
    item.thumbnail_w = static_cast<std::int32_t>(metadata_.thumbnail_width);
    item.thumbnail_h = static_cast<std::int32_t>(metadata_.thumbnail_height);
    item.thumbnail_size = static_cast<std::int64_t>(metadata_.thumbnail.size);
    item.thumbnail_ext = ext;
    record_done(run_thumbnail, start, "item thumbnail saved:");
    return true;
}

bool job::render_thumbnail()
{
    const auto start = clock::now();
    if (!make_rendition(0)) return false;
    record_done(run_thumbnail, start, "item thumbnail saved:");
    return true;
}

bool job::make_preview()
{
    const auto start = clock::now();
    if (!make_rendition(1)) return false;
    record_done(run_preview, start, "item preview saved:");
    return true;
}

// Kind 0 makes the thumbnail, 1 the preview. The image is decoded, encoded into encoded_, written
// out, and only then recorded in the item. Failures before mark_modified() leave the item's old
// fields alone; the handled ones after it clear them.
bool job::make_rendition(int kind)
{
    if (!decode()) return false;
    // JPEG has no alpha channel, so an image with one becomes a PNG. The same flag picks type and
    // extension, which keeps the file's name in step with its content.
    const bool png = image_.format.has_alpha();
    const media::mime_info& type = png ? context_->png : context_->jpeg;
    if (!find_encoder(type)) return false;
    const cutl::dual_string& ext = png ? context_->png_ext : context_->jpg_ext;
    basic_media_item& item = *item_;
    const std::uint32_t box = kind == 0 ? context_->settings->thumbSize : context_->settings->previewSize;
    context_->owner->ensure_folder(kind == 0 ? resolver_->thumbnail_folder(item) : resolver_->preview_folder(item));
    const cutl::dual_string target = kind == 0 ? resolver_->thumbnail_path(item, std::u16string_view(ext.wide))
                                               : resolver_->preview_path(item, std::u16string_view(ext.wide));
    mark_modified();

    media::encode_options options;
    options.mime = type;
    // One setting serves both sides: a thumbSize of 256 asks for 256 by 256. The sides actually
    // produced are read from encoder_->result below.
    options.width = options.height = box;
    options.quality = 1.0;
    options.compress = true;
    // The buffer is shared by both renditions, so the previous one's bytes must not count towards
    // this one.
    encoded_.size = 0;
    try {
        media::raster_data_cursor source(media::bitmap_data{image_, pixels_.data});
        cutl::io::memory_writer output(encoded_);
        encoder_->encode(options, source, &output);
    } catch (const std::exception& e) {
        // Running out of memory is not the item's fault, so it goes on to the caller instead of
        // being recorded as a failed image.
        if (out_of_memory(e)) throw;
        CUTL_LOG(context_->log, log_level::error) << e.what();
        fail("cannot save image");
        clear_rendition(kind);
        return false;
    }
    // Encoded in memory first: the file appears complete or not at all.
    if (!write_output(target, encoded_.data, encoded_.size)) {
        cutl::windows::win32_error error;
        CUTL_LOG(context_->log, log_level::error) << "cannot create file:" << target.narrow << " - "
                                                  << error.text();
        fail("cannot save image");
        clear_rendition(kind);
        return false;
    }
    // Reached only after the file is written, so the recorded size, sides and extension describe a
    // file that exists.
    const std::int64_t size = static_cast<std::int64_t>(encoded_.size);
    const auto width = static_cast<std::int32_t>(encoder_->result.info.width);
    const auto height = static_cast<std::int32_t>(encoder_->result.info.height);
    if (kind == 0) {
        item.thumbnail_size = size;
        item.thumbnail_w = width;
        item.thumbnail_h = height;
        item.thumbnail_ext = ext;
    } else {
        item.preview_size = size;
        item.preview_w = width;
        item.preview_h = height;
        item.preview_ext = ext;
    }
    return true;
}

}  // namespace media::cataloging::workflows
