#pragma once

#include <memory>

#include <remoting/rpc_command.hpp>

namespace media::remoting {

// "ping": {"version": the four version numbers, "data": the "data" parameter as text}.
class cmd_ping : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "pause": pauses ("pause" true) or resumes all catalog work.
class cmd_pause : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

// "shutdown": closes every catalog and database once per process, answers,
// and asks the process to end a second later.
class cmd_shutdown : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
    static void shutdown_once();
};

// The body of the detached thread that "shutdown" starts.
struct shutdown_async {
    int seconds = 1;
    void operator()() const;
};

// "get_app_profile": the shared application profile as an object.
class cmd_get_app_profile : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;
};

}  // namespace media::remoting
