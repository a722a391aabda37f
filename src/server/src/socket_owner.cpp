#include <server/socket_owner.hpp>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace media::remoting {

namespace {

using endpoint = socket_owner_lookup::endpoint;
namespace ip = boost::asio::ip;

// A v4-mapped IPv6 endpoint (a dual-stack socket's IPv4 client) as the IPv4
// one it stands for.
endpoint plain(const endpoint& e)
{
    const auto address = e.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return endpoint(ip::make_address_v4(ip::v4_mapped, address.to_v6()), e.port());
    return e;
}

endpoint mapped(const endpoint& e)
{
    return endpoint(ip::make_address_v6(ip::v4_mapped, e.address().to_v4()), e.port());
}

// The address as the kernel's tables write it: each 32-bit word in the
// machine's byte order, in hexadecimal, then ":" and the port.
std::string table_text(const endpoint& e)
{
    std::string text;
    char word_text[16];
    const auto append_words = [&](const unsigned char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; i += 4) {
            std::uint32_t word = 0;
            std::memcpy(&word, bytes + i, 4);
            std::snprintf(word_text, sizeof word_text, "%08X", word);
            text += word_text;
        }
    };
    if (e.address().is_v4()) {
        const auto bytes = e.address().to_v4().to_bytes();
        append_words(bytes.data(), bytes.size());
    } else {
        const auto bytes = e.address().to_v6().to_bytes();
        append_words(bytes.data(), bytes.size());
    }
    std::snprintf(word_text, sizeof word_text, ":%04X", static_cast<unsigned>(e.port()));
    return text + word_text;
}

template <std::size_t N>
void copy_address(const ip::address& address, __be32 (&words)[N])
{
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(words, bytes.data(), bytes.size());
    }
}

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class kernel_socket_owner : public socket_owner_lookup {
public:
    ~kernel_socket_owner() override
    {
        if (fd_ >= 0) ::close(fd_);
    }

    std::optional<uid_t> owner(const endpoint& local, const endpoint& remote) override
    {
        const endpoint server = plain(local);
        const endpoint client = plain(remote);
        if (client.address().is_v4() != server.address().is_v4()) return std::nullopt;
        bool answered = false;
        const auto found = ask_kernel(client, server, answered);
        if (answered) return found;
        if (client.address().is_v6()) return find_socket_owner(read_file("/proc/net/tcp6"), client, server);
        if (const auto v4 = find_socket_owner(read_file("/proc/net/tcp"), client, server)) return v4;
        // An IPv6 client socket that reached an IPv4 address.
        return find_socket_owner(read_file("/proc/net/tcp6"), mapped(client), mapped(server));
    }

private:
    // answered is false when netlink could not answer, whatever the reason.
    std::optional<uid_t> ask_kernel(const endpoint& client, const endpoint& server, bool& answered);

    int fd_ = -1;
    bool unusable_ = false;
    std::uint32_t sequence_ = 0;
};

std::optional<uid_t> kernel_socket_owner::ask_kernel(const endpoint& client, const endpoint& server, bool& answered)
{
    answered = false;
    if (unusable_) return std::nullopt;
    if (fd_ < 0) {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) {
            unusable_ = true;
            return std::nullopt;
        }
        // The kernel answers while it takes the query; this only bounds a surprise.
        timeval wait{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = ++sequence_;
    auto& request = query.request;
    request.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    // The client's socket: its own end is the accepted socket's peer.
    request.id.idiag_sport = htons(client.port());
    request.id.idiag_dport = htons(server.port());
    copy_address(client.address(), request.id.idiag_src);
    copy_address(server.address(), request.id.idiag_dst);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd_, &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof query)) return std::nullopt;

    alignas(nlmsghdr) char reply[8192];
    for (;;) {
        ssize_t got = -1;
        do {
            got = ::recv(fd_, reply, sizeof reply, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return std::nullopt;
        std::size_t at = 0;
        const auto size = static_cast<std::size_t>(got);
        while (at + sizeof(nlmsghdr) <= size) {
            nlmsghdr header;
            std::memcpy(&header, reply + at, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) break;
            const char* data = reply + at + NLMSG_HDRLEN;
            const std::size_t data_size = header.nlmsg_len - NLMSG_HDRLEN;
            at += NLMSG_ALIGN(header.nlmsg_len);
            // A reply to an earlier query that gave up waiting is skipped.
            if (header.nlmsg_seq != sequence_) continue;
            // No socket found (ENOENT) may also mean no diagnostics for the
            // family in this kernel, or a client socket of the other family:
            // /proc is asked then, as after any other failure.
            if (header.nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && data_size >= sizeof(inet_diag_msg)) {
                inet_diag_msg found;
                std::memcpy(&found, data, sizeof found);
                answered = true;
                // A socket that no process holds any more (closed, or in
                // TIME_WAIT) is reported with uid 0: its owner is unknown.
                if (found.idiag_inode == 0) return std::nullopt;
                return static_cast<uid_t>(found.idiag_uid);
            }
        }
    }
}

}  // namespace

std::unique_ptr<socket_owner_lookup> make_socket_owner_lookup() { return std::make_unique<kernel_socket_owner>(); }

std::optional<uid_t> find_socket_owner(std::string_view table, const endpoint& client, const endpoint& server)
{
    const std::string local = table_text(client);
    const std::string remote = table_text(server);
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    while (!table.empty()) {
        const auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        std::string_view fields[10];
        std::size_t count = 0;
        while (count < std::size(fields)) {
            const auto first = line.find_first_not_of(' ');
            if (first == std::string_view::npos) break;
            line.remove_prefix(first);
            const auto last = line.find(' ');
            fields[count++] = line.substr(0, last);
            line = last == std::string_view::npos ? std::string_view() : line.substr(last);
        }
        if (count < std::size(fields) || fields[1] != local || fields[2] != remote) continue;
        unsigned long uid = 0;
        unsigned long inode = 0;
        const auto read = [](std::string_view text, unsigned long& value) {
            const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            return error == std::errc() && stop == text.data() + text.size();
        };
        if (!read(fields[7], uid) || !read(fields[9], inode) || inode == 0) return std::nullopt;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

peer_check::peer_check(std::unique_ptr<socket_owner_lookup> lookup, uid_t own_uid,
                       std::shared_ptr<cutl::log_channel> log)
    : lookup_(std::move(lookup)), own_(own_uid), log_(std::move(log))
{
}

bool peer_check::admit(const socket_owner_lookup::endpoint& local, const socket_owner_lookup::endpoint& remote)
{
    const auto owner = lookup_ ? lookup_->owner(local, remote) : std::nullopt;
    if (owner && *owner == own_) return true;
    if (owner) {
        if (logged_.insert(*owner).second)
            CUTL_LOG(log_, cutl::log_level::warning)
                << "refused connection of uid " << *owner << " (the service's user is uid " << own_ << ")";
    } else if (!std::exchange(unknown_logged_, true)) {
        CUTL_LOG(log_, cutl::log_level::warning)
            << "refused connection from " << remote.address().to_string() << ":" << remote.port()
            << ": no open socket of this machine has its end";
    }
    return false;
}

}  // namespace media::remoting
