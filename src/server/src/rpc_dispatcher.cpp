#include <server/rpc_dispatcher.hpp>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/filesystem/exception.hpp>

#include <mediacat/media_exception.hpp>

#include <remoting/cmd_catalog.hpp>
#include <remoting/cmd_db.hpp>
#include <remoting/cmd_encode.hpp>
#include <remoting/cmd_procedure.hpp>
#include <remoting/cmd_selection.hpp>
#include <remoting/cmd_service.hpp>
#include <remoting/cmd_workflow.hpp>

#include <server/global_ptr.hpp>
#include <server/http_request.hpp>
#include <server/io_thread.hpp>

namespace media::remoting {

using nlohmann::json;

namespace {

global_ptr<rpc_dispatcher>& the_dispatcher()
{
    static auto* holder = new global_ptr<rpc_dispatcher>;
    return *holder;
}

std::string dump_raw(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump_ascii(const json& value)
{
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

void append_rendering(std::string& out, const json& value, bool private_value)
{
    switch (value.type()) {
    case json::value_t::object: out += "[object]"; return;
    case json::value_t::array: out += "[array(" + std::to_string(value.size()) + ")]"; return;
    case json::value_t::null: out += "[null]"; return;
    default: break;
    }
    if (private_value) {
        // Keys and sizes only: what clients store never reaches the log.
        if (value.is_string())
            out += "[" + std::to_string(value.get_ref<const std::string&>().size()) + " bytes]";
        else
            out += "[scalar]";
        return;
    }
    switch (value.type()) {
    case json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        out.push_back('"');
        if (text.size() > 39) {
            out += printable_text(std::string_view(text).substr(0, 40));
            out += "...";
        } else {
            out += printable_text(text);
            out.push_back('"');
        }
        return;
    }
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer:
        out += std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>())));
        return;
    case json::value_t::number_unsigned:
        out += std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>())));
        return;
    case json::value_t::number_float: {
        std::ostringstream stream;
        stream << value.get<double>();
        out += stream.str();
        return;
    }
    default: out += "[undefined]"; return;
    }
}

// The commands built so far. The device commands are registered here as they
// come.
void register_built_commands(rpc_dispatcher& dispatcher)
{
    dispatcher.register_command("cancel_proc", &cmd_cancel_proc::create);
    dispatcher.register_command("close_catalog", &cmd_close_catalog::create);
    dispatcher.register_command("close_proc", &cmd_close_proc::create);
    dispatcher.register_command("dir", &cmd_dir::create);
    dispatcher.register_command("drop_catalog", &cmd_drop_catalog::create);
    dispatcher.register_command("encode", &cmd_encode::create);
    dispatcher.register_command("get_app_profile", &cmd_get_app_profile::create);
    dispatcher.register_command("get_output", &cmd_get_output::create);
    dispatcher.register_command("get_selection", &cmd_get_selection::create);
    dispatcher.register_command("get_stats", &cmd_get_stats::create);
    dispatcher.register_command("import", &cmd_import::create);
    dispatcher.register_command("open_catalog", &cmd_open_catalog::create);
    dispatcher.register_command("optimize", &cmd_optimize::create);
    dispatcher.register_command("pause", &cmd_pause::create);
    dispatcher.register_command("ping", &cmd_ping::create);
    dispatcher.register_command("remove_items", &cmd_remove_items::create);
    dispatcher.register_command("review", &cmd_review::create);
    dispatcher.register_command("scan", &cmd_scan::create);
    dispatcher.register_command("set_selection", &cmd_set_selection::create);
    dispatcher.register_command("shutdown", &cmd_shutdown::create);
    // Key-value databases.
    dispatcher.register_command("open_db", &cmd_open_db::create);
    dispatcher.register_command("close_db", &cmd_close_db::create);
    dispatcher.register_command("drop_db", &cmd_drop_db::create);
    dispatcher.register_command("db_get", &cmd_db_get::create);
    dispatcher.register_command("db_put", &cmd_db_put::create);
    dispatcher.register_command("db_ins", &cmd_db_ins::create);
    dispatcher.register_command("db_del", &cmd_db_del::create);
    dispatcher.register_command("db_query", &cmd_db_query::create);
    dispatcher.register_command("db_batch", &cmd_db_batch::create);
}

}  // namespace

