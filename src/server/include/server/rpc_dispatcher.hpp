#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <cutl/log_channel.hpp>
#include <cutl/memory_buffer.hpp>

#include <server/io_thread.hpp>
#include <server/memory_budget.hpp>
#include <server/rpc_command.hpp>
#include <server/rpc_properties.hpp>

namespace media::remoting {

// A trait of a method beside never_waits and may_wait (io_thread.hpp): its
// parameters and results carry what clients store, so its log records show
// their keys and sizes only.
inline constexpr unsigned private_values = 2;

// One entry of the method table, which the handlers-and-commands library
// makes and the start-up hands over.
struct rpc_method {
    using factory = std::function<std::shared_ptr<rpc_command>()>;

    std::string name;
    factory make;
    unsigned traits = may_wait;  // may_wait, waits_briefly or never_waits, with private_values
};

class rpc_dispatcher;

// One call, parsed, checked and with its command made, between
// rpc_dispatcher::prepare and rpc_dispatcher::run. The request refers into
// the parsed text, so a call is not moved once prepared. It holds its share
// of what calls in flight may hold (its parse, then its result and reply)
// until it is destroyed, or until its reply takes the share over.
class rpc_call {
public:
    rpc_call() = default;
    rpc_call(const rpc_call&) = delete;
    rpc_call& operator=(const rpc_call&) = delete;
    ~rpc_call();

    // The HTTP status that answers a call that prepare or run refused: 400
    // for a text that is no JSON-RPC request or names no registered method,
    // 413 for one past the bound on its size, 503 while other calls hold
    // the budget (before the call is parsed, or before its result is built
    // or written). 0 for a call prepared and not refused.
    std::int32_t refusal() const noexcept { return refusal_; }
    // A 503 for a call that could not fit beside no other under the
    // process's memory ceilings: waiting will not help.
    bool short_of_memory() const noexcept { return short_of_memory_; }

    bool may_wait() const noexcept { return (traits_ & ::media::remoting::may_wait) != 0; }
    // Unless its command found its work long (rpc_request::runs_long).
    bool waits_briefly() const noexcept
    {
        return (traits_ & ::media::remoting::waits_briefly) == ::media::remoting::waits_briefly &&
               !(request_ && request_->runs_long);
    }
    const rpc_request& request() const { return *request_; }

    // After run: the call's share, counting the reply's bytes (or, for a
    // small call, what it counted), for the response that carries the reply
    // to hold until it is written.
    memory_budget::share share_for_reply(std::size_t reply_bytes) noexcept;

private:
    friend class rpc_dispatcher;

    // Empties the parameters in place; the request still refers to them.
    void drop_params() noexcept;

    memory_budget::share share_;
    std::uint64_t counted_most_ = 0;  // the most that share_ has counted
    json value_;
    json* params_ = nullptr;  // in value_
    std::optional<rpc_request> request_;
    std::shared_ptr<rpc_command> command_;
    unsigned traits_ = 0;
    std::int32_t refusal_ = 400;
    bool short_of_memory_ = false;
};

// Runs one JSON-RPC 2.0 call: checks the envelope, makes the command
// registered under the method and writes the result or error object.
class rpc_dispatcher {
public:
    using factory = rpc_method::factory;

    static constexpr int invalid_params = -32602;
    static constexpr int command_failed = -32500;
    // Arrays and objects inside one another; a text nested deeper is
    // rejected before it is parsed, as the parse of it would take memory
    // and time in proportion to the depth.
    static constexpr std::size_t max_nesting = 512;
    // Values in one call: every member and element, and the call itself. A
    // text with more is refused (413) before it is parsed; a key-value batch
    // of 250,000 rows fits.
    static constexpr std::uint64_t max_values = 1u << 20;
    // What the calls in flight may hold at once, from their bodies (the
    // service's bodies count here as they come) until their replies are
    // sent. A call counts its parse by an estimate: for
    // each value its tree node, a string's own record or an empty container
    // and the allocator's due; and the text's bytes twice, once for the
    // strings and names, once for a result and reply as large as the call. A
    // command that builds a larger result counts it before it builds it
    // (rpc_request::claim), and a reply larger than the call counts is
    // counted before it is written. Whatever does not fit is refused (503)
    // until others are done; small calls may go an eighth past the bound.
    static constexpr std::uint64_t parsed_bound = 512ull << 20;
    static constexpr std::uint64_t value_cost = 160;
    // Calls that counted this much leave freed memory in the arenas of the
    // threads that parsed them or built their results, which the process
    // then gives back to the system.
    static constexpr std::uint64_t trim_after = 16ull << 20;

