#include <server/access_policy.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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

// A host that is an address which browsers do not judge, though it reaches
// this machine: they deem neither an IPv4-mapped address ("::ffff:7f00:1")
// nor one that takes every address (0.0.0.0, [::]) a trustworthy URL, so
// their requests there carry no Fetch Metadata. Another spelling of an IPv6
// address than the shortest ("0:0::1" for "::1") only another program sends.
enum class untrusted_address {
    none,      // a name, or an address as a browser writes it
    every,     // one that takes every address, in any form
    loopback,  // a loopback address written as IPv4-mapped or otherwise
    other,     // another address so written
};

// With `typed`, whether it is one that the user types to reach the service:
// 0.0.0.0 or [::], as a server that listens there prints it, or
// [::ffff:127.0.0.1]. A page can send no more of these than a browser has
// spellings for.
untrusted_address untrusted_form(std::string_view host, bool& typed)
{
    namespace ip = boost::asio::ip;
    typed = false;
    boost::system::error_code ec;
    const ip::address named = ip::make_address(std::string(host), ec);
    if (ec) return untrusted_address::none;
    const bool mapped = named.is_v6() && named.to_v6().is_v4_mapped();
    const ip::address plain = mapped ? ip::address(ip::make_address_v4(ip::v4_mapped, named.to_v6())) : named;
    if (plain.is_unspecified()) {
        typed = true;
        return untrusted_address::every;
    }
    if (!mapped && (named.is_v4() || equal_ignoring_case(named.to_string(), host))) return untrusted_address::none;
    typed = mapped && plain == ip::address(ip::address_v4::loopback());
    return plain.is_loopback() ? untrusted_address::loopback : untrusted_address::other;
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

// Parts appended in one string: GCC 12 takes chains of operator+ for
// overlapping copies (-Wrestrict).
std::string joined(std::initializer_list<std::string_view> parts)
{
    std::size_t size = 0;
    for (const auto part : parts) size += part.size();
    std::string text;
    text.reserve(size);
    for (const auto part : parts) text += part;
    return text;
}

// The origin of a URL as a browser sends it in a Referer
// ("http://127.0.0.1:3000/page.html?x" gives "http://127.0.0.1:3000");
// false without "scheme://".
bool url_origin(std::string_view url, std::string_view& origin)
{
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    origin = url.substr(0, url.find_first_of("/?#", sep + 3));
    return true;
}

bool is_navigation(const http_request& request)
{
    std::string_view mode, destination;
    return request.find_header("sec-fetch-mode", mode) && equal_ignoring_case(trim_blanks(mode), "navigate") &&
           request.find_header("sec-fetch-dest", destination) &&
           equal_ignoring_case(trim_blanks(destination), "document");
}

// The most refused values that the log names of each group: pages of many
// sites, or of other users' servers, can neither fill the log nor crowd out
// what it tells of the owner's own pages.
constexpr std::size_t most_logged_refusals = 64;

// The groups of refusals that the log counts apart.
enum log_group : std::size_t {
    // Hosts of any name that a page's loads may send.
    host_group,
    // The addresses of this machine that the user types (untrusted_form).
    typed_host_group,
    // Origins of other sites.
    site_group,
    // Local pages whose origin names no socket of the service's user where
    // it was refused: another user's server, or none any more.
    local_group,
    // Local pages refused where the origin names a socket of the service's
    // user: another user cannot make more of these.
    owner_group,
    group_count
};

constexpr std::string_view tables_note =
    " (read from /proc/net/tcp, which shows neither IPv6-only sockets nor bound devices, as the kernel's socket "
    "diagnostics are unavailable)";

constexpr std::string_view type_it = "; type or paste the address to open it";

// What a developer's own page that sends no Referer can do instead (a
// crossorigin image sends the page's Origin whatever its policy).
constexpr std::string_view images_remedy =
    "if the page is yours, give its images crossorigin (OpenSeadragon: crossOriginPolicy: 'Anonymous'), ";
constexpr std::string_view links_remedy =
    "make its links noopener without noreferrer, or have it send its origin (Referrer-Policy: "
    "strict-origin-when-cross-origin, not no-referrer or same-origin)";

// The most ends kept of the service's user's listeners: a few page servers.
constexpr std::size_t most_kept_listeners = 32;

}  // namespace

