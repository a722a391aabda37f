// The job's optimized copy of an item: the size by fit method, the file
// copied as it is or re-encoded through the type's optimizer, the render
// path, and the output record that get_output pages.

#include <mediacat/workflows/job.hpp>

#include <algorithm>
#include <exception>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/imaging_components.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/size_fitting.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/workflows/pending_outputs.hpp>

namespace media::cataloging::workflows {

namespace {

using cutl::log_level;

// The types an optimizer re-encodes; others are only ever copied.
bool reencodable(std::int32_t id) noexcept
{
    return id == media::mime_id::jpeg || id == media::mime_id::tiff || id == media::mime_id::png ||
           id == media::mime_id::bmp;
}

bool is_cmyk(const media::pixel_format& f) noexcept
{
    return f.type == media::pixel_format::type_cmyk && f.layout == media::pixel_format::layout_cmyk &&
           f.channels == 4;
}

// The settings' whole percentage as the optimizers take it.
double optimizer_quality(std::int32_t quality) noexcept
{
    if (quality <= 1) return 0.01;
    if (quality >= 100) return 1.0;
    return quality / 100.0;
}

std::uint32_t side(std::int32_t value) noexcept { return static_cast<std::uint32_t>(std::max(value, 0)); }

media::bitmap_size fitted_size(const media::bitmap_size& size, const settings& run)
{
    const media::bitmap_size box{side(run.width), side(run.height)};
    switch (static_cast<media::fit_method>(run.method)) {
    case media::fit_method::area: return media::fit_area(size, box.area());
    case media::fit_method::major: return media::fit_major(size, box);
    case media::fit_method::minor: return media::fit_minor(size, box);
    default: return size;
    }
}

std::string parent_folder(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool job::find_optimizer()
{
    if (optimizer_ && optimizer_->supports(mime_)) return true;
    optimizer_ = context_->factory ? context_->factory->create_optimizer(mime_) : nullptr;
    return optimizer_ != nullptr;
}

bool job::optimize()
{
    output_ = std::make_shared<cutl::properties::props>();
    identify();
    if (status_ != 0 || !decodable_ || !probe()) return false;
    // A few bytes may claim any size: the limit is met before anything is decoded.
    if (!check_image_area()) return false;

    const settings& run = *context_->settings;
    const media::bitmap_size size = header_.size();
    const media::bitmap_size fitted = fitted_size(size, run);
    const media::mime_info& target_type = run.format.empty() ? mime_ : run.format;
    // CMYK images keep their size.
    const bool resize = !media::size_fits_within(size, fitted) && !is_cmyk(header_.format);
    const bool converts = target_type.id != mime_.id;
    // Without copyMeta even a file that needs no change goes through the
    // optimizer, which leaves its metadata out.
    const bool copy = run.copyMeta && (!reencodable(mime_.id) || (!resize && !converts));
    // The name tells the type that is written.
    const std::string& extension = copy ? mime_.extension : target_type.extension;

    if (!render_template_) {
        binder_ = std::make_unique<item_binder>(context_->owner);
        binder_->set_item(item_);
        render_template_ = std::make_unique<cutl::text_template>();
        add_unique(*render_template_, *binder_);
        render_template_->parse(render_template_text.data(), render_template_text.size());
        render_template_->set("method", media::fit_method_name(static_cast<media::fit_method>(run.method)));
        render_template_->set("width", std::to_string(static_cast<std::uint32_t>(run.width)));
        render_template_->set("height", std::to_string(static_cast<std::uint32_t>(run.height)));
    }
    render_text_.clear();
    render_template_->render(false, render_text_);
    const cutl::dual_string target(render_text_.str() + extension);
    try {
        context_->owner->ensure_folder(cutl::dual_string(parent_folder(target.narrow)));
    } catch (const std::exception& e) {
        if (out_of_memory(e)) throw;
        CUTL_LOG(context_->log, log_level::error) << e.what();
        fail("cannot create file:" + target.narrow);
        return false;
    }

    const auto start = clock::now();
    const bool done = copy ? copy_as_is(target) : reencode(target, resize ? fitted : size);
    item_->run_values[run_processing] = micros_since(start);
    return done;
}

bool job::copy_as_is(const cutl::dual_string& target)
{
    // A device's file is copied from the catalog's copy of it.
    if (scheme_ == scheme_wpd && !original_found_ && !copy_source()) return false;
    if (!probe()) return false;
    const cutl::dual_string source = original_found_ ? original_path_ : source_path_;
    if (!copy_file(source, target)) return false;
    const std::uint64_t written = context::file_info(target.narrow).size;
    record_optimized(header_.width, header_.height, mime_.mime,
                     cutl::properties::value::of_uint32(static_cast<std::uint32_t>(written)), target);
    return true;
}

bool job::reencode(const cutl::dual_string& target, const media::bitmap_size& size)
{
    if (!fetch()) return false;
    // Before the target is made: an item that no optimizer serves leaves no file.
    if (!find_optimizer()) {
        fail("no optimizer available:" + mime_.mime);
        return false;
    }
    // Written beside the target and put in its place only when complete.
    cutl::io::windows::unbuffered::file_writer writer;
    if (writer.open_replace(target.narrow).failed()) {
        fail("cannot create file:" + target.narrow);
        return false;
    }
    const settings& run = *context_->settings;
    media::optimize_options options;
    options.mime = run.format;
    options.pixel_format = run.pixel;
    options.size_function = media::const_optimize_func{size.width, size.height};
    options.quality = optimizer_quality(run.quality);
    options.compress = run.compress;
    options.copy_metadata = run.copyMeta;
    options.interpolation = run.interpol;
    options.color_profile = run.profile;
    try {
        cutl::io::memory_reader input(file_data_);
        optimizer_->optimize(options, media::image_source{&input, mime_}, &writer);
    } catch (const std::exception& e) {
        if (out_of_memory(e)) throw;
        CUTL_LOG(context_->log, log_level::error) << e.what();
        fail("cannot optimize image");
        return false;
    }
    std::uint64_t written = 0;
    if (writer.flush().failed() || writer.size(written).failed() || writer.commit().failed()) {
        fail("cannot write optimized image");
        return false;
    }
    const media::image_result& result = optimizer_->result;
    record_optimized(result.info.width, result.info.height, result.mime.mime,
                     cutl::properties::value::of_uint64(written), target);
    return true;
}

void job::record_optimized(std::uint32_t width, std::uint32_t height, const std::string& format,
                           cutl::properties::value size, const cutl::dual_string& target)
{
    const std::string& root = context_->owner->root().narrow;
    std::string relative = target.narrow;
    if (relative.size() > root.size() && relative.compare(0, root.size(), root) == 0 && relative[root.size()] == '/')
        relative.erase(0, root.size() + 1);
    cutl::properties::props& record = *output_;
    record.set_uint32(context_->id_key, static_cast<std::uint32_t>(item_->id));
    record.set_string(context_->uid_key, item_->uid);
    record.set_uint32(context_->width_key, width);
    record.set_uint32(context_->height_key, height);
    record.set_string(context_->format_key, format);
    record.insert(context_->size_key, std::move(size));
    record.set_string(context_->path_key, relative);
    record.set_string(context_->status_key, context_->status_ok);
    // The catalog's own file from now on: a drop deletes it.
    item_->record_render(relative);
    CUTL_LOG(context_->log, log_level::info) << "optimized:" << item_->uri << " " << relative;
}

}  // namespace media::cataloging::workflows
