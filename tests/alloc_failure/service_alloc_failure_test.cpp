// The service's own threads while memory runs out (ceiling.hpp): they go on
// accepting, and no thread's first use of its per-thread state ends the
// process.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cutl/heap.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/memory_budget.hpp>
#include <cutl/work_pool.hpp>
#include <medialdb/medialdb.hpp>
#include <remoting/dispatch_tables.hpp>
#include <remoting/hnd_index.hpp>
#include <server/global_ptr.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/services.hpp>
#include <server/socket_owner.hpp>

#include "ceiling.hpp"
#include "loopback.hpp"
#include "served_dispatchers.hpp"
#include "temp_dir.hpp"

namespace {

using namespace media::remoting;
using namespace std::chrono_literals;
using zandor_test::ceiling;
using zandor_test::connect_to;
using zandor_test::first_bytes;

class accept_alloc_failure : public testing::Test {
protected:
    void SetUp() override
    {
        log = cutl::log_channel::create(dir.path(), "main");
        handler_dispatcher::instance(log, url_routes());
        service = std::make_shared<http_service>(nullptr, log);
        server_config config;
        config.identity = "Zandor/0.1";
        config.address = "127.0.0.1";
        config.port = "0";
        config.http_threads = 1;  // the accepted sockets too are the accepting thread's
        service->start(config);
        service->start_threads();
    }
    void TearDown() override
    {
        service->stop();
        service->join();
        service.reset();
        handler_dispatcher::release_instance();
    }

    // Runs on the HTTP thread, between its completions: the test fails
    // when the thread no longer runs them.
    void on_http_thread(std::function<void()> work)
    {
        const auto done = std::make_shared<std::promise<void>>();
        auto ran = done->get_future();
        const auto shared = std::make_shared<std::function<void()>>(std::move(work));
        boost::asio::post(service->io_context(), [done, shared] {
            (*shared)();
            done->set_value();
        });
        ASSERT_EQ(ran.wait_for(10s), std::future_status::ready) << "the HTTP thread no longer runs";
    }

