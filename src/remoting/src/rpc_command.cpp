/*
 * Reads the parameters of RPC commands, finds the objects they name and builds common parts of the
 * results. The getters look a member up in the request's params, convert it by its JSON type and
 * return false when it is missing or does not fit. The lookups for catalogs, procedures and
 * databases build on them and throw std::invalid_argument with the name of the offending
 * parameter. No state is kept here: engines and parameter names are fetched from their shared
 * instances on each call.
 */
#include <remoting/rpc_command.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <cutl/encoding.hpp>

#include <server/json_reader.hpp>

namespace media::remoting {

namespace {

// The pointer leads into the request's own params and is good only while they stay unchanged.
// Params that are not an object count as having no members.
const json* find_param(const rpc_request& request, const std::string& key)
{
    if (!request.params.is_object()) return nullptr;
    const auto it = request.params.find(key);
    return it == request.params.end() ? nullptr : &*it;
}

// Wraps instead of clamping: 4294967297 gives 1 and 4294967295 gives -1.
std::int32_t low_32_bits(std::uint64_t bits)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
}

// Accepts decimal digits with one optional plus in front. An empty piece, a lone plus or any other
// character throws.
std::uint32_t parse_id(const std::string& piece)
{
    std::size_t i = 0;
    if (!piece.empty() && piece[0] == '+') i = 1;
    if (i >= piece.size()) throw boost::bad_lexical_cast();
    std::uint64_t value = 0;
    for (; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c < '0' || c > '9') throw boost::bad_lexical_cast();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is within 32 bits before the next multiplication and
        // the 64-bit sum cannot overflow. 4294967295 passes, 4294967296 throws.
        if (value > std::numeric_limits<std::uint32_t>::max()) throw boost::bad_lexical_cast();
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::string> split_nonempty(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(separator, start);
        const auto stop = end == std::string::npos ? text.size() : end;
        // Empty pieces are dropped, so "a,,b," gives just "a" and "b", and an empty text gives no
        // pieces.
        if (stop > start) pieces.push_back(text.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

}  // namespace

// Counts the bytes of the text as a JSON string: its length, two quotes and the extra bytes of the
// escapes. The three characters a, quote and newline give 3 + 2 + 1 + 1 = 7.
std::uint64_t json_text_bytes(std::string_view text) noexcept
{
    static constexpr auto escapes = [] {
        std::array<std::uint8_t, 256> more{};
        for (int c = 0; c < 0x20; ++c) more[c] = 5;  // \u00XX
        // These have two-byte escapes, one byte more than the character. This must follow the loop
        // above, which has set 5 for the control characters among them.
        for (const unsigned char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) more[c] = 1;
        return more;
    }();
    std::uint64_t bytes = text.size() + 2;
    std::uint64_t high = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        bytes += escapes[byte];
        high += byte >> 7;
    }
    // In invalid UTF-8 each high byte is counted as three bytes, the size of the replacement
    // character U+FFFD. Pure ASCII skips the validity scan.
    if (high != 0 && !cutl::encoding::is_valid_utf8(text)) bytes += 2 * high;
    return bytes;
}

std::string real_to_text(double value)
{
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    // 17 significant digits are enough to read the same double back, so 0.1 becomes
    // 0.10000000000000001. The longest such text is far shorter than the buffer, so n is its full
    // length.
    const int n = std::snprintf(text, sizeof text, "%.*g", 17, value);
    return std::string(text, static_cast<std::size_t>(n));
}

// Null, arrays and objects give false and leave out untouched.
bool json_to_text(const json& value, std::string& out)
{
    switch (value.type()) {
    case json::value_t::string: out = value.get_ref<const std::string&>(); return true;
    case json::value_t::boolean: out = value.get<bool>() ? "true" : "false"; return true;
    // A number sent where text is expected keeps every digit: only the
    // integer readers take the low 32 bits.
    case json::value_t::number_integer: out = std::to_string(value.get<std::int64_t>()); return true;
    case json::value_t::number_unsigned: out = std::to_string(value.get<std::uint64_t>()); return true;
    case json::value_t::number_float: out = real_to_text(value.get<double>()); return true;
    default: return false;
    }
}

bool json_to_int(const json& value, std::int32_t& out)
{
    switch (value.type()) {
    case json::value_t::number_integer:
        out = low_32_bits(static_cast<std::uint64_t>(value.get<std::int64_t>()));
        return true;
    case json::value_t::number_unsigned: out = low_32_bits(value.get<std::uint64_t>()); return true;
    case json::value_t::number_float: {
        const double d = std::trunc(value.get<double>());
        // Reals out of range do not wrap as integers do: 4294967297.0 gives the smallest int32,
        // while the integer 4294967297 gives 1. NaN fails both comparisons and also gives the
        // smallest value. The range test must come first, since casting such a double would be
        // undefined.
        out = (d >= -2147483648.0 && d <= 2147483647.0) ? static_cast<std::int32_t>(d)
                                                          : std::numeric_limits<std::int32_t>::min();
        return true;
    }
    default: return false;
    }
}

bool get_string(const rpc_request& request, const std::string& key, std::string& out)
{
    const json* value = find_param(request, key);
    return value != nullptr && json_to_text(*value, out);
}

// Moves the string out of params_to_take to spare a copy of a long text. The member remains but is
// empty, so taking the same key again succeeds with an empty string. Anything but a string there
// is read by get_string instead.
bool take_string(const rpc_request& request, const std::string& key, std::string& out)
{
    if (request.params_to_take != nullptr && request.params_to_take->is_object()) {
        const auto found = request.params_to_take->find(key);
        if (found != request.params_to_take->end() && found->is_string()) {
            out = std::move(found->get_ref<std::string&>());
            // A moved-from string has unspecified content; clearing it makes the emptiness
            // certain.
            found->get_ref<std::string&>().clear();
            return true;
        }
    }
    return get_string(request, key, out);
}

// An empty value returns false but still empties out, whereas a missing one leaves out as it was.
bool get_nonempty_string(const rpc_request& request, const std::string& key, std::string& out)
{
    std::string text;
    if (!get_string(request, key, text)) return false;
    out = std::move(text);
    return !out.empty();
}

bool get_wstring(const rpc_request& request, const std::string& key, std::u16string& out)
{
    std::string text;
    if (!get_string(request, key, text)) return false;
    out = cutl::encoding::to_utf16(text);
    return true;
}

// The text is read into a local first, so out changes only on success, even when the value is
// empty.
bool get_nonempty_wstring(const rpc_request& request, const std::string& key, std::u16string& out)
{
    std::string text;
    if (!get_nonempty_string(request, key, text)) return false;
    out = cutl::encoding::to_utf16(text);
    return true;
}

bool get_dual_string(const rpc_request& request, const std::string& key, cutl::dual_string& out)
{
    std::string text;
    if (!get_string(request, key, text)) return false;
    // An empty string counts as present: it clears out and returns true.
    if (text.empty())
        out.clear();
    else
        out = cutl::dual_string(text, cutl::encoding::cp_utf8);
    return true;
}

bool get_int(const rpc_request& request, const std::string& key, std::int32_t& out)
{
    const json* value = find_param(request, key);
    return value != nullptr && json_to_int(*value, out);
}

// A number is tested by its low 32 bits, so 4294967296 reads as false. Reals and strings are
// refused.
bool get_bool(const rpc_request& request, const std::string& key, bool& out)
{
    const json* value = find_param(request, key);
    if (value == nullptr) return false;
    switch (value->type()) {
    case json::value_t::boolean: out = value->get<bool>(); return true;
    case json::value_t::number_integer:
        out = low_32_bits(static_cast<std::uint64_t>(value->get<std::int64_t>())) != 0;
        return true;
    case json::value_t::number_unsigned: out = low_32_bits(value->get<std::uint64_t>()) != 0; return true;
    default: return false;
    }
}

std::shared_ptr<rpc_properties> properties()
{
    return rpc_properties::instance();
}

// A missing or empty catid throws whatever required says; required decides only whether an unknown
// catalog throws or gives null. The engine is resumed before the parameters are read, so this
// happens even for a call that then fails.
std::shared_ptr<media::cataloging::catalog> get_catalog(const rpc_request& request, bool resume, int cache_mode,
                                                        bool required)
{
    const auto engine = media::cataloging::engine::instance();
    if (resume && engine) engine->resume();
    std::string catid;
    if (!get_nonempty_string(request, properties()->catid, catid)) throw std::invalid_argument("catid");
    auto found = engine ? engine->find_catalog(catid) : nullptr;
    if (found) {
        invalidate_tile_cache(found.get(), cache_mode);
        return found;
    }
    if (required) throw std::invalid_argument("catid");
    return nullptr;
}

// Here an unknown catalog throws even when required is false, because the procedure is searched
// for within it; required covers the procedure alone.
std::shared_ptr<media::cataloging::procedure> get_procedure(const rpc_request& request, bool resume,
                                                            int cache_mode, bool required)
{
    const auto engine = media::cataloging::engine::instance();
    if (resume && engine) engine->resume();
    const auto names = properties();
    std::string catid;
    std::string procid;
    if (!get_nonempty_string(request, names->catid, catid)) throw std::invalid_argument("catid");
    if (!get_nonempty_string(request, names->procid, procid)) throw std::invalid_argument("procid");
    const auto owner = engine ? engine->find_catalog(catid) : nullptr;
    if (!owner) throw std::invalid_argument("catid");
    // Done before the procedure is looked up, so the tiles are dropped even if procid turns out to
    // be unknown.
    invalidate_tile_cache(owner.get(), cache_mode);
    auto found = media::cataloging::find_procedure(*owner, procid);
    if (!found && required) throw std::invalid_argument("procid");
    return found;
}

std::shared_ptr<media::ldb::database> get_database(const rpc_request& request, bool required)
{
    std::string dbid;
    if (!get_nonempty_string(request, properties()->dbid, dbid)) throw std::invalid_argument("dbid");
    const auto engine = media::ldb::engine::instance();
    auto found = engine ? engine->find(dbid) : nullptr;
    if (!found && required) throw std::invalid_argument("dbid");
    return found;
}

// Mode 1 drops the tiles of the whole catalog and mode 2 those of collection 1; any other mode
// leaves the cache alone.
void invalidate_tile_cache(const media::cataloging::catalog* owner, int cache_mode)
{
    if (owner == nullptr) return;
    if (cache_mode == 1)
        media::tiling::cache::remove_catalog(*owner);
    else if (cache_mode == 2)
        media::tiling::cache::remove_collection(*owner, 1);
}

// Stores the member under its own key: booleans as 1 or 0, integers by their low 32 bits, reals as
// they are. A missing key, null or an array stores nothing and gives false.
bool copy_param_option(const json& object, const std::string& key, cutl::properties::props& props)
{
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end()) return false;
    const json& value = *it;
    switch (value.type()) {
    case json::value_t::string: props.set_string(key, value.get_ref<const std::string&>()); return true;
    case json::value_t::boolean: props.set_int32(key, value.get<bool>() ? 1 : 0); return true;
    case json::value_t::number_integer:
        props.set_int32(key, low_32_bits(static_cast<std::uint64_t>(value.get<std::int64_t>())));
        return true;
    case json::value_t::number_unsigned: props.set_int32(key, low_32_bits(value.get<std::uint64_t>())); return true;
    case json::value_t::number_float: props.set_real(key, value.get<double>()); return true;
    case json::value_t::object: {
        // A nested object is flattened: for key "a" in {"a":{"x":1,"y":2}}, x and y are stored and
        // a is not. The recursive call stands left of the ||, so the remaining members are still
        // copied after one has succeeded.
        bool copied = false;
        for (auto member = value.begin(); member != value.end(); ++member)
            copied = copy_param_option(value, member.key(), props) || copied;
        return copied;
    }
    default: return false;
    }
}

// Zero is allowed. The sign is tested after conversion, so -0.5 is truncated to 0 and passes,
// while 4294967295 becomes -1 and throws.
std::int32_t read_page_number(const rpc_request& request, const std::string& key)
{
    std::int32_t value = 0;
    if (!get_int(request, key, value) || value < 0) throw std::invalid_argument(key);
    return value;
}

// result must be an object or null, since indexing by name throws on other JSON types. The caller
// chooses the name of the folder member; the file counts go under "files".
void add_drop_counts(json& result, const std::string& folders, const media::cataloging::cleanup_counts& counts)
{
    json& of_folders = result[folders];
    of_folders["total"] = counts.folders_total;
    of_folders["omitted"] = counts.folders_omitted;
    of_folders["removed"] = counts.folders_removed;
    of_folders["failed"] = counts.folders_failed;
    json& of_files = result["files"];
    of_files["total"] = counts.files_total;
    of_files["omitted"] = counts.files_omitted;
    of_files["removed"] = counts.files_removed;
    of_files["failed"] = counts.files_failed;
}

json procedure_result(const std::string& catid, const std::string& procid)
{
    const auto names = properties();
    return make_object([&](json& result) {
        result[names->catid] = catid;
        result[names->procid] = procid;
    });
}

// Appends to the list, putting each pair in ascending order: "5-3,7" adds 3 to 5 and 7 to 7. A
// malformed number throws, and the ranges read before it stay in the list.
void parse_range_list(const std::string& text, media::cataloging::item_range_list& list)
{
    const auto pieces = split_nonempty(text, ',');
    // Only an estimate to limit reallocation: 20 characters reserve room for 6 more ranges.
    list.reserve(list.size() + text.size() / 4 + 1);
    for (const auto& piece : pieces) {
        const auto parts = split_nonempty(piece, '-');
        if (parts.empty()) continue;
        const std::uint32_t a = parse_id(parts[0]);
        const std::uint32_t b = parts.size() > 1 ? parse_id(parts[1]) : a;
        const auto first = std::min(a, b);
        const auto last = std::max(a, b);
        // An id of 0 at either end discards the whole range, so "0-9" adds nothing.
        if (first == 0 || last == 0) continue;
        list.emplace_back(first, last);
    }
}

}  // namespace media::remoting
