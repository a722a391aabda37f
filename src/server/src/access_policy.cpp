#include <server/access_policy.hpp>

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>

#include <boost/asio/ip/address.hpp>

#include <server/http_request.hpp>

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

// The most refused origins that the log names, of loopback ones and of the
// others each: pages of many sites can neither fill the log nor crowd out
// what it tells of a local page.
constexpr std::size_t most_logged_refusals = 64;
// Longer than any browser's origin (a host name has at most 253 characters).
constexpr std::size_t longest_logged_origin = 300;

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
    explicit refusal_log(std::shared_ptr<cutl::log_channel> channel) : log(std::move(channel)) {}

    std::shared_ptr<cutl::log_channel> log;
    std::mutex mutex;
    std::set<std::string, std::less<>> logged;
    // Of the others, of the loopback ones.
    std::size_t counts[2] = {};
};

access_policy::access_policy() : address_("127.0.0.1"), listeners_(kernel_listeners()) {}

access_policy::access_policy(std::string configured_address, std::vector<std::string> allowed_origins)
    : access_policy(std::move(configured_address), std::move(allowed_origins), kernel_listeners())
{
}

access_policy::access_policy(std::string configured_address, std::vector<std::string> allowed_origins,
                             origin_listeners listeners, std::shared_ptr<cutl::log_channel> log)
    : address_(strip_brackets(configured_address)),
      listeners_(std::move(listeners)),
      refusals_(log ? std::make_shared<refusal_log>(std::move(log)) : nullptr)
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
    if (!split_host(value, host)) return false;
    return is_loopback_host(host) || same_address(host, address_);
}

bool access_policy::origin_allowed(std::string_view value) const
{
    const std::string_view text = trim_blanks(value);
    const verdict found = judge_origin(text);
    if (found.why == refusal::none) return true;
    log_refusal(text, found);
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
    if (!v4 && !v6 && (bracketed || !equal_ignoring_case(host, "localhost"))) return {refusal::not_named, scheme};
    if (port == listeners_.own_port) return {refusal::own_port, scheme};
    const auto v4_loopback = boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    const auto v6_loopback = boost::asio::ip::address(boost::asio::ip::address_v6::loopback());
    verdict found;
    if (v4)
        found = judge_listeners({v4_loopback}, port);
    else if (v6)
        found = judge_listeners({v6_loopback}, port);
    else  // The browser may have loaded the page from either address.
        found = judge_listeners({v4_loopback, v6_loopback}, port);
    found.scheme = scheme;
    return found;
}

access_policy::verdict access_policy::judge_listeners(std::initializer_list<boost::asio::ip::address> addresses,
                                                      unsigned short port) const
{
    if (!listeners_.lookup) return {refusal::not_named};
    // At most one address for each family, asked in one exchange.
    boost::asio::ip::tcp::endpoint asked[2];
    std::optional<uid_t> owners[2];
    std::size_t count = 0;
    for (const auto& address : addresses)
        if (count < std::size(asked)) asked[count++] = boost::asio::ip::tcp::endpoint(address, port);
    listeners_.lookup->owners({asked, count}, {owners, count});
    verdict found;
    std::size_t held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (owners[i] && *owners[i] != listeners_.own_uid) return {refusal::other_user, {}, asked[i], owners[i]};
        if (owners[i])
            ++held;
        else if (found.why == refusal::none)
            found = {refusal::nobody, {}, asked[i]};
    }
    if (held == count) return {};
    if (held > 0) found.why = refusal::one_family;
    return found;
}

void access_policy::log_refusal(std::string_view origin, const verdict& found) const
{
    if (!refusals_) return;
    origin = origin.substr(0, longest_logged_origin);
    const bool loopback = found.why >= refusal::own_port;
    {
        std::lock_guard lock(refusals_->mutex);
        auto& count = refusals_->counts[loopback];
        if (count > most_logged_refusals || refusals_->logged.contains(origin)) return;
        if (count++ == most_logged_refusals) {
            CUTL_LOG(refusals_->log, cutl::log_level::warning)
                << "refused origin: " << origin << "; no more refused " << (loopback ? "loopback " : "")
                << "origins are logged";
            return;
        }
        refusals_->logged.emplace(origin);
    }
    const std::string own = "the service's user, uid " + std::to_string(listeners_.own_uid);
    const std::string where = address_port_text(found.where.address().to_string(), std::to_string(found.where.port()));
    std::string why;
    switch (found.why) {
    case refusal::malformed:
        why = "not http or https://host[:port]";
        break;
    case refusal::not_named:
        why = "not named by --allow_origin";
        break;
    case refusal::own_port:
        why = "the service's own port, which serves no page that may call it; serve the page from another port";
        break;
    case refusal::nobody:
        why = "nobody listens on " + where + "; start the page's server as " + own +
              ", or name the origin with --allow_origin";
        break;
    case refusal::other_user:
        why = (*found.owner == several_owners ? std::string("sockets of several users listen on ")
                                              : "uid " + std::to_string(*found.owner) + " listens on ") +
              where + ", not " + own + "; name the origin with --allow_origin to trust its pages";
        break;
    case refusal::one_family:
        why = "nobody listens on " + where +
              ", where the browser may have loaded the page; listen on both 127.0.0.1 and [::1], open it as " +
              std::string(found.scheme) + "://" + (found.where.address().is_v4() ? "[::1]" : "127.0.0.1") + ":" +
              std::to_string(found.where.port()) + ", or name the origin with --allow_origin";
        break;
    case refusal::none:
        break;
    }
    CUTL_LOG(refusals_->log, cutl::log_level::warning) << "refused origin: " << origin << " (" << why << ")";
}

}  // namespace media::remoting
