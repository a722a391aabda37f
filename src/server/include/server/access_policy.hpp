#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace media::remoting {

// Who may talk to the service. Any web page in the user's browser can reach
// the loopback address, so requests are checked by their Host header (DNS
// rebinding) and by their Origin header (cross-origin calls).
class access_policy {
public:
    // Loopback only, with "127.0.0.1" as the configured address.
    access_policy();
    // allowed_origins: origins allowed besides the loopback ones, as the
    // option "allow_origin" gives them ("https://app.example:8443").
    access_policy(std::string configured_address, std::vector<std::string> allowed_origins);

    // A Host value is allowed when its host part (any port) is a loopback
    // address, "localhost" or the configured address.
    bool host_allowed(std::string_view host) const;
    // An Origin value is allowed when it is a loopback origin (http or https,
    // host 127.0.0.1, localhost or [::1], any port) or one of the configured
    // origins. "null" and anything malformed are refused.
    bool origin_allowed(std::string_view origin) const;

    const std::string& configured_address() const noexcept { return address_; }
    const std::vector<std::string>& allowed_origins() const noexcept { return origins_; }

    // The host of a Host value without port and brackets ("[::1]:80" gives
    // "::1"); false when the value is malformed.
    static bool split_host(std::string_view value, std::string_view& host);
    // The scheme and host of an origin ("http://localhost:80" gives "http"
    // and "localhost"); false when it is not scheme://host[:port].
    static bool split_origin(std::string_view value, std::string_view& scheme, std::string_view& host);
    static bool is_loopback_host(std::string_view host);

private:
    std::string address_;
    std::vector<std::string> origins_;
};

}  // namespace media::remoting
