#pragma once

#include <functional>
#include <string>
#include <utility>

#include <server/http_request.hpp>
#include <server/http_response.hpp>
#include <server/io_thread.hpp>
#include <server/memory_budget.hpp>
#include <server/pool_round.hpp>

namespace media::remoting {

// What a URL handler receives for one request: the parsed request, the
// response to fill and the decoded path, split at its last slash.
struct request_context {
    request_context(http_request& request, http_response& response) : request(request), response(response) {}

    // Runs work that may wait: at once on a thread that may wait; on an
    // HTTP thread it is kept in `deferred`, and the connection runs it on
    // the blocking pool and answers after it. The work outlives the call,
    // so it holds what it needs; the context itself stays valid until the
    // answer. Brief work waits only for moments (waits_briefly).
    void run_waiting(std::function<void()> work, bool brief = false)
    {
        if (on_io_thread()) {
            deferred = std::move(work);
            deferred_brief = brief;
        } else {
            work();
        }
    }
    // Brief work whose start may join its round's pending group on the
    // pool (pool_round); join is not called off the HTTP threads.
    void run_briefly(std::function<void()> work, pool_round::joiner join)
    {
        run_waiting(std::move(work), true);
        if (deferred) deferred_join = std::move(join);
    }

    http_request& request;
    http_response& response;
    std::string path;    // decoded, UTF-8, begins with "/"
    std::string folder;  // /catalog/7/thumb for /catalog/7/thumb/12.jpg; "/" for /index.html
    std::string file;    // 12.jpg; empty when the path ends with "/"
    // What the request's body counts in the budget of requests in flight, for
    // a handler that lets the body go (http_request::release_body); null or
    // empty when it counts nothing.
    memory_budget::share* body_share = nullptr;
    // The connection judged the request by its headers before its body came
    // (request_handler::check_access): it is not judged again.
    bool access_checked = false;
    std::function<void()> deferred;  // empty unless run_waiting kept work
    bool deferred_brief = false;     // the work kept waits only briefly
    pool_round::joiner deferred_join;  // may be empty
    // The work ran out of memory: the connection answers with a short 503
    // made without allocating.
    bool short_of_memory = false;
};

}  // namespace media::remoting
