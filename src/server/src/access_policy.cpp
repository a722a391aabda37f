#include <server/access_policy.hpp>

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>

#include <boost/asio/ip/address.hpp>

#include <server/http_request.hpp>
#include <server/http_response.hpp>

namespace media::remoting {

namespace {

bool all_digits(std::string_view text) noexcept
{
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// host, [v6 host], each optionally followed by ":" and digits (in port,
// empty without).
bool split_authority(std::string_view value, std::string_view& host, std::string_view& port)
{
    if (value.empty()) return false;
    std::string_view rest;
    if (value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        host = value.substr(1, close - 1);
        rest = value.substr(close + 1);
    } else {
        const auto colon = value.find(':');
        host = value.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
        if (host.empty()) return false;
    }
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    port = rest.empty() ? rest : rest.substr(1);
    for (char c : host)
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || c == '\\' || c == '[' || c == ']')
            return false;
    return true;
}

bool same_address(std::string_view a, std::string_view b)
{
    if (equal_ignoring_case(a, b)) return true;
    boost::system::error_code ea, eb;
    const auto x = boost::asio::ip::make_address(std::string(a), ea);
    const auto y = boost::asio::ip::make_address(std::string(b), eb);
    return !ea && !eb && x == y;
}

std::string strip_brackets(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    return std::string(text);
}

origin_listeners kernel_listeners() { return {make_listener_lookup(), ::geteuid(), 0}; }

// The most refused values that the log names of each group: pages of many
// sites, or of other users' servers, can neither fill the log nor crowd out
// what it tells of the owner's own pages.
constexpr std::size_t most_logged_refusals = 64;
// Longer than any browser's origin (a host name has at most 253 characters).
constexpr std::size_t longest_logged_origin = 300;

// The groups of refusals that the log counts apart.
enum log_group : std::size_t {
    host_group,
    // Origins of other sites.
    site_group,
    // Local pages on ports where the service's user has no socket: another
    // user's server, or none any more.
    local_group,
    // Local pages on ports where the service's user listens: another user
    // cannot make more of these.
    owner_group,
    group_count
};

constexpr std::string_view tables_note =
    " (read from /proc/net/tcp, which shows neither IPv6-only sockets nor bound devices, as the kernel's socket "
    "diagnostics are unavailable)";

}  // namespace

std::string address_port_text(std::string_view address, std::string_view port)
{
    const bool v6 = address.find(':') != std::string_view::npos;
    std::string text;
    text.reserve(address.size() + port.size() + 3);
    if (v6) text += '[';
    text += address;
    if (v6) text += ']';
    text += ':';
    text += port;
    return text;
}

struct access_policy::refusal_log {
    refusal_log(std::shared_ptr<cutl::log_channel> channel, refusal_echo to)
        : log(std::move(channel)), echo(std::move(to))
    {
    }

    // A line to the log and, with control bytes as %XX, to the echo.
    void write(const std::string& line) const
    {
        CUTL_LOG(log, cutl::log_level::warning) << line;
        if (echo) echo(cutl::printable_text(line));
    }

    // Whether the value of the group is to be logged now; its group full, the
    // line that says so is written here, once.
    bool first(std::string_view value, log_group group, std::string_view what, std::string_view kind)
    {
        {
            std::lock_guard lock(mutex);
            auto& count = counts[group];
            if (count > most_logged_refusals || logged[group == host_group].contains(value)) return false;
            if (count++ != most_logged_refusals) {
                logged[group == host_group].emplace(value);
                return true;
            }
        }
        // Written without the lock: standard error may be a pipe that
        // nobody reads, and other threads' refusals must not wait on it.
        write("refused " + std::string(what) + ": " + std::string(value) + "; no more refused " + std::string(kind) +
              " are logged");
        return false;
    }

