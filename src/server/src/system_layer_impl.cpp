/*
 * Runs the service's main loop on io_, which serves the control socket, the exit signals and the
 * device watcher together. create_system_layer() makes the one layer; create_window() then claims
 * the socket path and opens the window, without which run() does not loop. Each accepted
 * connection becomes a control_session that answers one line. A signal and a "close" request both
 * reach post_close(), which queues close_window() so that the teardown happens on the loop. That
 * stops io_, and run() then records the stored exit code.
 */
#include <server/system_layer_impl.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>

#include <cutl/heap.hpp>
#include <cutl/log_channel.hpp>

#include <server/environment.hpp>
#include <server/global_ptr.hpp>
#include <server/modules.hpp>
#include <server/options.hpp>

namespace media::remoting {

namespace fs = boost::filesystem;
namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

namespace detail {
global_ptr<system_layer>& the_system_layer();
}

namespace {

constexpr int handled_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr std::size_t max_request_line = 64;
constexpr auto request_time_limit = std::chrono::seconds(5);

// One connection to the control socket: one request line, one answer.
class control_session : public std::enable_shared_from_this<control_session> {
public:
    // buffer_ is capped at max_request_line: 64 bytes without a line feed end the read with
    // not_found instead of growing the buffer, and on_line() then gives no answer.
    control_session(local_stream::socket socket, system_layer_impl& layer)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), buffer_(max_request_line), layer_(layer)
    {
    }

    void start()
    {
        // The kernel names the user at the other end, so nothing the peer sends is needed to judge
        // it. Any user but the process's effective one is cut off without an answer, root included
        // when the service runs as someone else.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            return;
        }
        // The handlers hold self, and nothing else owns the session once start() returns: it lives
        // until the timer and the read or write have finished.
        auto self = shared_from_this();
        timer_.expires_after(request_time_limit);
        // Expiry closes the socket, which makes a pending read or write complete with an error. A
        // cancelled timer comes here with ec set and leaves the socket alone.
        timer_.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) {
                boost::system::error_code ignored;
                self->socket_.close(ignored);
            }
        });
        asio::async_read_until(socket_, buffer_, '\n',
                               [self](const boost::system::error_code& ec, std::size_t) { self->on_line(ec); });
    }

private:
    void on_line(const boost::system::error_code& ec)
    {
        // A request without its line feed still counts when the peer ended it.
        if (ec && ec != asio::error::eof) return;
        std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
        // The read may bring in bytes past the line feed, and a client may end its line with CRLF:
        // "port\r\n" is cut to "port".
        const auto end = line.find_first_of("\r\n");
        if (end != std::string::npos) line.resize(end);

        bool close_after = false;
        if (line == "port") {
            answer_ = std::to_string(layer_.listening_port()) + "\n";
        } else if (line == "close") {
            answer_ = "ok\n";
            close_after = true;
        } else {
            answer_ = "error: unknown request\n";
        }
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(answer_),
                          [self, close_after](const boost::system::error_code&, std::size_t) {
                              self->timer_.cancel();
                              boost::system::error_code ignored;
                              self->socket_.shutdown(local_stream::socket::shutdown_both, ignored);
                              self->socket_.close(ignored);
                              // Posted only once the write has ended, so that "ok" is sent before
                              // the loop stops. A failed write still closes the service.
                              if (close_after) self->layer_.post_close();
                          });
    }

    local_stream::socket socket_;
    asio::steady_timer timer_;
    asio::streambuf buffer_;
    system_layer_impl& layer_;
    // A member because async_write() only refers to these bytes: they must last until its handler
    // runs.
    std::string answer_;
};

// True when a live process answers on the socket path.
bool socket_is_live(const fs::path& path, int& error)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Taken before the descriptor is closed, as that call may change errno.
    error = rc == 0 ? 0 : errno;
    ::close(fd);
    return rc == 0;
}

}  // namespace

bool create_system_layer(const version_info& version, int argc, char** argv)
{
    auto& holder = detail::the_system_layer();
    // A later call keeps the existing layer, and its version and arguments are not applied.
    if (holder.get()) return true;
    auto layer = std::make_shared<system_layer_impl>();
    // Set before initialize(), whose init_paths() derives the executable's folder from
    // version.module_path.
    layer->version = version;
    holder.set(layer);
    parse_system_options(*layer, argc, argv);
    layer->initialize();
    return true;
}

system_layer_impl::~system_layer_impl()
{
    close();
}

void system_layer_impl::initialize()
{
    (void)raise_open_files_limit();
    init_paths();
    // A peer that goes away while we write must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    signals_ = std::make_unique<asio::signal_set>(io_);
    for (const int s : handled_signals) signals_->add(s);
    arm_signals();
}

void system_layer_impl::init_paths()
{
    if (!version.module_path.empty()) executable_directory = fs::path(version.module_path).parent_path();
    // Absolute, so that catalogs and databases, which refuse relative
    // folders, can keep their logs beside the main one.
    log_directory = logdir.empty() ? default_log_directory() : fs::absolute(fs::path(logdir)).lexically_normal();
    create_private_directories(log_directory);
}

