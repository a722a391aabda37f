/*
 * Carries out the JSON-RPC calls that open, close and drop a catalog. Each command reads its
 * parameters under the names held by properties(), passes the work to the process's engine and
 * leaves an object with the catid in request.result. A missing or empty required parameter ends
 * the call with std::invalid_argument naming it, before the engine is asked for anything. Closing
 * tolerates an id that is not open, while dropping lets whatever the engine throws reach the
 * caller.
 */
#include <remoting/cmd_catalog.hpp>

#include <stdexcept>

#include <mediacat/catalog.hpp>
#include <mediacat/engine.hpp>

#include <server/environment.hpp>
#include <server/http_request.hpp>
#include <server/json_reader.hpp>
#include <server/rpc_dispatcher.hpp>
#include <server/system_layer.hpp>

namespace media::remoting {

namespace mc = media::cataloging;

namespace {

// Any text other than the two known names, including the empty one of an omitted parameter, gives
// the default layout, so a misspelt layout is not refused.
std::int32_t layout_of(const std::string& text)
{
    const auto names = properties();
    if (text == names->flat) return mc::layout_flat;
    if (text == names->legacy) return mc::layout_legacy;
    return mc::layout_default;
}

}  // namespace

// ---- open_catalog ----

std::shared_ptr<rpc_command> cmd_open_catalog::create()
{
    return std::make_shared<cmd_open_catalog>();
}

void cmd_open_catalog::execute(rpc_request& request)
{
    const auto names = properties();
    std::string path;
    if (!get_nonempty_string(request, names->path, path)) throw std::invalid_argument("path");
    bool persist = true;
    if (!get_bool(request, names->persist, persist)) persist = true;
    std::string layout;
    (void)get_nonempty_string(request, names->layout, layout);
    std::string log_path;
    // An empty log path counts as a missing one. Without a system layer it stays empty and goes to
    // the engine like that.
    if (!get_string(request, names->log_path, log_path) || log_path.empty()) {
        if (const auto system = system_layer::instance()) log_path = system->log_directory.string();
    }
    // The catalog's channel writes beside the main channel, named as it is.
    std::string log_file_name;
    if (const auto log = main_log()) log_file_name = log->file_name();

    const auto engine = mc::engine::instance();
    // A missing engine ends in the same error as an open that yields no catalog.
    const auto opened = engine ? engine->open_catalog(path, persist, log_path, log_file_name, layout_of(layout))
                               : nullptr;
    if (!opened) throw std::runtime_error("cannot open catalog");
    request.result = make_object([&](json& result) {
        result[names->catid] = opened->catid();
        result[names->path] = opened->root().narrow;
        result[names->log_path] = opened->log_path().narrow;
    });
}

// ---- close_catalog ----

std::shared_ptr<rpc_command> cmd_close_catalog::create()
{
    return std::make_shared<cmd_close_catalog>();
}

void cmd_close_catalog::execute(rpc_request& request)
{
    const auto names = properties();
    std::string catid;
    if (!get_nonempty_string(request, names->catid, catid)) throw std::invalid_argument("catid");
    // Not required, so an unknown id gives null here instead of an exception; mode 1 drops every
    // cached tile collection of the catalog.
    const auto found = get_catalog(request, true, 1, false);
    const auto engine = mc::engine::instance();
    if (found && engine) {
        bool pending = false;
        try {
            engine->close_catalog(found->catid(), mc::close_catalog_bound, pending);
        } catch (const std::invalid_argument&) {
            // Closed by another call meanwhile: the same answer as for an
            // id that was never open.
        }
        // Pending activity is only logged; the client's answer is the same either way.
        if (pending) CUTL_LOG(main_log(), cutl::log_level::error) << "closing a catalog with pending activity";
    }
    // Echoes the id as requested, whether or not a catalog was closed.
    request.result = make_object([&](json& result) { result[names->catid] = catid; });
}

// ---- drop_catalog ----

std::shared_ptr<rpc_command> cmd_drop_catalog::create()
{
    return std::make_shared<cmd_drop_catalog>();
}

void cmd_drop_catalog::execute(rpc_request& request)
{
    const auto names = properties();
    std::string catid;
    if (!get_nonempty_string(request, names->catid, catid)) throw std::invalid_argument("catid");
    const auto log = main_log();
    CUTL_LOG(log, cutl::log_level::info) << "drop catalog catid:" << catid;
    const auto engine = mc::engine::instance();
    if (!engine) throw std::invalid_argument("catid");
    const mc::cleanup_counts counts = engine->drop_catalog(catid);
    CUTL_LOG(log, cutl::log_level::info)
        << "catalog dropped catid:" << catid << " folders:" << counts.folders_total
        << " omitted:" << counts.folders_omitted << " removed:" << counts.folders_removed
        << " files:" << counts.files_total << " omitted:" << counts.files_omitted
        << " removed:" << counts.files_removed;
    json result = json::object();
    // Declared after result, so it is destroyed first, while result still exists. If a later step
    // throws, it still has the partly filled object to release; after the final move nothing is
    // left in it.
    const json_released_on_exit result_released(result);
    result[names->catid] = catid;
    add_drop_counts(result, "folders", counts);
    request.result = std::move(result);
}

}  // namespace media::remoting