bool json_nesting_within(std::string_view text, std::size_t limit) noexcept
{
    std::size_t depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // The string ends at the first quote after an even number of backslashes.
            for (;;) {
                const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                if (!found) return true;  // unterminated: the parser rejects it
                const char* quote = static_cast<const char*>(found);
                const char* escapes = quote;
                while (escapes > p && escapes[-1] == '\\') --escapes;
                p = quote + 1;
                if ((quote - escapes) % 2 == 0) break;
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

rpc_dispatcher::rpc_dispatcher(std::shared_ptr<cutl::log_channel> log)
    : log_(std::move(log)), null_(nullptr), names_(rpc_properties::instance())
{
    register_built_commands(*this);
}

std::shared_ptr<rpc_dispatcher> rpc_dispatcher::instance(std::shared_ptr<cutl::log_channel> log)
{
    if (auto existing = the_dispatcher().get()) return existing;
    auto made = std::make_shared<rpc_dispatcher>(std::move(log));
    the_dispatcher().set(made);
    return made;
}

std::shared_ptr<rpc_dispatcher> rpc_dispatcher::get()
{
    return the_dispatcher().get();
}

void rpc_dispatcher::release_instance()
{
    the_dispatcher().set(nullptr);
}

void rpc_dispatcher::register_command(const std::string& name, factory make)
{
    methods_.try_emplace(name, std::move(make));
}

bool rpc_dispatcher::find_command(const std::string& name, std::shared_ptr<rpc_command>& command) const
{
    const auto it = methods_.find(name);
    if (it == methods_.end()) return false;
    command = it->second();  // an empty factory throws std::bad_function_call
    return command != nullptr;
}

std::vector<std::string> rpc_dispatcher::method_names() const
{
    std::vector<std::string> names;
    names.reserve(methods_.size());
    for (const auto& [name, make] : methods_) names.push_back(name);
    return names;
}

bool rpc_dispatcher::dispatch(std::string_view text, std::string& out)
{
    // The JSON library keeps no state between documents: calls parse in parallel.
    const json value = json_nesting_within(text, max_nesting) ? json::parse(text.begin(), text.end(), nullptr, false)
                                                              : json(json::value_t::discarded);
    std::string method;
    std::string id;
    if (value.is_discarded() || !value.is_object() || !parse_request(value, method, id)) {
        CUTL_LOG(log_, cutl::log_level::error) << "invalid json-rpc message";
        return false;
    }
    if (!runs_on_io_thread(method) && methods_.count(method) != 0) leave_io_thread();
    std::shared_ptr<rpc_command> command;
    if (!find_command(method, command)) {
        CUTL_LOG(log_, cutl::log_level::error) << "rpc method not found:" << printable_text(method);
        return false;
    }
    const auto params = value.find(names_->params);
    rpc_request request(std::move(method), std::move(id), params != value.end() ? *params : null_);
    log_params(request, "rpc > ", &request.params);
    execute_command(out, request, *command);
    return true;
}

bool rpc_dispatcher::runs_on_io_thread(std::string_view method) noexcept
{
    // Commands that only compute their answer. Every other command may wait
    // (for a catalog, a database, a procedure, the shared profile's lock)
    // and runs on the blocking pool.
    return method == "ping";
}

bool rpc_dispatcher::parse_request(const json& value, std::string& method, std::string& id) const
{
    const auto version = value.find(names_->jsonrpc);
    if (version == value.end() || !version->is_string() ||
        version->get_ref<const std::string&>() != names_->jsonrpc_version)
        return false;
    const auto name = value.find(names_->method);
    if (name == value.end() || !name->is_string()) return false;
    const auto identifier = value.find(names_->id);
    if (identifier == value.end()) return false;
    if (identifier->is_string())
        id = dump_raw(*identifier);
    else if (identifier->is_number_integer())  // signed or unsigned
        id = dump_raw(*identifier);
    else
        return false;
    method = name->get_ref<const std::string&>();
    return true;
}

void rpc_dispatcher::execute_command(std::string& out, rpc_request& request, rpc_command& command)
{
    int code = command_failed;
    std::string message;
    try {
        command.execute(request);
        code = 0;
    } catch (const std::invalid_argument& e) {
        code = invalid_params;
        message = std::string("invalid argument:") + e.what();
    } catch (const boost::filesystem::filesystem_error& e) {
        message = e.what();
    } catch (const media::cataloging::media_exception& e) {
        message = media::cataloging::media_exception_text(e);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (const boost::exception& e) {
        message = boost::diagnostic_information(e);
    } catch (...) {
        message = "unknown exception";
    }
    if (code == 0)
        send_result(out, request);
    else
        send_error(out, request, code, message);
}

void rpc_dispatcher::send_result(std::string& out, rpc_request& request)
{
    log_params(request, "rpc < ", request.result ? &*request.result : nullptr);
    out += names_->reply_head;
    out += names_->result;
    out += "\":";
    if (request.result)
        out += dump_raw(*request.result);
    else
        out += names_->null;
    out += names_->id_head;
    out += request.id;
    out.push_back('}');
}

void rpc_dispatcher::send_error(std::string& out, rpc_request& request, int code, const std::string& message)
{
    CUTL_LOG(log_, cutl::log_level::error) << "error " << printable_text(request.method);
    CUTL_LOG(log_, cutl::log_level::error) << printable_text(message);
    out += names_->reply_head;
    out += names_->error;
    out += "\":";
    out += names_->error_code_head;
    out += std::to_string(code);
    out.push_back(',');
    out += names_->message_head;
    out += dump_ascii(json(message));
    out.push_back('}');
    out += names_->id_head;
    out += request.id;
    out.push_back('}');
}

void rpc_dispatcher::log_params(const rpc_request& request, const char* prefix, const json* value)
{
    CUTL_LOG(log_, cutl::log_level::info)
        << prefix << render_params(request.method, value, has_private_values(request.method));
}

std::string rpc_dispatcher::render_params(const std::string& method, const json* value, bool private_values)
{
    std::string text = printable_text(method);
    if (value == nullptr || !value->is_object()) return text;
    text.push_back(' ');
    for (auto it = value->begin(); it != value->end(); ++it) {
        text += printable_text(it.key());
        text.push_back(':');
        // The database id says which database; it is no stored value.
        append_rendering(text, it.value(), private_values && it.key() != "dbid");
        text.push_back(' ');
    }
    return text;
}

bool rpc_dispatcher::has_private_values(const std::string& method)
{
    // The shared profile and the key-value records belong to the clients.
    return method == "get_app_profile" || method == "db_get" || method == "db_put" || method == "db_ins" ||
           method == "db_del" || method == "db_query" || method == "db_batch";
}

}  // namespace media::remoting
