#include <server/services.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <new>
#include <csignal>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cutl/threads.hpp>
#include <mediacat/exception_text.hpp>

#include <server/access_policy.hpp>
#include <server/echo_writer.hpp>
#include <server/global_ptr.hpp>
#include <server/io_thread.hpp>

namespace media::remoting {

namespace {

using boost::asio::ip::tcp;

// The process or the system has no descriptor for the client.
bool is_descriptor_shortage(const boost::system::error_code& error)
{
    return error == boost::asio::error::no_descriptors ||
           error == boost::system::error_code(ENFILE, boost::system::system_category());
}

// Accept failures that mean the process is out of memory: retrying at once
// would only spin, so the next accept waits a little.
bool is_memory_shortage(const boost::system::error_code& error)
{
    return error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory;
}

// The accept found no client after all: one that another took, or one whose
// connection failed before it was taken, which the system reports so.
bool is_nothing_to_accept(const boost::system::error_code& error)
{
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

constexpr auto accept_retry_delay = std::chrono::milliseconds(100);
constexpr std::size_t refused_at_once = 256;
constexpr auto descriptor_shortage_record_interval = std::chrono::minutes(1);

}  // namespace

network_error::network_error(const boost::system::error_code& error, const char* step, const std::string& address,
                             const std::string& port)
    : boost::system::system_error(error, step),
      step_(step),
      text_("cannot listen on " + address_port_text(address, port) + ": " + error.message())
{
}

service::~service() = default;

// ---------------------------------------------------------------------------
// http_service

http_service::http_service(const std::shared_ptr<server>& owner, std::shared_ptr<cutl::log_channel> log)
    : service(owner),
      io_(1),
      acceptor_(io_),
      accept_retry_(io_),
      log_(std::move(log)),
      settings_(std::make_shared<connection_settings>())
{
    settings_->log = log_;
}

http_service::~http_service()
{
    if (!started_.empty()) {
        stop();
        join();
    }
    // Handlers still queued hold connections; they go with the I/O contexts,
    // before the acceptor they may refer to.
    work_.clear();
    pending_.reset();
    request_handler_.reset();
}

void http_service::start(const server_config& config)
{
    // sendfile cannot be told MSG_NOSIGNAL: a client gone while a file goes
    // out to it must end its connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    identity_ = config.identity;
    address_ = config.address;
    port_ = config.port;
    threads_ = config.http_threads == 0 ? 1 : config.http_threads;

    settings_->identity = identity_;
    more_io_.clear();
    for (std::uint32_t i = 1; i < threads_; ++i) more_io_.push_back(std::make_unique<boost::asio::io_context>(1));
    lanes_.clear();
    lane_memory_ = std::make_unique<pool_lane::back_memory[]>(threads_);
    lanes_.push_back(std::make_unique<pool_lane>(io_, blocking_, lane_memory_[0]));
    for (std::size_t i = 0; i < more_io_.size(); ++i)
        lanes_.push_back(std::make_unique<pool_lane>(*more_io_[i], blocking_, lane_memory_[i + 1]));
    idle_.clear();
    for (std::uint32_t i = 0; i < threads_; ++i) idle_.push_back(std::make_unique<idle_list>());
    slots_ = std::make_shared<connection_slots>(settings_->max_connections);
    peer_check_ = std::make_unique<peer_check>(owner_lookup_ ? std::move(owner_lookup_) : make_socket_owner_lookup(),
                                               ::geteuid(), log_);

    const auto fail = [this](const char* step, const boost::system::error_code& failure) {
        throw network_error(failure, step, address_, port_);
    };

    // Numeric addresses and ports are taken as they are; only names go
    // through the resolver.
    boost::system::error_code error;
    tcp::endpoint endpoint;
    unsigned port = 0;
    const auto [end, parsed] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
    const bool numeric_port = parsed == std::errc() && end == port_.data() + port_.size();
    // The resolver would take a number past the range modulo 65536.
    if (numeric_port && port > 65535) fail("resolve", boost::asio::error::service_not_found);
    const auto address = boost::asio::ip::make_address(address_, error);
    if (!error && numeric_port) {
        endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
    } else {
        tcp::resolver resolver(io_);
        const auto results = resolver.resolve(address_, port_, tcp::resolver::address_configured, error);
        if (!error && results.empty()) error = boost::asio::error::host_not_found;
        if (error) fail("resolve", error);
        endpoint = results.begin()->endpoint();
    }

    acceptor_.open(endpoint.protocol(), error);
    if (error) fail("open", error);
    // An IPv6 socket serves IPv4 clients too.
    if (endpoint.protocol() == tcp::v6()) {
        acceptor_.set_option(boost::asio::ip::v6_only(false), error);
        if (error) fail("set_option", error);
    }
    acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) fail("set_option", error);
    // The accepted sockets take it from here.
    acceptor_.set_option(boost::asio::socket_base::send_buffer_size(connection::send_buffer_size), error);
    if (error) fail("set_option", error);
    acceptor_.bind(endpoint, error);
    if (error) fail("bind", error);
    acceptor_.listen(tcp::socket::max_listen_connections, error);
    if (error) fail("listen", error);
    // The service accepts its clients itself, once the acceptor is ready.
    acceptor_.non_blocking(true, error);
    if (error) fail("set_option", error);
    protocol_ = endpoint.protocol();
    const auto local = acceptor_.local_endpoint(error);
    if (error) fail("local_endpoint", error);
    listening_port_ = local.port();
    request_handler_ = std::make_shared<request_handler>(
        log_, access_policy(address_, config.allow_origin, {make_listener_lookup(), ::geteuid(), local.port()}, log_,
                            // A web developer watches the terminal, not the log.
                            [echo = std::make_shared<echo_writer>(STDERR_FILENO)](std::string_view line) {
                                echo->write(line);
                            }));
    pending_ = next_connection();

