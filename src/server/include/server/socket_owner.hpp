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

// Who owns the socket listening where a connection to a local address and
// port would arrive: a socket bound to that address or to its family's
// wildcard (an IPv6 wildcard that takes IPv4 too). Any page of the machine's
// loopback can be served by another user's process, so the owner's browser
// may hold pages that the service must not serve.
class listener_lookup {
public:
    using endpoint = boost::asio::ip::tcp::endpoint;

    listener_lookup() = default;
    listener_lookup(const listener_lookup&) = delete;
    listener_lookup& operator=(const listener_lookup&) = delete;
    virtual ~listener_lookup() = default;

    // For each local end, the owner's uid, asked anew each time; nullopt
    // where nothing listens. The spans have the same size. From any thread.
    virtual void owners(std::span<const endpoint> locals, std::span<std::optional<uid_t>> found) = 0;

    std::optional<uid_t> owner(const endpoint& local)
    {
        std::optional<uid_t> found;
        owners({&local, 1}, {&found, 1});
        return found;
    }
};

// The kernel's socket diagnostics over netlink, one exact query for each
// local end (the socket the kernel would hand a connection to), all in one
// exchange on a netlink socket of the calling thread; /proc/net/tcp and
// tcp6 when netlink cannot answer.
std::shared_ptr<listener_lookup> make_listener_lookup();

// In the text of /proc/net/tcp or /proc/net/tcp6: the uid of the open
// socket whose own end is `client` and whose peer is `server` (IPv4
// endpoints only in tcp, IPv6 ones, v4-mapped included, only in tcp6).
std::optional<uid_t> find_socket_owner(std::string_view table, const socket_owner_lookup::endpoint& client,
                                       const socket_owner_lookup::endpoint& server);

// In the same text: the uid of the listening socket bound to local's port
// and address, else of the one bound to that port and its family's wildcard
// (IPv4 endpoints only in tcp, IPv6 ones, v4-mapped included, only in tcp6).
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
