#pragma once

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
    // Compiles the capture pattern once, while the route table is built.
    static void init_pattern();
    void handle(request_context& context) override;

    // The record's severity by its first byte and its message with every
    // control byte written visibly, so that one request is one line and
    // cannot forge the line's fields.
    static cutl::log_level severity_of(std::string_view body, std::string& message);
};

}  // namespace media::remoting
