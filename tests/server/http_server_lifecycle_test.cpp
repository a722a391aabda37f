#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include <temp_dir.hpp>

#include <remoting/dispatch_tables.hpp>
#include <server/environment.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/server.hpp>
#include <server/services.hpp>
#include <server/system_layer.hpp>

#include "test_support.hpp"

namespace {

using namespace media::remoting;
using namespace std::chrono_literals;

// One HTTP/1.0 GET; the status code of the answer, 0 when none came.
int status_of_get(unsigned port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    int status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char head[13] = {};
        if (::recv(fd, head, 12, MSG_WAITALL) == 12) status = std::atoi(head + 9);
    }
    ::close(fd);
    return status;
}

class ServerLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_shared<environment>();
        env->log = cutl::log_channel::create(dir.path(), "main");
        env->identity_text = "Zandor/0.1";
        env->settings.port = 0;
        handler_dispatcher::instance(env->log, url_routes());
    }
    void TearDown() override
    {
        destroy_server();
        handler_dispatcher::release_instance();
    }
    std::string log_text() const { return zandor_test::read_file(env->log->path().string()); }

    zandor_test::temp_dir dir;
    std::shared_ptr<environment> env;
};

TEST_F(ServerLifecycleTest, ServesOnAPortOfTheSystemsChoice)
{
    ASSERT_TRUE(create_server(env));
    const auto first = server::instance();
    ASSERT_TRUE(first);
    const unsigned port = current_listening_port();
    ASSERT_NE(port, 0u);
    EXPECT_EQ(first->http()->address(), "127.0.0.1");

    // A second call keeps the first server and its answer.
    auto other = std::make_shared<environment>();
    other->settings.address = "192.0.2.1";
    EXPECT_TRUE(create_server(other));
    EXPECT_EQ(server::instance(), first);

    first->start();
    EXPECT_EQ(status_of_get(port, "/"), 200);
    first->stop();
    EXPECT_EQ(first->listening_port(), 0u);
    EXPECT_EQ(current_listening_port(), 0u);
    destroy_server();
    EXPECT_FALSE(server::instance());
    EXPECT_EQ(first.use_count(), 1);  // nothing else holds it: services point back without owning

    const std::string text = log_text();
    const auto start = text.find("start server\r\n");
    const auto requested = text.find("shutdown requested\r\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(requested, std::string::npos);
    EXPECT_LT(start, requested);
}

TEST_F(ServerLifecycleTest, ReleasedWithoutStopStillJoinsItsThreads)
{
    // As when the serving phase ends by an exception: stop is skipped.
    ASSERT_TRUE(create_server(env));
    server::instance()->start();
    EXPECT_EQ(status_of_get(current_listening_port(), "/index.html"), 200);
    destroy_server();
    EXPECT_NE(log_text().find("\tshutdown\r\n"), std::string::npos);
}

TEST_F(ServerLifecycleTest, InitializationFailure)
{
    for (const bool silent : {false, true}) {
        destroy_server();
        env->settings.address = "192.0.2.1";  // not an address of this machine
        env->settings.silent = silent;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(create_server(env));
        const std::string printed = testing::internal::GetCapturedStderr();
        auto s = server::instance();
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->initialization_failed());
        EXPECT_EQ(s->listening_port(), 0u);
        // Silent mode hides the banner, never the reason the start failed.
        EXPECT_EQ(printed.rfind("error: cannot listen on 192.0.2.1:", 0), 0u) << printed;
        // A failed server is never stopped; released, it is gone with its services.
        const std::weak_ptr<server> watch = s;
        const std::weak_ptr<http_service> http = s->http();
        s.reset();
        destroy_server();
        EXPECT_TRUE(watch.expired());
        EXPECT_TRUE(http.expired());
    }
    const std::string text = log_text();
    EXPECT_NE(text.find("* error\tserver initialization failed\r\n"), std::string::npos);
    EXPECT_NE(text.find("* error\tcannot listen on 192.0.2.1:"), std::string::npos);
}

// The worker threads' work (the log purge's rounds, each of which arms the
// next) may find no memory under a low ceiling, where asio's own handler
// memory is refused: the thread goes on with the work after it, not ending
// the process.
TEST(WorkerService, WorkThatFindsNoMemoryLeavesTheThreadsRunning)
{
    worker_service worker(nullptr);
    worker.set_thread_count(1);
    worker.start_threads();
    boost::asio::post(worker.io_context(), [] { throw std::bad_alloc(); });
    std::promise<void> after;
    boost::asio::post(worker.io_context(), [&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    worker.stop();
    worker.join();
}

}  // namespace
