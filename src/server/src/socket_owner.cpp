#include <server/socket_owner.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <cutl/per_thread.hpp>
#include <cutl/unique_fd.hpp>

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

// A row of a kernel table split into its first ten fields ("sl
// local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
// timeout inode"); false for a shorter one.
using row_fields = std::string_view[10];

bool split_row(std::string_view line, row_fields& fields)
{
    std::size_t count = 0;
    while (count < std::size(fields)) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string_view::npos) break;
        line.remove_prefix(first);
        const auto last = line.find(' ');
        fields[count++] = line.substr(0, last);
        line = last == std::string_view::npos ? std::string_view() : line.substr(last);
    }
    return count == std::size(fields);
}

// Each line of the text until visit returns true; true then.
template <typename Visit>
bool each_line(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (visit(line)) return true;
    }
    return false;
}

// The rows of a table's text, shorter ones skipped, until visit returns true.
template <typename Visit>
bool each_row(std::string_view table, Visit visit)
{
    return each_line(table, [&](std::string_view line) {
        row_fields fields;
        return split_row(line, fields) && visit(fields);
    });
}

// The lines of a kernel table, read a piece at a time, until visit returns
// true: the table grows with the machine's connections (another user can
// leave tens of thousands in TIME_WAIT), and a search that has found what it
// looks for reads no further.
template <typename Visit>
void each_table_line(const char* path, Visit visit)
{
    const cutl::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return;
    constexpr std::size_t piece = 64 * 1024;
    std::string text;  // the lines not yet visited
    for (;;) {
        const std::size_t kept = text.size();
        text.resize(kept + piece);
        ssize_t got = -1;
        do {
            got = ::read(fd.get(), text.data() + kept, piece);
        } while (got < 0 && errno == EINTR);
        text.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got <= 0) break;
        const auto end = text.rfind('\n');
        if (end == std::string::npos) continue;
        if (each_line(std::string_view(text).substr(0, end), visit)) return;
        text.erase(0, end + 1);
    }
    each_line(text, visit);
}

template <typename Visit>
void each_table_row(const char* path, Visit visit)
{
    each_table_line(path, [&](std::string_view line) {
        row_fields fields;
        return split_row(line, fields) && visit(fields);
    });
}

bool read_number(std::string_view text, unsigned long& value)
{
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && stop == text.data() + text.size();
}

// The uid of a row's socket, whether or not a process holds it.
std::optional<uid_t> row_uid(const row_fields& fields)
{
    unsigned long uid = 0;
    if (!read_number(fields[7], uid)) return std::nullopt;
    return static_cast<uid_t>(uid);
}

// The uid of a row's socket; nullopt for one that no process holds.
std::optional<uid_t> row_owner(const row_fields& fields)
{
    unsigned long inode = 0;
    if (!read_number(fields[9], inode) || inode == 0) return std::nullopt;
    return row_uid(fields);
}

// The uid of the socket whose own end is `client` and whose peer is
// `server`, among the rows that rows(visit) hands to visit.
template <typename Rows>
std::optional<uid_t> socket_owner_in(Rows rows, const endpoint& client, const endpoint& server)
{
    const std::string local = table_text(client);
    const std::string remote = table_text(server);
    std::optional<uid_t> found;
    rows([&](const row_fields& fields) {
        if (fields[1] != local || fields[2] != remote) return false;
        found = row_owner(fields);
        return true;
    });
    return found;
}

// Whether the row is the socket that took a connection from `client` at
// `server` (both as the table writes them): established (01), or still half
// open (03, a listener's request). Not yet accepted, no process holds it
// (inode 0), and its uid is its listener's.
bool is_accepting_row(const row_fields& fields, std::string_view server, std::string_view client)
{
    return fields[1] == server && fields[2] == client && (fields[3] == "01" || fields[3] == "03");
}

constexpr std::string_view listening = "0A";

// The rows of a table up to its first connection: the kernel lists its
// listening sockets first (with their half-open requests, in kernels before
// 4.4), then the others, which are many more.
std::string listening_rows(const char* path)
{
    std::string rows;
    bool header = true;
    each_table_line(path, [&](std::string_view line) {
        row_fields fields;
        if (!std::exchange(header, false) && split_row(line, fields) && fields[3] != listening && fields[3] != "03")
            return true;
        rows += line;
        rows += '\n';
        return false;
    });
    return rows;
}

// Every local connection comes in through the loopback device, whose index
// is 1 in every network namespace. Naming it finds the sockets bound to it
// (SO_BINDTODEVICE, which any user may set since Linux 5.7) beside the
// unbound ones; a lookup that names no device finds only the unbound ones.
constexpr unsigned loopback_device = 1;

