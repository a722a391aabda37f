/*
 * Writes the body of a request as one entry to the log channel that its path names. handle checks
 * the head, asks the engine for the channel, reads the level from the body's first character,
 * writes the entry and only then starts the 200 reply. Each refusal sets a status and returns
 * before anything is logged.
 */
#include <remoting/hnd_log.hpp>

#include <boost/regex.hpp>

#include <server/handler_dispatcher.hpp>
#include <server/http_request.hpp>
#include <server/modules.hpp>

namespace media::remoting {

namespace {

constexpr std::string_view text_plain = "text/plain";
constexpr std::string_view log_folder = "/log/";

const boost::regex& channel_pattern()
{
    // Built on first use and shared by all threads; init_pattern makes that happen ahead of the
    // first request.
    static const boost::regex pattern(handler_dispatcher::ascii_classes("^/log/\\w+$"));
    return pattern;
}

}  // namespace

std::shared_ptr<response_handler> hnd_log::create()
{
    return std::make_shared<hnd_log>();
}

void hnd_log::init_pattern()
{
    (void)channel_pattern();
}

// Returns 0 to go on. The order decides the status when several checks fail: a wrong path gives
// 404 whatever the type or length.
std::int32_t hnd_log::head_refusal(const http_request& request, const std::string& path)
{
    if (!boost::regex_match(path, channel_pattern())) return 404;
    if (request.content_type_span().compare(request.buffer(), text_plain.data(), text_plain.size()) != 0) return 415;
    if (request.content_length() <= 1) return 400;
    if (request.content_length() > max_body) return 413;
    return 0;
}

// Removes at most one mark: "!disk full" is a warning with "disk full", while "!!x" keeps "!x".
// Without a mark the level is info and the text stays whole.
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
    if (const std::int32_t refused = head_refusal(request, context.path)) {
        response.set_status(refused);
        return;
    }
    const auto engine = media::cataloging::engine::instance();
    if (!engine) {
        response.set_status(503);
        return;
    }
    media::cataloging::channel_refusal why = media::cataloging::channel_refusal::none;
    // The pattern has already ensured the prefix and a name after it, so "/log/import" gives
    // "import" here.
    const auto channel = engine->get_log_channel(context.path.substr(log_folder.size()), &why);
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
    const auto level = severity_of(request.body(), message);
    channel->write(level, message);

    response.start_text(200);
    response.set_body("\r\n");
    response.finish(close_);
}

}  // namespace media::remoting
