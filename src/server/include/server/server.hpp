#pragma once

#include <memory>
#include <string>

#include <server/services.hpp>

namespace media::remoting {

class environment;
class log_purge_schedule;

// The network side of the process: the HTTP service with its threads, and a
// worker service whose only job is removing old log files, at start and once
// a day. One per process, made after the environment and the dispatchers.
class server : public std::enable_shared_from_this<server> {
public:
    explicit server(std::shared_ptr<environment> env);
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    virtual ~server();

    // A copy of the process-wide pointer; empty when there is no server.
    static std::shared_ptr<server> instance();

    // Builds the services and binds the listening socket. A failure is
    // logged, printed to standard error (silent or not) and recorded.
    void initialize();
    // Starts the worker and HTTP threads and the log purge schedule, all
    // from the calling thread. A thread that cannot be made raises
    // std::system_error, with no thread of the server left running.
    void start();
    // Stops both services and joins their threads.
    void stop();

    bool initialization_failed() const noexcept { return initialization_failed_ != 0; }
    const std::shared_ptr<http_service>& http() const noexcept { return http_; }
    const std::shared_ptr<worker_service>& worker() const noexcept { return worker_; }
    // The port the HTTP service listens on; 0 without one.
    unsigned listening_port() const noexcept { return http_ ? http_->listening_port() : 0; }

private:
    std::shared_ptr<environment> env_;
    std::int32_t initialization_failed_ = 0;
    std::shared_ptr<http_service> http_;
    bool started_ = false;  // start succeeded and no stop since
    std::shared_ptr<worker_service> worker_;
    std::shared_ptr<log_purge_schedule> purge_;
};

// Makes and initialises the server when there is none; true when its
// initialisation did not fail.
bool create_server(const std::shared_ptr<environment>& env);
// Releases the process-wide pointer; nothing when there is no server.
void destroy_server();
// The listening port of the process's server; 0 when there is none.
unsigned current_listening_port();

}  // namespace media::remoting
