#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <cutl/encoding.hpp>
#include <cutl/properties.hpp>
#include <mediacat/cleanup_counts.hpp>

#include <server/modules.hpp>
#include <server/rpc_command.hpp>
#include <server/rpc_properties.hpp>

namespace media::cataloging::workflows {
struct settings;
struct run_limits;
}  // namespace media::cataloging::workflows

// What every command shares, beside its base (server/rpc_command.hpp).
namespace media::remoting {

// Parameter readers: false (output unchanged) when the parameters are not an
// object or the value is missing or of an unusable kind. The text readers
// write integers with all their digits; get_int and get_bool take their low
// 32 bits.
bool get_string(const rpc_request& request, const std::string& key, std::string& out);
// get_string, but a text is taken out of the parameters rather than copied
// when the request gives them to take (rpc_request::params_to_take): it is
// left empty there.
bool take_string(const rpc_request& request, const std::string& key, std::string& out);
bool get_nonempty_string(const rpc_request& request, const std::string& key, std::string& out);
bool get_wstring(const rpc_request& request, const std::string& key, std::u16string& out);
bool get_nonempty_wstring(const rpc_request& request, const std::string& key, std::u16string& out);
bool get_dual_string(const rpc_request& request, const std::string& key, cutl::dual_string& out);
bool get_int(const rpc_request& request, const std::string& key, std::int32_t& out);
bool get_bool(const rpc_request& request, const std::string& key, bool& out);
// The vocabulary record.
std::shared_ptr<rpc_properties> properties();

// Lookups by the "catid", "procid" and "dbid" parameters; they throw
// std::invalid_argument with the parameter's name.
std::shared_ptr<media::cataloging::catalog> get_catalog(const rpc_request& request, bool resume, int cache_mode,
                                                        bool required);
std::shared_ptr<media::cataloging::procedure> get_procedure(const rpc_request& request, bool resume,
                                                            int cache_mode, bool required);
std::shared_ptr<media::ldb::database> get_database(const rpc_request& request, bool required);
// 0 nothing, 1 every cached collection of the catalog, 2 its selection.
void invalidate_tile_cache(const media::cataloging::catalog* owner, int cache_mode);

// Copies the member into the map (objects flattened); true when anything
// was copied.
bool copy_param_option(const json& object, const std::string& key, cutl::properties::props& props);

// Fills a workflow's settings from the call's parameters: every scalar
// parameter (nested objects flattened) into its options, then the flags,
// filters, texts, scheme, range, priority, depth and sizes read at the top
// level, and the re-encode options read through the options. Numbers that
// are not numbers throw boost::bad_lexical_cast.
void read_workflow_settings(const rpc_request& request, media::cataloging::workflows::settings& settings);

// The server's limits as the workflows take them.
media::cataloging::workflows::run_limits workflow_limits();
// A paging parameter ("first", "count"): an integer (or a real) of at least
// 0; std::invalid_argument with the key otherwise.
std::int32_t read_page_number(const rpc_request& request, const std::string& key);

// What a drop found and did, in the members `folders` and "files" of a
// result, each {"total", "omitted", "removed", "failed"}: made in place,
// member by member, so that the result's guard (json_released_on_exit)
// holds every part of it.
void add_drop_counts(json& result, const std::string& folders, const media::cataloging::cleanup_counts& counts);

// The answer of a call that starts, closes or cancels a procedure:
// {"catid", "procid"}.
json procedure_result(const std::string& catid, const std::string& procid);

// Appends the ranges of a text such as "1,3-5". A piece that is not an
// unsigned 32-bit number throws boost::bad_lexical_cast.
void parse_range_list(const std::string& text, media::cataloging::item_range_list& list);

// The text of a real number as the readers give it (17 significant digits).
std::string real_to_text(double value);

// The bytes of a text written as a JSON string with its quotes, as replies
// write it (control characters escaped, ill-formed UTF-8 replaced): exact
// for UTF-8, at most for other texts, whose bytes from 0x80 may each become
// a replacement character of three.
std::uint64_t json_text_bytes(std::string_view text) noexcept;
// What a text of a result holds until its reply is sent: itself in the
// result, then its JSON text in the reply.
inline std::uint64_t text_result_bytes(std::string_view text) noexcept
{
    return text.size() + json_text_bytes(text);
}

// One JSON value as the parameter readers take it. Text: strings, booleans
// ("true", "false") and numbers with all their digits. Integer: the low 32
// bits of an integer, a real truncated toward zero (the lowest value when it
// lies beyond 32 bits). False, output unchanged, for any other kind.
bool json_to_text(const json& value, std::string& out);
bool json_to_int(const json& value, std::int32_t& out);

}  // namespace media::remoting
