#include <remoting/hnd_index.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <cutl/text_template.hpp>

#include <server/environment.hpp>
#include <server/system_layer.hpp>

namespace media::remoting {

const char* const hnd_index::page_template =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<title>${ServerLabel}</title>\n"
    "</head>\n"
    "<body>\n"
    "<p><b>${ServerLabel} version ${ServerVersion}</b></p>\n"
    "<p>${Copyright}</p>\n"
    "<p><small>${Now}</small></p>\n"
    "</body>\n"
    "</html>\n";

std::shared_ptr<response_handler> hnd_index::create() { return std::make_shared<hnd_index>(); }

std::string hnd_index::render(const page_values& values)
{
    cutl::text_template page;
    page.parse(page_template, std::strlen(page_template));
    page.set("ServerVersion", values.version);
    page.set("ServerLabel", values.label);
    page.set("Company", values.company);
    page.set("Copyright", values.copyright);
    page.set("Now", values.now);
    cutl::string_builder out;
    page.render(false, out);
    return out.str();
}

hnd_index::page_values hnd_index::current_values(const http_response& response)
{
    page_values values;
    const auto env = environment::instance();
    values.label = env ? env->identity_text : response.identity();
    if (env) values.version = version_info::to_text(env->version_numbers, '.');
    if (const auto system = system_layer::instance()) {
        values.company = system->version.lookup("CompanyName").value.narrow;
        values.copyright = system->version.lookup("LegalCopyright").value.narrow;
    }
    values.now = local_time_text(std::chrono::system_clock::now());
    return values;
}

std::string hnd_index::local_time_text(std::chrono::system_clock::time_point time)
{
    const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros = (since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    // The calendar fields change once a second; each thread keeps its last
    // conversion, which spares the time-zone lock that every conversion takes.
    thread_local std::time_t cached_second = -1;
    thread_local std::tm cached{};
    if (t != cached_second) {
        if (!::localtime_r(&t, &cached)) return std::string();
        cached_second = t;
    }
    char text[40];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", cached.tm_year + 1900, cached.tm_mon + 1,
                          cached.tm_mday, cached.tm_hour, cached.tm_min, cached.tm_sec);
    // Microseconds only when the fraction is not zero.
    if (micros != 0) n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06lld", static_cast<long long>(micros));
    return std::string(text, static_cast<std::size_t>(n));
}

void hnd_index::handle(request_context& context)
{
    if (!accept_method(context, http_method::get)) return;
    const std::string page = render(current_values(context.response));
    auto& response = context.response;
    response.start(200, "text/html; charset=utf-8", context.path == "/index.html" ? nullptr : "/index.html");
    response.set_body(page);
    response.finish(close_);
}

}  // namespace media::remoting
