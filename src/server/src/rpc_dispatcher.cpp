/*
 * Runs JSON-RPC calls against a table of registered methods and writes their replies. prepare
 * measures and parses the text, takes a share of the memory budget and fills the rpc_call; run or
 * run_at_once then executes the command, and answer writes its result or error. A command that
 * fails still gets a JSON-RPC error reply, while a call that is turned away gets no reply text,
 * only an HTTP status in refusal_. The share stays with the call through all these steps, until
 * share_for_reply hands it over.
 */
#include <server/rpc_dispatcher.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <cutl/heap.hpp>
#include <cutl/json_text.hpp>
#include <cutl/memory_budget.hpp>
#include <mediacat/exception_text.hpp>

#include <server/global_ptr.hpp>
#include <server/http_request.hpp>
#include <server/json_reader.hpp>

namespace media::remoting {

using nlohmann::json;

namespace {

// The holder is allocated once and never freed, so code that runs during static destruction at
// exit can still reach it.
global_ptr<rpc_dispatcher>& the_dispatcher()
{
    static auto* holder = new global_ptr<rpc_dispatcher>;
    return *holder;
}

// Characters stay as UTF-8, and bytes that are not valid UTF-8 are replaced instead of raising an
// exception. raw_size and append_raw must keep to the same choices, or the size reckoned for a
// reply would not match its text.
std::string dump_raw(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes the characters of a dump and keeps their count alone.
class counted_output : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += length; }

    std::size_t count = 0;
};

// Takes the characters of a dump into a buffer, which has mostly grown to
// hold them beforehand.
class buffer_output : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit buffer_output(cutl::memory_buffer& out) : out_(out) {}
    void write_character(char c) override
    {
        // The serializer hands over many single characters, such as brackets and commas. While
        // there is room they are stored directly; only a full buffer goes through append.
        if (out_.size < out_.capacity)
            out_.data[out_.size++] = static_cast<unsigned char>(c);
        else
            out_.append(&c, 1);
    }
    void write_characters(const char* characters, std::size_t length) override { out_.append(characters, length); }

private:
    cutl::memory_buffer& out_;
};

using serializer = nlohmann::detail::serializer<json>;

// The size of the value's text as dump_raw writes it.
std::size_t raw_size(const json& value)
{
    auto counted = std::make_shared<counted_output>();
    serializer(counted, ' ', json::error_handler_t::replace).dump(value, false, false, 0);
    return counted->count;
}

// Writes the value as dump_raw does, but straight into out: a large result
// is not copied.
void append_raw(cutl::memory_buffer& out, const json& value)
{
    serializer(std::make_shared<buffer_output>(out), ' ', json::error_handler_t::replace).dump(value, false, false, 0);
}

void append(cutl::memory_buffer& out, std::string_view text) { out.append(text.data(), text.size()); }

