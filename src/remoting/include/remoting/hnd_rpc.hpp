#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <remoting/response_handler.hpp>

namespace media::remoting {

// POST /rpc: checks the HTTP side of a JSON-RPC call and hands the body to
// the JSON-RPC dispatcher.
class hnd_rpc : public response_handler {
public:
    static std::shared_ptr<response_handler> create();
    void handle(request_context& context) override;

    // What the head refuses (400), before the body comes: a type other than
    // JSON-RPC's or JSON, or a body too short for a call; 0 when neither.
    static std::int32_t head_refusal(const http_request& request, const std::string& path);
    // What a call of a large body may hold at its peak (url_route's room):
    // the body beside its parse, then the parse beside the write of a value
    // as large, since such calls are nearly all writes.
    static std::uint64_t body_room(std::uint64_t length) noexcept;

    // The body text to dispatch (byte-order mark dropped), or false when the
    // body cannot be a JSON-RPC object: shorter than 4 bytes, UTF-16, or
    // not beginning with "{" after white space.
    static bool usable_body(std::string_view body, std::string_view& text);
};

}  // namespace media::remoting
