#include <server/handler_dispatcher.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <mediacat/exception_text.hpp>

#include <server/global_ptr.hpp>

namespace media::remoting {

namespace {

global_ptr<handler_dispatcher>& the_dispatcher()
{
    static auto* holder = new global_ptr<handler_dispatcher>;
    return *holder;
}
std::mutex creation_mutex;  // one dispatcher made, however many ask at once

// The text every path that the pattern matches begins with: the literal run
// after "^", up to the first metacharacter (an escaped punctuation mark is
// literal). `shape` is set when the pattern is literal characters and dots
// alone, anchored at both ends: its characters, with '\0' (never in a
// decoded path) for each dot. `repeat` is set to c when the pattern is the
// prefix followed by "c*" and the end, c a literal character. Alternatives
// and patterns not anchored at the start give "".
std::string literal_prefix(std::string_view pattern, std::optional<std::string>& shape, std::optional<char>& repeat)
{
    shape.reset();
    repeat.reset();
    std::string text;  // literal characters and dots
    bool dotted = false;
    // The literal run: the text up to its first dot.
    const auto done = [&] { return dotted ? text.substr(0, text.find('\0')) : text; };
    if (!pattern.starts_with('^') || pattern.find('|') != std::string_view::npos) return text;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= pattern.size()) return done();
            const char e = pattern[i + 1];
            const bool alphanumeric = (e >= '0' && e <= '9') || (e >= 'A' && e <= 'Z') || (e >= 'a' && e <= 'z');
            if (alphanumeric) return done();  // a class or an escape sequence
            text.push_back(e);
            ++i;
            continue;
        }
        if (c == '$' && i + 1 == pattern.size()) {
            shape = text;
            return done();
        }
        if (std::string_view("*?{").find(c) != std::string_view::npos) {
            // The character before is optional.
            if (text.empty() || dotted) return dotted ? done() : std::string();
            const char last = text.back();
            text.pop_back();
            if (c == '*' && i + 2 == pattern.size() && pattern[i + 1] == '$') repeat = last;
            return text;
        }
        if (c == '.') {
            dotted = true;
            text.push_back('\0');
            continue;
        }
        if (std::string_view("[]()+$^").find(c) != std::string_view::npos) return done();
        text.push_back(c);
    }
    return done();
}

// Whether a route decided by its text matches the path; the path begins
// with the route's prefix.
bool literal_match(const handler_dispatcher::route& r, std::string_view path)
{
    if (r.shape) {
        const std::string& shape = *r.shape;
        if (path.size() != shape.size()) return false;
        for (std::size_t i = r.prefix.size(); i < shape.size(); ++i)
            if (shape[i] != '\0' && shape[i] != path[i]) return false;
        return true;
    }
    const std::string_view rest = path.substr(r.prefix.size());
    return rest.find_first_not_of(*r.repeat) == std::string_view::npos;
}

// Runs a handler's work: an exception becomes status 500 (503 when memory ran
// out) and a log record.
void run_guarded(const std::shared_ptr<cutl::log_channel>& log, request_context& context,
                 const std::function<void()>& work)
{
    try {
        work();
    } catch (...) {
        // The status first: when memory has run out, the record may fail too.
        context.response.set_status(500);
        try {
            throw;
        } catch (const std::invalid_argument& e) {
            // A handler's own refusal reads as it was thrown.
            try {
                CUTL_LOG(log, cutl::log_level::error) << context.path << ": " << e.what();
            } catch (...) {
            }
            return;
        } catch (const std::exception& e) {
            context.short_of_memory = cutl::out_of_memory(e);
            // Answered with the fixed 503 (connection::answer_shortage),
            // which the outcome's record names.
            if (context.short_of_memory) context.response.set_status(503);
        } catch (...) {
        }
        try {
            CUTL_LOG(log, cutl::log_level::error) << context.path << ": " << media::cataloging::current_exception_text();
        } catch (...) {
        }
    }
}

// The record of one dispatched request: its path and its status.
void log_outcome(const std::shared_ptr<cutl::log_channel>& log, const std::string& path, const http_response& response)
{
    CUTL_LOG(log, response.status() == 200 ? cutl::log_level::info : cutl::log_level::error)
        << path << ' ' << response.status_text();
}

void log_outcome(const std::shared_ptr<cutl::log_channel>& log, const request_context& context)
{
    log_outcome(log, context.path, context.response);
}

// The methods that a route of the method answers: its own, HEAD where that
// is GET (the connection leaves the body out), and OPTIONS, the preflight.
std::string served_methods(http_method method)
{
    std::string served(method_name(method));
    if (method == http_method::get) served += ", HEAD";
    return served + ", OPTIONS";
}

bool serves(http_method route_method, http_method asked)
{
    return asked == route_method || asked == http_method::options ||
           (asked == http_method::head && route_method == http_method::get);
}

}  // namespace

handler_dispatcher::handler_dispatcher(std::shared_ptr<cutl::log_channel> log, const std::vector<url_route>& routes)
    : log_(std::move(log))
{
    for (const auto& r : routes) add_route(r.init, r.make, r.pattern, r.method, r.traits, r.refusal, r.room);
}
handler_dispatcher::~handler_dispatcher() = default;

std::shared_ptr<handler_dispatcher> handler_dispatcher::instance(std::shared_ptr<cutl::log_channel> log,
                                                                const std::vector<url_route>& routes)
{
    std::lock_guard lock(creation_mutex);
    if (auto existing = the_dispatcher().get()) return existing;
    auto made = std::make_shared<handler_dispatcher>(std::move(log), routes);
    the_dispatcher().set(made);
    return made;
}

