/*
 * Answers a request with a small HTML page made from a fixed template. handle gathers the values
 * first, render then fills the template through a binder that looks variables up by name, and the
 * finished text goes out with status 200. Each thread keeps its own parsed template and its own
 * last converted time, so this code needs no lock for them. The binder's pointer to the values is
 * set just around a rendering.
 */
#include <remoting/hnd_index.hpp>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <cutl/per_thread.hpp>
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

namespace {

// The values of the page being rendered, by variable name.
struct page_binder : cutl::template_binder {
    const hnd_index::page_values* values = nullptr;

    // A name outside the five gives false and appends nothing. values must be set before this is
    // called, which render does.
    bool resolve(const std::string& name, cutl::string_builder& out) override
    {
        const std::string* value = name == "ServerVersion" ? &values->version
                                   : name == "ServerLabel" ? &values->label
                                   : name == "Company"     ? &values->company
                                   : name == "Copyright"   ? &values->copyright
                                   : name == "Now"         ? &values->now
                                                           : nullptr;
        if (!value) return false;
        out.append(*value);
        return true;
    }
};

// The template is parsed once per thread, not once per request.
struct parsed_page {
    parsed_page()
    {
        page.add_binder(&binder);
        page.parse(hnd_index::page_template, std::strlen(hnd_index::page_template));
    }
    // The page keeps the address of this member, so a parsed_page must stay where it was built.
    // Declared first, the binder also outlives the page that points to it.
    page_binder binder;
    cutl::text_template page;
};

}  // namespace

std::shared_ptr<response_handler> hnd_index::create() { return std::make_shared<hnd_index>(); }

std::string hnd_index::render(const page_values& values)
{
    static cutl::per_thread<parsed_page> pages;
    parsed_page& parsed = pages.get();
    parsed.binder.values = &values;
    cutl::string_builder out;
    parsed.page.render(false, out);
    // The values belong to the caller, so the per-thread binder must not keep their address after
    // the call.
    parsed.binder.values = nullptr;
    return out.str();
}

hnd_index::page_values hnd_index::current_values(const http_response& response)
{
    page_values values;
    const auto env = environment::instance();
    // Without an environment the label comes from the response and the version stays empty.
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
    // floor rounds down even before the epoch, which keeps micros within 0 to 999999: -1.25 s
    // gives second -2 and 750000 microseconds.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros = (since_epoch - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    // The calendar fields change once a second; each thread keeps the text
    // of its last conversion, which spares the time-zone lock that every
    // conversion takes.
    thread_local std::time_t cached_second = -1;
    thread_local char cached_text[32];
    thread_local std::size_t cached_size = 0;
    if (t != cached_second) {
        std::tm local{};
        // A failed conversion leaves cached_second alone, so the next call for this second tries
        // again.
        if (!::localtime_r(&t, &local)) return std::string();
        const int n = std::snprintf(cached_text, sizeof cached_text, "%04d-%02d-%02dT%02d:%02d:%02d",
                                    local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                    local.tm_sec);
        cached_size = n > 0 ? static_cast<std::size_t>(n) : 0;
        cached_second = t;
    }
    std::string text(cached_text, cached_size);
    // Microseconds only when the fraction is not zero.
    if (micros != 0) {
        // One dot and six digits, filled from the right with zeros in front: 250 microseconds give
        // ".000250". There is no terminating zero, hence the explicit length in append.
        char fraction[7] = {'.'};
        auto value = static_cast<long long>(micros);
        for (int i = 6; i >= 1; --i) {
            fraction[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        text.append(fraction, sizeof fraction);
    }
    return text;
}

void hnd_index::handle(request_context& context)
{
    const std::string page = render(current_values(context.response));
    auto& response = context.response;
    // The last argument is the page's own path, or null when the request already used it.
    response.start(200, "text/html; charset=utf-8", context.path == "/index.html" ? nullptr : "/index.html");
    response.set_body(page);
    response.finish(close_);
}

}  // namespace media::remoting
