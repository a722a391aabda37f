// Threads made at a start that first run once memory is short (ceiling.hpp,
// new_threads_fail_at): each thread's first allocation fails, and the
// thread, and the process, go on and serve the next work. One case for each
// kind of thread the service makes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <cutl/log_channel.hpp>
#include <cutl/work_pool.hpp>
#include <mediacat/task.hpp>
#include <mediacat/task_manager.hpp>
#include <remoting/cmd_service.hpp>
#include <remoting/dispatch_tables.hpp>
#include <server/echo_writer.hpp>
#include <server/environment.hpp>
#include <server/handler_dispatcher.hpp>
#include <server/services.hpp>
#include <server/system_layer.hpp>
#include <server/system_layer_impl.hpp>

#include "background_work.hpp"
#include "ceiling.hpp"
#include "loopback.hpp"
#include "settle_lane.hpp"
#include "temp_dir.hpp"

namespace media::remoting {
struct system_layer_test_access {
    static boost::asio::io_context& loop(system_layer_impl& layer) { return layer.io_; }
};
}  // namespace media::remoting

namespace {

using namespace std::chrono_literals;
using zandor_test::ceiling;
namespace mc = media::cataloging;
namespace rm = media::remoting;

// For its scope, each thread started fails its first allocation; the
// threads so started, and their refusals, are counted from its start.
class new_threads_short {
public:
    new_threads_short() noexcept
        : started_(ceiling::new_threads_started.load()), refused_(ceiling::new_threads_refused.load())
    {
        ceiling::new_threads_fail_at.store(1);
    }
    ~new_threads_short() { end(); }
    new_threads_short(const new_threads_short&) = delete;
    new_threads_short& operator=(const new_threads_short&) = delete;