    work_.clear();
    work_.push_back(boost::asio::make_work_guard(io_));
    for (auto& io : more_io_) work_.push_back(boost::asio::make_work_guard(*io));
    work_.push_back(boost::asio::make_work_guard(blocking_));
    keep_spare();
    arm_accept();
}

std::shared_ptr<connection> http_service::next_connection()
{
    const std::size_t i = next_io_++ % (more_io_.size() + 1);
    return std::make_shared<connection>(i == 0 ? io_ : *more_io_[i - 1], request_handler_, settings_, lanes_[i].get(),
                                        idle_[i].get());
}

void http_service::arm_accept()
{
    // The service owns the I/O context, so it outlives every handler queued there.
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         boost::asio::bind_allocator(accept_memory_.allocator(),
                                                     [this, claim = accept_claim(accept_lost_)](
                                                         const boost::system::error_code& error) mutable {
                                                         handle_accept(error);
                                                         claim.release();
                                                     }));
}

void http_service::inject_accept_error(const boost::system::error_code& error)
{
    std::lock_guard lock(injected_mutex_);
    injected_error_ = error;
}

void http_service::handle_accept(const boost::system::error_code& wait_error)
{
    boost::system::error_code error = wait_error;
    int client = -1;
    if (!error) {
        do {
            client = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        } while (client < 0 && errno == EINTR);
        if (client < 0) error = boost::system::error_code(errno, boost::system::system_category());
    }
    // Nothing to take after all (another took it, or it went before it was
    // taken): the accept waits again, as asio's own would.
    if (is_nothing_to_accept(error)) error = {};
    if (client >= 0) {
        std::lock_guard lock(injected_mutex_);
        if (injected_error_) {
            error = std::exchange(injected_error_, {});
            ::close(std::exchange(client, -1));
        }
    }
    if (client >= 0) {
        try {
            error = serve_accepted(client);
        } catch (...) {
            // Memory that ran out, for this connection or the next one (the
            // reactor's state of the socket among them, which leaves the
            // descriptor ours): the client is told so and closed, its request
            // unread (its origin unknown), and the service goes on accepting,
            // as after a shortage the accept itself met.
            auto& socket = pending_->socket();
            const bool registered = socket.is_open();
            send_shortage_answer(registered ? socket.native_handle() : client, {});
            boost::system::error_code ignored;
            if (registered)
                socket.close(ignored);
            else
                ::close(client);
            error = boost::asio::error::no_memory;
        }
    }
    if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (is_descriptor_shortage(error)) return out_of_descriptors(error);
    if (!error) keep_spare();
    // Armed first: the record may find no memory either.
    if (!is_memory_shortage(error)) {
        arm_accept();
    } else {
        accept_later();
    }
    if (!error) return;
    try {
        CUTL_LOG(log_, cutl::log_level::error) << "accept failed: " << error.message();
    } catch (...) {
    }
}

