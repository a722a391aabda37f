#include <remoting/hnd_rpc.hpp>

#include <algorithm>
#include <string>

#include <cutl/heap.hpp>
#include <remoting/cmd_db.hpp>
#include <server/io_thread.hpp>
#include <server/rpc_dispatcher.hpp>

namespace media::remoting {

namespace {
// JSON-RPC's own type and plain JSON, which a browser's fetch sends. Nothing
// else: the types a page may send anywhere without a preflight (plain text,
// forms) would let any page call the service.
constexpr std::string_view rpc_content_types[] = {"application/json-rpc", "application/json"};
constexpr std::string_view reply_content_type = "application/json-rpc; charset=utf-8";
// Bytes of the shortest body that may hold a call.
constexpr std::size_t shortest_call = 4;

// A call longer than this is measured, parsed and answered on the blocking
// pool: the HTTP thread that read it serves other connections meanwhile.
constexpr std::size_t answered_on_pool_above = 64 * 1024;

bool is_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void answer_call(request_context& context, std::string_view text, bool close)
{
    auto dispatcher = rpc_dispatcher::get();
    if (!dispatcher) {
        context.response.set_status(503);
        return;
    }
    auto call = std::make_shared<rpc_call>();
    if (!dispatcher->prepare(text, *call, context.body_share)) {
        if (call->short_of_memory()) context.response.set_stock_text(cutl::not_enough_memory);
        context.response.set_status(call->refusal());
        return;
    }
    // The call holds what it parsed: a large body goes before the call runs.
    if (context.request.release_body() && context.body_share) context.body_share->release();
    // The reply is written into the response's body, which goes on counting
    // the call's share until it is sent.
    const auto answered = [close, &context](rpc_call& call) {
        auto& response = context.response;
        if (call.refusal() != 0) {
            response.set_status(call.refusal());
            return;
        }
        response.hold(call.share_for_reply(response.body_text().size()));
        response.finish(close);
    };
    if (call->waits_briefly() && on_io_thread()) {
        context.response.start_with_type(200, reply_content_type);
        if (dispatcher->run_at_once(*call, context.response.body())) return answered(*call);
    }
    // The call is parsed once; a command that may wait runs on the blocking
    // pool with what was parsed here.
    auto answer = [dispatcher, call, answered, &context] {
        context.response.start_with_type(200, reply_content_type);
        dispatcher->run(*call, context.response.body());
        answered(*call);
    };
    if (call->waits_briefly())
        // The work holds the dispatcher and the call for as long as it may join.
        context.run_briefly(std::move(answer), [dispatcher = dispatcher.get(), call = call.get()](pool_round& round) {
            return dispatcher->join(*call, round);
        });
    else if (call->may_wait())
        context.run_waiting(std::move(answer));
    else
        answer();
}
}  // namespace

std::shared_ptr<response_handler> hnd_rpc::create()
{
    return std::make_shared<hnd_rpc>();
}

std::uint64_t hnd_rpc::body_room(std::uint64_t length) noexcept
{
    if (length <= answered_on_pool_above) return length;
    // The parse counts the text twice (rpc_dispatcher::value_cost's due is
    // small beside a large value).
    const std::uint64_t parse = 2 * length;
    return parse + std::max(length, db_write_room(length));
}

std::int32_t hnd_rpc::head_refusal(const http_request& request, const std::string&)
{
    const std::string_view type = request.content_type();
    if (!has_media_type(type, rpc_content_types[0]) && !has_media_type(type, rpc_content_types[1])) return 400;
    return request.content_length() < shortest_call ? 400 : 0;
}

bool hnd_rpc::usable_body(std::string_view body, std::string_view& text)
{
    if (body.size() < shortest_call) return false;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (body.starts_with("\xFF\xFF") || body.starts_with("\xFF\xFE")) return false;
    if (body.size() < 2) return false;
    std::size_t i = 0;
    while (i < body.size() && is_white_space(body[i])) ++i;
    if (i == body.size() || body[i] != '{') return false;
    text = body;
    return true;
}

void hnd_rpc::handle(request_context& context)
{
    auto& request = context.request;
    auto& response = context.response;
    std::string_view text;
    if (head_refusal(request, context.path) != 0 || !usable_body(request.body(), text)) {
        response.set_status(400);
        return;
    }
    if (text.size() > answered_on_pool_above && on_io_thread()) {
        // The body stays until the answer, and the handler's context with it.
        context.run_waiting([&context, text, close = close_] { answer_call(context, text, close); });
        return;
    }
    answer_call(context, text, close_);
}

}  // namespace media::remoting
