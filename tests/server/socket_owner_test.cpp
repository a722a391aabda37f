#include <server/socket_owner.hpp>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

using namespace media::remoting;
namespace ip = boost::asio::ip;
using tcp = ip::tcp;

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One accepted connection on a listening socket of the given address.
struct connection_pair {
    explicit connection_pair(const char* listen_on, const char* connect_to)
    {
        const auto address = ip::make_address(listen_on);
        acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6());
        if (address.is_v6()) acceptor.set_option(ip::v6_only(false));
        acceptor.bind(tcp::endpoint(address, 0));
        acceptor.listen();
        client.connect(tcp::endpoint(ip::make_address(connect_to), acceptor.local_endpoint().port()));
        acceptor.accept(accepted);
    }

    boost::asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket client{io};
    tcp::socket accepted{io};
};

// A socket listening on a free port of the address; IPv6-only or not, and
// bound to the device when one is named, which any user may ask since
// Linux 5.7. Closed when the binding fails.
// A device other than loopback, for a listener bound to it alone; empty on
// a machine (or in a namespace) that has none.
std::string other_device()
{
    std::string name;
    if (auto* const list = ::if_nameindex()) {
        for (auto* at = list; at->if_index != 0; ++at) {
            if (std::strcmp(at->if_name, "lo") != 0) {
                name = at->if_name;
                break;
            }
        }
        ::if_freenameindex(list);
    }
    return name;
}

void listen_on(tcp::acceptor& acceptor, const ip::address& address, bool v6_only, const char* device)
{
    acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6());
    if (address.is_v6()) acceptor.set_option(ip::v6_only(v6_only));
    if (*device &&
        ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, std::strlen(device)) != 0) {
        ADD_FAILURE() << device << ": " << std::strerror(errno);
        acceptor.close();
        return;
    }
    acceptor.bind(tcp::endpoint(address, 0));
    acceptor.listen();
}

TEST(SocketOwner, TheKernelNamesTheOwnerOfTheClientsSocket)
{
    // IPv4, an IPv4 client of a dual-stack socket (v4-mapped ends), IPv6.
    const std::pair<const char*, const char*> rows[] = {{"127.0.0.1", "127.0.0.1"}, {"::", "127.0.0.1"}, {"::1", "::1"}};
    auto lookup = make_socket_owner_lookup();
    for (const auto& [listen_on, connect_to] : rows) {
        connection_pair pair(listen_on, connect_to);
        const auto local = pair.accepted.local_endpoint();
        const auto remote = pair.accepted.remote_endpoint();
        EXPECT_EQ(lookup->owner(local, remote), ::geteuid()) << listen_on;
        EXPECT_EQ(lookup->owner(local, tcp::endpoint(remote.address(), 1)), std::nullopt) << "no such client";
        // The kernel's text tables say the same, in their own byte order.
        const bool v4 = pair.client.local_endpoint().address().is_v4();
        EXPECT_EQ(find_socket_owner(read_file(v4 ? "/proc/net/tcp" : "/proc/net/tcp6"), pair.client.local_endpoint(),
                                    pair.client.remote_endpoint()),
                  ::geteuid())
            << listen_on;
        // Once the client has closed its socket its owner is no longer known.
        pair.client.close();
        EXPECT_EQ(lookup->owner(local, remote), std::nullopt) << listen_on;
    }
}

TEST(SocketOwner, TextTablesAreReadByBothEndsAndAnOpenSocket)
{
    // 127.0.0.1:40000 to 127.0.0.1:8032 of uid 1000, and its TIME_WAIT
    // twin seen the other way round, as /proc/net/tcp writes them.
    const std::string tcp4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F60 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 0 100 0 0 10 0\n"
        "   1: 0100007F:9C40 0100007F:1F60 01 00000000:00000000 00:00000000 00000000  1000        0 2222 1 0 20 4 30 10 -1\n"
        "   2: 0100007F:1F60 0100007F:9C41 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
        "   3: 0100007F:1F60 0100007F:9C43 01 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 20 4 30 10 -1\n"
        "   4: 0100007F:1F60 0100007F:9C44 03 00000000:00000000 01:00000064 00000000  1001        0 0 1 0\n";
    const tcp::endpoint server(ip::make_address("127.0.0.1"), 8032);
    const tcp::endpoint client(ip::make_address("127.0.0.1"), 40000);
    const tcp::endpoint gone(ip::make_address("127.0.0.1"), 40001);
    EXPECT_EQ(find_socket_owner(tcp4, client, server), 1000u);
    EXPECT_EQ(find_socket_owner(tcp4, server, client), std::nullopt);
    EXPECT_EQ(find_socket_owner(tcp4, server, gone), std::nullopt) << "a socket no process holds";
    EXPECT_EQ(find_socket_owner(tcp4, tcp::endpoint(client.address(), 40002), server), std::nullopt);
    EXPECT_EQ(find_socket_owner("garbage\n\n0: 1 2 3", client, server), std::nullopt);

    // The socket that took a connection, before its server accepts it (no
    // inode yet) or still half open: its uid is its listener's.
    const tcp::endpoint waiting(ip::make_address("127.0.0.1"), 40003);
    const tcp::endpoint half_open(ip::make_address("127.0.0.1"), 40004);
    EXPECT_EQ(find_socket_owner(tcp4, server, waiting), std::nullopt);
    EXPECT_EQ(find_accepting_owner(tcp4, server, waiting), 1000u);
    EXPECT_EQ(find_accepting_owner(tcp4, server, half_open), 1001u);
    EXPECT_EQ(find_accepting_owner(tcp4, server, gone), std::nullopt) << "a connection that has ended";
    EXPECT_EQ(find_accepting_owner(tcp4, waiting, server), std::nullopt) << "the connecting end";
}

