#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <cutl/log_channel.hpp>

#include <remoting/response_handler.hpp>

namespace media::remoting {

// POST /log/<channel>: one client log record per request, into the client
// channel of that name.
class hnd_log : public response_handler {
public:
    static constexpr std::size_t max_body = 8192;

    static std::shared_ptr<response_handler> create();
    // Compiles the channel pattern once, while the route table is built.
    static void init_pattern();
    void handle(request_context& context) override;

    // What the head refuses, before the body comes: a path that names no
    // channel (404), another type than plain text (415), a body of one
    // byte or none (400) or over max_body (413); 0 when none of them.
    static std::int32_t head_refusal(const http_request& request, const std::string& path);

    // The record's severity by its first byte and its message with every
    // control byte written visibly, so that one request is one line and
    // cannot forge the line's fields.
    static cutl::log_level severity_of(std::string_view body, std::string& message);
};

}  // namespace media::remoting