    // Registers the methods in their order.
    explicit rpc_dispatcher(std::shared_ptr<cutl::log_channel> log, const std::vector<rpc_method>& methods = {},
                            std::uint64_t parsed_bound = rpc_dispatcher::parsed_bound);
    rpc_dispatcher(const rpc_dispatcher&) = delete;
    rpc_dispatcher& operator=(const rpc_dispatcher&) = delete;

    // Makes the singleton with the methods on first use and returns it.
    static std::shared_ptr<rpc_dispatcher> instance(std::shared_ptr<cutl::log_channel> log,
                                                    const std::vector<rpc_method>& methods = {});
    // A copy of the singleton's pointer, empty when there is none.
    static std::shared_ptr<rpc_dispatcher> get();
    static void release_instance();

    // A name already present keeps its first entry.
    void register_command(const std::string& name, factory make, unsigned traits = may_wait);
    // True when the name is registered and its factory made a command.
    bool find_command(const std::string& name, std::shared_ptr<rpc_command>& command) const;
    // The registered names, in name order.
    std::vector<std::string> method_names() const;
    // The traits of a registered method; nothing for another name.
    std::optional<unsigned> traits_of(const std::string& name) const;
    // The budget of what the calls in flight hold, which the service's
    // request bodies share: a call's body and what the call makes of it
    // count in one bound.
    const std::shared_ptr<memory_budget>& budget() const noexcept { return parsed_; }

    // Measures, parses and checks the text and makes the command: false
    // (logged, the call's refusal says why) when the text is no JSON-RPC
    // request, names no registered method or is too large to take now. The
    // share of the text's body, when given, becomes the call's, grown to
    // what the parse counts beside the text.
    bool prepare(std::string_view text, rpc_call& call, memory_budget::share* body = nullptr) const;
    // Logs the call, executes its command and appends the reply, the
    // result or error object, to out. The parameters go once the command is
    // done, and the result once it is written. False, with nothing appended
    // and the call's refusal 503, when the result does not fit in the
    // budget (rpc_request::claim, or a reply larger than the call
    // counts).
    bool run(rpc_call& call, cutl::memory_buffer& out);
    // run, when the command can end at once (rpc_command::execute_at_once):
    // false, with nothing logged or appended, when it cannot. Once it ran,
    // the call's refusal says whether the reply was refused.
    bool run_at_once(rpc_call& call, cutl::memory_buffer& out);
    // Whether the call's command joins the round's pending group before it
    // runs (rpc_command::join); false when joining fails.
    bool join(rpc_call& call, pool_round& round) noexcept;
    // prepare and run on the calling thread: true when a result or error
    // object was appended to out.
    bool dispatch(std::string_view text, std::string& out);

    bool parse_request(const nlohmann::json& value, std::string& method, std::string& id) const;
    // Inside a catch: the error code and message of the exception in flight.
    static int current_failure(std::string& message);
    // The "rpc > " and "rpc < " records; values that clients store are
    // shown by their keys and sizes only.
    void log_params(const rpc_request& request, const char* prefix, const nlohmann::json* value, unsigned traits);

    // The text that log_params writes after the prefix.
    static std::string render_params(const std::string& method, const nlohmann::json* value, bool private_values);

private:
    struct entry {
        factory make;
        unsigned traits;
    };

    // The command's outcome: 0, or the code of its failure with the message;
    // reply_refused passes, and so does a shortage met beside other work
    // (calls, images) by a call that could fit at rest, as reply_refused.
    int execute(rpc_command& command, rpc_request& request, std::string& message) const;
    // Whether a call that ran out of memory holding `own` and needing that
    // many bytes, beside the company seen since it began, may pass once
    // others are done.
    bool short_for_now(const company_seen& company, const memory_budget::share& own,
                       std::uint64_t bytes) const noexcept;
    // The reply of the outcome, as run gives it.
    bool answer(rpc_call& call, cutl::memory_buffer& out, int code, const std::string& message);
    // Writes the reply of `size` bytes, at its exact size, and then releases
    // the result.
    void send_result(cutl::memory_buffer& out, rpc_request& request, unsigned traits, std::size_t size);
    void send_error(cutl::memory_buffer& out, rpc_request& request, int code, const std::string& message);
    // False, for run to give, with the call's refusal 503.
    bool refuse_reply(rpc_call& call);

    std::shared_ptr<cutl::log_channel> log_;
    const nlohmann::json null_;
    std::shared_ptr<rpc_properties> names_;
    std::map<std::string, entry, std::less<>> methods_;
    std::shared_ptr<memory_budget> parsed_;
};

}  // namespace media::remoting
