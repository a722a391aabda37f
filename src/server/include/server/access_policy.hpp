#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <server/socket_owner.hpp>

namespace media::remoting {

// Who may serve the pages of loopback origins: the service's own user. Any
// user's process can listen on the loopback address and its pages open in
// the owner's browser like the owner's own.
struct origin_listeners {
    // Asked on every request with a loopback origin; none allows no such origin.
    std::shared_ptr<listener_lookup> lookup;
    uid_t own_uid = 0;
    // The service's listening socket: nobody else can listen where it does
    // while it is open, on any device (the kernel refuses a bind that
    // overlaps a socket bound to no device), so the origins it serves need
    // no lookup.
    std::optional<boost::asio::ip::tcp::endpoint> own;
};

// Who may talk to the service. Any web page in the user's browser can reach
// the loopback address, so requests are checked by their Host header (DNS
// rebinding) and by their Origin header (cross-origin calls).
class access_policy {
public:
    // Loopback only, with "127.0.0.1" as the configured address; the kernel
    // tells who listens.
    access_policy();
    // allowed_origins: origins allowed besides the loopback ones, as the
    // option "allow_origin" gives them ("https://app.example:8443").
    access_policy(std::string configured_address, std::vector<std::string> allowed_origins);
    access_policy(std::string configured_address, std::vector<std::string> allowed_origins,
                  origin_listeners listeners);

    // A Host value is allowed when its host part (any port) is a loopback
    // address, "localhost" or the configured address.
    bool host_allowed(std::string_view host) const;
    // An Origin value is allowed when it is one of the configured origins,
    // or a loopback origin (http or https, host 127.0.0.1, localhost or
    // [::1]) whose port (or its scheme's) has a listening socket of the
    // service's user on that address, and every socket that a connection to
    // it (for localhost, to either address) can reach is that user's,
    // device-bound ones included. "null" and anything malformed are refused.
    bool origin_allowed(std::string_view origin) const;

    const std::string& configured_address() const noexcept { return address_; }
    const std::vector<std::string>& allowed_origins() const noexcept { return origins_; }

    // The host of a Host value without port and brackets ("[::1]:80" gives
    // "::1"); false when the value is malformed.
    static bool split_host(std::string_view value, std::string_view& host);
    // The scheme, host and port of an origin ("http://localhost" gives
    // "http", "localhost" and 80, the scheme's port); false when it is not
    // scheme://host[:port] or the port is out of range.
    static bool split_origin(std::string_view value, std::string_view& scheme, std::string_view& host,
                             unsigned short& port);
    static bool is_loopback_host(std::string_view host);

private:
    // Whether the listeners on these addresses and the port are the
    // service's user's: at least one, and none of another user.
    bool own_listeners(std::initializer_list<boost::asio::ip::address> addresses, unsigned short port) const;

    std::string address_;
    std::vector<std::string> origins_;
    origin_listeners listeners_;
};

}  // namespace media::remoting
