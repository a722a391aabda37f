#include <remoting/dispatch_tables.hpp>

#include <remoting/cmd_catalog.hpp>
#include <remoting/cmd_db.hpp>
#include <remoting/cmd_device.hpp>
#include <remoting/cmd_encode.hpp>
#include <remoting/cmd_procedure.hpp>
#include <remoting/cmd_selection.hpp>
#include <remoting/cmd_service.hpp>
#include <remoting/cmd_workflow.hpp>
#include <remoting/hnd_catalog.hpp>
#include <remoting/hnd_deepzoom.hpp>
#include <remoting/hnd_index.hpp>
#include <remoting/hnd_log.hpp>
#include <remoting/hnd_policy.hpp>
#include <remoting/hnd_rpc.hpp>
#include <remoting/media_columns.hpp>

namespace media::remoting {

namespace {
void no_initializer() {}

void create_vocabulary()
{
    create_column_tables();
    image_properties::create_instance();
}

void release_vocabulary()
{
    image_properties::release_instance();
    release_column_tables();
}
}  // namespace

// never_waits: the command only computes its answer and runs on the HTTP
// thread. may_wait: it may wait (for a catalog, a database, a procedure, the
// shared profile's lock) and runs on the blocking pool. waits_briefly: on the
// pool too, but it only reads or writes one key of a database, so it may
// wait behind other such calls (a read of a large value leaves them and runs
// as one that may wait). private_values: what clients store, logged by keys
// and sizes only.
std::vector<rpc_method> rpc_methods()
{
    return {
        {"cancel_proc", &cmd_cancel_proc::create, may_wait},
        {"close_catalog", &cmd_close_catalog::create, may_wait},
        {"close_db", &cmd_close_db::create, may_wait},
        {"close_proc", &cmd_close_proc::create, may_wait},
        {"db_batch", &cmd_db_batch::create, may_wait | private_values},
        {"db_del", &cmd_db_del::create, waits_briefly | private_values},
        {"db_get", &cmd_db_get::create, waits_briefly | private_values},
        {"db_ins", &cmd_db_ins::create, waits_briefly | private_values},
        {"db_put", &cmd_db_put::create, waits_briefly | private_values},
        {"db_query", &cmd_db_query::create, may_wait | private_values},
        {"device_content", &cmd_device_content::create, may_wait},
        {"dir", &cmd_dir::create, may_wait},
        {"drop_catalog", &cmd_drop_catalog::create, may_wait},
        {"drop_db", &cmd_drop_db::create, may_wait},
        {"encode", &cmd_encode::create, may_wait},
        {"enum_devices", &cmd_enum_devices::create, may_wait},
        {"get_app_profile", &cmd_get_app_profile::create, may_wait | private_values},
        {"get_output", &cmd_get_output::create, may_wait},
        {"get_selection", &cmd_get_selection::create, may_wait},
        {"get_stats", &cmd_get_stats::create, may_wait},
        {"import", &cmd_import::create, may_wait},
        {"open_catalog", &cmd_open_catalog::create, may_wait},
        {"open_db", &cmd_open_db::create, may_wait},
        {"optimize", &cmd_optimize::create, may_wait},
        {"pause", &cmd_pause::create, may_wait},
        {"ping", &cmd_ping::create, never_waits},
        {"remove_items", &cmd_remove_items::create, may_wait},
        {"review", &cmd_review::create, may_wait},
        {"scan", &cmd_scan::create, may_wait},
        {"set_selection", &cmd_set_selection::create, may_wait},
        {"shutdown", &cmd_shutdown::create, may_wait},
    };
}

// Handlers that answer from memory run on the HTTP threads; the others may
// wait (the client log waits for the engine, which holds its lock while a
// catalog opens). /rpc decides per method, the Deep Zoom item handlers per
// request (they wait only when a lock they need is held), and the collection
// documents too (they wait unless kept).
std::vector<url_route> url_routes()
{
    return {
        {"^/rpc/*$", http_method::post, &hnd_rpc::create, &no_initializer, never_waits, &hnd_rpc::head_refusal,
         &hnd_rpc::body_room},
        {"^/catalog/\\d+/[A-Za-z]\\w+/\\d+\\.\\w+$", http_method::get, &hnd_catalog::create, &hnd_catalog::init_pattern,
         may_wait},
        {"^/catalog/\\d+/_tile/\\d+_files/\\d+/\\d+_\\d+\\.jpg$", http_method::get, &hnd_dztile_item::create,
         &hnd_dztile_item::init_pattern, never_waits},
        {"^/catalog/\\d+/_tile/\\w+_files/\\d+/\\d+_\\d+\\.jpg$", http_method::get, &hnd_dztile_coll::create,
         &hnd_dztile_coll::init_pattern, may_wait},
        {"^/catalog/\\d+/_tile/\\d+\\.dzi$", http_method::get, &hnd_dzi::create, &hnd_dzi::init_pattern, never_waits},
        {"^/catalog/\\d+/_tile/\\w+\\.dzc$", http_method::get, &hnd_dzc::create, &hnd_dzc::init_pattern, never_waits},
        {"^/catalog/\\d+/_tile/\\w+\\.cxml$", http_method::get, &hnd_cxml::create, &hnd_cxml::init_pattern,
         never_waits},
        {"^/log/\\w+/*$", http_method::post, &hnd_log::create, &hnd_log::init_pattern, may_wait,
         &hnd_log::head_refusal},
        {"^/clientaccesspolicy\\.xml$", http_method::get, &hnd_policy::create, &no_initializer, never_waits},
        // The dot is not escaped: /indexXhtml is the index page too.
        {"^/index.html$", http_method::get, &hnd_index::create, &no_initializer, never_waits},
        {"^/$", http_method::get, &hnd_index::create, &no_initializer, never_waits},
    };
}

handler_library make_handler_library()
{
    // The item and statistics column tables and the image property names.
    return handler_library{&rpc_methods, &url_routes, &create_vocabulary, &release_vocabulary};
}

}  // namespace media::remoting