void system_layer_impl::arm_signals()
{
    // A wait delivers one signal, hence the re-arming at its end. The handler runs on the loop,
    // not in signal context, so it may take locks and allocate. Cancelling in close() brings it
    // here with ec set, which ends the chain.
    signals_->async_wait([this](const boost::system::error_code& ec, int signal_number) {
        if (ec) return;
        request_exit(exit_code_of_signal(signal_number), "console_exit");
        arm_signals();
    });
}

bool system_layer_impl::create_window(const std::shared_ptr<environment>& env)
{
    if (!env) return false;
    try {
        const fs::path folder = runtime_folder();
        const fs::path path = folder / control_socket_name(env->settings.name);
        // Each of these ends the start: standard error says why, not the log alone.
        if (!fits_socket_address(path)) {
            report_start_error(*env, "control socket path too long: " + path.string());
            return false;
        }
        struct stat st {};
        // lstat() looks at a symbolic link itself, so a link at this path counts as "not a socket"
        // and is refused, whatever it points to. When nothing is there, the whole check is
        // skipped.
        if (::lstat(path.c_str(), &st) == 0) {
            int error = 0;
            if (!S_ISSOCK(st.st_mode)) {
                report_start_error(*env, "not a socket: " + path.string());
                return false;
            }
            // Only ECONNREFUSED shows a socket file that nobody listens on. After any other error,
            // such as EACCES, the file is left in place and the start ends.
            if (socket_is_live(path, error) || error != ECONNREFUSED) {
                report_start_error(*env, "another process serves the control socket " + path.string());
                return false;
            }
            ::unlink(path.c_str());  // left behind by a process that ended
        }
        auto acceptor = std::make_unique<local_stream::acceptor>(io_);
        acceptor->open();
        // This creates the socket file and fails if the path still exists, so the leftover must be
        // gone by now.
        acceptor->bind(local_stream::endpoint(path.string()));
        ::chmod(path.c_str(), 0600);
        // Until this call connections are refused, so no peer gets in before the file's mode is
        // 0600.
        acceptor->listen();
        // Handed over only once it listens: an exception above leaves acceptor_ and socket_path_
        // as they were.
        acceptor_ = std::move(acceptor);
        socket_path_ = path;
    } catch (const std::exception& e) {
        report_start_error(*env, std::string("control socket: ") + e.what());
        return false;
    }
    window_open_ = true;
    // Cleared for each window, or post_close() would take the close of an earlier one for its own.
    close_posted_ = false;
    media::cataloging::device_watcher_start(io_);
    arm_accept();
    return true;
}

void system_layer_impl::arm_accept()
{
    acceptor_->async_accept([this](const boost::system::error_code& ec, local_stream::socket socket) {
        // Closing the acceptor ends the chain of accepts. Any other error loses just that
        // connection, and the next accept is armed.
        if (ec == asio::error::operation_aborted || !acceptor_ || !acceptor_->is_open()) return;
        if (!ec) std::make_shared<control_session>(std::move(socket), *this)->start();
        arm_accept();
    });
}

void system_layer_impl::request_exit(int code, const char* reason)
{
    store_exit_request(code, reason);
    post_close();
}

void system_layer_impl::post_close()
{
    // The exchange lets one of several callers post the close. window_open_ is tested first, so a
    // request made before the window opens does not use up the flag.
    if (!window_open_ || close_posted_.exchange(true)) return;
    try {
        asio::post(io_, [this] { close_window(); });
    } catch (...) {
        // No memory to post it: the next request posts it again.
        close_posted_ = false;
        throw;
    }
}

void system_layer_impl::close_window()
{
    if (!window_open_) return;
    media::cataloging::device_watcher_stop();
    window_open_ = false;
    close_control_socket();
    io_.stop();  // the quit message
}

void system_layer_impl::close_control_socket()
{
    if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        acceptor_.reset();
    }
    if (!socket_path_.empty()) {
        ::unlink(socket_path_.c_str());
        socket_path_.clear();
    }
}

void system_layer_impl::run()
{
    // A completion that finds no memory must not end the service, whose
    // connections are served on other threads: the loop goes on, as theirs do.
    for (bool first = true; window_open_;) {
        try {
            // Clears the stopped state that an earlier close_window() left, with which run() would
            // return at once. A retry skips it, so as not to undo a stop made in the meantime.
            if (first) io_.restart();
            first = false;
            io_.run();
            break;
        } catch (const std::exception& e) {
            if (!cutl::out_of_memory(e)) throw;
            try {
                if (auto env = environment::instance())
                    CUTL_LOG(env->log, cutl::log_level::error) << "main loop: " << e.what();
            } catch (...) {
            }
        }
    }
    // Read after the loop, when the request that ended it has been stored; a null reason is logged
    // as "quit_requested".
    const auto [code, reason] = exit_request();
    if (auto env = environment::instance()) {
        env->exit_code = code;
        CUTL_LOG(env->log, cutl::log_level::info) << "exit event:" << (reason ? reason : "quit_requested");
    }
}

void system_layer_impl::close()
{
    close_control_socket();
    window_open_ = false;
    if (signals_) {
        boost::system::error_code ignored;
        signals_->cancel(ignored);
        signals_.reset();
        // As after the console handler's release: later signals are absorbed
        // rather than ending the process halfway through its exit.
        for (const int s : handled_signals) std::signal(s, SIG_IGN);
    }
}

}  // namespace media::remoting
