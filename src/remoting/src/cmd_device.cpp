/*
 * Answers two commands about portable devices: one lists the devices that are not mounted as
 * disks, the other walks one device's objects and returns them as a flat list in which each row
 * carries its parent's id. Both build an array of items, move it into a result object and set the
 * request's result as the last step, so a failure midway throws without leaving a partial list. In
 * the walk, storages() comes before the first next_object(), and each row's bytes are claimed
 * before the row is built.
 */
#include <remoting/cmd_device.hpp>

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cutl/log_channel.hpp>
#include <wpd/pdevice.hpp>
#include <wpd/types.hpp>

#include <server/environment.hpp>
#include <server/json_reader.hpp>

namespace media::remoting {

namespace {

// Never returns null: a missing manager becomes an exception, which is why callers use the result
// unchecked.
std::shared_ptr<media::wpd::pdevice_manager> device_manager()
{
    auto manager = media::wpd::pdevice_manager::instance();
    if (!manager) throw std::runtime_error("windows portable device enum failed");
    return manager;
}

// The text has the form YYYY-MM-DDTHH:MM:SS and names no time zone. Callers keep special values
// out, since Boost would write those as words instead of a time.
std::string date_text(const boost::posix_time::ptime& time)
{
    // Boost writes the fraction only when it is not zero.
    return boost::posix_time::to_iso_extended_string(time);
}

void object_item(const media::wpd::pdevice_object& object, json& item)
{
    const auto names = properties();
    item[names->id] = object.object_id.narrow;
    item[names->parent] = object.parent_id.narrow;
    item[names->name] = object.name.narrow;
    if (object.attributes != "--") item["attrs"] = object.attributes;
    // A container gets the folder mark and no size; content always gets a size, even 0; an object
    // of another kind keeps just the members set above.
    if (object.kind == media::wpd::kind_container) {
        item["folder"] = true;
    } else if (object.kind == media::wpd::kind_content) {
        if (!object.original_file_name.narrow.empty()) item["oname"] = object.original_file_name.narrow;
        item["size"] = object.size;
        if (!object.date_created.is_special()) item["created"] = date_text(object.date_created);
        if (!object.date_modified.is_special()) item["modified"] = date_text(object.date_modified);
        if (!object.mime_type.empty()) item["format"] = object.mime_type;
    }
}

// What a row of an object holds until its reply is sent, as a database's
// rows count: its tree of members, its texts in the tree, then as the reply
// writes them, escapes included.
std::uint64_t object_row_bytes(const media::wpd::pdevice_object& object)
{
    // Added once per row, whatever the texts hold. Size and dates have no term of their own, so
    // this part has to cover them. Texts that object_item leaves out, such as a container's file
    // name, are counted all the same.
    constexpr std::uint64_t members = 1536;
    return members + text_result_bytes(object.object_id.narrow) + text_result_bytes(object.parent_id.narrow) +
           text_result_bytes(object.name.narrow) + text_result_bytes(object.original_file_name.narrow) +
           text_result_bytes(object.mime_type) + text_result_bytes(object.attributes);
}

}  // namespace

std::shared_ptr<rpc_command> cmd_enum_devices::create()
{
    return std::make_shared<cmd_enum_devices>();
}

void cmd_enum_devices::execute(rpc_request& request)
{
    const auto names = properties();
    std::vector<media::wpd::device_entry> entries;
    if (device_manager()->enumerate(true, entries).failed())
        throw std::runtime_error("windows portable device enum failed");
    json items = json::array();
    // Declared after the array, so its destructor runs while the array still exists, on a throw as
    // well as on return.
    const json_released_on_exit items_released(items);
    for (const auto& entry : entries) {
        if (entry.disk) {
            CUTL_LOG(main_log(), cutl::log_level::warning)
                << "wpd device omitted, mounted as disk: " << entry.id.narrow;
            continue;
        }
        append_object(items, [&](json& item) {
            item[names->id] = entry.id.narrow;
            item[names->name] = entry.friendly_name.narrow;
            item[names->description] = entry.description.narrow;
            item[names->manufacturer] = entry.manufacturer.narrow;
        });
    }
    json result = json::object();
    const json_released_on_exit result_released(result);
    result[names->type] = names->device;
    // Read before the rows are moved out below. Omitted disks are in neither number: three devices
    // with one mounted as a disk give 2 and 2.
    result[names->available] = items.size();
    result[names->count] = items.size();
    move_member(result, names->items, items);
    request.result = std::move(result);
}

std::shared_ptr<rpc_command> cmd_device_content::create()
{
    return std::make_shared<cmd_device_content>();
}

void cmd_device_content::execute(rpc_request& request)
{
    const auto names = properties();
    std::string id;
    if (!get_nonempty_string(request, names->id, id)) throw std::invalid_argument(names->id);
    std::string failure;
    const auto device = device_manager()->open(cutl::dual_string(id), failure);
    if (!device) {
        // Say why when the backend knows, such as another program holding the device.
        throw std::runtime_error(failure.empty() ? "windows portable device open failed"
                                                 : "windows portable device open failed: " + failure);
    }
    const auto content = device->content();
    if (!content) throw std::runtime_error("windows portable device content failed");

    json items = json::array();
    const json_released_on_exit items_released(items);
    // Saves regrowing the array for the first 640 rows; it is not a limit, and a longer walk still
    // grows it.
    items.get_ref<json::array_t&>().reserve(640);
    (void)content->storages(cutl::dual_string(""));
    for (;;) {
        media::wpd::pdevice_object_ptr object;
        if (content->next_object(object).failed()) throw std::runtime_error("windows portable device walk failed");
        // A null object from a successful call is the normal end of the walk, while a failed call
        // throws and drops the rows gathered so far.
        if (!object) break;
        // A device may hold more objects than the calls' budget has room
        // for: each row is counted before it is made.
        request.claim(object_row_bytes(*object));
        append_object(items, [&](json& item) { object_item(*object, item); });
    }
    json result = json::object();
    const json_released_on_exit result_released(result);
    result[names->id] = id;
    result[names->type] = names->devobj;
    result[names->available] = items.size();
    result[names->count] = items.size();
    move_member(result, names->items, items);
    request.result = std::move(result);
}

}  // namespace media::remoting
