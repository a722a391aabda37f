#include <remoting/response_handler.hpp>

#include <cutl/encoding.hpp>

namespace media::remoting {

namespace {
constexpr std::uint64_t max_file_body = 2147483647;
}

response_handler::~response_handler() = default;

bool response_handler::accept_method(request_context& context, http_method method)
{
    if (context.request.method() == method) return true;
    context.response.set_status(405);
    return false;
}

void response_handler::send_file(request_context& context, const std::string& content_type, const std::string& path)
{
    auto& response = context.response;
    response.start(200, content_type.c_str());
    response.allow_any_origin();
    response.allow_credentials();
    if (response.body().load_from_file(path, max_file_body).failed()) {
        response.set_status(404);
        return;
    }
    response.finish(close_);
}

void response_handler::send_file(request_context& context, const std::string& content_type,
                                 const std::u16string& path)
{
    send_file(context, content_type, cutl::encoding::to_utf8(path));
}

}  // namespace media::remoting
