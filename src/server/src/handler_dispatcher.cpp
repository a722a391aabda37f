#include <server/handler_dispatcher.hpp>

#include <exception>
#include <filesystem>
#include <mutex>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/filesystem/exception.hpp>

#include <mediacat/media_exception.hpp>

#include <remoting/hnd_catalog.hpp>
#include <remoting/hnd_deepzoom.hpp>
#include <remoting/hnd_index.hpp>
#include <remoting/hnd_log.hpp>
#include <remoting/hnd_policy.hpp>
#include <remoting/hnd_rpc.hpp>
#include <remoting/response_handler.hpp>

#include <server/global_ptr.hpp>
#include <server/io_thread.hpp>

namespace media::remoting {

namespace {

global_ptr<handler_dispatcher>& the_dispatcher()
{
    static auto* holder = new global_ptr<handler_dispatcher>;
    return *holder;
}
std::mutex creation_mutex;  // one dispatcher made, however many ask at once

void no_initializer() {}

// Routes whose handlers answer from memory, never waiting for anything: they
// run on the HTTP threads. Every other route runs on the blocking pool (the
// client log waits for the engine, which holds its lock while a catalog
// opens). /rpc decides per method (rpc_dispatcher).
bool runs_on_io_thread(std::string_view pattern)
{
    static constexpr std::string_view patterns[] = {
        "^/rpc/*$",
        "^/clientaccesspolicy\\.xml$",
        "^/index.html$",
        "^/$",
    };
    for (const auto p : patterns)
        if (p == pattern) return true;
    return false;
}

// The text every path that the pattern matches begins with: the literal run
// after "^", up to the first metacharacter (an escaped punctuation mark is
// literal). `whole` is set when the pattern is that text alone, anchored at
// both ends. Alternatives and patterns not anchored at the start give "".
std::string literal_prefix(std::string_view pattern, bool& whole)
{
    whole = false;
    std::string prefix;
    if (!pattern.starts_with('^') || pattern.find('|') != std::string_view::npos) return prefix;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= pattern.size()) return prefix;
            const char e = pattern[i + 1];
            const bool alphanumeric = (e >= '0' && e <= '9') || (e >= 'A' && e <= 'Z') || (e >= 'a' && e <= 'z');
            if (alphanumeric) return prefix;  // a class or an escape sequence
            prefix.push_back(e);
            ++i;
            continue;
        }
        if (c == '$' && i + 1 == pattern.size()) {
            whole = true;
            return prefix;
        }
        if (std::string_view("*?{").find(c) != std::string_view::npos) {
            // The character before is optional.
            if (!prefix.empty()) prefix.pop_back();
            return prefix;
        }
        if (std::string_view(".[]()+$^").find(c) != std::string_view::npos) return prefix;
        prefix.push_back(c);
    }
    return prefix;
}

}  // namespace

handler_dispatcher::handler_dispatcher(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log))
{
    add_route(no_initializer, hnd_rpc::create, "^/rpc/*$", http_method::post);
    add_route(hnd_catalog::init_pattern, hnd_catalog::create, "^/catalog/\\d+/[A-Za-z]\\w+/\\d+\\.\\w+$",
              http_method::get);
    add_route(hnd_dztile_item::init_pattern, hnd_dztile_item::create,
              "^/catalog/\\d+/_tile/\\d+_files/\\d+/\\d+_\\d+\\.jpg$", http_method::get);
    add_route(hnd_dztile_coll::init_pattern, hnd_dztile_coll::create,
              "^/catalog/\\d+/_tile/\\w+_files/\\d+/\\d+_\\d+\\.jpg$", http_method::get);
    add_route(hnd_dzi::init_pattern, hnd_dzi::create, "^/catalog/\\d+/_tile/\\d+\\.dzi$", http_method::get);
    add_route(hnd_dzc::init_pattern, hnd_dzc::create, "^/catalog/\\d+/_tile/\\w+\\.dzc$", http_method::get);
    add_route(hnd_cxml::init_pattern, hnd_cxml::create, "^/catalog/\\d+/_tile/\\w+\\.cxml$", http_method::get);
    add_route(hnd_log::init_pattern, hnd_log::create, "^/log/\\w+/*$", http_method::post);
    add_route(no_initializer, hnd_policy::create, "^/clientaccesspolicy\\.xml$", http_method::get);
    // The dot is not escaped: /indexXhtml is the index page too.
    add_route(no_initializer, hnd_index::create, "^/index.html$", http_method::get);
    add_route(no_initializer, hnd_index::create, "^/$", http_method::get);
}

handler_dispatcher::~handler_dispatcher() = default;

std::shared_ptr<handler_dispatcher> handler_dispatcher::instance(std::shared_ptr<cutl::log_channel> log)
{
    std::lock_guard lock(creation_mutex);
    if (auto existing = the_dispatcher().get()) return existing;
    auto made = std::make_shared<handler_dispatcher>(std::move(log));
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
                                   http_method method)
{
    init();
    bool whole = false;
    std::string prefix = literal_prefix(pattern, whole);
    routes_.push_back(route{pattern, boost::regex(ascii_classes(pattern), boost::regex::perl), make, method,
                            runs_on_io_thread(pattern), std::move(prefix), whole});
}

const handler_dispatcher::route* handler_dispatcher::match(const std::string& path) const
{
    for (const auto& r : routes_) {
        // Most routes are ruled out, and some decided, by their literal text.
        if (!path.starts_with(r.prefix)) continue;
        if (r.literal ? path.size() == r.prefix.size() : boost::regex_match(path, r.pattern)) return &r;
    }
    return nullptr;
}

bool handler_dispatcher::dispatch(request_context& context)
{
    const route* r = match(context.path);
    if (!r) {
        CUTL_LOG(log_, cutl::log_level::error) << "unrecognized url:" << printable_text(context.path);
        return false;
    }
    if (context.request.method() == http_method::options) {
        reply_cors_preflight(context, *r);
    } else {
        if (!r->runs_inline) leave_io_thread();
        const auto handler = r->make();  // an empty factory throws std::bad_function_call
        if (!handler) throw std::bad_function_call();
        run_handler(context, *handler);
    }
    const std::int32_t status = context.response.status();
    CUTL_LOG(log_, status == 200 ? cutl::log_level::info : cutl::log_level::error)
        << printable_text(context.path) << ' ' << context.response.status_text();
    return true;
}

void handler_dispatcher::reply_cors_preflight(request_context& context, const route& r)
{
    auto& response = context.response;
    response.start_text(200);
    response.allow_any_origin();
    response.allow_credentials();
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
    std::string text;
    try {
        handler.run(context);
        return;
    } catch (const run_on_blocking_pool&) {
        throw;  // not a failure: the request is run again off the HTTP thread
    } catch (const boost::filesystem::filesystem_error& e) {
        text = e.what();
    } catch (const std::filesystem::filesystem_error& e) {
        text = e.what();
    } catch (const media::cataloging::media_exception& e) {
        text = media::cataloging::media_exception_text(e);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (const boost::exception& e) {
        text = boost::diagnostic_information(e);
    } catch (...) {
        text = "unknown exception";
    }
    CUTL_LOG(log_, cutl::log_level::error) << printable_text(context.path) << ": " << text;
    context.response.set_status(500);
}

}  // namespace media::remoting
