/*
 * Keeps one shared environment for the process and ties the engine to it: the first initialize
 * makes both, and shutdown lets go of both.
 */
#include <medialdb/medialdb.hpp>

#include <mutex>

namespace media::ldb {

namespace {
std::mutex environment_mutex;
std::shared_ptr<environment> environment_ptr;
}  // namespace

bool initialize(const std::string& log_directory, std::shared_ptr<cutl::log_channel> main_channel)
{
    std::shared_ptr<environment> env;
    {
        std::lock_guard lock(environment_mutex);
        // Later calls ignore their arguments and report the status of the environment already
        // there.
        if (!environment_ptr) {
            environment_ptr = std::make_shared<environment>(log_directory, std::move(main_channel));
            (void)engine::create_instance();
        }
        env = environment_ptr;
    }
    return env->status() == 0;
}

void shutdown()
{
    // Holds the environment until the engine is let go, then drops it outside the mutex.
    std::shared_ptr<environment> released;
    {
        std::lock_guard lock(environment_mutex);
        if (!environment_ptr) return;
        released.swap(environment_ptr);
    }
    engine::destroy_instance();
}

std::shared_ptr<environment> current_environment()
{
    std::lock_guard lock(environment_mutex);
    return environment_ptr;
}

}  // namespace media::ldb