    // Threads started from now on are whole again.
    void end() noexcept { ceiling::new_threads_fail_at.store(0); }
    std::uint64_t started() const noexcept { return ceiling::new_threads_started.load() - started_; }
    std::uint64_t refused() const noexcept { return ceiling::new_threads_refused.load() - refused_; }

private:
    std::uint64_t started_;
    std::uint64_t refused_;
};

// Some work that allocates, as the first work of every kind does.
std::size_t allocating_work() { return std::string(1000, 'w').size(); }

using piece = std::function<void()>;
using hand_over = std::function<void(piece)>;

// A round of work handed to a kind's `threads` threads: each piece waits
// until every thread has begun one, so that each thread does some of the
// round (one whose first allocation fails before its piece begins takes
// another), then allocates. How many pieces allocated; a piece that never
// ends, or a thread that takes none, fails the test.
std::size_t round_of_work(std::size_t threads, const hand_over& hand)
{
    struct round {
        std::mutex mutex;
        std::condition_variable changed;
        std::array<std::thread::id, 16> took{};  // no allocation on the threads
        std::size_t threads_in = 0;
        std::size_t ended = 0;
        std::atomic<std::size_t> allocated{0};
    };
    const auto state = std::make_shared<round>();
    const std::size_t pieces = 2 * threads;
    for (std::size_t i = 0; i < pieces; ++i) {
        hand([state, threads] {
            struct ending {
                round& r;
                ~ending()
                {
                    std::lock_guard lock(r.mutex);
                    ++r.ended;
                    r.changed.notify_all();
                }
            } end{*state};
            {
                std::unique_lock lock(state->mutex);
                const auto me = std::this_thread::get_id();
                bool known = false;
                for (std::size_t t = 0; t < state->threads_in; ++t) known = known || state->took[t] == me;
                if (!known && state->threads_in < state->took.size()) state->took[state->threads_in++] = me;
                state->changed.notify_all();
                state->changed.wait_for(lock, 10s, [&] { return state->threads_in >= threads; });
            }
            if (allocating_work() != 0) state->allocated.fetch_add(1);
        });
    }
    std::unique_lock lock(state->mutex);
    EXPECT_TRUE(state->changed.wait_for(lock, 30s, [&] { return state->ended == pieces; }))
        << state->ended << " of " << pieces << " pieces ended";
    EXPECT_EQ(state->threads_in, threads) << "threads that took work";
    return state->allocated.load();
}

// The kind's threads, made under `shortage`: in a first round, each
// thread's first work finds no memory; the next round is served in full.
void expect_served_after_first_work(const new_threads_short& shortage, std::size_t threads, const hand_over& hand)
{
    ASSERT_EQ(shortage.started(), threads) << "the threads were made before; run this case alone";
    (void)round_of_work(threads, hand);
    EXPECT_EQ(shortage.refused(), threads) << "a thread met no shortage";
    EXPECT_EQ(round_of_work(threads, hand), 2 * threads) << "the round after";
}

class fn_task : public mc::task {
public:
    explicit fn_task(piece work) : task(nullptr), work_(std::move(work)) {}
    void execute() override { work_(); }

private:
    piece work_;
};

// Made at the manager's start, an executor's workers may first run once
// memory is short: the executor's own set-up must not be what meets it.
TEST(new_thread_short_of_memory, task_executors_serve_on)
{
    const auto manager = std::make_shared<mc::task_manager>();
    new_threads_short shortage;
    manager->start();
    shortage.end();
    constexpr std::size_t workers = mc::task_manager::worker_threads_per_executor;
    ASSERT_EQ(shortage.started(), 4 * workers);

    struct route {
        bool root;
        std::int32_t priority;
    };
    for (const route to : {route{true, 50}, route{true, 90}, route{false, 50}, route{false, 90}}) {
        SCOPED_TRACE(testing::Message() << (to.root ? "root " : "sub ") << to.priority);
        std::vector<std::shared_ptr<mc::task>> tasks;
        const auto submit = [&](piece work) {
            tasks.push_back(std::make_shared<fn_task>(std::move(work)));
            ASSERT_TRUE(to.root ? manager->submit_root(tasks.back(), to.priority)
                                : manager->submit_sub(tasks.back(), to.priority));
        };
        (void)round_of_work(workers, submit);
        EXPECT_EQ(round_of_work(workers, submit), 2 * workers) << "the round after";
    }
    EXPECT_EQ(shortage.refused(), shortage.started()) << "a worker met no shortage";
    manager->stop();
}

// The HTTP thread and the blocking threads beside it; then a request is served.
TEST(new_thread_short_of_memory, http_and_blocking_threads_serve_on)
{
    zandor_test::temp_dir dir;
    const auto log = cutl::log_channel::create(dir.path(), "main");
    rm::handler_dispatcher::instance(log, rm::url_routes());
    const auto service = std::make_shared<rm::http_service>(nullptr, log);
    rm::server_config config;
    config.identity = "Zandor/0.1";
    config.address = "127.0.0.1";
    config.port = "0";
    config.http_threads = 1;
    service->start(config);
    {
        new_threads_short shortage;
        service->start_threads();
        shortage.end();
        ASSERT_EQ(shortage.started(), 3u);
        (void)round_of_work(1, [&](piece work) { boost::asio::post(service->io_context(), std::move(work)); });
        (void)round_of_work(2, [&](piece work) { boost::asio::post(service->blocking_context(), std::move(work)); });
        EXPECT_EQ(shortage.refused(), 3u) << "a thread met no shortage";
    }
    const int client = zandor_test::connect_to(service->listening_port());
    ASSERT_GE(client, 0);
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(zandor_test::first_bytes(client, 10s).value_or("").substr(0, 12), "HTTP/1.1 200");
    ::close(client);
    service->stop();
    service->join();
    rm::handler_dispatcher::release_instance();
}

TEST(new_thread_short_of_memory, worker_service_serves_on)
{
    rm::worker_service worker(nullptr);
    worker.set_thread_count(2);
    new_threads_short shortage;
    worker.start_threads();
    shortage.end();
    expect_served_after_first_work(shortage, 2,
                                   [&](piece work) { boost::asio::post(worker.io_context(), std::move(work)); });
    worker.stop();
    worker.join();
}

TEST(new_thread_short_of_memory, work_pool_serves_on)
{
    new_threads_short shortage;
    cutl::work_pool pool(2);
    shortage.end();
    expect_served_after_first_work(shortage, 2, [&](piece work) { pool.post(std::move(work)); });
}

// The lane's work may not throw past it; what its first piece meets is the
// lane's to survive.
TEST(new_thread_short_of_memory, settle_lane_serves_on)
{
    new_threads_short shortage;
    auto& lane = media::ldb::detail::settle_lane::ready();
    shortage.end();
    if (shortage.started() == 0) GTEST_SKIP() << "the lane was made before in this process";
    expect_served_after_first_work(shortage, 1, [&](piece work) {
        media::ldb::detail::settle_lane::work posted;
        posted.push_back(std::move(work));
        lane.post(posted);
    });
}

// leveldb's background work runs on a thread of ours, and ends the process
// when it throws (it cannot survive that): the stand-in pieces here keep
// what their first allocation meets; the thread's own code around them
// must survive its first allocation failing too.
TEST(new_thread_short_of_memory, background_thread_serves_on)
{
    namespace detail = media::ldb::detail;
    new_threads_short shortage;
    detail::background_opening();
    shortage.end();
    if (shortage.started() == 0) GTEST_SKIP() << "the thread was made before in this process";
    const auto run = [](void* work) {
        const std::unique_ptr<piece> owned(static_cast<piece*>(work));
        try {
            (*owned)();
        } catch (...) {
        }
    };
    expect_served_after_first_work(shortage, 1, [&](piece work) {
        detail::schedule_background(run, new piece(std::move(work)));
    });
    detail::background_closed(nullptr, nullptr);
}

// The writer's thread allocates only to tell of lines left out, which the
// first lines it takes are here, standard error full until then.
TEST(new_thread_short_of_memory, echo_writer_writes_on)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int filler_end = ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler_end, 0);
    const std::string filler(4096, '\0');
    while (::write(filler_end, filler.data(), filler.size()) > 0) {
    }
    ::close(filler_end);
    {
        rm::echo_writer writer(ends[1], 64);
        new_threads_short shortage;
        writer.write("first");  // the thread takes it, and waits on the full pipe
        shortage.end();
        ASSERT_EQ(shortage.started(), 1u);
        for (int i = 0; i < 20; ++i) writer.write("left out while standard error takes nothing");
        std::string text;
        const auto read_until = [&](const std::string& last) {
            char chunk[65536];
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 text.find(last) == std::string::npos && std::chrono::steady_clock::now() < until;) {
                pollfd readable{ends[0], POLLIN, 0};
                if (::poll(&readable, 1, 100) == 0) continue;
                const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
                ASSERT_GT(got, 0);
                for (ssize_t i = 0; i < got; ++i)
                    if (chunk[i] != '\0') text += chunk[i];
            }
        };
        read_until("first\n");
        // The count of those left out finds no memory; the thread goes on.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             shortage.refused() == 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(shortage.refused(), 1u) << "the thread met no shortage";
        const std::string told = " lines were left out here";
        read_until(told);
        const auto at = text.find(told);
        ASSERT_NE(at, std::string::npos) << text;
        const auto line = text.rfind('\n', at) + 1;
        const int count = std::stoi(text.substr(line, at - line));
        EXPECT_TRUE(count >= 1 && count <= 20) << text;
        writer.write("next");
        read_until("next\n");
        EXPECT_NE(text.find("next\n"), std::string::npos) << text;
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