std::string host_text(std::string_view address)
{
    if (address.find(':') == std::string_view::npos) return std::string(address);
    return joined({"[", address, "]"});
}

std::string address_port_text(std::string_view address, std::string_view port)
{
    std::string text = host_text(address);
    text += ':';
    text += port;
    return text;
}

struct access_policy::refusal_log {
    // Where a key stands in the log.
    enum class known { logged, group_full, new_line };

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

    // Whether the line of a key (a refused value and its reason) is logged,
    // or would be in a group (a bit for each) that is full. A logged one
    // gives the address that its advice named beside.
    known find(std::string_view key, unsigned groups, std::optional<endpoint>& beside) const
    {
        std::lock_guard lock(mutex);
        if (const auto at = logged.find(key); at != logged.end()) {
            beside = at->second;
            return known::logged;
        }
        for (std::size_t group = 0; group < group_count; ++group)
            if ((groups & (1u << group)) != 0 && counts[group] <= most_logged_refusals) return known::new_line;
        return known::group_full;
    }

    // Whether the line of the key is to be written now; its group full, the
    // line that says so is written here, once.
    bool take(std::string_view key, log_group group, const std::optional<endpoint>& beside, std::string_view shown,
              std::string_view what, std::string_view kind)
    {
        {
            std::lock_guard lock(mutex);
            auto& count = counts[group];
            if (count > most_logged_refusals || logged.contains(key)) return false;
            if (count++ != most_logged_refusals) {
                logged.emplace(key, beside);
                return true;
            }
        }
        // Written without the lock: the echo may take a while.
        write(joined({"refused ", what, ": ", shown, "; no more refused ", kind, " are logged"}));
        return false;
    }

    std::shared_ptr<cutl::log_channel> log;
    refusal_echo echo;
    mutable std::mutex mutex;
    std::map<std::string, std::optional<endpoint>, std::less<>> logged;
    std::size_t counts[group_count] = {};
};

struct access_policy::kept_listeners {
    // room_for allocates nothing: a place taken, marked as asked, and the
    // next one refused for want of memory would leave that one asked by
    // nobody, and its waiters waiting for ever.
    kept_listeners() { entries.reserve(most_kept_listeners); }

    struct entry {
        endpoint at;
        listener_found found;
        // When the lookup that found it ended: where only the tables tell,
        // a lookup takes as long as they are large, and its answer is that
        // old when it comes.
        std::chrono::steady_clock::time_point done;
        // A thread is asking the lookup: others wait for its answer.
        bool looking = false;
        // Whether `found` is the lookup's answer (none yet, or it failed).
        bool known = false;
        // Counts the lookups answered, which a waiter waits for.
        std::uint64_t round = 0;
    };

    entry* find(const endpoint& at)
    {
        const auto e = std::find_if(entries.begin(), entries.end(), [&](const entry& k) { return k.at == at; });
        return e == entries.end() ? nullptr : &*e;
    }

    // A place for the end, taken from the one asked least lately that no
    // thread is asking; none when every place is being asked.
    entry* room_for(const endpoint& at)
    {
        if (entries.size() < most_kept_listeners) return &entries.emplace_back(entry{at, {}, {}});
        entry* oldest = nullptr;
        for (auto& e : entries)
            if (!e.looking && (!oldest || e.done < oldest->done)) oldest = &e;
        if (oldest) *oldest = entry{at, {}, {}};
        return oldest;
    }

    std::mutex mutex;
    std::condition_variable answered;
    std::vector<entry> entries;
};

access_policy::access_policy() : access_policy("127.0.0.1", {}, kernel_listeners()) {}

access_policy::access_policy(std::string configured_address, std::vector<std::string> allowed_origins)
    : access_policy(std::move(configured_address), std::move(allowed_origins), kernel_listeners())
{
}

access_policy::access_policy(std::string configured_address, std::vector<std::string> allowed_origins,
                             origin_listeners listeners, std::shared_ptr<cutl::log_channel> log, refusal_echo echo)
    : address_(strip_brackets(configured_address)),
      listeners_(std::move(listeners)),
      refusals_(log ? std::make_shared<refusal_log>(std::move(log), std::move(echo)) : nullptr),
      kept_(std::make_shared<kept_listeners>())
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

