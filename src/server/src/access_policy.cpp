#include <server/access_policy.hpp>

#include <unistd.h>

#include <charconv>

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

origin_listeners kernel_listeners() { return {make_listener_lookup(), ::geteuid(), std::nullopt}; }

}  // namespace

access_policy::access_policy() : address_("127.0.0.1"), listeners_(kernel_listeners()) {}

access_policy::access_policy(std::string configured_address, std::vector<std::string> allowed_origins)
    : access_policy(std::move(configured_address), std::move(allowed_origins), kernel_listeners())
{
}

access_policy::access_policy(std::string configured_address, std::vector<std::string> allowed_origins,
                             origin_listeners listeners)
    : address_(strip_brackets(configured_address)), listeners_(std::move(listeners))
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
    for (const auto& o : origins_)
        if (equal_ignoring_case(text, o)) return true;
    std::string_view scheme, host;
    unsigned short port = 0;
    if (!split_origin(text, scheme, host, port)) return false;
    // Loopback origins as browsers write them; the written form is what a
    // page's origin is, so 127.0.0.2 or 0x7f.1 are other origins.
    const auto v4 = boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    const auto v6 = boost::asio::ip::address(boost::asio::ip::address_v6::loopback());
    const bool bracketed = text.find('[') != std::string_view::npos;
    if (bracketed) return host == "::1" && own_listeners({v6}, port);
    if (host == "127.0.0.1") return own_listeners({v4}, port);
    // The browser may reach either address for the name.
    return equal_ignoring_case(host, "localhost") && own_listeners({v4, v6}, port);
}

bool access_policy::own_listeners(std::initializer_list<boost::asio::ip::address> addresses, unsigned short port) const
{
    if (!listeners_.lookup || port == 0) return false;
    bool found = false;
    // At most one address for each family.
    boost::asio::ip::tcp::endpoint asked[2];
    std::optional<uid_t> owners[2];
    std::size_t count = 0;
    for (const auto& address : addresses) {
        if (const auto& own = listeners_.own; own && own->port() == port) {
            auto bound = own->address();
            if (bound.is_v6() && bound.to_v6().is_v4_mapped())
                bound = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, bound.to_v6());
            // An IPv6 wildcard takes IPv4 connections too (the service makes it so).
            if (bound == address || (bound.is_unspecified() && (bound.is_v6() || address.is_v4()))) {
                found = true;
                continue;
            }
        }
        if (count < std::size(asked)) asked[count++] = boost::asio::ip::tcp::endpoint(address, port);
    }
    if (count == 0) return found;
    listeners_.lookup->owners({asked, count}, {owners, count});
    for (std::size_t i = 0; i < count; ++i) {
        if (!owners[i]) continue;
        if (*owners[i] != listeners_.own_uid) return false;
        found = true;
    }
    return found;
}

}  // namespace media::remoting
