/*
 * Turns the files of one portable device into catalog items and submits them to a workflow run.
 * The scan goes from collect to scan_path, which opens the device, and scan_root, which lists its
 * top; from there folder_object decides whether a folder is entered, walk_folder lists it, and
 * file_object passes accepted files to add_device_item. The walk is recursive and relies on
 * device_ and content_, which scan_path sets before it and releases after it. Cancellation is
 * tested between objects, so a cancelled scan ends early without an error.
 */
#include <mediacat/workflows/workflows.hpp>

#include <boost/regex.hpp>

#include <cutl/log_channel.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/lock_table.hpp>
#include <mediacat/exception_text.hpp>
#include <wpd/names.hpp>
#include <wpd/pdevice.hpp>
#include <wpd/types.hpp>

// The scan of a portable device. No lock of the run is held while the device
// is asked anything: each call takes the device's own I/O lock for its
// length, so device_content, enum_devices and the batches' reads and copies
// of the same device go on between the walk's calls.
namespace media::cataloging::workflows::scanpd {

using cutl::log_level;

// The prefix goes into each item lookup of add_device_item; it is the text that scheme_from_text
// maps to scheme_wpd.
const workflow_kind kind{"scanpd", 18, "wpd:", &build_item_steps};

namespace {

// A path component named like a system folder, between slashes or the ends.
const boost::regex& system_folders()
{
    // The pattern is built once, on first use. A name must fill its whole component:
    // /DCIM/Temp/a.jpg matches, ignoring case, while /DCIM/template/a.jpg does not.
    static const boost::regex pattern("(^|/)(bin|cache|recycler|res|system|temp|tmp)(/|$)", boost::regex::icase);
    return pattern;
}

// Paths and log lines take this UTF-8 form; the name filters are given the device's UTF-16 name
// directly.
std::string safe_name(const media::wpd::pdevice_object& object)
{
    return cutl::encoding::to_utf8(object.file_name());
}

// The depth of a device's storages; the folders directly inside them are one deeper.
constexpr std::int32_t storage_depth = 1;

// Only ASCII letters are lowered, which is enough for this name: .NoMedia counts as a marker too.
bool is_marker(const media::wpd::pdevice_object& object)
{
    std::string name = safe_name(object);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name == ".nomedia";
}

}  // namespace

void task::collect()
{
    scan_path(cutl::dual_string(context_->settings->source));
    submit_batch();
}

task_impl::task_impl(basic_proc_ptr proc, context_ptr run)
    : task(std::move(proc), std::move(run)), omit_hidden_(context_->settings->omitHidden)
{
}

task_impl::~task_impl() = default;

void task_impl::scan_path(const cutl::dual_string& device_id)
{
    if (context_->is_cancelled()) return;
    CUTL_LOG(log(), log_level::info) << "scan device:" << device_id.narrow;
    std::string failure;
    // On failure the device is null and the reason, if there is one, is in failure; the log line
    // adds the colon only for a non-empty reason.
    device_ = context_->device(device_id, failure);
    if (!device_) {
        CUTL_LOG(log(), log_level::error) << "cannot open windows portable device"
                                          << (failure.empty() ? "" : ": ") << failure;
        return;
    }
    content_ = device_->content();
    if (!content_) {
        CUTL_LOG(log(), log_level::error) << "cannot access windows portable device content";
        device_.reset();
        return;
    }
    // A device that could not be listed gives false and is not tried again. Cancellation needs its
    // own test because scan_root returns true for a cancelled run. The file count rises only in
    // add_device_item, after the filters, so a device whose files were all refused also gets here.
    if (scan_root() && !context_->is_cancelled() && context_->files() == 0) {
        CUTL_LOG(log(), log_level::warning) << "no files found in portable device, retrying ignoring filters";
        omit_hidden_ = true;
        filters_ = false;
        (void)scan_root();
    }
    content_.reset();
    device_.reset();
}

bool task_impl::scan_root()
{
    // The scan may run twice, so the counts start from zero each time; otherwise the folders of
    // the first pass would be counted again.
    context_->reset_file_count();
    context_->reset_folder_count();
    if (context_->is_cancelled()) return true;
    CUTL_LOG(log(), log_level::info) << "scan device root";
    std::vector<object_ptr> objects;
    if (!content_ || content_->rewind(objects).failed()) {
        CUTL_LOG(log(), log_level::error) << "cannot enumerate windows portable device content";
        return false;
    }
    context_->count_folder();
    for (const auto& object : objects) {
        if (context_->is_cancelled()) break;
        // A top object's path is /parent id/name, and walk_folder adds one /name for each level.
        // The whole text is the item's key in find_or_add_item, so another form of it would no
        // longer find the items of earlier scans.
        std::string path(1, '/');
        path += cutl::encoding::to_utf8(media::wpd::sanitize_file_name(object->parent_id.wide));
        path += '/';
        path += safe_name(*object);
        if (object->kind == media::wpd::kind_container)
            folder_object(object, path, storage_depth);
        else
            file_object(object, path);
    }
    return true;
}

bool task_impl::omitted(const media::wpd::pdevice_object& object, const std::string& path) const
{
    // Any attribute text other than the two dashes marks the object as one to omit. After that a
    // leading point in the last component counts, then a system folder name anywhere in the path.
    if (object.attributes != "--" || path.empty()) return true;
    const std::size_t slash = path.find_last_of('/');
    if (path[0] == '.' || (slash != std::string::npos && path.compare(slash + 1, 1, ".") == 0)) return true;
    return boost::regex_search(path, system_folders());
}

void task_impl::folder_object(const object_ptr& object, const std::string& path, std::int32_t depth)
{
    if (!object) return;
    // Storages have depth 1, so a limit of 3 walks the storages and the folders directly in them,
    // and refuses the folders below those. A limit of 1 walks no storage at all.
    if (depth >= context_->settings->depth) return;
    if (omit_hidden_ && omitted(*object, path)) {
        CUTL_LOG(log(), log_level::warning) << "hidden dir:" << path;
        return;
    }
    // The filters pass every storage, as the scan of a folder takes its source.
    if (filters_ && depth > storage_depth) {
        const std::u16string name = object->file_name();
        // The root filter judges only depth 2, the folders directly inside a storage; the folder
        // filter judges these and all deeper ones. An unset filter refuses nothing.
        const bool refused =
            (depth == storage_depth + 1 && context_->root_filter && !context_->root_filter->matches(name)) ||
            (context_->folder_filter && !context_->folder_filter->matches(name));
        if (refused) {
            CUTL_LOG(log(), log_level::warning) << "omitted dir:" << path;
            return;
        }
    }
    walk_folder(object, path, depth);
}

void task_impl::walk_folder(const object_ptr& object, const std::string& path, std::int32_t depth)
{
    if (!object || context_->is_cancelled()) return;
    CUTL_LOG(log(), log_level::info) << "scan directory:" << path;
    std::vector<object_ptr> children;
    if (content_->begin_walk(object->object_id, children).failed()) {
        // What came before the break is not the folder's whole content.
        CUTL_LOG(log(), log_level::error) << "cannot enumerate windows portable device content: " << path;
        return;
    }
    context_->count_folder();
    // The whole listing is searched for a marker before any child is handled, since a marker may
    // come last. One marker drops the folder with its files and everything below it, though the
    // folder is already counted.
    for (const auto& child : children) {
        if (context_->is_cancelled()) return;
        if (is_marker(*child)) {
            CUTL_LOG(log(), log_level::warning) << "nomedia file:" << safe_name(*child);
            CUTL_LOG(log(), log_level::warning) << "omitted dir:" << path;
            return;
        }
    }
    for (const auto& child : children) {
        if (context_->is_cancelled()) return;
        const std::string child_path = path + "/" + safe_name(*child);
        if (child->kind == media::wpd::kind_container)
            folder_object(child, child_path, depth + 1);
        else
            file_object(child, child_path);
    }
}

void task_impl::file_object(const object_ptr& object, const std::string& path)
{
    if (!object) return;
    if (omit_hidden_ && omitted(*object, path)) {
        CUTL_LOG(log(), log_level::warning) << "hidden file:" << path;
        return;
    }
    if (context_->file_filter && !context_->file_filter->matches(object->file_name())) return;
    // A failure concerns this one file: it is logged with the file's name and the walk goes on
    // with the next. Without a slash, find_last_of gives npos, and npos + 1 is 0, so the whole
    // path is logged.
    try {
        add_device_item(*object, path);
    } catch (...) {
        const std::string text = current_exception_text();
        if (!text.empty())
            CUTL_LOG(log(), log_level::error) << text << " - " << path.substr(path.find_last_of('/') + 1);
    }
}

void task_impl::add_device_item(const media::wpd::pdevice_object& object, const std::string& path)
{
    if (context_->is_cancelled()) return;
    context_->count_file();
    const auto& owner = context_->owner;
    const auto item = owner->find_or_add_item(kind.prefix, context_->settings->volume, cutl::dual_string(path));
    if (!item) throw std::runtime_error("catalog is closed");
    {
        const auto locked = owner->lock_item(item, false);
        // The later of the two real dates is taken: created 10:00 and modified 12:00 give 12:00.
        // With no real date the value stays special, and the item's stored time is neither
        // compared nor replaced.
        boost::posix_time::ptime when(boost::posix_time::not_a_date_time);
        for (const auto& date : {object.date_created, object.date_modified})
            if (real_date(date) && (when.is_special() || date > when)) when = date;
        // The comparison has to come before the assignments below, which overwrite the old values.
        const bool changed = item->source_type != object.mime_type ||
                             item->source_size != static_cast<std::int64_t>(object.size) ||
                             item->source_id.narrow != object.object_id.narrow ||
                             (!when.is_special() && item->source_ftime.time() != when);
        item->source_type = object.mime_type;
        item->source_size = static_cast<std::int64_t>(object.size);
        item->source_id = object.object_id;
        if (!when.is_special()) item->source_ftime.set(when);
        // A new record stays new even though its fields differ; only an existing one becomes
        // changed. An unchanged item keeps its state but is still appended.
        if (changed && item->state != record_new) item->state = record_changed;
    }
    append(item);
}

}  // namespace media::cataloging::workflows::scanpd