    // Whether the log holds the text `times` times, or does within some seconds.
    bool logged(const std::string& text, int times) const
    {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            std::ifstream in(log->path().string(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            const std::string all = s.str();
            int found = 0;
            for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
            if (found >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> log;
    std::shared_ptr<http_service> service;
};

// The reactor makes its state of an accepted socket as the socket is
// registered, before any of the connection's own work: without memory for
// it, the client is told so all the same, and the next accept is armed.
TEST_F(accept_alloc_failure, an_accepted_socket_that_finds_no_memory_is_answered_and_the_service_accepts_again)
{
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The connections served stay open, so that the reactor has no state
    // of a closed socket to give the next one: each accept makes its own.
    std::vector<int> served;
    for (int round = 1; round <= 2; ++round) {
        on_http_thread([] { ceiling::fail_at(1); });
        const int lost = connect_to(service->listening_port());
        ASSERT_GE(lost, 0);
        (void)::send(lost, request.data(), request.size(), MSG_NOSIGNAL);
        EXPECT_EQ(first_bytes(lost, 10s).value_or("(nothing)").substr(0, 12), "HTTP/1.1 503")
            << "answered, not closed unanswered nor left open";
        ::close(lost);
        std::uint64_t refused = 0;
        on_http_thread([&] {
            refused = ceiling::refused;
            ceiling::disarm();
        });
        ASSERT_EQ(refused, 1u);
        ASSERT_TRUE(logged("accept failed: Cannot allocate memory", round));

        served.push_back(connect_to(service->listening_port()));
        ASSERT_GE(served.back(), 0);
        ASSERT_EQ(::send(served.back(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ASSERT_EQ(first_bytes(served.back(), 10s).value_or("").substr(0, 12), "HTTP/1.1 200") << "accepted again, round " << round;
    }
    for (const int fd : served) ::close(fd);
}

// What a use made on a thread of its own gave: true for the right answer;
// a refusal for memory is a shortage met, and the end of the process is not.
struct first_use_outcome {
    bool answered = false;
    bool refused = false;
    std::uint64_t allocations = 0;
};

first_use_outcome first_use_on_new_thread(std::uint64_t failing, const std::function<bool()>& use)
{
    first_use_outcome outcome;
    std::thread([&] {
        ceiling::fail_at(failing);
        try {
            outcome.answered = use();
        } catch (const std::exception& e) {
            outcome.refused = cutl::out_of_memory(e);
        }
        outcome.allocations = ceiling::made;
        ceiling::disarm();
    }).join();
    return outcome;
}

// Per-thread state that a request or a pool's work uses first: the C library
// ends the process when it finds no memory to record the destructor of a
// thread's object, and no exception is left to answer with.
TEST(first_use_on_a_thread, finds_no_memory_without_ending_the_process)
{
    global_ptr<int> pointer;
    pointer.set(std::make_shared<int>(7));
    const auto listeners = make_listener_lookup();
    const listener_lookup::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 1);

    struct use_case {
        const char* name;
        std::function<bool()> use;
        bool needs_memory;  // else it answers with none
    };
    const use_case cases[] = {
        {"a process-wide pointer", [&] { return *pointer.get() == 7; }, false},
        {"a process-wide pointer on a thread that serves",
         [&] {
             thread_copies copies;
             return *pointer.get() == 7;
         },
         true},
        {"the index page",
         [] { return hnd_index::render({"1.2", "Z", "", "", ""}).find("Z version 1.2") != std::string::npos; }, true},
        {"the owners of listeners",
         [&] {
             listener_found found[1];
             listeners->owners({&local, 1}, found);
             return true;
         },
         true},
    };
    for (const auto& c : cases) {
        const auto counted = first_use_on_new_thread(0, c.use);
        ASSERT_TRUE(counted.answered) << c.name;
        if (!c.needs_memory) {
            EXPECT_EQ(counted.allocations, 0u) << c.name;
        }
        for (std::uint64_t nth = 1; nth <= counted.allocations; ++nth) {
            const auto short_of_memory = first_use_on_new_thread(nth, c.use);
            EXPECT_TRUE(short_of_memory.answered || short_of_memory.refused) << c.name << " at allocation " << nth;
        }
    }
    pointer.take();
}

// A call to the whole service, its HTTP thread and its blocking pool, whose
// allocations fail on whichever thread makes them: the hand-over to the pool
// and the way back to the connection's thread, for calls that the pool runs
// alone and in rounds, and one that the HTTP thread answers itself.
class call_alloc_failure : public zandor_test::served_dispatchers {
protected:
    void SetUp() override
    {
        served_dispatchers::SetUp();
        ASSERT_TRUE(media::ldb::engine::create_instance());
        service = std::make_shared<http_service>(nullptr, log);
        server_config config;
        config.identity = "Zandor/0.1";
        config.address = "127.0.0.1";
        config.port = "0";
        config.http_threads = 1;
        service->start(config);
        service->start_threads();
    }
    void TearDown() override
    {
        ceiling::disarm_everywhere();
        service->stop();
        service->join();
        service.reset();
        media::ldb::engine::destroy_instance();
        served_dispatchers::TearDown();
    }

    std::string call_text(const nlohmann::json& call, bool close) const
    {
        const std::string body = call.dump();
        return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\nContent-Length: " +
               std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
    }

    // The body of the answer to a call on a connection of its own, made
    // without a shortage.
    nlohmann::json result_of(const std::string& method, const nlohmann::json& params)
    {
        const int fd = connect_to(service->listening_port());
        EXPECT_GE(fd, 0);
        const std::string text = call_text({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}, true);
        EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        std::string answer;
        for (auto part = first_bytes(fd, 10s); part && !part->empty(); part = first_bytes(fd, 10s)) answer += *part;
        ::close(fd);
        const auto body = answer.find("\r\n\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << method << ": " << answer;
        if (body == std::string::npos) return {};
        return nlohmann::json::parse(answer.substr(body + 4), nullptr, false).value("result", nlohmann::json());
    }

    enum class outcome { answered, closed, silent };

    // What a client met within the bound: the first bytes of an answer,
    // the close, or neither. Allocates nothing.
    static outcome met(int fd, char* first, std::size_t size, ssize_t& received) noexcept
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return outcome::silent;
        received = ::recv(fd, first, size, 0);
        return received > 0 ? outcome::answered : outcome::closed;
    }

    // What is left of an answer, read until the service sends nothing more
    // for a while; false when it closes the connection.
    static bool read_rest(int fd)
    {
        char rest[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 100) > 0)
            if (::recv(fd, rest, sizeof rest, 0) <= 0) return false;
        return true;
    }

    struct exchange {
        outcome call = outcome::silent;
        std::string head;                  // of the call's answer, and a short body
        outcome next = outcome::answered;  // a ping on the same connection after a kept one
    };

    // Sends the call on a connection that the service has already accepted
    // and served, while `failing` allocations fail from the nth made by any
    // thread (0: counts them only). Nothing here allocates while the
    // ceiling is armed. With keep, the connection is asked for a ping after
    // the call once the ceiling is gone.
    exchange call_running_out(const std::string& text, bool keep, std::uint64_t nth, std::uint64_t failing)
    {
        const int fd = connect_to(service->listening_port());
        EXPECT_GE(fd, 0);
        const std::string ping = call_text({{"jsonrpc", "2.0"}, {"method", "ping"}, {"id", 1}}, false);
        EXPECT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
        std::string answer;
        while (answer.find('}') == std::string::npos) {
            const auto part = first_bytes(fd, 10s);
            if (!part || part->empty()) break;
            answer += *part;
        }
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;

        exchange done;
        // The head, and the body of a short answer.
        char first[1024] = {};
        ssize_t received = 0;
        ceiling::fail_everywhere_at(nth, failing);
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()))
            done.call = met(fd, first, sizeof first, received);
        ceiling::disarm_everywhere();
        done.head.assign(first, static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
        if (keep && done.call == outcome::answered && read_rest(fd)) {
            if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ping.size()))
                done.next = met(fd, first, sizeof first, received);
        }
        ::close(fd);
        return done;
    }

    std::shared_ptr<http_service> service;
};

TEST_F(call_alloc_failure, a_call_is_answered_or_closed_whatever_allocation_fails)
{
    const std::string dbid = result_of("open_db", {{"path", dir / "db"}, {"logPath", dir.path()}}).value("dbid", "");
    ASSERT_FALSE(dbid.empty());
    ASSERT_TRUE(result_of("db_put", {{"dbid", dbid}, {"key", "k"}, {"value", "v"}}).is_object());
    struct call_case {
        const char* how;
        std::string method;
        nlohmann::json params;
    };
    const call_case cases[] = {
        {"alone on the pool", "pause", {{"pause", false}}},
        {"alone on the pool, reading a store", "db_query", {{"dbid", dbid}}},
        // A write that waits for the disk is not made on the HTTP thread.
        {"in a round on the pool", "db_put", {{"dbid", dbid}, {"key", "k"}, {"value", "v"}, {"sync", true}}},
        {"on the HTTP thread", "db_get", {{"dbid", dbid}, {"key", "k"}}},
    };
    for (const auto& c : cases) {
        // A kept connection whose answer went out whole from the pool reads
        // its next request from there too.
        for (const bool keep : {false, true}) {
            const std::string how = std::string(c.how) + (keep ? ", kept" : ", closing");
            const std::string text =
                call_text({{"jsonrpc", "2.0"}, {"method", c.method}, {"params", c.params}, {"id", 2}}, !keep);
            const exchange counted = call_running_out(text, keep, 0, 0);
            ASSERT_EQ(counted.call, outcome::answered) << how;
            ASSERT_EQ(counted.head.substr(0, 12), "HTTP/1.1 200") << how;
            const std::uint64_t made = ceiling::everywhere_made;
            ASSERT_GT(made, 5u) << how;
            // A single failure at each point, then runs of them, as memory
            // that stays short meets every step after the first.
            for (const std::uint64_t failing : {1, 25}) {
                for (std::uint64_t nth = 1; nth <= made; ++nth) {
                    const exchange done = call_running_out(text, keep, nth, failing);
                    const std::string where = how + ": " + std::to_string(failing) + " failing from allocation " +
                                              std::to_string(nth) +
                                              (ceiling::everywhere_refused == 0 ? " (none failed)" : "");
                    ASSERT_NE(done.call, outcome::silent) << where;
                    if (done.call == outcome::answered) {
                        EXPECT_EQ(done.head.substr(0, 9), "HTTP/1.1 ") << where;
                    }
                    ASSERT_NE(done.next, outcome::silent) << where << ", the ping after it";
                    ASSERT_TRUE(result_of("ping", nlohmann::json::object()).is_object()) << "served after " << where;
                }
            }
        }
    }
}

// A shortage met while an image is at work passes as the image ends: no
// answer then tells the client that asking again will not help.
TEST_F(call_alloc_failure, a_shortage_beside_an_image_at_work_says_when_to_come_back)
{
    const std::string dbid = result_of("open_db", {{"path", dir / "db"}, {"logPath", dir.path()}}).value("dbid", "");
    ASSERT_FALSE(dbid.empty());
    cutl::work_pool helpers(1);
    cutl::memory_budget images(std::uint64_t{64} << 20, helpers);
    images.hold(std::uint64_t{1} << 20);
    const std::string text = call_text(
        {{"jsonrpc", "2.0"}, {"method", "db_put"}, {"params", {{"dbid", dbid}, {"key", "k"}, {"value", "v"}}}, {"id", 2}},
        true);
    const exchange counted = call_running_out(text, false, 0, 0);
    ASSERT_EQ(counted.head.substr(0, 12), "HTTP/1.1 200");
    const std::uint64_t made = ceiling::everywhere_made;
    std::uint64_t for_now = 0;
    for (std::uint64_t nth = 1; nth <= made; ++nth) {
        const exchange done = call_running_out(text, false, nth, 1);
        ASSERT_NE(done.call, outcome::silent) << "failing allocation " << nth;
        EXPECT_EQ(done.head.find("not enough memory"), std::string::npos)
            << "failing allocation " << nth << ": " << done.head;
        if (done.head.find("Retry-After: 2") != std::string::npos) ++for_now;
    }
    images.release(std::uint64_t{1} << 20);
    EXPECT_GT(for_now, 0u) << "no failure met the call";
}

}  // namespace