// The thread that asks the process to end after the shutdown method: what
// it posts to the main loop finds no memory, and the request is made again.
TEST(new_thread_short_of_memory, shutdown_thread_asks_again)
{
    zandor_test::temp_dir dir;
    ::chmod(dir.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    std::vector<std::string> args{"zandor", "--logdir=" + dir.path(), "--name", "threadtest"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ASSERT_TRUE(rm::create_system_layer(rm::read_version_info("FileVersion = 3.1.0.12\n"),
                                        static_cast<int>(argv.size()), argv.data()));
    ASSERT_TRUE(rm::create_environment(static_cast<int>(argv.size()), argv.data()));
    const auto system = rm::system_layer::instance();
    ASSERT_TRUE(system->create_window(rm::environment::instance()));
    {
        new_threads_short shortage;
        rm::cmd_shutdown::shutdown_once();
        shortage.end();
        ASSERT_EQ(shortage.started(), 1u);
        auto loop = std::async(std::launch::async, [&system] { system->run(); });
        const bool ended = loop.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the main loop was never asked to end";
        if (!ended) rm::system_layer_test_access::loop(static_cast<rm::system_layer_impl&>(*system)).stop();
        loop.get();
        EXPECT_EQ(shortage.refused(), 1u) << "the thread met no shortage";
        EXPECT_STREQ(system->exit_request().second, "cmd_shutdown");
    }
    (void)rm::destroy_environment();
    rm::destroy_system_layer();
}

}  // namespace
