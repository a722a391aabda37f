/*
 * Checks the system layer at two depths: free functions that map signals, name sockets and make
 * folders are called directly, while the control socket is driven over real Unix connections. The
 * fixture points XDG_RUNTIME_DIR at a temporary folder before the layer is built, then initialize,
 * create_window and run follow in that order. Where the loop has to wait for input it runs on a
 * second thread, and the test thread sends requests, a signal or posted work and gives it ten
 * seconds to end.
 */
#include <server/system_layer_impl.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include <server/environment.hpp>

#include "temp_dir.hpp"
#include "test_support.hpp"

namespace media::remoting {
// Hands out the layer's own io_context, so a test can queue handlers on the very loop that run()
// drives.
struct system_layer_test_access {
    static boost::asio::io_context& loop(system_layer_impl& layer) { return layer.io_; }
};
}  // namespace media::remoting

namespace {

namespace fs = std::filesystem;
using media::remoting::system_layer_impl;
using zandor_test::scoped_env;

unsigned mode_of(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
    // with 0700 also fails when one of those is set.
    return st.st_mode & 07777;
}

// Sends one request line to a Unix socket and returns the whole answer.
std::string ask(const std::string& path, const std::string& request)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // A marker that equals none of the expected answers, so a refused connection shows up as a
        // readable mismatch in the test.
        return "<no connection>";
    }
    (void)::write(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[64];
    // The write side is already shut, so the peer sees the end of the request even without a line
    // feed. Reading goes on until the peer closes, which lets an answer arrive in several pieces.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

TEST(system_layer, signals_map_to_the_console_event_codes)
{
    EXPECT_EQ(media::remoting::exit_code_of_signal(SIGINT), 0);
    EXPECT_EQ(media::remoting::exit_code_of_signal(SIGQUIT), 1);
    EXPECT_EQ(media::remoting::exit_code_of_signal(SIGHUP), 2);
    EXPECT_EQ(media::remoting::exit_code_of_signal(SIGTERM), 6);
}

TEST(system_layer, socket_names_encode_unsafe_instance_names)
{
    using media::remoting::control_socket_name;
    EXPECT_EQ(control_socket_name("4242"), "TolvanZandor.4242.sock");
    EXPECT_EQ(control_socket_name("my-box_1.a"), "TolvanZandor.my-box_1.a.sock");
    // Base64URL of the UTF-8 bytes, without padding.
    EXPECT_EQ(control_socket_name("../x"), "TolvanZandor.Li4veA.sock");
    // A leading dot is enough to force the encoding, although the dot inside my-box_1.a passes
    // unchanged.
    EXPECT_EQ(control_socket_name(".hidden"), "TolvanZandor.LmhpZGRlbg.sock");
    EXPECT_EQ(control_socket_name("a b"), "TolvanZandor.YSBi.sock");
    // Two bytes are 16 bits, which fill three Base64 characters; the fourth would be padding and
    // is dropped.
    EXPECT_EQ(control_socket_name("\xc3\xa9"), "TolvanZandor.w6k.sock");
}

TEST(system_layer, private_folders_are_made_with_mode_0700_and_checked)
{
    zandor_test::temp_dir dir;
    const auto nested = dir / "state/Tolvan/log/Zandor";
    media::remoting::create_private_directories(nested);
    // Parents made on the way get the same mode as the last folder.
    EXPECT_EQ(mode_of(dir / "state"), 0700u);
    EXPECT_EQ(mode_of(nested), 0700u);
    ::chmod(nested.c_str(), 0750);
    media::remoting::create_private_directories(nested);
    EXPECT_EQ(mode_of(nested), 0750u) << "an existing folder is left as it is";
    zandor_test::write_file(dir / "file", "");
    // A plain file stands where a parent folder is needed. The exception is Boost's type, which a
    // handler for std::filesystem errors would not catch.
    EXPECT_THROW(media::remoting::create_private_directories(dir / "file/sub"), boost::filesystem::filesystem_error);

    const auto runtime = dir / "run";
    media::remoting::ensure_private_folder(runtime);
    EXPECT_EQ(mode_of(runtime), 0700u);
    ::chmod(runtime.c_str(), 0755);
    // Unlike create_private_directories, this one refuses an existing folder that others can read,
    // and does not repair its mode.
    EXPECT_THROW(media::remoting::ensure_private_folder(runtime), std::runtime_error);
    fs::create_symlink(dir / "state", dir / "link");
    // The link's target has mode 0700, so it is the link itself that is refused.
    EXPECT_THROW(media::remoting::ensure_private_folder(dir / "link"), std::runtime_error);
}

TEST(system_layer, default_folders_follow_the_xdg_variables)
{
    {
        scoped_env state("XDG_STATE_HOME", "/state");
        EXPECT_EQ(media::remoting::default_log_directory().string(), "/state/Tolvan/log/Zandor");
    }
    {
        scoped_env state("XDG_STATE_HOME", "relative");
        scoped_env home("HOME", "/home/u");
        // A relative XDG_STATE_HOME is ignored, as if it were unset, and the path is built from
        // HOME.
        EXPECT_EQ(media::remoting::default_log_directory().string(), "/home/u/.local/state/Tolvan/log/Zandor");
    }
    zandor_test::temp_dir dir;
    {
        scoped_env runtime("XDG_RUNTIME_DIR", dir.path().c_str());
        EXPECT_EQ(media::remoting::runtime_folder().string(), dir.path());
    }
    {
        scoped_env runtime("XDG_RUNTIME_DIR", nullptr);
        const auto folder = media::remoting::runtime_folder().string();
        // The user id in the name keeps the folders of different users apart in the shared /tmp.
        EXPECT_EQ(folder, "/tmp/zandor-" + std::to_string(::geteuid()));
        EXPECT_EQ(mode_of(folder) & 077, 0u);
    }
}

// A system layer with its control socket in a private runtime folder.
class control_socket : public testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(dir.path().c_str(), 0700);
        layer.logdir = dir / "log";
        layer.initialize();
        env = std::make_shared<media::remoting::environment>();
        // This name needs no encoding, so socket_path() can spell the file name out.
        env->settings.name = "test-instance";
    }
    std::string socket_path() const { return dir / "TolvanZandor.test-instance.sock"; }

    // The order of these members matters: the variable takes its value from dir and must be set
    // before the layer is built. Destruction runs backwards, so the layer is gone before the
    // variable is restored.
    zandor_test::temp_dir dir;
    scoped_env runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
    system_layer_impl layer;
    std::shared_ptr<media::remoting::environment> env;
};

