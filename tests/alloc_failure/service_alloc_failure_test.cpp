// The service's own threads while memory runs out (ceiling.hpp): they go on
// accepting, and no thread's first use of its per-thread state ends the
// process.
#include <sys/socket.h>
#include <unistd.h>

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

#include <cutl/heap.hpp>
#include <cutl/log_channel.hpp>
#include <remoting/dispatch_tables.hpp>
#include <remoting/hnd_index.hpp>
#include <server/global_ptr.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/services.hpp>
#include <server/socket_owner.hpp>

#include "ceiling.hpp"
#include "loopback.hpp"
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

// The reactor makes the state of an accepted socket before the accept's
// handler runs, when nothing of the service can catch what it throws: that
// accept ends in the thread's loop, and the next one must still be armed.
TEST_F(accept_alloc_failure, an_accepted_socket_that_finds_no_memory_leaves_the_service_accepting)
{
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The connections served stay open, so that the reactor has no state
    // of a closed socket to give the next one: each accept makes its own.
    std::vector<int> served;
    for (int round = 1; round <= 2; ++round) {
        on_http_thread([] { ceiling::fail_at(1); });
        const int lost = connect_to(service->listening_port());
        ASSERT_GE(lost, 0);
        EXPECT_EQ(first_bytes(lost, 10s), "") << "closed unanswered, not left open";
        ::close(lost);
        std::uint64_t refused = 0;
        on_http_thread([&] {
            refused = ceiling::refused;
            ceiling::disarm();
        });
        ASSERT_EQ(refused, 1u);
        ASSERT_TRUE(logged("http thread: not enough memory", round)) << "the completion threw before the handler";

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

}  // namespace
