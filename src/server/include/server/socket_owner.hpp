#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include <cutl/log_channel.hpp>

namespace media::remoting {

// Who made the socket at the other end of an accepted TCP connection. Any
// process of the machine can reach the loopback address, so the service
// asks the kernel for the owner of the client's socket.
class socket_owner_lookup {
public:
    using endpoint = boost::asio::ip::tcp::endpoint;

    socket_owner_lookup() = default;
    socket_owner_lookup(const socket_owner_lookup&) = delete;
    socket_owner_lookup& operator=(const socket_owner_lookup&) = delete;
    virtual ~socket_owner_lookup() = default;

    // local and remote as the accepted socket sees them. The uid that owns
    // the client's socket; nullopt when no open socket of this machine has
    // those ends: a peer elsewhere, or a client that has closed its socket
    // already (the kernel no longer tells the owner of a closed one).
    virtual std::optional<uid_t> owner(const endpoint& local, const endpoint& remote) = 0;
};

// The kernel's socket diagnostics over netlink, one query for the exact
// connection; /proc/net/tcp and tcp6 when netlink cannot answer. For one
// thread at a time.
std::unique_ptr<socket_owner_lookup> make_socket_owner_lookup();

// The owner of several listeners of different users: no user's uid.
inline constexpr uid_t several_owners = static_cast<uid_t>(-1);

// Who takes a connection at a local end, and how that was found out.
struct listener_found {
    enum class source : unsigned char {
        // The kernel's socket diagnostics: the listener that the connection
        // would reach.
        kernel,
        // The /proc/net tables, read where the diagnostics are unavailable.
        // They show neither IPV6_V6ONLY nor a bound device, so every listener
        // on the address or a wildcard of its family counts as one that may
        // take the connection: an owner named may take none.
        tables,
        // The tables name the process's own user alone, and a connection
        // there was refused: none of its sockets takes it (they are IPv6-only
        // or bound to another device).
        tables_refused,
        // The tables name the process's own user alone, and a connection
        // there was not answered in time: who takes it is unknown.
        tables_unanswered,
    };

    // nullopt where nothing takes the connection, or nothing could be shown
    // to; several_owners where sockets of several users may take it.
    std::optional<uid_t> owner;
    source how = source::kernel;
};

// Who owns the sockets listening where a connection to a local address and
// port would arrive: sockets bound to that address or to its family's
// wildcard (an IPv6 wildcard that takes IPv4 too), whatever device they are
// bound to. Any page of the machine's loopback can be served by another
// user's process, so the owner's browser may hold pages that the service
// must not serve.
class listener_lookup {
public:
    using endpoint = boost::asio::ip::tcp::endpoint;

    listener_lookup() = default;
    listener_lookup(const listener_lookup&) = delete;
    listener_lookup& operator=(const listener_lookup&) = delete;
    virtual ~listener_lookup() = default;

    // For each local end, who takes a connection there, asked anew each
    // time. The spans have the same size. From any thread.
    virtual void owners(std::span<const endpoint> locals, std::span<listener_found> found) = 0;

    listener_found owner(const endpoint& local)
    {
        listener_found found;
        owners({&local, 1}, {&found, 1});
        return found;
    }
};

// The kernel's socket diagnostics over netlink, one query for each local end
// naming the loopback device, all in one exchange on a netlink socket of the
// calling thread: the kernel's own lookup of the listener that a connection
// through that device would reach, device-bound ones included (a listener
// bound to another device takes no local connection). Where netlink cannot
// answer (or with diagnostics false), /proc/net/tcp and tcp6, which count
// only what they can prove: a connection to the end finds out whether the
// process's own user's sockets there take it at all.
std::shared_ptr<listener_lookup> make_listener_lookup(bool diagnostics = true);

// In the text of /proc/net/tcp or /proc/net/tcp6: the uid of the open
// socket whose own end is `client` and whose peer is `server` (IPv4
// endpoints only in tcp, IPv6 ones, v4-mapped included, only in tcp6).
std::optional<uid_t> find_socket_owner(std::string_view table, const socket_owner_lookup::endpoint& client,
                                       const socket_owner_lookup::endpoint& server);

// In the same text: the uid of the socket at `server` that took the
// connection from `client` (accepted or waiting to be), whose uid is its
// listener's; nullopt when there is none.
std::optional<uid_t> find_accepting_owner(std::string_view table, const socket_owner_lookup::endpoint& server,
                                          const socket_owner_lookup::endpoint& client);

// In the same text: the uid of the sockets listening on local's port at its
// address or its family's wildcard, on any device (IPv4 endpoints only in
// tcp, IPv6 ones, v4-mapped included, only in tcp6); several_owners when
// they belong to several users.
std::optional<uid_t> find_listener_owner(std::string_view table, const listener_lookup::endpoint& local);

// Admits the connections whose client socket belongs to the service's own
// user. For the accepting thread alone.
class peer_check {
public:
    peer_check(std::unique_ptr<socket_owner_lookup> lookup, uid_t own_uid, std::shared_ptr<cutl::log_channel> log);

    // False for a peer of another user or of no known owner; each such user
    // (and the unknown owner) is logged once.
    bool admit(const socket_owner_lookup::endpoint& local, const socket_owner_lookup::endpoint& remote);

private:
    std::unique_ptr<socket_owner_lookup> lookup_;
    uid_t own_;
    std::shared_ptr<cutl::log_channel> log_;
    std::set<uid_t> logged_;
    bool unknown_logged_ = false;
};

}  // namespace media::remoting
