// Feeds arbitrary request bodies to the JSON-RPC dispatcher. Every reply it
// writes must be one valid JSON object; nothing may crash or leak. The
// service's own reader must read each text as the library does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <cutl/json_text.hpp>
#include <server/json_reader.hpp>
#include <server/rpc_dispatcher.hpp>

namespace {

using media::remoting::rpc_command;
using media::remoting::rpc_dispatcher;
using media::remoting::rpc_request;

class echo_command : public rpc_command {
public:
    void execute(rpc_request& request) override
    {
        // The server core alone: parameters read straight from the parsed JSON.
        std::string text;
        std::int64_t number = 0;
        bool flag = false;
        if (const auto& p = request.params; p.is_object()) {
            if (const auto s = p.find("s"); s != p.end() && s->is_string()) text = s->get<std::string>();
            if (const auto i = p.find("i"); i != p.end() && i->is_number_integer()) number = i->get<std::int64_t>();
            if (const auto b = p.find("b"); b != p.end() && b->is_boolean()) flag = b->get<bool>();
        }
        if (flag) throw std::invalid_argument(text);
        if (number == 7) throw std::runtime_error(text);
        request.result = request.params;
    }
};

rpc_dispatcher& dispatcher()
{
    static rpc_dispatcher* instance = [] {
        auto* d = new rpc_dispatcher(nullptr);
        d->register_command("echo", [] { return std::make_shared<echo_command>(); });
        return d;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string out;
    const bool answered = dispatcher().dispatch(text, out);
    if (answered) {
        const auto reply = nlohmann::json::parse(out, nullptr, false);
        if (reply.is_discarded() || !reply.is_object() || reply.size() != 3 || !reply.contains("id")) std::abort();
    } else if (!out.empty()) {
        std::abort();
    }
    // Within the nesting the dispatcher takes, as the dump's recursion does.
    if (cutl::measure_json(text, rpc_dispatcher::max_nesting).within_nesting) {
        nlohmann::json read;
        media::remoting::read_json(text, read);
        const auto library = nlohmann::json::parse(text, nullptr, false);
        if (read.type() != library.type()) std::abort();
        if (!library.is_discarded() && read.dump() != library.dump()) std::abort();
    }
    return 0;
}