TEST(ListenerLookup, TheKernelNamesWhoListensWhereAConnectionWouldArrive)
{
    // Without the kernel's diagnostics (tables), /proc/net/tcp and tcp6
    // list a socket that may take no connection to the address: they show
    // neither IPV6_V6ONLY nor a bound device. A connection there finds out.
    using source = listener_found::source;
    enum outcome {
        none,
        taken,
        // The tables list the user's socket for the address; it takes none.
        listed,
    };
    struct row {
        const char* listen_on;
        bool v6_only;
        const char* device;  // bound to it alone
        outcome on_v4;       // 127.0.0.1
        outcome on_v6;       // ::1
    };
    const std::string other = other_device();
    const row rows[] = {
        {"127.0.0.1", false, "", taken, none},  {"0.0.0.0", false, "", taken, none},
        {"::1", true, "", none, taken},         {"::", false, "", taken, taken},
        {"::", true, "", listed, taken},  // Node's listen('::') under bindv6only=1
        {"127.0.0.1", false, "lo", taken, none}, {"0.0.0.0", false, "lo", taken, none},
        {"::1", true, "lo", none, taken},       {"::", true, "lo", listed, taken},
        {"0.0.0.0", false, other.c_str(), listed, none}, {"::", false, other.c_str(), listed, listed},
    };
    const auto lookup = make_listener_lookup();
    const auto tables = make_listener_lookup(false);
    const auto v4 = ip::make_address("127.0.0.1");
    const auto v6 = ip::make_address("::1");
    const auto own = std::optional<uid_t>(::geteuid());
    for (const auto& r : rows) {
        if (r.device == other.c_str() && other.empty()) continue;
        boost::asio::io_context io;
        tcp::acceptor acceptor(io);
        const auto address = ip::make_address(r.listen_on);
        listen_on(acceptor, address, r.v6_only, r.device);
        if (!acceptor.is_open()) continue;
        const auto port = acceptor.local_endpoint().port();
        // Both addresses in one exchange, as for localhost, and each alone.
        const tcp::endpoint both[] = {tcp::endpoint(v4, port), tcp::endpoint(v6, port)};
        listener_found found[2];
        lookup->owners(both, found);
        listener_found read[2];
        tables->owners(both, read);
        for (int i = 0; i < 2; ++i) {
            const outcome expected = i == 0 ? r.on_v4 : r.on_v6;
            const std::string where =
                std::string(r.listen_on) + " " + r.device + " asked " + both[i].address().to_string();
            EXPECT_EQ(found[i].owner, expected == taken ? own : std::nullopt) << where;
            EXPECT_EQ(found[i].how, source::kernel) << where;
            EXPECT_EQ(lookup->owner(both[i]).owner, found[i].owner) << where;
            EXPECT_EQ(read[i].owner, found[i].owner) << where;
            EXPECT_EQ(read[i].how, expected == listed ? source::tables_refused : source::tables) << where;
        }
        // The kernel's text table of the socket's family lists it.
        const auto table = read_file(address.is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
        EXPECT_EQ(find_listener_owner(table, tcp::endpoint(address.is_v4() ? v4 : v6, port)), own) << r.listen_on;
    }

    // Connections stay on a port whose listener has gone: nobody listens.
    connection_pair pair("127.0.0.1", "127.0.0.1");
    const auto port = pair.acceptor.local_endpoint().port();
    EXPECT_EQ(lookup->owner(tcp::endpoint(v4, port)).owner, ::geteuid());
    pair.acceptor.close();
    EXPECT_EQ(lookup->owner(tcp::endpoint(v4, port)).owner, std::nullopt);
    EXPECT_EQ(tables->owner(tcp::endpoint(v4, port)).owner, std::nullopt);
    EXPECT_EQ(find_listener_owner(read_file("/proc/net/tcp"), tcp::endpoint(v4, port)), std::nullopt);
}

TEST(ListenerLookup, TextTablesNameTheListenersOfAnAddressAndItsWildcard)
{
    // As /proc/net/tcp writes them: 127.0.0.1:3000 of uid 1000, 0.0.0.0:4000
    // of 65534, a connection on 127.0.0.1:5000 whose listener has gone,
    // 127.0.0.2:6000, and on port 9000 127.0.0.1 of uid 1000 and 0.0.0.0 of
    // 65534, which the table shows when each is bound to a device of its own.
    const std::string tcp4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1111 1 0 100 0 0 10 0\n"
        "   1: 00000000:0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 2222 1 0 100 0 0 10 0\n"
        "   2: 0100007F:1388 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 3333 1 0 20 4 30 10 -1\n"
        "   3: 0200007F:1770 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4444 1 0 100 0 0 10 0\n"
        "   4: 0100007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4545 1 0 100 0 0 10 0\n"
        "   5: 00000000:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 4646 1 0 100 0 0 10 0\n";
    // ::1:3000, the wildcard :: on 6000 and ::ffff:127.0.0.1:8000, all of uid
    // 1000, and ::1:9000 twice, of uids 1000 and 65534 (two devices).
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 5555 1 0 100 0 0 10 0\n"
        "   1: 00000000000000000000000000000000:1770 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 6666 1 0 100 0 0 10 0\n"
        "   2: 0000000000000000FFFF00000100007F:1F40 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 7777 1 0 100 0 0 10 0\n"
        "   3: 00000000000000000000000001000000:2328 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000  1000        0 8888 1 0 100 0 0 10 0\n"
        "   4: 00000000000000000000000001000000:2328 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000 65534        0 9999 1 0 100 0 0 10 0\n";
    const auto at = [](const char* address, unsigned short port) {
        return tcp::endpoint(ip::make_address(address), port);
    };
    struct row {
        const std::string& table;
        tcp::endpoint local;
        std::optional<uid_t> owner;
    };
    const row rows[] = {
        {tcp4, at("127.0.0.1", 3000), 1000},       {tcp4, at("127.0.0.1", 4000), 65534},
        {tcp4, at("127.0.0.1", 5000), std::nullopt}, {tcp4, at("127.0.0.1", 6000), std::nullopt},
        {tcp4, at("127.0.0.1", 7000), std::nullopt}, {tcp6, at("::1", 3000), 1000},
        {tcp6, at("::1", 4000), std::nullopt},       {tcp6, at("::1", 6000), 1000},
        {tcp6, at("::ffff:127.0.0.1", 6000), 1000}, {tcp6, at("::ffff:127.0.0.1", 8000), 1000},
        {tcp6, at("::1", 8000), std::nullopt},       {tcp4, at("127.0.0.1", 9000), several_owners},
        {tcp6, at("::1", 9000), several_owners},
    };
    for (const auto& r : rows) EXPECT_EQ(find_listener_owner(r.table, r.local), r.owner) << r.local;
    EXPECT_EQ(find_listener_owner("garbage\n\n0: 1 2 3", at("127.0.0.1", 3000)), std::nullopt);
}

class fake_owners : public socket_owner_lookup {
public:
    explicit fake_owners(std::map<unsigned short, std::optional<uid_t>> by_port) : by_port_(std::move(by_port)) {}
    std::optional<uid_t> owner(const endpoint&, const endpoint& remote) override { return by_port_.at(remote.port()); }

private:
    std::map<unsigned short, std::optional<uid_t>> by_port_;
};

TEST(PeerCheck, AdmitsTheOwnUserAndLogsEachOtherOnce)
{
    zandor_test::temp_dir dir;
    const auto log = cutl::log_channel::create(dir.path(), "main");
    peer_check check(std::make_unique<fake_owners>(std::map<unsigned short, std::optional<uid_t>>{
                         {1, 1000}, {2, 65534}, {3, 0}, {4, std::nullopt}}),
                     1000, log);
    const tcp::endpoint server(ip::make_address("127.0.0.1"), 8032);
    const auto from = [&](unsigned short port) { return tcp::endpoint(ip::make_address("127.0.0.1"), port); };
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(check.admit(server, from(1)));
        EXPECT_FALSE(check.admit(server, from(2)));
        EXPECT_FALSE(check.admit(server, from(3)));
        EXPECT_FALSE(check.admit(server, from(4)));
    }
    const std::string text = read_file(log->path().string().c_str());
    const auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("refused connection of uid 65534 (the service's user is uid 1000)"), 1u) << text;
    EXPECT_EQ(count("refused connection of uid 0 "), 1u) << text;
    EXPECT_EQ(count("refused connection from 127.0.0.1:4: no open socket"), 1u) << text;
    EXPECT_EQ(count("uid 1000 "), 0u) << text;
}

}  // namespace