    std::shared_ptr<cutl::log_channel> log;
    refusal_echo echo;
    std::mutex mutex;
    // Origins, hosts.
    std::set<std::string, std::less<>> logged[2];
    std::size_t counts[group_count] = {};
};

access_policy::access_policy() : address_("127.0.0.1"), listeners_(kernel_listeners()) {}

access_policy::access_policy(std::string configured_address, std::vector<std::string> allowed_origins)
    : access_policy(std::move(configured_address), std::move(allowed_origins), kernel_listeners())
{
}

access_policy::access_policy(std::string configured_address, std::vector<std::string> allowed_origins,
                             origin_listeners listeners, std::shared_ptr<cutl::log_channel> log, refusal_echo echo)
    : address_(strip_brackets(configured_address)),
      listeners_(std::move(listeners)),
      refusals_(log ? std::make_shared<refusal_log>(std::move(log), std::move(echo)) : nullptr)
{
    for (auto& o : allowed_origins) {
        std::string_view text = trim_blanks(o);
        // An origin has no path; "https://app.example/" names the same one.
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        if (!text.empty()) origins_.emplace_back(text);
    }
}

bool access_policy::split_host(std::string_view value, std::string_view& host)
{
    std::string_view port;
    return split_authority(trim_blanks(value), host, port);
}

bool access_policy::split_origin(std::string_view value, std::string_view& scheme, std::string_view& host,
                                 unsigned short& port)
{
    value = trim_blanks(value);
    const auto sep = value.find("://");
    if (sep == std::string_view::npos) return false;
    scheme = value.substr(0, sep);
    const bool secure = equal_ignoring_case(scheme, "https");
    if (!secure && !equal_ignoring_case(scheme, "http")) return false;
    std::string_view digits;
    if (!split_authority(value.substr(sep + 3), host, digits)) return false;
    if (digits.empty()) {
        port = secure ? 443 : 80;
        return true;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return error == std::errc() && end == digits.data() + digits.size();
}

bool access_policy::is_loopback_host(std::string_view host)
{
    if (equal_ignoring_case(host, "localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

bool access_policy::host_allowed(std::string_view value) const
{
    std::string_view host;
    if (split_host(value, host) && (is_loopback_host(host) || same_address(host, address_))) return true;
    // A page of another name that resolves to this machine sends it (DNS
    // rebinding); each is named once.
    const std::string_view logged = trim_blanks(value).substr(0, longest_logged_origin);
    if (refusals_ && refusals_->first(logged, host_group, "host", "hosts"))
        refusals_->write("refused host: " + std::string(logged) +
                         " (not a loopback address, localhost or the service's address)");
    return false;
}

bool access_policy::origin_allowed(std::string_view value) const
{
    const std::string_view text = trim_blanks(value);
    const verdict found = judge_origin(text);
    if (found.why == refusal::none) return true;
    log_refusal(text, found);
    return false;
}

bool access_policy::answer_refused_origin(const http_request& request, std::string_view value,
                                          http_response& response) const
{
    const std::string_view text = trim_blanks(value);
    const verdict found = judge_origin(text);
    if (found.why < refusal::unspecified) return false;
    response.set_cors_origin(text);
    std::string_view asked;
    if (request.method() == http_method::options && request.find_header("access-control-request-method", asked))
        return true;
    response.set_stock_text(refusal_line(text.substr(0, longest_logged_origin), found, true));
    return false;
}

access_policy::verdict access_policy::judge_origin(std::string_view text) const
{
    for (const auto& o : origins_)
        if (equal_ignoring_case(text, o)) return {};
    std::string_view scheme, host;
    unsigned short port = 0;
    if (!split_origin(text, scheme, host, port) || port == 0) return {refusal::malformed};
    // Loopback origins as browsers write them; the written form is what a
    // page's origin is, so 127.0.0.2 or 0x7f.1 are other origins.
    const bool bracketed = text.find('[') != std::string_view::npos;
    const bool v6 = bracketed && host == "::1";
    const bool v4 = !bracketed && host == "127.0.0.1";
    const bool localhost = !bracketed && equal_ignoring_case(host, "localhost");
    // A browser sent to the address that a server listens on for every
    // address reaches this machine too, as Python's page server suggests.
    const bool unspecified = bracketed ? host == "::" : host == "0.0.0.0";
    if (!v4 && !v6 && !localhost && !unspecified) return {refusal::not_named, scheme, port};
    if (port == listeners_.own_port) return {refusal::own_port, scheme, port};
    const auto v4_loopback = boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    const auto v6_loopback = boost::asio::ip::address(boost::asio::ip::address_v6::loopback());
    if (unspecified) {
        verdict found{refusal::unspecified, scheme, port};
        found.where = boost::asio::ip::tcp::endpoint(bracketed ? v6_loopback : v4_loopback, port);
        if (listeners_.lookup && listeners_.lookup->owner(found.where).owner == listeners_.own_uid)
            found.own_at = found.where;
        return found;
    }
    verdict found;
    if (v4)
        found = judge_listeners({v4_loopback}, port);
    else if (v6)
        found = judge_listeners({v6_loopback}, port);
    else  // The browser may have loaded the page from either address.
        found = judge_listeners({v4_loopback, v6_loopback}, port);
    found.scheme = scheme;
    found.port = port;
    return found;
}

access_policy::verdict access_policy::judge_listeners(std::initializer_list<boost::asio::ip::address> addresses,
                                                      unsigned short port) const
{
    if (!listeners_.lookup) return {refusal::not_named};
    // At most one address for each family, asked in one exchange.
    boost::asio::ip::tcp::endpoint asked[2];
    listener_found found[2];
    std::size_t count = 0;
    for (const auto& address : addresses)
        if (count < std::size(asked)) asked[count++] = boost::asio::ip::tcp::endpoint(address, port);
    listeners_.lookup->owners({asked, count}, {found, count});
    verdict judged;
    std::size_t held = 0;
    std::optional<std::size_t> other, missing;
    for (std::size_t i = 0; i < count; ++i) {
        if (found[i].owner && *found[i].owner != listeners_.own_uid) {
            if (!other) other = i;
        } else if (found[i].owner) {
            ++held;
            judged.own_at = asked[i];
        } else if (!missing) {
            missing = i;
        }
    }
    if (other) {
        judged.why = refusal::other_user;
        judged.where = asked[*other];
        judged.owner = found[*other].owner;
        judged.how = found[*other].how;
        return judged;
    }
    if (held == count) return judged;
    judged.why = held > 0 ? refusal::one_family : refusal::nobody;
    judged.where = asked[*missing];
    judged.how = found[*missing].how;
    if (count == 1) {
        // Refused for one address: the service's user may take the other,
        // which the advice then names.
        const boost::asio::ip::tcp::endpoint beside(
            asked[0].address().is_v4() ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                       : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
            port);
        if (listeners_.lookup->owner(beside).owner == listeners_.own_uid) judged.own_at = beside;
    }
    return judged;
}

std::string access_policy::refusal_line(std::string_view origin, const verdict& found, bool for_page) const
{
    using source = listener_found::source;
    const std::string own = for_page ? std::string("the service's user")
                                     : "the service's user (uid " + std::to_string(listeners_.own_uid) + ")";
    const auto text_of = [](const boost::asio::ip::tcp::endpoint& at) {
        return address_port_text(at.address().to_string(), std::to_string(at.port()));
    };
    const auto host_of = [](const boost::asio::ip::tcp::endpoint& at) {
        return at.address().is_v4() ? at.address().to_string() : "[" + at.address().to_string() + "]";
    };
    const std::string where = text_of(found.where);
    const std::string port = std::to_string(found.port);
    const std::string scheme(found.scheme);
    // Where no socket of the service's user was found to take connections.
    std::string nobody;
    switch (found.how) {
    case source::tables_refused:
        nobody = "no socket takes connections on " + where + ": those of " + own + " on port " + port +
                 " are IPv6-only or bound to another device" + std::string(tables_note);
        break;
    case source::tables_unanswered:
        nobody = "a connection to " + where + ", made to find out who takes it, got no answer" +
                 std::string(tables_note);
        break;
    case source::kernel:
    case source::tables:
        nobody = "nobody listens on " + where;
        break;
    }
    std::string why;
    switch (found.why) {
    case refusal::malformed:
        why = origin == "null" ? "the origin of a page opened from a file or of a sandboxed frame, which names no "
                                 "server; serve the page over http from a loopback port where " +
                                     own + " listens"
                               : std::string("not an origin of the form http://host[:port] or https://host[:port]");
        break;
    case refusal::not_named:
        why = "not named by --allow_origin";
        break;
    case refusal::unspecified:
        // Naming it with --allow_origin would trust any user's server there.
        why = found.where.address().to_string() == "127.0.0.1"
                  ? "0.0.0.0 is the address that a server listens on to take every address, not one to open pages at"
                  : "[::] is the address that a server listens on to take every address, not one to open pages at";
        why += "; open the page as " + scheme + "://" + host_of(found.where) + ":" + port;
        break;
    case refusal::own_port:
        why = "the service's own port, which serves no page that may call it; serve the page from another port";
        break;
    case refusal::nobody:
        why = nobody;
        if (found.own_at)
            why += "; " + own + " listens on " + text_of(*found.own_at) + ": open the page as " + scheme + "://" +
                   host_of(*found.own_at) + ":" + port + ", or have its server listen on " +
                   host_of(found.where) + " too";
        else
            why += "; serve the page from a server of " + own + " there, or name the origin with --allow_origin";
        break;
    case refusal::other_user: {
        const bool several = *found.owner == several_owners;
        why = several ? std::string("sockets of several users listen ")
                      : for_page ? std::string("another user listens ")
                                 : "uid " + std::to_string(*found.owner) + " listens ";
        if (found.how == source::tables)
            why += "on port " + port + " and may take connections to " + where + std::string(tables_note);
        else
            why += "on " + where;
        why += ", not " + own + "; name the origin with --allow_origin to trust its pages";
        break;
    }
    case refusal::one_family:
        why = nobody + ", where the browser may have loaded the page; listen on both 127.0.0.1 and [::1], open it as " +
              scheme + "://" + (found.where.address().is_v4() ? "[::1]" : "127.0.0.1") + ":" + port +
              ", or name the origin with --allow_origin";
        break;
    case refusal::none:
        break;
    }
    return "refused origin: " + std::string(origin) + " (" + why + ")";
}

void access_policy::log_refusal(std::string_view origin, const verdict& found) const
{
    if (!refusals_) return;
    origin = origin.substr(0, longest_logged_origin);
    log_group group = local_group;
    std::string_view kind = "loopback origins";
    if (found.why < refusal::unspecified) {
        group = site_group;
        kind = "origins";
    } else if (found.own_at || found.why == refusal::own_port) {
        group = owner_group;
        kind = "loopback origins where the service's user listens";
    }
    if (refusals_->first(origin, group, "origin", kind)) refusals_->write(refusal_line(origin, found, false));
}

}  // namespace media::remoting
