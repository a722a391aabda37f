#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <server/memory_budget.hpp>

namespace media::remoting {

class pool_round;

using json = nlohmann::json;

// What rpc_request::claim throws when the result does not fit now: the
// call is answered 503, as one that does not fit at all.
class reply_refused : public std::runtime_error {
public:
    reply_refused() : std::runtime_error("reply refused for now") {}
};

// One JSON-RPC call as a command sees it.
struct rpc_request {
    rpc_request(std::string method_name, std::string id_text, const json& parameters)
        : method(std::move(method_name)), id(std::move(id_text)), params(parameters)
    {
    }

    // Before a command builds a large result, or holds large copies of
    // its parameters: counts that many bytes more for the call in the
    // budget of what the calls in flight hold; throws reply_refused when
    // they do not fit now, std::bad_alloc when they could not fit beside
    // nothing else under the process's memory ceilings. Counts nothing for
    // a request that no call made.
    void claim(std::uint64_t bytes)
    {
        if (!budget_share) return;
        const std::uint64_t total = counted + bytes;
        asked_most = std::max(asked_most, total);
        if (total <= budget_share->bytes() || budget_share->fit_to(total)) {
            counted = total;
            return;
        }
        if (!budget_share->could_fit(total)) throw std::bad_alloc();
        throw reply_refused();
    }

    // For work the command leaves running after it: that many of the
    // bytes the call counts (all of them at most), in a share of their own
    // that the work lets go of once done. Empty for a request that no call
    // made.
    memory_budget::share keep(std::uint64_t bytes) noexcept
    {
        if (!budget_share) return memory_budget::share();
        counted -= std::min(counted, bytes);
        return budget_share->split(bytes);
    }

    std::string method;
    std::string id;  // as the reply writes it: a JSON string with quotes, or decimal digits
    const json& params;
    // The same parameters, for a command that takes a large text out of
    // them rather than copy it; null when the call has none to give.
    json* params_to_take = nullptr;
    std::optional<json> result;  // a second store replaces the first
    memory_budget::share* budget_share = nullptr;  // the call's
    // What the call counts of its share now, its parse and its claims: the
    // share may count more, taken for the call before its body was read.
    std::uint64_t counted = 0;
    // The most that claim asked the share to count, granted or not: a call
    // that asked for that much most likely read as much to learn it.
    std::uint64_t asked_most = 0;
    // Set by a brief command (waits_briefly) that found its work long, such
    // as a large result to build: the call then runs on the blocking pool
    // apart from the brief calls, as one that may wait.
    bool runs_long = false;
};

// The base of every JSON-RPC command; one object per call. The commands and
// their helpers live in the handlers-and-commands library.
class rpc_command {
public:
    rpc_command() = default;
    rpc_command(const rpc_command&) = delete;
    rpc_command& operator=(const rpc_command&) = delete;
    virtual ~rpc_command() = default;

    // Performs the call and stores its result; std::invalid_argument names
    // a bad parameter, other exceptions report other failures.
    virtual void execute(rpc_request& request) = 0;
    // A brief command may run at once on the HTTP thread when it can do so
    // without waiting for anything: false, with nothing done or logged, when
    // it would have to wait (or when its parameters need execute's report);
    // execute then runs on the pool. Otherwise it ends as execute would.
    virtual bool execute_at_once(rpc_request& request)
    {
        (void)request;
        return false;
    }
    // A brief command on the pool may first join its round's pending group
    // (pool_round), silently: nothing logged, nothing answered. execute then
    // runs once the group has run and ends the call as it would have ended
    // alone. False (the default) when the call does not take part.
    virtual bool join(const rpc_request& request, pool_round& round)
    {
        (void)request;
        (void)round;
        return false;
    }
};

}  // namespace media::remoting
