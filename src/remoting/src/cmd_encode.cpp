/*
 * Carries out one image encode for an RPC call. The call's params are read into a source and a
 * target descriptor, an encode_worker runs a job on the pair, and the job's outcome is written
 * back as the result object. Member names in both directions come from a process-wide
 * image_properties object, made on first use. The member readers return false for a missing
 * member, so read_descriptor can fall back field by field, while execute throws for params that
 * are not an object, a relative path or a failed job.
 */
#include <remoting/cmd_encode.hpp>

#include <cmath>
#include <stdexcept>

#include <server/environment.hpp>
#include <server/global_ptr.hpp>
#include <server/json_reader.hpp>

#include <remoting/encode_worker.hpp>

namespace media::remoting {

// --- names -----------------------------------------------------------------------

namespace {
global_ptr<image_properties>& the_names()
{
    // Allocated once and not deleted, so the holder stays valid even for calls made while static
    // objects are being destroyed.
    static auto* holder = new global_ptr<image_properties>;
    return *holder;
}

// The pointer refers into object itself and is good only while object lives unchanged.
const json* find_member(const json& object, const std::string& name)
{
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// An empty path does not count as relative, so a descriptor without a path passes this test.
bool is_relative(const cutl::dual_string& path) { return !path.narrow.empty() && path.narrow.front() != '/'; }

}  // namespace

void image_properties::create_instance()
{
    if (!the_names().get()) the_names().set(std::make_shared<image_properties>());
}

// Callers share ownership: names they already hold stay valid after release_instance, and the next
// call here makes a new object.
std::shared_ptr<image_properties> image_properties::instance()
{
    if (auto p = the_names().get()) return p;
    create_instance();
    return the_names().get();
}

void image_properties::release_instance() { the_names().set(nullptr); }

// --- member readers ----------------------------------------------------------------

bool member_int(const json& object, const std::string& name, std::int32_t& out)
{
    out = 0;
    const json* value = find_member(object, name);
    return value != nullptr && json_to_int(*value, out);
}

bool member_text(const json& object, const std::string& name, std::string& out)
{
    out.clear();
    const json* value = find_member(object, name);
    return value != nullptr && json_to_text(*value, out);
}

bool member_path(const json& object, const std::string& name, cutl::dual_string& out)
{
    std::string text;
    if (!member_text(object, name, text)) {
        out.clear();
        return false;
    }
    out = cutl::dual_string(text);
    return true;
}

// --- command -----------------------------------------------------------------------

std::shared_ptr<rpc_command> cmd_encode::create() { return std::make_shared<cmd_encode>(); }

// False means that the named member is missing or no object, and d is then untouched. Otherwise
// the answer is true even if single fields could not be read.
bool cmd_encode::read_descriptor(const json& params, const std::string& name, encode_descriptor& d)
{
    const json* object = find_member(params, name);
    if (!object || !object->is_object()) return false;
    const auto names = image_properties::instance();

    (void)member_path(*object, names->path, d.path);
    (void)member_text(*object, names->type, d.type);
    if (std::string pixel; member_text(*object, names->pixel, pixel)) d.pixel_format = pixel_format_from_string(pixel);
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Width and height are taken together or not at all: a width of 800 without a positive height
    // leaves both at the descriptor's defaults.
    if (member_int(*object, names->width, width) && member_int(*object, names->height, height) && width > 0 &&
        height > 0) {
        d.width = width;
        d.height = height;
    }
    if (std::int32_t stride = 0; member_int(*object, names->stride, stride) && stride > 0) d.stride = stride;
    std::string orientation;
    d.orientation = member_text(*object, names->orientation, orientation) ? orientation_from_string(orientation) : 1;
    if (std::int32_t dpi = 0; member_int(*object, names->dpi, dpi) && dpi > 0)
        d.resolution = resolution(static_cast<float>(dpi), resolution::unit_inch);
    std::int32_t quality = 0;
    // Percent to fraction: 85 becomes 0.85, while 0, 101 or a missing quality gives 1.0.
    d.quality = member_int(*object, names->quality, quality) && quality >= 1 && quality <= 100 ? quality / 100.0 : 1.0;
    return true;
}

// Undoes the division in read_descriptor. The caller must rule out NaN, for which lround has no
// defined result.
std::int32_t cmd_encode::quality_percent(double quality)
{
    // Rounded: 0.29 * 100 is 28.999..., and the call said 29.
    return static_cast<std::int32_t>(std::lround(quality * 100.0));
}

void cmd_encode::execute(rpc_request& request)
{
    if (!request.params.is_object()) throw std::invalid_argument("params");
    const auto names = image_properties::instance();
    encode_descriptor source;
    encode_descriptor target;
    (void)read_descriptor(request.params, names->source, source);
    (void)read_descriptor(request.params, names->target, target);
    // Relative to what the service's working folder happens to be: refused.
    if (is_relative(source.path)) throw std::invalid_argument(names->source);
    if (is_relative(target.path)) throw std::invalid_argument(names->target);

    encode_job job;
    {
        // env is held for the whole block, so the log handed to the worker outlives it; without an
        // environment the worker gets a null log.
        const auto env = environment::instance();
        encode_worker worker(env ? env->log : nullptr);
        worker.run(source, target, job);
    }
    if (job.error) throw std::runtime_error(job.message);

    const bitmap_info& written = job.written_bitmap;
    json result = json::object();
    const json_released_on_exit result_released(result);
    result[names->path] = target.path.narrow;
    result[names->length] = job.length;
    result[names->type] = job.output_type.mime;
    result[names->width] = written.width;
    result[names->height] = written.height;
    if (written.format.is_complete()) result[names->pixel] = pixel_format_to_string(written.format);
    if (written.orientation != 0) result[names->orientation] = orientation_to_string(written.orientation);
    if (written.resolution.unit != resolution::unit_none) {
        // A file may claim any resolution; one beyond 32 bits is not told.
        const double dpi = std::trunc(written.resolution.to_dpi().x);
        // The fraction is cut off, so 299.9 is told as 299. NaN fails both comparisons and is left
        // out as well.
        if (dpi >= 0 && dpi <= 2147483647.0) result[names->dpi] = static_cast<std::int32_t>(dpi);
    }
    // Without a target object in the call, quality is still the descriptor's own default, which
    // may be NaN.
    if (!std::isnan(target.quality)) result[names->quality] = quality_percent(target.quality);
    request.result = std::move(result);
}

}  // namespace media::remoting