std::string dump_ascii(const json& value)
{
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

// Containers and null look the same whether private or not: an array of three gives [array(3)].
// The private branch must stay ahead of the second switch, which writes values out. There the
// string abcd gives [4 bytes], and a number or boolean gives [scalar].
void append_rendering(std::string& out, const json& value, bool private_value)
{
    switch (value.type()) {
    case json::value_t::object: out += "[object]"; return;
    case json::value_t::array:
        out += "[array(";
        out += std::to_string(value.size());
        out += ")]";
        return;
    case json::value_t::null: out += "[null]"; return;
    default: break;
    }
    if (private_value) {
        // Keys and sizes only: what clients store never reaches the log.
        if (value.is_string()) {
            out += '[';
            out += std::to_string(value.get_ref<const std::string&>().size());
            out += " bytes]";
        } else {
            out += "[scalar]";
        }
        return;
    }
    switch (value.type()) {
    case json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        out.push_back('"');
        // Up to 39 bytes the text is quoted whole; from 40 on, its first 40 bytes are followed by
        // dots and no closing quote.
        if (text.size() > 39) {
            out += std::string_view(text).substr(0, 40);
            out += "...";
        } else {
            out += text;
            out.push_back('"');
        }
        return;
    }
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer:
        // The log shows the low 32 bits as a signed number, here and for unsigned values:
        // 4294967295 appears as -1.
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

}  // namespace

rpc_call::~rpc_call()
{
    // Leaves first: the library's own destructor would allocate, and may
    // run out of memory while it should give memory back.
    if (request_ && request_->result) release_json(*request_->result);
    release_json(value_);
    // A result refused for want of room was mostly read before it was
    // measured: what that took goes back as well.
    const std::uint64_t asked = request_ ? request_->asked_most : 0;
    // Only a call that was large at some time pays for a trim. The highest count noted is
    // compared, not the share's present size, because the share may have shrunk or been handed
    // over by now.
    if (std::max(counted_most_, asked) >= rpc_dispatcher::trim_after) cutl::trim_heap();
}

// Moves the share out, so the call counts nothing afterwards. It belongs after the reply is
// written, since answer checks and grows the share to make room for it.
memory_budget::share rpc_call::share_for_reply(std::size_t reply_bytes) noexcept
{
    // It counted the reply, and the result beside it, until now; what a
    // small call counts is left as it is.
    if (share_.bytes() > memory_budget::small_share) (void)share_.fit_to(reply_bytes);
    return std::move(share_);
}

// Does nothing for a call without parameters, whose request sees the dispatcher's null_ instead. A
// second call is harmless, as the value is then already null.
void rpc_call::drop_params() noexcept
{
    if (!params_) return;
    // The request refers to the value, which stays, emptied; a text goes
    // with the null.
    release_json(*params_);
    *params_ = nullptr;
}

// null_ serves as the parameters of calls that bring none, and their requests refer to it, so the
// dispatcher must outlive the calls it prepared.
rpc_dispatcher::rpc_dispatcher(std::shared_ptr<cutl::log_channel> log, const std::vector<rpc_method>& methods,
                               std::uint64_t parsed_bound)
    : log_(std::move(log)),
      null_(nullptr),
      names_(rpc_properties::instance()),
      parsed_(std::make_shared<memory_budget>(parsed_bound, parsed_bound / 8, &room_under_ceilings,
                                              &room_under_ceilings_at_rest, &cutl::drop_kept_large_blocks))
{
    for (const auto& method : methods) register_command(method.name, method.make, method.traits);
}

// The log and the methods count only when no dispatcher is held yet; otherwise the existing one
// comes back and both are ignored.
std::shared_ptr<rpc_dispatcher> rpc_dispatcher::instance(std::shared_ptr<cutl::log_channel> log,
                                                         const std::vector<rpc_method>& methods)
{
    if (auto existing = the_dispatcher().get()) return existing;
    auto made = std::make_shared<rpc_dispatcher>(std::move(log), methods);
    the_dispatcher().set(made);
    return made;
}

std::shared_ptr<rpc_dispatcher> rpc_dispatcher::get()
{
    return the_dispatcher().get();
}

// Drops the holder's reference only. A dispatcher that others still hold lives on until the last
// of them lets go, while instance would build a new one.
void rpc_dispatcher::release_instance()
{
    the_dispatcher().set(nullptr);
}

// The first registration of a name stays: try_emplace leaves an existing entry as it is, so a
// second one with the same name has no effect.
void rpc_dispatcher::register_command(const std::string& name, factory make, unsigned traits)
{
    methods_.try_emplace(name, entry{std::move(make), traits});
}

// Makes a new command at each call. False covers an unknown name, where command keeps its old
// value, and a factory that returned null, where command becomes null.
bool rpc_dispatcher::find_command(const std::string& name, std::shared_ptr<rpc_command>& command) const
{
    const auto it = methods_.find(name);
    if (it == methods_.end()) return false;
    command = it->second.make();  // an empty factory throws std::bad_function_call
    return command != nullptr;
}

std::vector<std::string> rpc_dispatcher::method_names() const
{
    std::vector<std::string> names;
    names.reserve(methods_.size());
    for (const auto& [name, method] : methods_) names.push_back(name);
    return names;
}

// An empty optional means an unknown method, which is different from a known one whose traits are
// 0.
std::optional<unsigned> rpc_dispatcher::traits_of(const std::string& name) const
{
    const auto it = methods_.find(name);
    if (it == methods_.end()) return std::nullopt;
    return it->second.traits;
}

// Returns true with refusal_ at 0 and the call ready to run, or false with the status: 400 for an
// invalid message or unknown method, 413 for too many values, 503 when memory is short. The
// request keeps a pointer to call.share_ and refers into call.value_, so the call must stay in
// place and its value must not be reassigned while the request is in use.
bool rpc_dispatcher::prepare(std::string_view text, rpc_call& call, memory_budget::share* body) const
{
    // Set first, so that a plain return false below means 400; the other causes overwrite it.
    call.refusal_ = 400;
    // Measured on the bare text, before any value is built, so a message with too many values is
    // turned away without the memory its parse would take.
    const cutl::json_measure measured = cutl::measure_json(text, max_nesting);
    if (measured.within_nesting && measured.values > max_values) {
        CUTL_LOG(log_, cutl::log_level::error) << "json-rpc message too large: " << measured.values << " values";
        call.refusal_ = 413;
        return false;
    }
    if (measured.within_nesting) {
        // An estimate for the parsed form. For 10 values in 1000 bytes it is 10 times value_cost
        // plus 2000, and with_text adds another 1000 for the text itself.
        call.counted_most_ = measured.values * value_cost + 2 * static_cast<std::uint64_t>(text.size());
        // Beside its own text, which stays until it is parsed.
        const std::uint64_t with_text = call.counted_most_ + text.size();
        if (body != nullptr && *body) {
            // Taken for the call before its body came: the call's from now.
            call.share_ = std::move(*body);
            // Releasing leaves the share empty, so a body's share that cannot grow ends in the
            // same refusal below as a take that failed.
            if (call.share_.bytes() < with_text && !call.share_.fit_to(with_text)) call.share_.release();
        } else {
            call.share_ = parsed_->take(call.counted_most_);
        }
        if (!call.share_) {
            // Tells a message that would not fit even with the budget at rest from one that may
            // fit once other calls end. The status is 503 for both.
            call.short_of_memory_ = !parsed_->could_fit(with_text);
            CUTL_LOG(log_, cutl::log_level::error)
                << "json-rpc message refused " << (call.short_of_memory_ ? "for want of memory" : "for now")
                << ": parsed calls hold " << parsed_->used() << " bytes";
            call.refusal_ = 503;
            return false;
        }
        // The reader keeps no state between texts: calls parse in parallel.
        const company_seen company(*parsed_);
        try {
            read_json(text, call.value_);
        } catch (const std::bad_alloc&) {
            // When waiting would not help, the exception goes on to the caller instead of becoming
            // a refusal.
            if (!short_for_now(company, call.share_, with_text)) throw;
            // What was parsed so far goes before the share that counts it; the other way round,
            // the budget would show room that is still taken.
            call.value_ = nullptr;
            call.share_.release();
            CUTL_LOG(log_, cutl::log_level::error) << "json-rpc message refused for now: its parse ran short";
            call.refusal_ = 503;
            return false;
        }
    } else {
        // Text nested too deeply is never parsed. Marked as discarded, it fails the check below
        // like any other invalid message.
        call.value_ = json::value_t::discarded;
    }
    const json& value = call.value_;
    std::string method;
    std::string id;
    if (value.is_discarded() || !value.is_object() || !parse_request(value, method, id)) {
        CUTL_LOG(log_, cutl::log_level::error) << "invalid json-rpc message";
        return false;
    }
    const auto it = methods_.find(method);
    if (it != methods_.end()) {
        call.command_ = it->second.make();  // an empty factory throws std::bad_function_call
        call.traits_ = it->second.traits;
    }
    if (!call.command_) {
        CUTL_LOG(log_, cutl::log_level::error) << "rpc method not found:" << method;
        return false;
    }
    const auto params = call.value_.find(names_->params);
    // A call without params is valid. The pointer stays null, which drop_params checks, and the
    // request gets null_ to read.
    call.params_ = params != call.value_.end() ? &*params : nullptr;
    call.request_.emplace(std::move(method), std::move(id), call.params_ ? *call.params_ : null_);
    call.request_->params_to_take = call.params_;
    call.request_->budget_share = &call.share_;
    call.request_->counted = call.counted_most_;
    call.refusal_ = 0;
    return true;
}

// Needs a call that prepare accepted, since the request and the command are used unchecked. True
// means out has a reply, be it a JSON-RPC error; false means the call was refused, with out
// untouched and refusal_ at 503. The parameters are logged first because answer empties them.
bool rpc_dispatcher::run(rpc_call& call, cutl::memory_buffer& out)
{
    rpc_request& request = *call.request_;
    log_params(request, "rpc > ", &request.params, call.traits_);
    std::string message;
    int code = 0;
    try {
        code = execute(*call.command_, request, message);
    } catch (const reply_refused&) {
        return refuse_reply(call);
    }
    return answer(call, out, code, message);
}

// Returns 0, or an error code with its text in message. Running out of memory has two outcomes: if
// others held memory too and the call could fit later, it becomes reply_refused, which run turns
// into a 503; otherwise it is reported as an ordinary failure of the command.
int rpc_dispatcher::execute(rpc_command& command, rpc_request& request, std::string& message) const
{
    // Has to exist before the command runs, as the handler below asks it about other holders of
    // memory.
    const company_seen company(*parsed_);
    try {
        command.execute(request);
        return 0;
    } catch (const reply_refused&) {
        throw;
    } catch (const std::exception& e) {
        // The larger size decides: with 3000 bytes counted and 50000 asked for, the question is
        // whether 50000 could fit.
        if (cutl::out_of_memory(e) && request.budget_share != nullptr &&
            short_for_now(company, *request.budget_share, std::max(request.asked_most, request.counted)))
            throw reply_refused();
        return current_failure(message);
    } catch (...) {
        return current_failure(message);
    }
}

// Last step of run and run_at_once, taken once the command has ended. It either writes one whole
// reply and returns true, or refuses before the first byte is written and returns false.
bool rpc_dispatcher::answer(rpc_call& call, cutl::memory_buffer& out, int code, const std::string& message)
{
    // The parameters are done with: what a large call holds goes before
    // its reply is made.
    call.drop_params();
    rpc_request& request = *call.request_;
    // What a command claimed counts even when it failed: the rows it made
    // are freed all the same.
    call.counted_most_ = std::max(call.counted_most_, call.share_.bytes());
    if (code != 0) {
        send_error(out, request, code, message);
        return true;
    }
    // The exact length of what send_result appends, so a change to one must be made in the other.
    // The 2 stands for the quote and colon after the result's name, the 1 for the closing brace.
    // With the result {"a":1} and the id 7, the names are joined by 2 + 7 + 1 + 1 = 11 bytes.
    const std::size_t reply = names_->reply_head.size() + names_->result.size() + 2 +
                              (request.result ? raw_size(*request.result) : names_->null.size()) +
                              names_->id_head.size() + request.id.size() + 1;
    // The share grows only when the reply needs more than the call already counts: 5000 bytes
    // cover a reply of 2000 as they are, while one of 8000 has to get more first.
    if (reply > call.share_.bytes() && !call.share_.fit_to(reply)) {
        if (call.share_.could_fit(reply)) return refuse_reply(call);
        // No wait makes room for it: the call fails as any that ran short.
        if (request.result) release_json(*request.result);
        request.result.reset();
        send_error(out, request, command_failed, cutl::not_enough_memory);
        return true;
    }
    call.counted_most_ = std::max(call.counted_most_, call.share_.bytes());
    send_result(out, request, call.traits_, reply);
    return true;
}

// Decides for prepare and execute between a refusal that makes another try worthwhile and a final
// failure. Both conditions must hold: with no other holders, or with a size beyond what could fit,
// the answer is no.
bool rpc_dispatcher::short_for_now(const company_seen& company, const memory_budget::share& own,
                                  std::uint64_t bytes) const noexcept
{
    // Others' memory (calls', mapped beyond what they count, or images'
    // beside them) comes back as they end: waiting helps a call that could
    // fit at rest. Alone, it could not.
    return company.beside(*parsed_, own.bytes()) && parsed_->could_fit(bytes);
}

// Returns false in every case, so run and answer can return its result directly. The share's size
// is noted as the highest count before the call ends, which lets the destructor trim the heap
// after a large refusal too.
bool rpc_dispatcher::refuse_reply(rpc_call& call)
{
    rpc_request& request = *call.request_;
    if (request.result) {
        release_json(*request.result);
        request.result.reset();
    }
    call.counted_most_ = std::max(call.counted_most_, call.share_.bytes());
    call.refusal_ = 503;
    CUTL_LOG(log_, cutl::log_level::error)
        << "json-rpc reply refused for now: " << request.method << ", calls hold " << parsed_->used() << " bytes";
    return false;
}

bool rpc_dispatcher::join(rpc_call& call, pool_round& round) noexcept
{
    // A call that cannot join runs alone, which reports what went wrong.
    try {
        return call.command_->join(*call.request_, round);
    } catch (...) {
        return false;
    }
}

// The whole path for one text. The reply is gathered in a buffer of its own, so out is unchanged
// when false comes back. The status is not passed on: it ends with the local call.
bool rpc_dispatcher::dispatch(std::string_view text, std::string& out)
{
    rpc_call call;
    if (!prepare(text, call)) return false;
    cutl::memory_buffer reply;
    if (!run(call, reply)) return false;
    out.append(reply.view());
    return true;
}

// Wants the exact version string, a method that is a string, and an id that is a string or an
// integer; a missing, null or fractional id fails. The id is kept as JSON text, so the senders
// append it unchanged: the string a keeps its quotes as "a", and 7 stays 7.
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

// False means the command declined to run at once: nothing was logged or written here, and the
// call is still to be run. True means it is finished, though perhaps refused, so unlike with run
// the caller must look at refusal_ to know whether out got a reply.
bool rpc_dispatcher::run_at_once(rpc_call& call, cutl::memory_buffer& out)
{
    rpc_request& request = *call.request_;
    int code = 0;
    std::string message;
    bool refused = false;
    try {
        if (!call.command_->execute_at_once(request)) return false;
    } catch (const reply_refused&) {
        refused = true;
    } catch (...) {
        code = current_failure(message);
    }
    // Written after the work, yet before the answer's record, in the same
    // batch of the thread's records as run writes them.
    log_params(request, "rpc > ", &request.params, call.traits_);
    if (refused)
        (void)refuse_reply(call);
    else
        (void)answer(call, out, code, message);
    return true;
}

// Call it only inside a catch handler: the bare throw raises the current exception again to sort
// it by type, and with none in flight it would end the program. std::invalid_argument gives
// invalid_params, anything else command_failed.
int rpc_dispatcher::current_failure(std::string& message)
{
    message = media::cataloging::current_exception_text();
    try {
        throw;
    } catch (const std::invalid_argument&) {
        return invalid_params;
    } catch (...) {
        return command_failed;
    }
}

// size is the sum answer reckoned, so this one reserve covers the appends below. The result is
// logged while it still exists and released as soon as its text is written, since the two together
// take the most memory.
void rpc_dispatcher::send_result(cutl::memory_buffer& out, rpc_request& request, unsigned traits, std::size_t size)
{
    log_params(request, "rpc < ", request.result ? &*request.result : nullptr, traits);
    out.reserve(out.size + size);
    append(out, names_->reply_head);
    append(out, names_->result);
    append(out, "\":");
    if (request.result) {
        append_raw(out, *request.result);
        release_json(*request.result);
        request.result.reset();
    } else {
        append(out, names_->null);
    }
    append(out, names_->id_head);
    append(out, request.id);
    append(out, "}");
}

// Puts an error object where a result would stand. dump_ascii supplies the quotes and escapes of
// the message; the first closing brace ends the error object, the last one the reply.
void rpc_dispatcher::send_error(cutl::memory_buffer& out, rpc_request& request, int code, const std::string& message)
{
    CUTL_LOG(log_, cutl::log_level::error) << "error " << request.method;
    CUTL_LOG(log_, cutl::log_level::error) << message;
    append(out, names_->reply_head);
    append(out, names_->error);
    append(out, "\":");
    append(out, names_->error_code_head);
    append(out, std::to_string(code));
    append(out, ",");
    append(out, names_->message_head);
    append(out, dump_ascii(json(message)));
    append(out, "}");
    append(out, names_->id_head);
    append(out, request.id);
    append(out, "}");
}

// Parameters and results both pass through here, so a method with the private_values trait has the
// two masked alike.
void rpc_dispatcher::log_params(const rpc_request& request, const char* prefix, const json* value, unsigned traits)
{
    CUTL_LOG(log_, cutl::log_level::info)
        << prefix << render_params(request.method, value, (traits & private_values) != 0);
}

// Gives the method's name alone unless the value is an object. For a private method get with dbid
// 5 and text abcd, the line is: get dbid:5 text:[4 bytes], with a space at its end.
std::string rpc_dispatcher::render_params(const std::string& method, const json* value, bool private_values)
{
    std::string text = method;
    if (value == nullptr || !value->is_object()) return text;
    text.push_back(' ');
    for (auto it = value->begin(); it != value->end(); ++it) {
        text += it.key();
        text.push_back(':');
        // The database id says which database; it is no stored value.
        append_rendering(text, it.value(), private_values && it.key() != "dbid");
        text.push_back(' ');
    }
    return text;
}

}  // namespace media::remoting
