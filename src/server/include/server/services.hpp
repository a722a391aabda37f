#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <cutl/log_channel.hpp>
#include <cutl/threads.hpp>
#include <cutl/unique_fd.hpp>

#include <server/connection.hpp>
#include <server/handler_memory.hpp>
#include <server/settings.hpp>
#include <server/socket_owner.hpp>

namespace media::remoting {

class server;

// A failed step of opening the listening socket: a system error whose text
// names the address and port as configured (an IPv6 address in brackets)
// and gives the system's message ("cannot listen on 127.0.0.1:8032: Address
// already in use").
class network_error : public boost::system::system_error {
public:
    network_error(const boost::system::error_code& error, const char* step, const std::string& address,
                  const std::string& port);
    const char* what() const noexcept override { return text_.c_str(); }
    // "resolve", "open", "set_option", "bind", "listen" or "local_endpoint".
    const char* step() const noexcept { return step_; }

private:
    const char* step_;
    std::string text_;
};

// The base of the server's two services. The services point back to their
// server without owning it, so a server whose initialisation failed is
// released like any other.
class service {
public:
    explicit service(const std::shared_ptr<server>& owner) : owner_(owner) {}
    service(const service&) = delete;
    service& operator=(const service&) = delete;
    virtual ~service();

    std::shared_ptr<server> owner() const { return owner_.lock(); }

private:
    std::weak_ptr<server> owner_;
};

// Listens on the configured address and port and serves the connections on
// a pool of HTTP threads. Each HTTP thread runs an I/O context of its own and
// takes every new connection in turn; a connection stays on its thread. Work
// that may wait runs on a pool of blocking threads beside them (see
// io_thread.hpp), so that one slow command never holds up the connections
// that share its thread.
class http_service : public service, public std::enable_shared_from_this<http_service> {
public:
    http_service(const std::shared_ptr<server>& owner, std::shared_ptr<cutl::log_channel> log);
    ~http_service() override;

    // Copies the configuration, opens, binds and listens, records the port
    // and arms the first accept. Throws network_error when a step fails.
    void start(const server_config& config);
    // Makes the HTTP and blocking threads, from the calling thread, so that
    // a thread that cannot be made (no room for its stack) fails the caller
    // and no thread of the service: then those made are stopped and joined,
    // having served nothing, and std::system_error is thrown.
    void start_threads();
    // From any thread: the HTTP threads return once their current completion
    // has finished; pending operations are abandoned.
    void stop();
    // Waits for the threads of start_threads after stop.
    void join();

    // The port the acceptor is bound to (the system's choice for port 0); 0
    // before start.
    unsigned listening_port() const noexcept { return listening_port_.load(); }
    const std::string& address() const noexcept { return address_; }
    const std::string& port_text() const noexcept { return port_; }
    std::uint32_t thread_count() const noexcept { return threads_; }
    const std::string& identity() const noexcept { return identity_; }

    // Time-outs and bound of the connections; changed only before start.
    connection_settings& connection_options() noexcept { return *settings_; }

    // The first HTTP thread's context; it also holds the acceptor.
    boost::asio::io_context& io_context() noexcept { return io_; }
    // The blocking threads' context.
    boost::asio::io_context& blocking_context() noexcept { return blocking_; }

    // For tests of the accept loop: the next accept that succeeds is turned
    // into a failure with this error, its socket closed, as if the system
    // call had failed.
    void inject_accept_error(const boost::system::error_code& error);
    // Where start finds the owners of the clients' sockets; the kernel's
    // tables unless set before.
    void set_socket_owner_lookup(std::unique_ptr<socket_owner_lookup> lookup) { owner_lookup_ = std::move(lookup); }

private:
    // The memory of the one accept in flight, made with the service: the
    // next accept is armed without allocating, so that no shortage can end
    // the accepts for good.
    using accept_memory = handler_memory<512>;

    // Held by the handler of the accept in flight, or of the wait before
    // the next one. Asio may destroy a handler that it never calls, and a
    // handler may throw before it has armed what follows: what is thrown
    // leaves through the thread's loop. A claim destroyed before its handler
    // has ended marks the accept lost, for run_thread to arm again.
    class accept_claim {
    public:
        explicit accept_claim(std::atomic<bool>& lost) noexcept : lost_(&lost) {}
        accept_claim(accept_claim&& other) noexcept : lost_(std::exchange(other.lost_, nullptr)) {}
        accept_claim& operator=(accept_claim&&) = delete;
        ~accept_claim()
        {
            if (lost_) lost_->store(true, std::memory_order_relaxed);
        }
        // The handler has armed what follows, or stops the accepts on purpose.
        void release() noexcept { lost_ = nullptr; }

    private:
        std::atomic<bool>* lost_;
    };

