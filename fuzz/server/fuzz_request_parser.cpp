// Requests come from any client on the machine: every byte sequence, split
// across reads in any way, must parse to the same outcome without reading or
// writing out of bounds, and the parts the dispatcher reads must hold what
// the parser promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <cutl/encoding.hpp>

#include <server/access_policy.hpp>
#include <server/connection.hpp>
#include <server/http_request.hpp>
#include <server/http_response.hpp>

namespace {

using namespace media::remoting;

struct outcome {
    std::int32_t status;
    bool complete;
    std::string path;
    std::string body;
    bool keep_alive;
    http_method method;
    bool operator==(const outcome&) const = default;
};

outcome read(const http_request& r, std::int32_t status)
{
    return {status, r.complete(), r.path(), std::string(r.body()), r.keep_alive(), r.method()};
}

outcome feed(http_request& r, std::string_view text, std::size_t chunk)
{
    std::int32_t status = 0;
    for (std::size_t at = 0; at < text.size() && status == 0; at += chunk) {
        const std::string_view part = text.substr(at, chunk);
        r.parse(status, part.data(), part.size());
    }
    return read(r, status);
}

void check_complete(const http_request& r)
{
    const std::string& path = r.path();
    if (path.empty() || path[0] != '/') __builtin_trap();
    if (!cutl::encoding::is_valid_utf8(path) || path.find('\0') != std::string::npos) __builtin_trap();
    if (r.body().size() != r.content_length()) __builtin_trap();
    if (r.content_length() > http_request::max_body_size) __builtin_trap();
    // Header names and values hold no control byte but the tab.
    for (const auto& header : r.headers())
        for (const text_span& span : {header.name, header.value})
            for (const char c : span.view(r.buffer()))
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();

    static const access_policy policy("127.0.0.1", {"https://app.example"});
    std::string_view value;
    if (r.find_header("host", value)) (void)policy.host_allowed(value);
    if (r.find_header("origin", value)) (void)policy.origin_allowed(value);
    (void)r.find_query("a", value);
    (void)r.content_type_span().compare(r.buffer(), "application/json-rpc", 20);

    http_response response("Zandor/0.1");
    request_context context(const_cast<http_request&>(r), response);
    if (request_handler::split_request_path(r, context) != 0) __builtin_trap();
    response.start_text(200);
    response.set_cors_origin(value);  // finish writes it
    response.set_body(r.body());
    response.finish(!r.keep_alive());
    std::vector<boost::asio::const_buffer> buffers;
    response.to_buffers(buffers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    http_request whole;
    const outcome a = feed(whole, text, text.size() ? text.size() : 1);
    http_request in_parts;
    const outcome b = feed(in_parts, text, chunk);
    if (!(a == b)) __builtin_trap();

    if (a.status != 0) {
        if (a.complete) __builtin_trap();
        http_response response("Zandor/0.1");
        response.stock_response(a.status);
        return 0;
    }
    if (!a.complete) return 0;
    check_complete(whole);

    // Pipelined requests behind the first, as a kept connection serves them.
    for (int n = 0; n < 64 && whole.next_request(); ++n) {
        std::int32_t status = 0;
        whole.resume(status);
        if (status != 0 || !whole.complete()) break;
        check_complete(whole);
    }
    return 0;
}
