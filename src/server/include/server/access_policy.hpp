#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <cutl/log_channel.hpp>
#include <server/socket_owner.hpp>

namespace media::remoting {

class http_request;
class http_response;

// An address as the service names it to the user: an IPv6 address in
// brackets ("[::1]"), any other as it is ("127.0.0.1").
std::string host_text(std::string_view address);
// An address and a port as the service names them ("[::1]:8032").
std::string address_port_text(std::string_view address, std::string_view port);

// How long what the kernel told of a socket of the service's user listening
// where a page's origin names is kept, from the end of the lookup that told
// it. A viewer's page asks for dozens of tiles at once, and each would ask
// again: a server that stops, and another user's that takes its port, are
// seen this long after at most (beside the lookup's own time), before a
// page of the new server has loaded and called. Where only the /proc tables
// tell, each lookup connects and reads them, a few milliseconds on a quiet
// machine: kept this long, they cost a few percent of one core.
inline constexpr std::chrono::milliseconds own_listener_kept{100};

// Who may serve the pages of loopback origins: the service's own user. Any
// user's process can listen on the loopback address and its pages open in
// the owner's browser like the owner's own.
struct origin_listeners {
    // Asked on requests with a loopback origin; none allows no such origin.
    // What it finds of the service's user's sockets is kept for
    // own_listener_kept; anything else is asked anew each time. Loads that
    // come while it is asked for an end take its answer.
    std::shared_ptr<listener_lookup> lookup;
    uid_t own_uid = 0;
    // The service's listening port (0: none). No loopback origin on it is
    // allowed: the service serves no page that calls it, and a page there
    // may have been served by anyone while the service was down, or on the
    // family it does not hold.
    unsigned short own_port = 0;
    // The time of what is kept; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock = {};
};

// Who may talk to the service. Any web page in the user's browser can reach
// the loopback address, so requests are checked by their Host header (DNS
// rebinding), by their Origin header (cross-origin calls), and a browser's
// request without Origin (an <img>, a style sheet, a script, a navigation)
// by the page that its Fetch Metadata and Referer name.
class access_policy {
public:
    // Where each line that the log gets of a refusal goes too (the service's
    // standard error), with control bytes written as %XX.
    using refusal_echo = std::function<void(std::string_view line)>;

    // Loopback only, with "127.0.0.1" as the configured address; the kernel
    // tells who listens.
    access_policy();
    // allowed_origins: origins allowed besides the loopback ones whose
    // port the service's user serves, as the option "allow_origin" gives
    // them ("https://app.example:8443").
    access_policy(std::string configured_address, std::vector<std::string> allowed_origins);
    // log: where each refused host and origin is named once for each reason,
    // with what would allow it; none logs nothing.
    access_policy(std::string configured_address, std::vector<std::string> allowed_origins,
                  origin_listeners listeners, std::shared_ptr<cutl::log_channel> log = nullptr,
                  refusal_echo echo = nullptr);

    // Judges a request by its headers, once: the Host, then the Origin
    // (origin_allowed). Without an Origin, a browser's Sec-Fetch-Site says
    // whose page made the request: "cross-site" and "same-site" have the
    // origin of the Referer judged as an Origin would be, and are refused
    // without a Referer; "same-origin" (the service's own pages) and "none"
    // (an address that the user typed) are allowed. Without Fetch Metadata,
    // which a browser sends only to a URL that it deems trustworthy, a
    // Referer names the page: one of the service's own pages (the Referer's
    // origin is the Host's) is allowed, any other is judged as an Origin
    // would be. A request with neither (a program's) is allowed. True when
    // the request is to be served; the response then learns the origin to
    // answer, if any. With `explain`, a refusal's answer says what it may:
    // the page of a refused local origin (a loopback one, or 0.0.0.0 or [::],
    // which also name this machine) may read why, so the response answers
    // that origin and gets the line to show in place of the 403 page, which
    // names no user; its preflight passes (true), and the dispatcher answers
    // it as for an allowed origin (a preflight runs no handler), so that the
    // browser sends the request and shows the 403. A navigation refused for
    // the page that led to it (by its Fetch Metadata) gets a line for the
    // user, which no page reads. Any other refusal gets nothing.
    bool admit(const http_request& request, http_response& response, bool explain) const;