boost::system::error_code http_service::serve_accepted(int client)
{
    boost::system::error_code error;
    pending_->socket().assign(protocol_, client, error);
    if (error) {
        ::close(client);
        return error;
    }
    take_accepted();
    return {};
}

void http_service::retry_accept()
{
    accept_retry_.expires_after(accept_retry_delay);
    accept_retry_.async_wait([this, claim = accept_claim(accept_lost_)](const boost::system::error_code& e) mutable {
        // Cancelled only as the service ends. Still short of memory for
        // the accept, the claim is kept: it marks the accept lost, to be armed later again.
        if (!e) {
            keep_spare();
            arm_accept();
        }
        claim.release();
    });
}

void http_service::out_of_descriptors(const boost::system::error_code& error) noexcept
{
    bool closing = false;
    try {
        closing = close_idle_then_accept();
    } catch (...) {
        // No memory to close one: the clients are refused, as when none is
        // idle. The handler went unarmed and marked the accept lost;
        // accept_later arms it.
        accept_lost_.store(false, std::memory_order_relaxed);
    }
    if (!closing) {
        refuse_waiting();
        accept_later();
    }
    // After the clients it refused; at most once a minute while shortages
    // last, not once for each client.
    const auto now = std::chrono::steady_clock::now();
    if (descriptors_short_logged_ && now - *descriptors_short_logged_ < descriptor_shortage_record_interval) return;
    descriptors_short_logged_ = now;
    try {
        CUTL_LOG(log_, cutl::log_level::warning)
            << "accept failed: " << error.message()
            << "; closing idle connections to make room, and refusing new ones while none is idle";
    } catch (...) {
    }
}

bool http_service::close_idle_then_accept()
{
    const auto idle = take_oldest_idle();
    if (!idle) return false;
    // Both steps take the accept's memory, free until the accept is armed
    // again: on the connection's thread nothing would arm an accept whose
    // step back found no memory.
    const auto memory = accept_memory_.allocator();
    auto arm = [this, claim = accept_claim(accept_lost_)]() mutable {
        arm_accept();
        claim.release();
    };
    auto close = [this, idle, memory, arm = std::move(arm)]() mutable {
        try {
            idle->close_if_idle();
        } catch (...) {
            // Armed all the same: the client meets the shortage anew.
        }
        boost::asio::post(io_, boost::asio::bind_allocator(memory, std::move(arm)));
    };
    boost::asio::post(idle->socket().get_executor(), boost::asio::bind_allocator(memory, std::move(close)));
    return true;
}

void http_service::refuse_waiting() noexcept
{
    spare_.reset();
    // Closed at once: a client learns now that there is no room, rather
    // than wait unanswered in the queue. The acceptor does not block (start
    // made it so); a flood that keeps the queue full is refused in rounds,
    // between which the thread serves its connections.
    for (std::size_t refused = 0; refused < refused_at_once; ++refused) {
        const int client = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) break;
        ::close(client);
    }
    keep_spare();
}

