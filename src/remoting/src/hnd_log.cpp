#include <remoting/hnd_log.hpp>

#include <boost/regex.hpp>

#include <server/handler_dispatcher.hpp>
#include <server/http_request.hpp>
#include <server/modules.hpp>

namespace media::remoting {

namespace {

constexpr std::string_view text_plain = "text/plain";

const boost::regex& capture_pattern()
{
    static const boost::regex pattern(handler_dispatcher::ascii_classes("^/log/(\\w+)$"));
    return pattern;
}

}  // namespace

std::shared_ptr<response_handler> hnd_log::create()
{
    return std::make_shared<hnd_log>();
}

void hnd_log::init_pattern()
{
    (void)capture_pattern();
}

cutl::log_level hnd_log::severity_of(std::string_view body, std::string& message)
{
    cutl::log_level level = cutl::log_level::info;
    if (!body.empty()) {
        switch (body.front()) {
        case ' ':
        case '-': body.remove_prefix(1); break;
        case '!':
            level = cutl::log_level::warning;
            body.remove_prefix(1);
            break;
        case '*':
            level = cutl::log_level::error;
            body.remove_prefix(1);
            break;
        default: break;
        }
    }
    message = body;
    return level;
}

void hnd_log::handle(request_context& context)
{
    auto& request = context.request;
    auto& response = context.response;
    boost::smatch match;
    if (!boost::regex_match(context.path, match, capture_pattern())) {
        response.set_status(404);
        return;
    }
    if (request.content_type_span().compare(request.buffer(), text_plain.data(), text_plain.size()) != 0) {
        response.set_status(415);
        return;
    }
    const std::string_view body = request.body();
    if (body.size() <= 1) {
        response.set_status(400);
        return;
    }
    if (body.size() > max_body) {
        response.set_status(413);
        return;
    }
    const auto engine = media::cataloging::engine::instance();
    if (!engine) {
        response.set_status(503);
        return;
    }
    media::cataloging::channel_refusal why = media::cataloging::channel_refusal::none;
    const auto channel = engine->get_log_channel(match.str(1), &why);
    if (!channel) {
        // A name the engine cannot serve (too long) is 503; a name a client
        // may not use, or one channel too many, is the client's fault.
        const bool client_fault = why == media::cataloging::channel_refusal::invalid ||
                                  why == media::cataloging::channel_refusal::reserved ||
                                  why == media::cataloging::channel_refusal::limit;
        response.set_status(client_fault ? 400 : 503);
        return;
    }
    std::string message;
    const auto level = severity_of(body, message);
    channel->write(level, message);

    response.start_text(200);
    response.set_body("\r\n");
    response.finish(close_);
}

}  // namespace media::remoting
