#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include <server/system_layer.hpp>

namespace media::remoting {

// Linux form of the system layer: the main thread's io_context is the
// message loop; it receives SIGINT, SIGQUIT, SIGHUP and SIGTERM and serves
// the control socket, which answers the one-line requests "port" and
// "close" from processes of the same user.
class system_layer_impl : public system_layer {
public:
    system_layer_impl() = default;
    ~system_layer_impl() override;

    bool create_window(const std::shared_ptr<environment>& env) override;
    void run() override;
    void request_exit(int code, const char* reason) override;
    void initialize() override;
    void close() override;

    // Full path of the control socket; empty until create_window succeeds.
    const boost::filesystem::path& control_socket_path() const noexcept { return socket_path_; }
    // Ends the loop in order without an exit request (the "close" request).
    void post_close();

private:
    friend struct system_layer_test_access;  // posts completions to the loop

    void init_paths();
    void arm_signals();
    void arm_accept();
    void close_window();
    void close_control_socket();

    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::signal_set> signals_;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
    boost::filesystem::path socket_path_;
    std::atomic<bool> window_open_{false};
    std::atomic<bool> close_posted_{false};
};

}  // namespace media::remoting