    // A Host value is allowed when its host part (any port) is a loopback
    // address, "localhost" or the configured address, written as a browser
    // writes it in a URL: not an IPv4-mapped IPv6 address, nor another
    // spelling of an IPv6 one, which browsers do not deem trustworthy. Nor
    // is an address that takes every address (0.0.0.0, [::]), configured or
    // not: browsers send it no Fetch Metadata either. The refused addresses
    // that the user types to reach the service are logged apart from the
    // names that pages may send.
    bool host_allowed(std::string_view host) const;
    // An Origin value is allowed when it is one of the configured origins,
    // or a loopback origin (http or https, host 127.0.0.1, localhost or
    // [::1]) on a port other than the service's whose port (or its scheme's)
    // has a listening socket of the service's user on that address, and
    // every socket that a connection to it can reach is that user's,
    // device-bound ones included. For localhost the user's sockets must take
    // connections on both addresses. "null" and anything malformed are
    // refused.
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
    // An origin as browsers write it: scheme and host in lower case, without
    // the scheme's port ("HTTP://LocalHost:80" gives "http://localhost"); a
    // value that is no http or https origin as it is.
    static std::string canonical_origin(std::string_view value);
    static bool is_loopback_host(std::string_view host);

private:
    using endpoint = boost::asio::ip::tcp::endpoint;
    // Those from `unspecified` on refuse the origins of local pages.
    enum class refusal { none, malformed, not_named, unspecified, own_port, nobody, other_user, one_family };
    struct verdict {
        verdict() = default;
        verdict(refusal why_refused, std::string_view of_scheme = {}, unsigned short of_port = 0)
            : why(why_refused), scheme(of_scheme), port(of_port)
        {
        }

        refusal why = refusal::none;
        // Of the origin being judged.
        std::string_view scheme;
        unsigned short port = 0;
        // Where nobody (no owner) or another user listens; for `unspecified`,
        // the loopback address of the family to open the page at.
        endpoint where;
        std::optional<uid_t> owner;
        listener_found::source how = listener_found::source::kernel;
        // An address that the origin names where a socket of the service's
        // user takes connections on the port; for `unspecified` found only
        // for a line yet to be logged (complete).
        std::optional<endpoint> own_at;
        // The origin names one address, where nobody listens: the address of
        // the other family where the service's user listens, which the advice
        // then names; found only for a line yet to be written (complete).
        bool one_address = false;
        std::optional<endpoint> own_beside;
    };
    struct refusal_log;
    struct kept_listeners;

    verdict judge_origin(std::string_view origin) const;
    // Whether a connection to each of these addresses and the port reaches
    // a socket of the service's user, and no other user's can take it.
    verdict judge_listeners(std::initializer_list<boost::asio::ip::address> addresses, unsigned short port) const;
    // Who listens at each end (at most two), from what is kept or from the
    // lookup, in one exchange.
    void ask_listeners(std::span<const endpoint> asked, std::span<listener_found> found) const;
    // Logs the loads that name no page, once for each kind: same_site, of a
    // page on this machine.
    void note_unnamed(bool same_site) const;
    // The lookups that only the wording of a refusal's line, or its group
    // in the log, needs.
    void complete(verdict& found) const;
    // Logs a refused origin once for each reason; with for_page, the verdict
    // gets what the page's line needs too.
    void note_refusal(std::string_view origin, verdict& found, bool for_page) const;
    // Why and what to do; for the page, no uid is named.
    std::string refusal_reason(std::string_view origin, const verdict& found, bool for_page) const;
    // "refused origin: <origin> (<why and what to do>)".
    std::string refusal_line(std::string_view origin, const verdict& found, bool for_page) const;

    std::string address_;
    std::vector<std::string> origins_;
    origin_listeners listeners_;
    // Shared by the copies of the policy, which the threads ask at once.
    std::shared_ptr<refusal_log> refusals_;
    std::shared_ptr<kept_listeners> kept_;
};

}  // namespace media::remoting