void http_service::keep_spare() noexcept
{
    if (spare_.get() < 0) spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void http_service::accept_later() noexcept
{
    try {
        return retry_accept();
    } catch (...) {
        // The wait's handler, destroyed unarmed, marked the accept lost;
        // it is armed here.
        accept_lost_.store(false, std::memory_order_relaxed);
    }
    // No memory for the wait either (the timers' queue grows with the
    // connections' deadlines): this thread waits instead, and the accept,
    // which needs none, is armed.
    while (!io_.stopped() && acceptor_.is_open()) {
        std::this_thread::sleep_for(accept_retry_delay);
        try {
            return arm_accept();
        } catch (...) {
            accept_lost_.store(false, std::memory_order_relaxed);
        }
    }
}

void http_service::take_accepted()
{
    if (!peer_admitted()) return close_accepted();
    // The next connection is made first: without memory for it, the
    // accepted one is closed before it holds a slot.
    auto next = next_connection();
    if (slots_->take()) {
        refusing_ = false;
        making_room_ = false;
    } else if (make_room()) {
        slots_->take_over();
    } else {
        return refuse_accepted();
    }
    auto accepted = std::exchange(pending_, std::move(next));
    accepted->occupy(slots_);
    accepted->start();
}

bool http_service::peer_admitted()
{
    boost::system::error_code local_error, remote_error;
    const auto local = pending_->socket().local_endpoint(local_error);
    const auto remote = pending_->socket().remote_endpoint(remote_error);
    return !local_error && !remote_error && peer_check_->admit(local, remote);
}

bool http_service::make_room()
{
    const auto idle = take_oldest_idle();
    if (!idle) return false;
    if (!std::exchange(making_room_, true))
        CUTL_LOG(log_, cutl::log_level::warning)
            << "closing idle connections to make room: " << slots_->bound() << " connections open";
    boost::asio::post(idle->socket().get_executor(), [idle] { idle->close_if_idle(); });
    return true;
}

std::shared_ptr<connection> http_service::take_oldest_idle() noexcept
{
    for (;;) {
        idle_list* from = nullptr;
        std::optional<idle_list::rank> first;
        for (auto& list : idle_) {
            const auto its = list->first();
            if (its && (!first || *its < *first)) {
                first = its;
                from = list.get();
            }
        }
        if (!from) return nullptr;
        // Empty when the list emptied meanwhile: look again.
        if (auto idle = from->take_first()) return idle;
    }
}

void http_service::refuse_accepted()
{
    if (!std::exchange(refusing_, true))
        CUTL_LOG(log_, cutl::log_level::warning) << "connection refused: " << slots_->bound() << " connections open";
    close_accepted();
}

void http_service::close_accepted()
{
    // Closed at once, so that the client learns it now and not after its
    // request; the pending connection takes the next accept.
    boost::system::error_code ignored;
    pending_->socket().close(ignored);
}

void http_service::run_thread(boost::asio::io_context& io, bool serving)
{
    io_thread_scope scope(serving);
    thread_copies copies;
    // A completion that throws (memory that ran out, where asio's own
    // handler memory is refused) is told here, and the context runs on.
    cutl::run_whatever_throws([&io] { io.run(); }, [&] {
        // Logged when memory is left for the record.
        try {
            CUTL_LOG(log_, cutl::log_level::error) << "http thread: " << media::cataloging::current_exception_text();
        } catch (...) {
        }
        // The accepts run on the first context alone.
        if (&io == &io_ && accept_lost_.exchange(false, std::memory_order_relaxed) && acceptor_.is_open())
            accept_later();
    });
}

void http_service::start_threads()
{
    // A command waits at most some seconds (close_proc up to 20): twice as
    // many blocking threads as HTTP threads leave room for other calls while
    // a few such waits run.
    const std::uint32_t blocking_threads = 2 * threads_;
    started_.reserve(threads_ + blocking_threads);
    // No thread serves before all are made: a start that runs short of
    // memory for the last one must not have answered calls already.
    std::promise<bool> made;
    const std::shared_future<bool> go = made.get_future().share();
    try {
        started_.emplace_back("http", [this, go] {
            if (go.get()) run_thread(io_, true);
        });
        for (auto& io : more_io_)
            started_.emplace_back("http", [this, go, &io = *io] {
                if (go.get()) run_thread(io, true);
            });
        for (std::uint32_t i = 0; i < blocking_threads; ++i)
            started_.emplace_back("http blocking", [this, go] {
                if (go.get()) run_thread(blocking_, false);
            });
    } catch (...) {
        made.set_value(false);
        stop();
        join();
        throw;
    }
    made.set_value(true);
}

void http_service::join()
{
    for (auto& t : started_) t.join();
    started_.clear();
    request_handler_.reset();
    pending_.reset();
}

void http_service::stop()
{
    work_.clear();
    io_.stop();
    for (auto& io : more_io_) io->stop();
    blocking_.stop();
}

// ---------------------------------------------------------------------------
// worker_service

worker_service::worker_service(const std::shared_ptr<server>& owner) : service(owner) {}

worker_service::~worker_service()
{
    if (started_.empty()) return;
    stop();
    join();
}

void worker_service::start_threads()
{
    {
        std::lock_guard lock(mutex_);
        // A stop that came first leaves nothing to wait for.
        if (!stopped_) work_.emplace(io_.get_executor());
    }
    started_.reserve(threads_);
    try {
        // Its work is the log purge's rounds: one that fails waits for the
        // next start of the service.
        for (std::size_t i = 0; i < threads_; ++i)
            started_.emplace_back("worker", [this] { io_.run(); });
    } catch (...) {
        stop();
        io_.stop();
        join();
        throw;
    }
}

void worker_service::join()
{
    for (auto& t : started_) t.join();
    started_.clear();
}

void worker_service::stop()
{
    std::lock_guard lock(mutex_);
    stopped_ = true;
    work_.reset();
}

}  // namespace media::remoting
