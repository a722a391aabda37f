#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <cutl/log_channel.hpp>

#include <remoting/rpc_command.hpp>
#include <remoting/rpc_properties.hpp>

namespace media::remoting {

// Runs one JSON-RPC 2.0 call: checks the envelope, makes the command
// registered under the method and writes the result or error object.
class rpc_dispatcher {
public:
    using factory = std::function<std::shared_ptr<rpc_command>()>;

    static constexpr int invalid_params = -32602;
    static constexpr int command_failed = -32500;
    // Arrays and objects inside one another; a text nested deeper is
    // rejected before it is parsed, as the parse of it would take memory
    // and time in proportion to the depth.
    static constexpr std::size_t max_nesting = 512;

    explicit rpc_dispatcher(std::shared_ptr<cutl::log_channel> log);
    rpc_dispatcher(const rpc_dispatcher&) = delete;
    rpc_dispatcher& operator=(const rpc_dispatcher&) = delete;

    // Makes the singleton on first use and returns it.
    static std::shared_ptr<rpc_dispatcher> instance(std::shared_ptr<cutl::log_channel> log);
    // A copy of the singleton's pointer, empty when there is none.
    static std::shared_ptr<rpc_dispatcher> get();
    static void release_instance();

    // A name already present keeps its first factory.
    void register_command(const std::string& name, factory make);
    // True when the name is registered and its factory made a command.
    bool find_command(const std::string& name, std::shared_ptr<rpc_command>& command) const;
    // The registered names, in name order.
    std::vector<std::string> method_names() const;

    // True when a result or error object was appended to out; false when the
    // text is no JSON-RPC request or names no registered method. On an HTTP
    // thread a call of a command that may wait throws run_on_blocking_pool
    // before anything is logged or executed.
    bool dispatch(std::string_view text, std::string& out);
    // Commands that never wait and so run on the HTTP threads.
    static bool runs_on_io_thread(std::string_view method) noexcept;

    bool parse_request(const nlohmann::json& value, std::string& method, std::string& id) const;
    void execute_command(std::string& out, rpc_request& request, rpc_command& command);
    void send_result(std::string& out, rpc_request& request);
    void send_error(std::string& out, rpc_request& request, int code, const std::string& message);
    // The "rpc > " and "rpc < " records; values that clients store are
    // shown by their keys and sizes only.
    void log_params(const rpc_request& request, const char* prefix, const nlohmann::json* value);

    // The text that log_params writes after the prefix.
    static std::string render_params(const std::string& method, const nlohmann::json* value, bool private_values);
    // Methods whose parameters and results carry what clients store.
    static bool has_private_values(const std::string& method);

private:
    std::shared_ptr<cutl::log_channel> log_;
    const nlohmann::json null_;
    std::shared_ptr<rpc_properties> names_;
    std::map<std::string, factory> methods_;
};

// False when arrays and objects in the JSON text are nested deeper than
// limit; brackets inside strings do not count. Stops at the first bracket
// past the limit.
bool json_nesting_within(std::string_view text, std::size_t limit) noexcept;

}  // namespace media::remoting
