#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <server/handler_dispatcher.hpp>
#include <server/rpc_dispatcher.hpp>

#include <wpd/api.hpp>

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

// What the handlers-and-commands library gives the start-up: the tables of
// the two dispatchers and the vocabulary its commands share. The program's
// main, the one place that knows both libraries, fills it.
struct handler_library {
    std::function<std::vector<rpc_method>()> methods;
    std::function<std::vector<url_route>()> routes;
    std::function<void()> create_vocabulary;
    std::function<void()> release_vocabulary;
};

// The process: start-up, serving, release; returns the exit code. devices
// makes the portable-device backend (none: no portable devices).
int zandor_main(int argc, char** argv, const handler_library& library,
                const media::wpd::api::backend_factory& devices = {});

void run_application(application_result& result, int argc, char** argv, const handler_library& library,
                     const media::wpd::api::backend_factory& devices = {});
// The start-up sequence; false when a step failed.
bool initialize_application(int argc, char** argv, const handler_library& library,
                            const media::wpd::api::backend_factory& devices = {});
// Starts the server's threads; false, with the reason on standard error
// and in the log, when it cannot (not enough memory for a thread's stack:
// "error: not enough memory to start: ..."). The banner comes only after.
bool start_server(const std::shared_ptr<environment>& env, server& srv);
// Prints the banner and serves until an exit event, then stops the server.
void serve_until_exit(std::shared_ptr<system_layer>& system, std::shared_ptr<environment>& env,
                      std::shared_ptr<server>& srv);
void print_banner(const system_layer& system, const environment& env, const server& srv);
void report_exception(const environment& env, const std::exception& e);
// The ordered release of everything start-up made; returns the exit code.
int release_application(const handler_library& library);

}  // namespace media::remoting