    // Waits for a client to accept: the service accepts it itself
    // (handle_accept), so that a socket the reactor has no memory for is
    // still the service's to answer.
    void arm_accept();
    // Arms the accept after a delay, and again while memory stays short.
    void retry_accept();
    // retry_accept, or where even its wait finds no memory, the delay waited
    // on this thread and the accept armed at once.
    void accept_later() noexcept;
    void handle_accept(const boost::system::error_code& error);
    // The accepted descriptor becomes the pending connection's socket, which
    // take_accepted starts; an error when the socket cannot take it, the
    // descriptor then closed. Throws when memory runs out, the descriptor
    // then the caller's unless the socket holds it.
    boost::system::error_code serve_accepted(int client);
    // The accept found no descriptor: an idle connection is closed to make
    // room, as at the bound; with none, the clients waiting are refused.
    void out_of_descriptors(const boost::system::error_code& error) noexcept;
    // Closes the first idle connection to close on its own thread, then
    // arms the accept, which takes its descriptor; false when none is idle.
    // Throws when memory runs out.
    bool close_idle_then_accept();
    // Accepts and closes the clients waiting, on the spare's descriptor.
    void refuse_waiting() noexcept;
    // Opens the spare again when it is not held and a descriptor is free.
    void keep_spare() noexcept;
    // Starts the connection just accepted, or closes it; throws when memory
    // runs out. The caller arms the next accept.
    void take_accepted();
    // Only the service's own user may connect.
    bool peer_admitted();
    // At the bound: closes the first idle connection to close (see
    // idle_list), if any is idle; true when one was.
    bool make_room();
    // That connection, out of its idle list; null when none is idle.
    std::shared_ptr<connection> take_oldest_idle() noexcept;
    void refuse_accepted();
    void close_accepted();
    // The next connection, on each HTTP thread in turn.
    std::shared_ptr<connection> next_connection();
    void run_thread(boost::asio::io_context& io, bool serving);

    // One per HTTP thread, in the contexts' order; they outlive the
    // connections, which the contexts hold.
    std::vector<std::unique_ptr<idle_list>> idle_;
    // Before the context: the handlers that it destroys still refer to them.
    accept_memory accept_memory_;
    std::atomic<bool> accept_lost_{false};
    // The lanes' hand-backs in flight, one per HTTP thread in the contexts'
    // order.
    std::unique_ptr<pool_lane::back_memory[]> lane_memory_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();  // the acceptor's
    boost::asio::steady_timer accept_retry_;
    std::string identity_;
    std::string address_;
    std::string port_;
    std::uint32_t threads_ = 4;
    std::atomic<unsigned> listening_port_{0};
    std::shared_ptr<cutl::log_channel> log_;
    std::shared_ptr<connection_settings> settings_;
    std::shared_ptr<request_handler> request_handler_;
    std::shared_ptr<connection> pending_;
    std::shared_ptr<connection_slots> slots_;
    bool refusing_ = false;     // accepts only
    bool making_room_ = false;  // accepts only
    // A descriptor held for when the process has no other (/dev/null),
    // given up to refuse the clients waiting rather than leave them
    // unanswered. Accepts only.
    cutl::unique_fd spare_;
    std::optional<std::chrono::steady_clock::time_point> descriptors_short_logged_;  // accepts only
    std::unique_ptr<socket_owner_lookup> owner_lookup_;
    std::unique_ptr<peer_check> peer_check_;  // accepts only
    std::mutex injected_mutex_;
    boost::system::error_code injected_error_;
    // The contexts of the HTTP threads after the first, then the blocking
    // pool's. A connection is held by operations queued on its own context
    // and on the pool, so the pool's context goes first.
    std::vector<std::unique_ptr<boost::asio::io_context>> more_io_;
    std::size_t next_io_ = 0;  // accepts only
    boost::asio::io_context blocking_;
    std::vector<std::unique_ptr<pool_lane>> lanes_;  // one per HTTP thread, in the contexts' order
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<cutl::thread> started_;  // the HTTP threads, then the blocking ones
};

// A small pool of background threads; its only work is the removal of old
// log files when the server starts.
class worker_service : public service {
public:
    explicit worker_service(const std::shared_ptr<server>& owner);
    ~worker_service() override;

    void set_thread_count(std::size_t count) { threads_ = count == 0 ? 1 : count; }
    // Makes the worker threads, from the calling thread; they run until stop,
    // queued work first. Throws std::system_error when a thread cannot be
    // made, after stopping and joining those made.
    void start_threads();
    void stop();
    // Waits for the threads of start_threads after stop.
    void join();

    boost::asio::io_context& io_context() noexcept { return io_; }

private:
    std::size_t threads_ = 2;
    boost::asio::io_context io_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<cutl::thread> started_;
};

}  // namespace media::remoting
