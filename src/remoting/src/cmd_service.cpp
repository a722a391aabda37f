/*
 * Answers the calls that concern the service as a whole: a ping that echoes its data, pausing and
 * resuming the cataloging engine, the application profile, and the shutdown. The shutdown closes
 * catalogs and then databases, each within a time bound, and starts a detached thread that asks
 * the system layer to exit after a short delay, so the reply can go out in between. Later shutdown
 * calls skip that sequence and only answer.
 */
#include <remoting/cmd_service.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <cutl/threads.hpp>
#include <server/app_profile.hpp>
#include <server/environment.hpp>
#include <server/json_reader.hpp>
#include <server/system_layer.hpp>

namespace media::remoting {

namespace {

// How long the stop waits for each engine to close what it has open.
constexpr std::chrono::microseconds stop_close_bound(5000000);

// Runs the closing sequence once per process. A call that arrives while it
// runs waits for it; a run that fails leaves it to the next call.
std::mutex shutdown_mutex;
// Read and written only with shutdown_mutex held.
bool shutdown_done = false;

}  // namespace

std::shared_ptr<rpc_command> cmd_ping::create()
{
    return std::make_shared<cmd_ping>();
}

void cmd_ping::execute(rpc_request& request)
{
    const auto names = properties();
    std::string data;
    (void)get_string(request, "data", data);
    const auto env = environment::instance();
    // Without an environment the ping still answers, with a value-initialized version.
    const version_array numbers = env ? env->version_numbers : version_array{};
    request.result = make_object([&](json& result) {
        result[names->version] = version_info::to_text(numbers, '.');
        // data is moved out, so this function object is good for a single call.
        result["data"] = std::move(data);
    });
}

std::shared_ptr<rpc_command> cmd_pause::create()
{
    return std::make_shared<cmd_pause>();
}

void cmd_pause::execute(rpc_request& request)
{
    bool pause = false;
    if (!get_bool(request, properties()->pause, pause)) throw std::invalid_argument("pause");
    // Without an engine the call still succeeds and answers the state that was asked for.
    const auto engine = media::cataloging::engine::instance();
    if (pause) {
        CUTL_LOG(main_log(), cutl::log_level::info) << "paused";
        if (engine) engine->pause();
    } else {
        CUTL_LOG(main_log(), cutl::log_level::info) << "resumed";
        if (engine) engine->resume();
    }
    request.result = make_object([&](json& result) { result["paused"] = pause; });
}

std::shared_ptr<rpc_command> cmd_shutdown::create()
{
    return std::make_shared<cmd_shutdown>();
}

void cmd_shutdown::shutdown_once()
{
    const auto log = main_log();
    // Resumed before the close: work held back by a pause could otherwise keep close_all waiting
    // up to its bound.
    if (const auto engine = media::cataloging::engine::instance()) engine->resume();
    media::tiling::cache::clear();

    CUTL_LOG(log, cutl::log_level::info) << "close catalogs";
    bool pending = false;
    if (const auto engine = media::cataloging::engine::instance()) engine->close_all(stop_close_bound, pending);
    if (pending) CUTL_LOG(log, cutl::log_level::error) << "shutting down with pending " << "catalog activity";

    CUTL_LOG(log, cutl::log_level::info) << "close databases";
    // Reset, so that catalog activity left over from above is not reported as database activity.
    pending = false;
    if (const auto engine = media::ldb::engine::instance()) engine->close_all(stop_close_bound, pending);
    if (pending) CUTL_LOG(log, cutl::log_level::error) << "shutting down with pending " << "database activity";

    // Comes last: if a step before it or the thread's start throws, shutdown_done stays false. The
    // 1 is the delay in seconds.
    cutl::thread("shutdown", shutdown_async{1}).detach();
}

void cmd_shutdown::execute(rpc_request& request)
{
    // Closing the stores may wait on one that never opens: the stop's bound
    // counts from here.
    if (const auto system = system_layer::instance()) system->bound_the_stop(0);
    {
        // Held during both closes, so a second caller may wait for two bounds of 5 seconds each,
        // or longer.
        std::lock_guard lock(shutdown_mutex);
        if (!shutdown_done) {
            shutdown_once();
            shutdown_done = true;
        }
    }
    request.result = make_object([](json& result) { result["shutdown"] = true; });
}

void shutdown_async::operator()() const
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Looked up only after the sleep, since the system layer may be gone by then.
    if (const auto system = system_layer::instance()) system->request_exit(0, "cmd_shutdown");
}

std::shared_ptr<rpc_command> cmd_get_app_profile::create()
{
    return std::make_shared<cmd_get_app_profile>();
}

void cmd_get_app_profile::execute(rpc_request& request)
{
    json profile;
    if (const auto manager = app_profile_manager::get()) manager->get_profile(profile);
    // A missing manager leaves profile null, so it ends in the same exception as a profile that is
    // no object.
    if (!profile.is_object()) throw std::runtime_error("invalid profile");
    request.result = std::move(profile);
}

}  // namespace media::remoting
