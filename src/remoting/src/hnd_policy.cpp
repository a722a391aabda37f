/*
 * Answers with a fixed XML access policy whose single rule admits any http domain, method and
 * header to the root path and everything below it.
 */
#include <remoting/hnd_policy.hpp>

namespace media::remoting {

// The view refers to a string literal, so it stays valid for the whole run.
const std::string_view hnd_policy::document =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<access-policy><cross-domain-access><policy>"
    "<allow-from http-methods=\"*\" http-request-headers=\"*\"><domain uri=\"http://*\"/></allow-from>"
    "<grant-to><resource path=\"/\" include-subpaths=\"true\"/></grant-to>"
    "</policy></cross-domain-access></access-policy>";

std::shared_ptr<response_handler> hnd_policy::create() { return std::make_shared<hnd_policy>(); }

void hnd_policy::handle(request_context& context)
{
    auto& response = context.response;
    response.start(200, "text/xml; charset=utf-8");
    response.set_body(document);
    response.finish(close_);
}

}  // namespace media::remoting