// One socket asked of the kernel by its two ends, as the loopback device
// delivers their packets.
struct diag_query {
    endpoint own;
    // With port 0: the listener that a connection to `own` would reach.
    endpoint peer;
};

struct diag_answer {
    std::optional<inet_diag_msg> socket;
    // Without a socket: the kernel's error (ENOENT: no such socket, or no
    // diagnostics for the family in this kernel), or EIO when netlink could
    // not answer.
    int error = EIO;
};

// A netlink socket of the kernel's socket diagnostics, for one thread at a
// time.
class diag_channel {
public:
    // The most queries of one exchange.
    static constexpr std::size_t batch = 2;

    diag_channel() = default;
    diag_channel(const diag_channel&) = delete;
    diag_channel& operator=(const diag_channel&) = delete;
    ~diag_channel()
    {
        if (fd_ >= 0) ::close(fd_);
    }

    // Up to `batch` queries in one exchange: the system calls cost more
    // than the kernel's lookups.
    void ask(std::span<const diag_query> queries, std::span<diag_answer> answers);
    // Whether the kernel has TCP diagnostics for the family, so that its
    // ENOENT means that there is no such socket.
    bool knows(const endpoint& own);

private:
    bool open();
    // Sends the requests in one message and hands each part of a reply to
    // take(index of its request, type, data, size), which returns true on
    // the request's last part; false when a request got no complete reply.
    template <typename Take>
    bool exchange(std::span<const inet_diag_req_v2> requests, std::uint16_t flags, Take take);

    int fd_ = -1;
    bool unusable_ = false;
    std::uint32_t sequence_ = 0;
    std::optional<bool> knows_v4_, knows_v6_;
};

bool diag_channel::open()
{
    if (fd_ >= 0) return true;
    if (unusable_) return false;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
        unusable_ = true;
        return false;
    }
    // The kernel answers while it takes the query; this only bounds a surprise.
    timeval wait{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return true;
}