std::shared_ptr<handler_dispatcher> handler_dispatcher::instance() { return the_dispatcher().get(); }

void handler_dispatcher::release_instance()
{
    // The dispatcher goes here, outside the creation lock.
    auto last = the_dispatcher().take();
    last.reset();
}

std::string handler_dispatcher::ascii_classes(std::string_view pattern)
{
    // Boost.Regex would take \d and \w from the locale; paths are matched by
    // ASCII digits and word characters only.
    std::string out;
    out.reserve(pattern.size() + 32);
    bool in_set = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            if (e == 'd')
                out += in_set ? "0-9" : "[0-9]";
            else if (e == 'w')
                out += in_set ? "0-9A-Za-z_" : "[0-9A-Za-z_]";
            else if (e == 'D' && !in_set)
                out += "[^0-9]";
            else if (e == 'W' && !in_set)
                out += "[^0-9A-Za-z_]";
            else {
                out.push_back('\\');
                out.push_back(e);
            }
            continue;
        }
        if (c == '[' && !in_set) {
            in_set = true;
            out.push_back(c);
            // A "]" right after "[" or "[^" is a member, not the end.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
            continue;
        }
        if (c == ']' && in_set) in_set = false;
        out.push_back(c);
    }
    return out;
}

void handler_dispatcher::add_route(const initializer& init, const factory& make, const std::string& pattern,
                                   http_method method, unsigned traits, head_check refusal, url_route::body_room room)
{
    init();
    std::optional<std::string> shape;
    std::optional<char> repeat;
    std::string prefix = literal_prefix(pattern, shape, repeat);
    routes_.push_back(route{pattern, boost::regex(ascii_classes(pattern), boost::regex::perl), make, method, traits,
                            std::move(prefix), std::move(shape), repeat, std::move(refusal), room});
}

const handler_dispatcher::route* handler_dispatcher::match(const std::string& path) const
{
    for (const auto& r : routes_) {
        // Most routes are ruled out, and the fixed ones decided, by their text.
        if (!path.starts_with(r.prefix)) continue;
        if (r.shape || r.repeat ? literal_match(r, path) : boost::regex_match(path, r.pattern)) return &r;
    }
    return nullptr;
}

const handler_dispatcher::route* handler_dispatcher::serving_route(const std::string& path, http_method method,
                                                                   http_response& response) const
{
    const route* r = match(path);
    if (!r) {
        CUTL_LOG(log_, cutl::log_level::error) << "unrecognized url:" << path;
        response.set_status(404);
        return nullptr;
    }
    if (!serves(r->method, method)) {
        // Handlers never see another method; the stock page names those served.
        response.set_status(405);
        response.set_allowed_methods(served_methods(r->method));
        log_outcome(log_, path, response);
        return nullptr;
    }
    return r;
}

handler_dispatcher::head_verdict handler_dispatcher::judge_head(const http_request& request,
                                                                http_response& response) const
{
    const route* r = serving_route(request.path(), request.method(), response);
    if (!r) return head_verdict::refused;
    if (r->method == http_method::get || request.method() != r->method) return head_verdict::without_body;
    const std::int32_t status = r->refusal ? r->refusal(request, request.path()) : 0;
    if (status == 0) return head_verdict::needs_body;
    response.set_status(status);
    return head_verdict::refused;
}

std::uint64_t handler_dispatcher::body_room(const http_request& request) const
{
    const std::uint64_t length = request.content_length();
    const route* r = match(request.path());
    if (!r || !r->room || request.method() != r->method) return length;
    return std::max(length, r->room(length));
}

bool handler_dispatcher::dispatch(request_context& context)
{
    const route* r = serving_route(context.path, context.request.method(), context.response);
    if (!r) return context.response.status() != 404;
    if (context.request.method() == http_method::options) {
        reply_cors_preflight(context, *r);
        log_outcome(log_, context);
        return true;
    }
    std::shared_ptr<response_handler> handler = r->make();  // an empty factory throws std::bad_function_call
    if (!handler) throw std::bad_function_call();
    // The outcome is logged once the handler's work, wherever it runs, is done.
    auto work = [log = log_, handler, &context] {
        run_guarded(log, context, [&] { handler->run(context); });
        if (auto more = std::move(context.deferred)) {
            // Its deferred_join, if any, stays with the work.
            context.deferred = nullptr;
            context.run_waiting(
                [log, handler, &context, more = std::move(more)] {
                    run_guarded(log, context, more);
                    log_outcome(log, context);
                },
                context.deferred_brief);
            return;
        }
        log_outcome(log, context);
    };
    if (r->traits & may_wait)
        context.run_waiting(std::move(work));
    else
        work();
    return true;
}

void handler_dispatcher::reply_cors_preflight(request_context& context, const route& r)
{
    auto& response = context.response;
    response.start_text(200);
    // Only what the route's handler takes: its one method, and Content-Type,
    // the one request header that any handler reads.
    response.write_header("Access-Control-Allow-Methods", method_name(r.method));
    response.write_header("Access-Control-Max-Age", "2592000");
    std::string_view requested;
    if (context.request.find_header("access-control-request-headers", requested))
        response.write_header("Access-Control-Allow-Headers", "Content-Type");
    response.set_body("\r\n");
    response.finish(!context.request.keep_alive());
}

void handler_dispatcher::run_handler(request_context& context, response_handler& handler)
{
    run_guarded(log_, context, [&] { handler.run(context); });
}

}  // namespace media::remoting
