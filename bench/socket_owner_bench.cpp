// The owner of a client's socket, as the service asks for it on every
// accepted connection: netlink's exact query against reading the kernel's
// text table, which grows with the machine's connections. Then the owner of
// the socket listening on a port, as the origin check asks for it once what
// it keeps of the user's listeners is older than own_listener_kept, and that
// check whole, where it is kept: a page on another port of the user (one
// end; localhost two), and the service's own port (refused, no query).
// Where the kernel's diagnostics are unavailable, the listener's owner from
// the text tables, proved by a connection that the page server takes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <server/access_policy.hpp>
#include <server/socket_owner.hpp>

namespace {

using tcp = boost::asio::ip::tcp;

struct accepted_pair {
    accepted_pair()
    {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen();
        client.connect(acceptor.local_endpoint());
        acceptor.accept(accepted);
    }
    boost::asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket client{io};
    tcp::socket accepted{io};
};

void BM_SocketOwnerNetlink(benchmark::State& state)
{
    accepted_pair pair;
    const auto local = pair.accepted.local_endpoint();
    const auto remote = pair.accepted.remote_endpoint();
    auto lookup = media::remoting::make_socket_owner_lookup();
    for (auto _ : state) benchmark::DoNotOptimize(lookup->owner(local, remote));
}
BENCHMARK(BM_SocketOwnerNetlink);

void BM_SocketOwnerProcTable(benchmark::State& state)
{
    accepted_pair pair;
    const auto client = pair.client.local_endpoint();
    const auto server = pair.client.remote_endpoint();
    for (auto _ : state) {
        std::ifstream in("/proc/net/tcp", std::ios::binary);
        const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(media::remoting::find_socket_owner(table, client, server));
    }
}
BENCHMARK(BM_SocketOwnerProcTable);

void BM_ListenerOwnerNetlink(benchmark::State& state)
{
    accepted_pair pair;
    const auto local = pair.acceptor.local_endpoint();
    const auto lookup = media::remoting::make_listener_lookup();
    for (auto _ : state) benchmark::DoNotOptimize(lookup->owner(local));
}
BENCHMARK(BM_ListenerOwnerNetlink);

void BM_ListenerOwnerNobody(benchmark::State& state)
{
    accepted_pair pair;
    const tcp::endpoint nobody(boost::asio::ip::make_address("::1"), pair.acceptor.local_endpoint().port());
    const auto lookup = media::remoting::make_listener_lookup();
    for (auto _ : state) benchmark::DoNotOptimize(lookup->owner(nobody));
}
BENCHMARK(BM_ListenerOwnerNobody);

void BM_ListenerOwnerTables(benchmark::State& state)
{
    accepted_pair pair;
    const auto local = pair.acceptor.local_endpoint();
    const auto lookup = media::remoting::make_listener_lookup(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup->owner(local));
        // As a page server does: the connection that proved it is taken.
        state.PauseTiming();
        tcp::socket taken(pair.io);
        pair.acceptor.accept(taken);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ListenerOwnerTables);

// which: 0 a page of the user on another port as 127.0.0.1, 1 the same as
// localhost (the user's sockets on both addresses, asked in one exchange),
// 2 the service's own port (refused without a query).
void BM_LoopbackOriginCheck(benchmark::State& state, int which)
{
    accepted_pair page;
    // The page's server holds [::1] too, as a localhost page needs.
    const tcp::endpoint page_v6_end(boost::asio::ip::make_address("::1"), page.acceptor.local_endpoint().port());
    tcp::acceptor page_v6(page.io, page_v6_end);
    accepted_pair service;
    const auto service_port = service.acceptor.local_endpoint().port();
    const media::remoting::access_policy policy("127.0.0.1", {},
                                                {media::remoting::make_listener_lookup(), ::geteuid(), service_port});
    const std::string page_port = std::to_string(page.acceptor.local_endpoint().port());
    const std::string origins[] = {"http://127.0.0.1:" + page_port, "http://localhost:" + page_port,
                                   "http://127.0.0.1:" + std::to_string(service_port)};
    const std::string& origin = origins[which];
    if (policy.origin_allowed(origin) != (which != 2)) state.SkipWithError("the origin is judged otherwise");
    for (auto _ : state) benchmark::DoNotOptimize(policy.origin_allowed(origin));
}
BENCHMARK_CAPTURE(BM_LoopbackOriginCheck, another_port, 0);
BENCHMARK_CAPTURE(BM_LoopbackOriginCheck, another_port_as_localhost, 1);
BENCHMARK_CAPTURE(BM_LoopbackOriginCheck, the_services_own, 2);

}  // namespace