template <typename Take>
bool diag_channel::exchange(std::span<const inet_diag_req_v2> requests, std::uint16_t flags, Take take)
{
    const std::size_t count = requests.size();
    if (count == 0 || count > batch || !open()) return false;
    struct message {
        nlmsghdr header;
        inet_diag_req_v2 request;
    };
    static_assert(sizeof(message) == NLMSG_ALIGN(sizeof(message)));
    message queries[batch]{};
    const std::uint32_t first = sequence_ + 1;
    for (std::size_t i = 0; i < count; ++i) {
        auto& query = queries[i];
        query.header.nlmsg_len = sizeof query;
        query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        query.header.nlmsg_flags = NLM_F_REQUEST | flags;
        query.header.nlmsg_seq = ++sequence_;
        query.request = requests[i];
        query.request.sdiag_protocol = IPPROTO_TCP;
        query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const auto length = sizeof(message) * count;
    ssize_t sent = -1;
    do {
        sent = ::sendto(fd_, queries, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(length)) return false;

    // Each reply is a datagram of its own; those queued come in one call.
    alignas(nlmsghdr) char replies[batch][8192];
    iovec parts[batch];
    mmsghdr received[batch];
    bool answered[batch] = {};
    std::size_t left = count;
    while (left > 0) {
        for (std::size_t i = 0; i < count; ++i) {
            parts[i] = {replies[i], sizeof replies[i]};
            received[i] = {};
            received[i].msg_hdr.msg_iov = &parts[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
        int got = -1;
        do {
            got = ::recvmmsg(fd_, received, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        for (int d = 0; d < got; ++d) {
            const char* reply = replies[d];
            const std::size_t size = received[d].msg_len;
            std::size_t at = 0;
            while (at + sizeof(nlmsghdr) <= size) {
                nlmsghdr header;
                std::memcpy(&header, reply + at, sizeof header);
                if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) break;
                const char* data = reply + at + NLMSG_HDRLEN;
                const std::size_t data_size = header.nlmsg_len - NLMSG_HDRLEN;
                at += NLMSG_ALIGN(header.nlmsg_len);
                // A reply to an earlier query that gave up waiting is skipped.
                const std::size_t index = header.nlmsg_seq - first;
                if (index >= count || answered[index]) continue;
                if (take(index, header.nlmsg_type, data, data_size)) {
                    answered[index] = true;
                    --left;
                }
            }
        }
    }
    return true;
}

// The error code of an NLMSG_ERROR or NLMSG_DONE part (0 without one).
int reply_error(std::uint16_t type, const char* data, std::size_t size)
{
    int code = 0;
    if (type == NLMSG_ERROR && size >= sizeof(nlmsgerr)) {
        nlmsgerr error;
        std::memcpy(&error, data, sizeof error);
        code = error.error;
    } else if (type == NLMSG_DONE && size >= sizeof code) {
        std::memcpy(&code, data, sizeof code);
    }
    return code < 0 ? -code : code;
}

void diag_channel::ask(std::span<const diag_query> queries, std::span<diag_answer> answers)
{
    inet_diag_req_v2 requests[batch]{};
    const std::size_t count = std::min(queries.size(), batch);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [own, peer] = queries[i];
        auto& request = requests[i];
        request.sdiag_family = own.address().is_v4() ? AF_INET : AF_INET6;
        request.idiag_states = ~0u;
        request.id.idiag_sport = htons(own.port());
        request.id.idiag_dport = htons(peer.port());
        request.id.idiag_if = loopback_device;
        copy_address(own.address(), request.id.idiag_src);
        copy_address(peer.address(), request.id.idiag_dst);
        answers[i] = {};
    }
    exchange({requests, count}, 0, [&](std::size_t i, std::uint16_t type, const char* data, std::size_t size) {
        if (type == SOCK_DIAG_BY_FAMILY && size >= sizeof(inet_diag_msg)) {
            answers[i].socket.emplace();
            std::memcpy(&*answers[i].socket, data, sizeof(inet_diag_msg));
            return true;
        }
        if (type != NLMSG_ERROR) return false;
        if (const int code = reply_error(type, data, size)) answers[i].error = code;
        return true;
    });
}

bool diag_channel::knows(const endpoint& own)
{
    auto& known = own.address().is_v4() ? knows_v4_ : knows_v6_;
    if (known) return *known;
    // A dump of no state costs the kernel nothing, and fails where the
    // family has no diagnostics.
    inet_diag_req_v2 request{};
    request.sdiag_family = own.address().is_v4() ? AF_INET : AF_INET6;
    request.idiag_states = 0;
    bool done = false;
    const bool replied =
        exchange({&request, 1}, NLM_F_DUMP, [&](std::size_t, std::uint16_t type, const char* data, std::size_t size) {
            if (type != NLMSG_DONE && type != NLMSG_ERROR) return false;
            done = type == NLMSG_DONE && reply_error(type, data, size) == 0;
            return true;
        });
    // No reply says nothing of the kernel: asked again next time.
    if (replied) known = done;
    return done;
}

// A socket that no process holds any more (closed, or in TIME_WAIT) is
// reported with uid 0: its owner is unknown.
std::optional<uid_t> known_owner(const inet_diag_msg& found)
{
    if (found.idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(found.idiag_uid);
}

class kernel_socket_owner : public socket_owner_lookup {
public:
    std::optional<uid_t> owner(const endpoint& local, const endpoint& remote) override
    {
        const endpoint server = plain(local);
        const endpoint client = plain(remote);
        if (client.address().is_v4() != server.address().is_v4()) return std::nullopt;
        // No socket found (ENOENT) may also mean no diagnostics for the
        // family in this kernel, or a client socket of the other family:
        // /proc is asked then, as after any other failure.
        const diag_query query{client, server};
        diag_answer answer;
        channel_.ask({&query, 1}, {&answer, 1});
        if (answer.socket) return known_owner(*answer.socket);
        if (client.address().is_v6()) return from_table("/proc/net/tcp6", client, server);
        if (const auto v4 = from_table("/proc/net/tcp", client, server)) return v4;
        // An IPv6 client socket that reached an IPv4 address.
        return from_table("/proc/net/tcp6", mapped(client), mapped(server));
    }

private:
    static std::optional<uid_t> from_table(const char* path, const endpoint& client, const endpoint& server)
    {
        return socket_owner_in([&](auto visit) { each_table_row(path, visit); }, client, server);
    }

    diag_channel channel_;
};

// A connection on the loopback device is answered at once by the kernel,
// whatever the listening process does; this only bounds a full backlog,
// whose dropped connection would be tried again after a second.
constexpr int connect_wait_ms = 50;

// A connection made to find out who takes connections at an end, closed
// without a byte sent: a page server reads the end of an empty request.
struct proving_connection {
    enum class outcome : unsigned char { waiting, refused, taken, failed };

    proving_connection(std::size_t of_index, const endpoint& end) : index(of_index), to(end)
    {
        fd.reset(::socket(to.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return;
        if (::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())) == 0) {
            answered(0);
            return;
        }
        if (errno != EINPROGRESS) answered(errno);
        else state = outcome::waiting;
    }

    void answered(int error)
    {
        state = error == 0 ? outcome::taken : error == ECONNREFUSED ? outcome::refused : outcome::failed;
        if (state != outcome::taken) return;
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 || size > from.capacity()) {
            state = outcome::failed;
            return;
        }
        std::memcpy(from.data(), &address, size);
        from.resize(size);
        from = plain(from);
    }

    std::size_t index;
    endpoint to;
    cutl::unique_fd fd;
    outcome state = outcome::failed;
    endpoint from;
    // The uid of the socket that accepted it, read while it is still open,
    // so that it names the socket that took this very connection, whoever
    // listened when the tables were read.
    std::optional<uid_t> taken_by;
};

// Waits for the connections still waiting, all at once, for a bounded time.
void wait_for(std::deque<proving_connection>& proofs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_wait_ms);
    for (;;) {
        std::vector<pollfd> waits;
        for (const auto& p : proofs)
            if (p.state == proving_connection::outcome::waiting) waits.push_back({p.fd.get(), POLLOUT, 0});
        if (waits.empty()) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        const int ready = left > 0 ? ::poll(waits.data(), waits.size(), static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        for (auto& p : proofs) {
            if (p.state != proving_connection::outcome::waiting) continue;
            const auto at = std::find_if(waits.begin(), waits.end(), [&](const pollfd& w) { return w.fd == p.fd.get(); });
            if (ready <= 0) {
                p.state = proving_connection::outcome::failed;  // no answer in time
                continue;
            }
            if (at->revents == 0) continue;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(p.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            p.answered(error);
        }
    }
}

// Who took each connection, each table read once for all of them.
void find_acceptors(std::deque<proving_connection>& proofs)
{
    struct sought {
        proving_connection* proof;
        std::string server, client;
    };
    std::vector<sought> v4, v6;
    for (auto& p : proofs) {
        if (p.state != proving_connection::outcome::taken) continue;
        auto& list = p.to.address().is_v4() ? v4 : v6;
        list.push_back({&p, table_text(p.to), table_text(p.from)});
    }
    const auto search = [](const char* path, std::vector<sought>& list) {
        std::size_t left = list.size();
        if (left == 0) return;
        each_table_row(path, [&](const row_fields& fields) {
            for (auto& s : list) {
                if (s.proof->taken_by || !is_accepting_row(fields, s.server, s.client)) continue;
                s.proof->taken_by = row_uid(fields);
                --left;
            }
            return left == 0;
        });
    };
    search("/proc/net/tcp", v4);
    // An IPv6 wildcard socket that took an IPv4 connection.
    for (auto& s : v4) {
        if (s.proof->taken_by) continue;
        v6.push_back({s.proof, table_text(mapped(s.proof->to)), table_text(mapped(s.proof->from))});
    }
    search("/proc/net/tcp6", v6);
}

class kernel_listener_lookup : public listener_lookup {
public:
    explicit kernel_listener_lookup(bool diagnostics) : diagnostics_(diagnostics) {}

    void owners(std::span<const endpoint> locals, std::span<listener_found> found) override
    {
        if (!diagnostics_) return from_tables(locals, found);
        // The threads ask at once; each has its own channel.
        static cutl::per_thread<diag_channel> channels;
        diag_channel& channel = channels.get();
        // Those the kernel leaves open are found in the tables together.
        std::vector<std::size_t> open;
        for (std::size_t at = 0; at < locals.size(); at += diag_channel::batch) {
            const std::size_t count = std::min(diag_channel::batch, locals.size() - at);
            diag_query queries[diag_channel::batch];
            diag_answer answers[diag_channel::batch];
            // A connection from the same address: the established sockets
            // have no peer port 0, so the kernel names the listener.
            for (std::size_t i = 0; i < count; ++i) {
                const endpoint local = plain(locals[at + i]);
                queries[i] = {local, endpoint(local.address(), 0)};
            }
            channel.ask({queries, count}, {answers, count});
            for (std::size_t i = 0; i < count; ++i)
                if (!judged(channel, queries[i].own, answers[i], found[at + i])) open.push_back(at + i);
        }
        if (open.empty()) return;
        std::vector<endpoint> asked;
        for (const auto i : open) asked.push_back(locals[i]);
        std::vector<listener_found> read(asked.size());
        from_tables(asked, read);
        for (std::size_t i = 0; i < open.size(); ++i) found[open[i]] = read[i];
    }

private:
    // False where the tables are to tell.
    static bool judged(diag_channel& channel, const endpoint& local, const diag_answer& answer, listener_found& found)
    {
        if (answer.socket) {
            // Anything else is a socket connected to port 0; the tables
            // tell who listens.
            if (answer.socket->idiag_state != TCP_LISTEN) return false;
            found = {known_owner(*answer.socket)};
            return true;
        }
        if (answer.error != ENOENT || !channel.knows(local)) return false;
        found = {};
        return true;
    }

    // Each table is read once for the listeners of every end asked, and once
    // for the connections made to prove them.
    static void from_tables(std::span<const endpoint> locals, std::span<listener_found> found)
    {
        using source = listener_found::source;
        std::optional<std::string> v4, v6;
        const auto rows = [](std::optional<std::string>& kept, const char* path) -> std::string_view {
            if (!kept) kept = listening_rows(path);
            return *kept;
        };
        std::deque<proving_connection> proofs;
        for (std::size_t i = 0; i < locals.size(); ++i) {
            const endpoint local = plain(locals[i]);
            // IPv6 sockets on the wildcard or a v4-mapped address take IPv4
            // connections too.
            const std::optional<uid_t> listed =
                local.address().is_v6()
                    ? find_listener_owner(rows(v6, "/proc/net/tcp6"), local)
                    : joined(find_listener_owner(rows(v4, "/proc/net/tcp"), local),
                             find_listener_owner(rows(v6, "/proc/net/tcp6"), mapped(local)));
            // Every listener that could take the connection is counted, so
            // another user named may take it; the process's own user's
            // sockets may all be IPv6-only or bound to another device, which
            // a connection there finds out. Another user's server is not
            // connected to.
            if (!listed || *listed != ::geteuid()) {
                found[i] = {listed, source::tables};
                continue;
            }
            proofs.emplace_back(i, local);
        }
        if (proofs.empty()) return;
        wait_for(proofs);
        find_acceptors(proofs);
        for (const auto& p : proofs) {
            switch (p.state) {
            case proving_connection::outcome::refused:
                found[p.index] = {std::nullopt, source::tables_refused};
                break;
            case proving_connection::outcome::taken:
                found[p.index] = p.taken_by ? listener_found{p.taken_by, source::tables}
                                            : listener_found{std::nullopt, source::tables_unanswered};
                break;
            case proving_connection::outcome::waiting:
            case proving_connection::outcome::failed:
                found[p.index] = {std::nullopt, source::tables_unanswered};
                break;
            }
        }
    }

    static std::optional<uid_t> joined(std::optional<uid_t> a, std::optional<uid_t> b)
    {
        if (!a) return b;
        if (!b || *a == *b) return a;
        return several_owners;
    }

    bool diagnostics_;
};

}  // namespace

std::unique_ptr<socket_owner_lookup> make_socket_owner_lookup() { return std::make_unique<kernel_socket_owner>(); }

std::shared_ptr<listener_lookup> make_listener_lookup(bool diagnostics)
{
    return std::make_shared<kernel_listener_lookup>(diagnostics);
}

std::optional<uid_t> find_socket_owner(std::string_view table, const endpoint& client, const endpoint& server)
{
    return socket_owner_in([&](auto visit) { each_row(table, visit); }, client, server);
}

std::optional<uid_t> find_accepting_owner(std::string_view table, const endpoint& server, const endpoint& client)
{
    const std::string local = table_text(server);
    const std::string remote = table_text(client);
    std::optional<uid_t> found;
    each_row(table, [&](const row_fields& fields) {
        if (!is_accepting_row(fields, local, remote)) return false;
        found = row_uid(fields);
        return true;
    });
    return found;
}

std::optional<uid_t> find_listener_owner(std::string_view table, const endpoint& local)
{
    // The table tells neither the device that a socket is bound to nor
    // whether an IPv6 wildcard takes IPv4: every socket that may take the
    // connection counts.
    const auto at = [&](const ip::address& address) { return table_text(endpoint(address, local.port())); };
    const auto address = local.address();
    std::string places[3] = {
        at(address), at(address.is_v4() ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any()))};
    std::size_t count = 2;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        places[count++] = at(ip::make_address_v6(ip::v4_mapped, ip::address_v4::any()));
    std::optional<uid_t> found;
    each_row(table, [&](const row_fields& fields) {
        if (fields[3] != listening || std::find(places, places + count, fields[1]) == places + count) return false;
        const auto owner = row_owner(fields);
        if (owner && found && *owner != *found) {
            found = several_owners;
            return true;
        }
        if (owner) found = owner;
        return false;
    });
    return found;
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
