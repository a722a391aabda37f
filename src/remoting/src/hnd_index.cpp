#include <remoting/hnd_index.hpp>

#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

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
    // Microseconds, written only when the fraction is not zero.
    values.now = boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::local_time());
    return values;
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
