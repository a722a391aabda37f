// The owner of a client's socket, as the service asks for it on every
// accepted connection: netlink's exact query against reading the kernel's
// text table, which grows with the machine's connections.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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

}  // namespace
