#pragma once

#include <exception>
#include <memory>
#include <string>

namespace media::remoting {

class environment;
class server;
class system_layer;

// Exit code of a start-up that failed after the options were accepted (a
// busy port, a failing step, an exception), so that scripts and service
// managers see it. No signal maps to it (0, 1, 2, 6), nor do bad options (1).
inline constexpr int startup_failed_exit_code = 3;

struct application_result {
    int exit_code = 0;
    std::string error;
};

// The process: start-up, serving, release; returns the exit code.
int zandor_main(int argc, char** argv);

void run_application(application_result& result, int argc, char** argv);
// The start-up sequence; false when a step failed.
bool initialize_application(int argc, char** argv);
void serve_until_exit(std::shared_ptr<system_layer>& system, std::shared_ptr<environment>& env,
                      std::shared_ptr<server>& srv);
void print_banner(const system_layer& system, const environment& env, const server& srv);
void report_exception(const environment& env, const std::exception& e);
// The ordered release of everything start-up made; returns the exit code.
int release_application();

}  // namespace media::remoting
