#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <cutl/encoding.hpp>
#include <cutl/log_channel.hpp>

#include <server/settings.hpp>
#include <server/version_info.hpp>

namespace media::remoting {

class system_layer;

// Who this process is and how it was configured; one per process.
class environment {
public:
    environment() = default;
    environment(const environment&) = delete;
    environment& operator=(const environment&) = delete;
    virtual ~environment();

    // A copy of the process-wide pointer; empty before start-up step 8.
    static std::shared_ptr<environment> instance();

    // Stores the channel, the identity and the start-up records, then reads
    // the options; sets the exit code 1 when they were not accepted.
    void configure(const system_layer& system, std::shared_ptr<cutl::log_channel> channel,
                   const std::vector<cutl::dual_string>& arguments);
    // "Zandor/" major "." minor, from the system layer's version numbers.
    void identity(const system_layer& system);
    void log_startup(const system_layer& system);
    server_config make_server_config() const;
    // --help or --version was given: the process ends, successfully.
    bool answered_help_or_version() const noexcept { return settings.help || settings.version; }
    std::size_t worker_threads() const { return settings.worker_threads; }

    // Written on the main thread only.
    int exit_code = 0;
    version_array version_numbers{};
    std::string identity_text;
    std::shared_ptr<cutl::log_channel> log;
    server_settings settings;
};

// Makes the environment with the "main" channel in the system layer's log
// directory and reads the options; true when the process may go on.
bool create_environment(int argc, char** argv);
// Releases the environment; its exit code, or 0 when there is none.
int destroy_environment();

// The environment's "main" channel; null when there is no environment.
std::shared_ptr<cutl::log_channel> main_log();

// A path as a quoted text, '"' and '&' escaped by '&'.
std::string quoted_path(const std::string& path);

}  // namespace media::remoting
