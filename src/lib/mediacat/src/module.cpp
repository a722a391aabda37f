/*
 * Starts the catalog library's process-wide services in a fixed order and takes them down again.
 * The environment is published before the imaging start is tried, so a start that fails leaves it
 * in place, marked as failed, and a later initialize call returns false without trying again.
 * shutdown does nothing when there is no environment, and it clears the instance last, after which
 * initialize can start afresh.
 */
#include <mediacat/mediacat.hpp>

#include <mediacat/devices.hpp>
#include <mediacat/engine.hpp>
#include <mediacat/file_copy_manager.hpp>
#include <mediacat/io_manager.hpp>
#include <mediacat/tile_cache.hpp>

#include <wpd/pdevice.hpp>

#include "imaging_env.hpp"

namespace media::cataloging {

bool initialize(const boost::filesystem::path& log_directory, std::shared_ptr<cutl::log_channel> log,
                const media::wpd::api::backend_factory& devices)
{
    if (const auto existing = environment::instance()) return !existing->failed();

    auto env = std::make_shared<environment>(log_directory, std::move(log));
    environment::set_instance(env);
    bool imaging = false;
    // An exception and a false result count the same here: the caller gets false, and no manager
    // is created.
    try {
        imaging = detail::start_imaging_environment(env->log());
    } catch (...) {
        imaging = false;
    }
    if (!imaging) {
        env->set_failed();
        return false;
    }
    engine::create_instance();
    device_manager::create_instance();
    (void)io_manager::create_instance();
    // Started later, when the control socket exists.
    device_watcher::create_instance(env->log());
    (void)file_copy_manager::create_instance();
    (void)media::tiling::cache::create_instance(env->log());
    media::wpd::environment::initialize(env->log(), devices);
    return true;
}

void shutdown()
{
    const auto env = environment::instance();
    if (!env) return;
    file_copy_manager::destroy_instance();
    device_watcher::destroy_instance();
    io_manager::destroy_instance();
    device_manager::destroy_instance();
    engine::destroy_instance();
    media::tiling::cache::destroy_instance();
    media::wpd::environment::shutdown();
    detail::stop_imaging_environment();
    environment::set_instance(nullptr);
}

}  // namespace media::cataloging