std::string access_policy::canonical_origin(std::string_view value)
{
    value = trim_blanks(value);
    std::string_view scheme, host;
    unsigned short port = 0;
    if (!split_origin(value, scheme, host, port)) return std::string(value);
    const bool secure = equal_ignoring_case(scheme, "https");
    const bool bracketed = value.find("://[") != std::string_view::npos;
    std::string text = secure ? "https://" : "http://";
    if (bracketed) text += '[';
    std::transform(host.begin(), host.end(), std::back_inserter(text),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (bracketed) text += ']';
    if (port != (secure ? 443 : 80)) {
        text += ':';
        text += std::to_string(port);
    }
    return text;
}

bool access_policy::is_loopback_host(std::string_view host)
{
    if (equal_ignoring_case(host, "localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

bool access_policy::host_allowed(std::string_view value) const
{
    std::string_view host;
    bool typed = false;
    const bool split = split_host(value, host);
    // The service's own address so written is no way around the judging of
    // pages' loads by their Fetch Metadata either.
    const untrusted_address untrusted = split ? untrusted_form(host, typed) : untrusted_address::none;
    if (split && untrusted == untrusted_address::none && (is_loopback_host(host) || same_address(host, address_)))
        return true;
    // A page of another name that resolves to this machine sends it (DNS
    // rebinding); each is named once.
    if (!refusals_) return false;
    const std::string shown = text_for_log(trim_blanks(value));
    const std::string key = joined({"h", shown});
    const log_group group = typed ? typed_host_group : host_group;
    std::optional<endpoint> unused;
    if (refusals_->find(key, 1u << group, unused) != refusal_log::known::new_line ||
        !refusals_->take(key, group, unused, shown, "host",
                         typed ? "hosts that name this machine by an address" : "hosts"))
        return false;
    const std::string_view why =
        untrusted == untrusted_address::every
            ? " (the address that a server listens on to take every address, to which browsers send no Fetch "
              "Metadata; open the service as 127.0.0.1, [::1] or localhost)"
        : untrusted == untrusted_address::loopback
            ? " (a loopback address written as an IPv4-mapped or another IPv6 form, to which browsers send no "
              "Fetch Metadata; open the service as 127.0.0.1, [::1] or localhost)"
            : " (not a loopback address, localhost or the service's address)";
    refusals_->write(joined({"refused host: ", shown, why}));
    return false;
}

bool access_policy::origin_allowed(std::string_view value) const
{
    const std::string_view text = trim_blanks(value);
    verdict found = judge_origin(text);
    if (found.why == refusal::none) return true;
    note_refusal(text, found, false);
    return false;
}

bool access_policy::admit(const http_request& request, http_response& response, bool explain) const
{
    std::string_view value, host;
    const bool hosted = request.find_header("host", host);
    if (hosted && !host_allowed(host)) return false;
    if (request.find_header("origin", value)) {
        const std::string_view origin = trim_blanks(value);
        verdict found = judge_origin(origin);
        if (found.why == refusal::none) {
            response.set_cors_origin(origin);
            return true;
        }
        const bool local = explain && found.why >= refusal::unspecified;
        note_refusal(origin, found, local);
        if (!local) return false;
        response.set_cors_origin(origin);
        std::string_view asked;
        if (request.method() == http_method::options && request.find_header("access-control-request-method", asked))
            return true;
        response.set_stock_text(refusal_line(text_for_log(canonical_origin(origin)), found, true));
        return false;
    }

    // A browser's request without Origin: a page's <img>, style sheet or
    // script, or a navigation. Another site's page may not probe what the
    // service holds by what such a load does. A browser sends the page's
    // origin at least, unless the page asks it not to.
    std::string_view referer, page;
    const bool referred = request.find_header("referer", value) && !(referer = trim_blanks(value)).empty();
    const bool named = referred && url_origin(referer, page);
    if (!request.find_header("sec-fetch-site", value)) {
        // A program, or a browser sent to a URL that it does not deem
        // trustworthy (the configured address of a network), which names the
        // page by the Referer alone. The service's own pages are its own, as
        // for "same-origin".
        if (!referred) return true;
        if (named && hosted && canonical_origin(page) == canonical_origin(joined({"http://", trim_blanks(host)})))
            return true;
        verdict found = named ? judge_origin(page) : verdict{refusal::malformed};
        if (found.why == refusal::none) return true;
        note_refusal(named ? page : referer, found, false);
        return false;
    }
    const std::string_view site = trim_blanks(value);
    if (equal_ignoring_case(site, "same-origin") || equal_ignoring_case(site, "none")) return true;
    const bool told = explain && is_navigation(request);
    if (!named) {
        // Another user's loopback page is same-site too.
        const bool same_site = equal_ignoring_case(site, "same-site");
        note_unnamed(same_site);
        if (told)
            response.set_stock_text(joined({"refused: a page ", same_site ? "on this machine" : "of another site",
                                            " led here and did not say which (a noreferrer link, or a page that "
                                            "sends no Referer); if the page is yours, ",
                                            links_remedy, type_it}));
        return false;
    }
    verdict found = judge_origin(page);
    if (found.why == refusal::none) return true;
    note_refusal(page, found, told && found.why >= refusal::unspecified);
    // The page that led here reads nothing of the answer; the user does.
    if (told)
        response.set_stock_text(joined({"refused: a page of ", text_for_log(canonical_origin(page)),
                                        " led here, and that origin may not call the service (",
                                        refusal_reason(page, found, true), ")", type_it}));
    return false;
}

void access_policy::note_unnamed(bool same_site) const
{
    if (!refusals_) return;
    const std::string_view key = same_site ? "rs" : "rc";
    const log_group group = same_site ? local_group : site_group;
    std::optional<endpoint> unused;
    if (refusals_->find(key, 1u << group, unused) != refusal_log::known::new_line ||
        !refusals_->take(key, group, unused, "(no Referer)", "load", same_site ? "loopback origins" : "origins"))
        return;
    refusals_->write(joined(
        {same_site ? "refused loads of a page on this machine that sends no Referer (Sec-Fetch-Site same-site"
                   : "refused loads of a page of another site that sends no Referer (Sec-Fetch-Site cross-site",
         ", without Origin): the page cannot be judged, and the browser shows ERR_BLOCKED_BY_ORB for its images; ",
         images_remedy, links_remedy}));
}

access_policy::verdict access_policy::judge_origin(std::string_view text) const
{
    for (const auto& o : origins_)
        if (equal_ignoring_case(text, o)) return {};
    std::string_view scheme, host;
    unsigned short port = 0;
    if (!split_origin(text, scheme, host, port) || port == 0) return {refusal::malformed};
    // As the lines name it.
    scheme = equal_ignoring_case(scheme, "https") ? "https" : "http";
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
        found.where = endpoint(bracketed ? v6_loopback : v4_loopback, port);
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
    endpoint asked[2];
    listener_found found[2];
    std::size_t count = 0;
    for (const auto& address : addresses)
        if (count < std::size(asked)) asked[count++] = endpoint(address, port);
    ask_listeners({asked, count}, {found, count});
    verdict judged;
    judged.one_address = count == 1;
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
    return judged;
}

void access_policy::ask_listeners(std::span<const endpoint> asked, std::span<listener_found> found) const
{
    using clock = std::chrono::steady_clock;
    const auto time = [&] { return listeners_.clock ? listeners_.clock() : clock::now(); };
    auto& kept = *kept_;
    // Those that this thread asks the lookup, in one exchange, and those
    // that another thread is asking already.
    endpoint missing[2];
    std::size_t at[2], awaited[2];
    std::uint64_t rounds[2];
    std::size_t count = 0, waits = 0;
    {
        std::lock_guard lock(kept.mutex);
        const clock::time_point now = time();
        for (std::size_t i = 0; i < asked.size() && i < std::size(missing); ++i) {
            auto* e = kept.find(asked[i]);
            // Only a socket of the service's user is kept: any change from it
            // is seen within own_listener_kept, and a change to it at once.
            if (e && !e->looking && e->known && e->found.owner == listeners_.own_uid &&
                now - e->done < own_listener_kept) {
                found[i] = e->found;
                continue;
            }
            if (e && e->looking) {
                rounds[waits] = e->round;
                awaited[waits++] = i;
                continue;
            }
            if (!e) e = kept.room_for(asked[i]);
            if (e) e->looking = true;
            missing[count] = asked[i];
            at[count++] = i;
        }
    }
    if (count > 0) {
        listener_found fresh[2];
        const auto answer = [&](bool told) {
            {
                std::lock_guard lock(kept.mutex);
                const clock::time_point done = time();
                for (std::size_t k = 0; k < count; ++k) {
                    auto* e = kept.find(missing[k]);
                    if (!e || !e->looking) continue;
                    e->looking = false;
                    e->known = told;
                    e->found = fresh[k];
                    e->done = done;
                    ++e->round;
                }
            }
            kept.answered.notify_all();
        };
        try {
            listeners_.lookup->owners({missing, count}, {fresh, count});
        } catch (...) {
            answer(false);
            throw;
        }
        answer(true);
        for (std::size_t k = 0; k < count; ++k) found[at[k]] = fresh[k];
    }
    // A lookup under way answers the loads that come meanwhile, so that a
    // burst of loads asks once: its answer is older than one asked now by
    // no more than the time that a lookup takes.
    for (std::size_t w = 0; w < waits; ++w) {
        const endpoint& end = asked[awaited[w]];
        std::unique_lock lock(kept.mutex);
        kept.answered.wait(lock, [&] {
            const auto* e = kept.find(end);
            return !e || e->round != rounds[w];
        });
        const auto* e = kept.find(end);
        if (e && e->known) {
            found[awaited[w]] = e->found;
            continue;
        }
        lock.unlock();
        // Its place was taken, or its lookup failed.
        listeners_.lookup->owners({&end, 1}, {&found[awaited[w]], 1});
    }
}

void access_policy::complete(verdict& found) const
{
    if (!listeners_.lookup) return;
    const auto owns = [&](const endpoint& at) {
        listener_found told;
        ask_listeners({&at, 1}, {&told, 1});
        return told.owner == listeners_.own_uid;
    };
    if (found.why == refusal::unspecified && !found.own_at) {
        if (owns(found.where)) found.own_at = found.where;
    } else if ((found.why == refusal::nobody || found.why == refusal::other_user) && found.one_address &&
               !found.own_beside) {
        // The service's user may take the other family, which the advice
        // then names; beside another user's socket, it names no
        // --allow_origin, which would trust that user's pages.
        const endpoint beside(found.where.address().is_v4()
                                  ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                  : boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                              found.port);
        if (owns(beside)) found.own_beside = beside;
    }
}

void access_policy::note_refusal(std::string_view origin, verdict& found, bool for_page) const
{
    if (!refusals_) {
        if (for_page) complete(found);
        return;
    }
    const auto group_of = [&] {
        if (found.why < refusal::unspecified) return site_group;
        if (found.why == refusal::own_port) return owner_group;
        // Another user's socket, or none where the origin names one: another
        // user's page may have been refused so.
        return found.own_at && found.why != refusal::other_user ? owner_group : local_group;
    };
    // A verdict of 0.0.0.0 or [::] finds its group with its line.
    const unsigned groups =
        found.why == refusal::unspecified ? (1u << owner_group) | (1u << local_group) : 1u << group_of();
    // As browsers write it: other spellings of the same origin are no more
    // lines.
    const std::string shown = text_for_log(canonical_origin(origin));
    std::string where, owner;
    if (found.why >= refusal::unspecified && found.why != refusal::own_port) {
        where = address_port_text(found.where.address().to_string(), std::to_string(found.where.port()));
        if (found.owner) owner = std::to_string(*found.owner);
    }
    // Whether the service's user holds the other family decides whether the
    // advice may name --allow_origin: each answer has a line of its own.
    if (found.why == refusal::other_user) complete(found);
    const char own_family = found.own_at || found.own_beside ? '+' : '-';
    // Each reason of an origin once: another user's refusal of an origin
    // does not stand for the owner's later one.
    const char reason[] = {'o', static_cast<char>('0' + static_cast<int>(found.why)),
                           static_cast<char>('0' + static_cast<int>(found.how)), own_family};
    const std::string key = joined({{reason, std::size(reason)}, shown, " ", where, " ", owner});
    switch (refusals_->find(key, groups, found.own_beside)) {
    case refusal_log::known::logged:
        return;
    case refusal_log::known::group_full:
        if (for_page) complete(found);
        return;
    case refusal_log::known::new_line:
        break;
    }
    complete(found);
    const log_group group = group_of();
    const std::string_view kind = group == site_group    ? "origins"
                                  : group == local_group ? "loopback origins"
                                                         : "loopback origins where the service's user listens";
    if (refusals_->take(key, group, found.own_beside, shown, "origin", kind))
        refusals_->write(refusal_line(shown, found, false));
}

std::string access_policy::refusal_reason(std::string_view origin, const verdict& found, bool for_page) const
{
    using source = listener_found::source;
    const std::string own_uid = std::to_string(listeners_.own_uid);
    const std::string own =
        for_page ? std::string("the service's user") : joined({"the service's user (uid ", own_uid, ")"});
    const auto text_of = [](const endpoint& at) {
        return address_port_text(at.address().to_string(), std::to_string(at.port()));
    };
    const auto host_of = [](const endpoint& at) { return host_text(at.address().to_string()); };
    const std::string where = text_of(found.where);
    const std::string port = std::to_string(found.port);
    // Where no socket of the service's user was found to take connections.
    std::string nobody;
    switch (found.how) {
    case source::tables_refused:
        nobody = joined({"no socket takes connections on ", where, ": those of ", own, " on port ", port,
                         " are IPv6-only or bound to another device", tables_note});
        break;
    case source::tables_unanswered:
        nobody = joined({"a connection to ", where, ", made to find out who takes it, got no answer", tables_note});
        break;
    case source::kernel:
    case source::tables:
        nobody = joined({"nobody listens on ", where});
        break;
    }
    switch (found.why) {
    case refusal::malformed:
        if (origin == "null")
            return joined({"the origin of a page opened from a file or of a sandboxed frame, which names no server; "
                           "serve the page over http from a loopback port where ",
                           own, " listens"});
        return "not an origin of the form http://host[:port] or https://host[:port]";
    case refusal::not_named:
        return "not named by --allow_origin";
    case refusal::unspecified:
        // Naming it with --allow_origin would trust any user's server there.
        return joined({host_of(found.where) == "127.0.0.1" ? "0.0.0.0" : "[::]",
                       " is the address that a server listens on to take every address, not one to open pages at; "
                       "open the page as ",
                       found.scheme, "://", host_of(found.where), ":", port});
    case refusal::own_port:
        return "the service's own port, which serves no page that may call it; serve the page from another port";
    case refusal::nobody:
        // Naming the origin with --allow_origin would trust whoever serves
        // it next.
        if (found.own_beside)
            return joined({nobody, "; ", own, " listens on ", text_of(*found.own_beside), ": open the page as ",
                           found.scheme, "://", host_of(*found.own_beside), ":", port,
                           ", or have its server listen on ", host_of(found.where), " too"});
        return joined({nobody, "; serve the page from a server of ", own, " there"});
    case refusal::other_user: {
        const std::string listener = *found.owner == several_owners ? std::string("sockets of several users listen ")
                                     : for_page ? std::string("another user listens ")
                                                : joined({"uid ", std::to_string(*found.owner), " listens "});
        const std::string at = found.how == source::tables
                                   ? joined({"on port ", port, " and may take connections to ", where, tables_note})
                                   : joined({"on ", where});
        // Where the service's user holds the other family, naming the origin
        // with --allow_origin would trust the other user's pages.
        if (const auto& own_family = found.own_at ? found.own_at : found.own_beside)
            return joined({listener, at, ", not ", own, ", which listens on ", text_of(*own_family),
                           ": open the page as ", found.scheme, "://", host_of(*own_family), ":", port});
        return joined({listener, at, ", not ", own, "; name the origin with --allow_origin to trust its pages"});
    }
    case refusal::one_family:
        // Whoever serves the other family may serve the page there too.
        return joined({nobody, ", where the browser may have loaded the page; listen on both 127.0.0.1 and [::1], or "
                               "open it as ",
                       found.scheme, "://", found.where.address().is_v4() ? "[::1]" : "127.0.0.1", ":", port});
    case refusal::none:
        break;
    }
    return {};
}

std::string access_policy::refusal_line(std::string_view origin, const verdict& found, bool for_page) const
{
    return joined({"refused origin: ", origin, " (", refusal_reason(origin, found, for_page), ")"});
}

}  // namespace media::remoting
