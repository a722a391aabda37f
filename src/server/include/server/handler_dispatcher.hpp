#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

#include <cutl/log_channel.hpp>

#include <server/http_request.hpp>
#include <server/io_thread.hpp>
#include <server/request_context.hpp>
#include <server/response_handler.hpp>

namespace media::remoting {

// One entry of the route table, which the handlers-and-commands library
// makes and the start-up hands over.
struct url_route {
    using factory = std::function<std::shared_ptr<response_handler>()>;
    using initializer = std::function<void()>;
    // What the handler refuses by the request's head and decoded path alone
    // (a status), as it would once the body came; 0 when its answer needs
    // the body.
    using head_check = std::function<std::int32_t(const http_request& request, const std::string& path)>;
    // What a body of that many bytes may make the request hold at its
    // peak, counted before the body is read.
    using body_room = std::uint64_t (*)(std::uint64_t length) noexcept;

    std::string pattern;
    http_method method;          // the one method the route's handler takes
    factory make;
    initializer init;            // run once when the route is added
    unsigned traits = may_wait;  // may_wait or never_waits
    head_check refusal = {};     // none: nothing is refused before the body
    body_room room = nullptr;    // none: the body's own bytes
};

// Maps the decoded path of a request to a URL handler and runs it. The route
// table is an ordered list of patterns; the first that matches the whole
// path wins. CORS preflight requests (OPTIONS) are answered here for every
// path that some route matches, and a method that the route does not serve
// with 405 and the Allow header. One per process, read-only once made.
class handler_dispatcher {
public:
    using factory = url_route::factory;
    using initializer = url_route::initializer;
    using head_check = url_route::head_check;

    struct route {
        std::string text;      // the pattern as written
        boost::regex pattern;  // compiled with ASCII digit and word classes
        factory make;
        http_method method;    // the one method the route's handler takes
        unsigned traits;       // may_wait or never_waits
        std::string prefix;    // every matching path begins with it
        std::optional<std::string> shape;  // what the pattern matches alone, '\0' for any one character
        std::optional<char> repeat;  // the pattern matches the prefix and any run of this alone
        head_check refusal;
        url_route::body_room room;
    };

    // What the head of a request decides, its body still to come.
    enum class head_verdict {
        refused,       // the refusal is in the response
        without_body,  // the answer takes nothing from the body
        needs_body,
    };

    // Adds the routes, in match order.
    explicit handler_dispatcher(std::shared_ptr<cutl::log_channel> log, const std::vector<url_route>& routes = {});
    handler_dispatcher(const handler_dispatcher&) = delete;
    handler_dispatcher& operator=(const handler_dispatcher&) = delete;
    ~handler_dispatcher();

    // Makes the process-wide dispatcher with the routes when there is none;
    // returns it.
    static std::shared_ptr<handler_dispatcher> instance(std::shared_ptr<cutl::log_channel> log,
                                                        const std::vector<url_route>& routes);
    // The process-wide dispatcher; empty before it is made or after release.
    static std::shared_ptr<handler_dispatcher> instance();
    static void release_instance();

    // Runs the initialiser (an empty one raises std::bad_function_call),
    // compiles the pattern and appends the route.
    void add_route(const initializer& init, const factory& make, const std::string& pattern, http_method method,
                   unsigned traits = may_wait, head_check refusal = {}, url_route::body_room room = nullptr);

    // The first route whose pattern matches the whole path; null when none.
    const route* match(const std::string& path) const;

    // What the head of a request decides, from the route table and the
    // route's head check alone: no handler is made. Refused: no route
    // serves the path (404), none the method (405 with the methods served),
    // or the head check refuses; the status is set (the connection logs the
    // answer). Without the body: the preflight (OPTIONS, on any path that a
    // route matches), HEAD, and the GET routes, whose handlers read no body.
    // The connection answers either before the body is read.
    head_verdict judge_head(const http_request& request, http_response& response) const;
    // What the request's body may make it hold at its peak, as its route
    // counts it: the body's own bytes unless the route says more.
    std::uint64_t body_room(const http_request& request) const;

    // False when no route matches (the caller answers 404); true otherwise,
    // with the outcome in the response, or, on an HTTP thread, with the work
    // that may wait left in the context (request_context::run_waiting).
    bool dispatch(request_context& context);
    // Runs the handler; an exception becomes status 500 and a log record.
    void run_handler(request_context& context, response_handler& handler);

    const std::vector<route>& routes() const noexcept { return routes_; }
    const std::shared_ptr<cutl::log_channel>& log() const noexcept { return log_; }

    // The pattern text with \d and \w (and \D, \W) spelled as ASCII classes.
    static std::string ascii_classes(std::string_view pattern);

private:
    // The route that serves the path with the method; null when none does,
    // with the refusal in the response.
    const route* serving_route(const std::string& path, http_method method, http_response& response) const;
    void reply_cors_preflight(request_context& context, const route& r);

    std::shared_ptr<cutl::log_channel> log_;
    std::vector<route> routes_;
};

}  // namespace media::remoting