TEST_F(control_socket, answers_port_and_ends_the_loop_on_close)
{
    ASSERT_TRUE(layer.create_window(env));
    EXPECT_EQ(layer.control_socket_path().string(), socket_path());
    EXPECT_EQ(mode_of(socket_path()) & 077, 0u);
    // The loop's thread reads this through the callback while the test thread stores 8032, hence
    // the atomic. The future is declared later and therefore destroyed first, and its destructor
    // waits for run() to return.
    std::atomic<unsigned> port{0};
    layer.set_port_source([&port] { return port.load(); });
    auto loop = std::async(std::launch::async, [this] { layer.run(); });

    EXPECT_EQ(ask(socket_path(), "port\n"), "0\n") << "0 before the server exists";
    port = 8032;
    EXPECT_EQ(ask(socket_path(), "port\r\n"), "8032\n");
    EXPECT_EQ(ask(socket_path(), "port"), "8032\n") << "a request ended by the peer without a line feed";
    // An unknown request costs only its own connection: the loop still answers the close that
    // follows.
    EXPECT_EQ(ask(socket_path(), "bogus\n"), "error: unknown request\n");
    EXPECT_EQ(ask(socket_path(), "close\n"), "ok\n");
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(layer.exit_request().second, nullptr) << "close is no exit request: quit_requested";
    EXPECT_FALSE(fs::exists(socket_path())) << "the socket goes with the window";
}

TEST_F(control_socket, exit_requests_from_other_threads_and_signals_end_the_loop)
{
    ASSERT_TRUE(layer.create_window(env));
    auto loop = std::async(std::launch::async, [this] { layer.run(); });
    // The loop's thread may not have entered run() yet when this call is made, so the request has
    // to end the loop in either order.
    std::thread([this] { layer.request_exit(0, "cmd_shutdown"); }).join();
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(layer.exit_request().first, 0);
    EXPECT_STREQ(layer.exit_request().second, "cmd_shutdown");

    // A second window on the same layer: SIGTERM arrives as code 6.
    ASSERT_TRUE(layer.create_window(env));
    // The signal may also come before run() is entered. SIGTERM must therefore be caught once
    // create_window has returned, or its default action would end the test process.
    auto second = std::async(std::launch::async, [this] { layer.run(); });
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The signal's code and text have replaced the 0 and cmd_shutdown stored in the first round.
    EXPECT_EQ(layer.exit_request().first, 6);
    EXPECT_STREQ(layer.exit_request().second, "console_exit");
}

TEST_F(control_socket, a_completion_without_memory_leaves_the_loop_running)
{
    // Under a low ceiling, work on the main loop may find no memory: the
    // service, whose connections other threads serve, goes on.
    ASSERT_TRUE(layer.create_window(env));
    auto& main_loop = media::remoting::system_layer_test_access::loop(layer);
    // Both handlers are queued before run() starts and are taken in order. An exception leaves
    // io_context::run, so the second handler is reached only if the layer catches it and enters
    // the loop again.
    boost::asio::post(main_loop, [] { throw std::bad_alloc(); });
    std::promise<void> after;
    boost::asio::post(main_loop, [&after] { after.set_value(); });
    auto loop = std::async(std::launch::async, [this] { layer.run(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the loop ended at the shortage";
    layer.post_close();
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() rethrows whatever escaped from run(), which waiting alone would not reveal.
    EXPECT_NO_THROW(loop.get());
}

TEST_F(control_socket, request_before_the_window_only_stores_and_run_returns_at_once)
{
    layer.request_exit(2, "console_exit");
    layer.run();  // no window: returns without waiting
    EXPECT_EQ(layer.exit_request().first, 2);
}

TEST_F(control_socket, stale_sockets_are_replaced_and_live_ones_kept)
{
    {
        // A socket file whose process is gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        // Binding creates the socket file and closing the descriptor does not remove it, so the
        // path stays behind with nobody listening.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(layer.create_window(env)) << "a stale socket is replaced";

    // Shares the runtime folder and the instance name with the first layer, so both want the same
    // socket path.
    system_layer_impl second;
    second.logdir = dir / "log";
    second.initialize();
    EXPECT_FALSE(second.create_window(env)) << "a live instance of the same name keeps its socket";
    EXPECT_TRUE(fs::exists(socket_path()));
    second.close();

    // Closing frees the path for a plain file; a socket file left there could not be opened for
    // writing.
    layer.close();
    zandor_test::write_file(socket_path(), "not a socket");
    EXPECT_FALSE(layer.create_window(env)) << "a file that is no socket is never deleted";
    EXPECT_TRUE(fs::exists(socket_path()));
}

}  // namespace
