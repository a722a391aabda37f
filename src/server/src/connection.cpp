#include <server/connection.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cutl/heap.hpp>
#include <cutl/memory_budget.hpp>
#include <cutl/io/page_cache.hpp>

#include <server/handler_dispatcher.hpp>
#include <server/io_thread.hpp>

namespace media::remoting {

namespace {

using std::chrono::steady_clock;

constexpr std::string_view continue_response = "HTTP/1.1 100 Continue\r\n\r\n";

// A brief round running longer than this is held up rather than busy.
constexpr auto stalled_round = std::chrono::milliseconds(2);

// What the pool reads of a file ahead of its sending, once its pages could
// not be told to be in memory: a read of this much is worth a trip to the
// pool, and the socket takes less than it at a time.
constexpr std::uint64_t read_ahead_window = std::uint64_t{1} << 20;

}  // namespace

// ---------------------------------------------------------------------------
// request_handler

request_handler::request_handler(std::shared_ptr<cutl::log_channel> log, access_policy policy)
    : log_(std::move(log)), policy_(std::move(policy))
{
}

bool request_handler::check_access(const http_request& request, http_response& response)
{
    // The policy names each refused host and origin once, with what would
    // allow it, and lets a local page read it.
    if (policy_.admit(request, response, true)) return true;
    response.set_status(403);
    return false;
}

void request_handler::learn_origin(const http_request& request, http_response& response) const
{
    (void)policy_.admit(request, response, false);
}

void request_handler::handle_request(http_request& request, http_response& response)
{
    request_context context(request, response);
    handle_request(context);
    if (auto work = std::move(context.deferred)) {
        io_thread_scope here(false);
        work();
    }
}

void request_handler::handle_request(request_context& context)
{
    http_request& request = context.request;
    http_response& response = context.response;
    context.deferred = nullptr;
    context.deferred_brief = false;
    context.deferred_join = nullptr;
    context.short_of_memory = false;
    try {
        if (!context.access_checked && !check_access(request, response)) return;
        const std::int32_t status = split_request_path(request, context);
        if (status != 0) {
            response.set_status(status);
            return;
        }
        const auto dispatcher = handler_dispatcher::instance();
        if (!dispatcher || !dispatcher->dispatch(context)) response.set_status(404);
    } catch (const std::exception& e) {
        // The status first: when memory has run out, the record may fail too.
        context.short_of_memory = cutl::out_of_memory(e);
        response.set_status(context.short_of_memory ? 503 : 500);
        try {
            CUTL_LOG(log_, cutl::log_level::error) << request.path() << ": " << e.what();
        } catch (...) {
        }
    } catch (...) {
        response.set_status(500);
        try {
            CUTL_LOG(log_, cutl::log_level::error) << request.path() << ": unknown exception";
        } catch (...) {
        }
    }
}

std::int32_t request_handler::split_request_path(const http_request& request, request_context& context)
{
    const std::string& text = request.path();
    if (text.empty() || text.front() != '/') return 400;
    context.path = text;
    if (text.size() == 1) {
        context.folder = "/";
        context.file.clear();
        return 0;
    }
    const auto slash = text.rfind('/');
    if (slash == 0) {
        context.folder = "/";
        context.file = text.substr(1);
    } else {
        context.folder = text.substr(0, slash);
        context.file = text.substr(slash + 1);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// idle_list

void idle_list::enter(connection& waiting) noexcept
{
    const auto now = steady_clock::now();
    std::lock_guard lock(mutex_);
    if (waiting.listed_) unlink(waiting);
    chain& into = waiting.heard_ ? heard_ : silent_;
    waiting.idle_since_ = now;
    waiting.idle_previous_ = into.last;
    waiting.idle_next_ = nullptr;
    (into.last ? into.last->idle_next_ : into.first) = &waiting;
    into.last = &waiting;
    waiting.listed_ = true;
    waiting.listed_heard_ = waiting.heard_;
}

void idle_list::leave(connection& waiting) noexcept
{
    std::lock_guard lock(mutex_);
    if (waiting.listed_) unlink(waiting);
}

std::optional<idle_list::rank> idle_list::first() const noexcept
{
    std::lock_guard lock(mutex_);
    if (silent_.first) return rank{false, silent_.first->idle_since_};
    if (heard_.first) return rank{true, heard_.first->idle_since_};
    return std::nullopt;
}

std::shared_ptr<connection> idle_list::take_first() noexcept
{
    std::lock_guard lock(mutex_);
    for (chain* from : {&silent_, &heard_}) {
        while (from->first) {
            connection& first = *from->first;
            unlink(first);
            // One that is being destroyed waits in leave for the lock.
            if (auto held = first.weak_from_this().lock()) return held;
        }
    }
    return nullptr;
}

void idle_list::unlink(connection& waiting) noexcept
{
    chain& from = waiting.listed_heard_ ? heard_ : silent_;
    (waiting.idle_previous_ ? waiting.idle_previous_->idle_next_ : from.first) = waiting.idle_next_;
    (waiting.idle_next_ ? waiting.idle_next_->idle_previous_ : from.last) = waiting.idle_previous_;
    waiting.idle_previous_ = nullptr;
    waiting.idle_next_ = nullptr;
    waiting.listed_ = false;
}

// ---------------------------------------------------------------------------
// connection_line

connection_line::~connection_line()
{
    while (pop()) {
    }
}

void connection_line::push(std::shared_ptr<connection> joining) noexcept
{
    connection* const last = joining.get();
    last->line_hold_ = std::move(joining);
    last->line_next_ = nullptr;
    (last_ ? last_->line_next_ : first_) = last;
    last_ = last;
    ++size_;
}

std::shared_ptr<connection> connection_line::pop() noexcept
{
    connection* const first = first_;
    if (!first) return nullptr;
    first_ = first->line_next_;
    if (!first_) last_ = nullptr;
    first->line_next_ = nullptr;
    --size_;
    return std::move(first->line_hold_);
}

void connection_line::append(connection_line& other) noexcept
{
    if (!other.first_) return;
    (last_ ? last_->line_next_ : first_) = other.first_;
    last_ = other.last_;
    size_ += other.size_;
    other.first_ = other.last_ = nullptr;
    other.size_ = 0;
}

// ---------------------------------------------------------------------------
// pool_lane

pool_lane::pool_lane(boost::asio::io_context& io, boost::asio::io_context& pool, back_memory& memory)
    : io_(io), pool_(pool), back_memory_(memory), stall_watch_(pool)
{
}

void pool_lane::send(std::shared_ptr<connection> waiting, bool brief)
{
    if (!brief) {
        boost::asio::post(pool_, [this, waiting = std::move(waiting)]() mutable {
            waiting->run_pool_work();
            if (waiting->send_on_pool() && waiting->read_on_pool()) return;
            connection_line back;
            back.push(std::move(waiting));
            answer(back);
        });
        return;
    }
    // The round's other completions may hand over more: they go along.
    if (brief_.empty()) boost::asio::post(io_, [this] { flush(); });
    brief_.push(std::move(waiting));
}

void pool_lane::flush()
{
    bool start = false;
    bool watch = false;
    std::vector<std::function<void()>> spent;
    {
        std::lock_guard lock(mutex_);
        spent.swap(spent_);
        queued_.append(brief_);
        start = drainers_ == 0 || steady_clock::now() - taken_at_ > stalled_round;
        if (start) ++drainers_;
        watch = !start && !std::exchange(watching_, true);
    }
    if (start) {
        try {
            boost::asio::post(pool_, [this] { drain(); });
        } catch (...) {
            // No memory to hand the round over. Unless another drain takes
            // them, the calls waiting are answered 503 from here, their
            // work not begun.
            connection_line refused;
            {
                std::lock_guard lock(mutex_);
                if (--drainers_ == 0) refused.append(queued_);
            }
            while (auto waiting = refused.pop()) waiting->refuse_from_pool();
        }
    }
    if (watch) this->watch();
}

void pool_lane::watch()
{
    try {
        stall_watch_.expires_after(stalled_round);
        stall_watch_.async_wait([this](const boost::system::error_code& error) {
            if (!error) check_stall();
        });
    } catch (...) {
        // Unwatched, the rounds wait for the drain that holds them.
        std::lock_guard lock(mutex_);
        watching_ = false;
    }
}

void pool_lane::check_stall()
{
    bool stalled = false;
    {
        std::lock_guard lock(mutex_);
        if (queued_.empty()) {
            watching_ = false;
            return;
        }
        stalled = steady_clock::now() - taken_at_ > stalled_round;
        if (stalled) {
            watching_ = false;
            ++drainers_;
        }
    }
    if (!stalled) return watch();
    drain();
}

void pool_lane::drain()
{
    connection_line round;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (queued_.empty()) {
                --drainers_;
                return;
            }
            round.append(queued_);
            taken_at_ = steady_clock::now();
        }
        run_round(round);
    }
}

void pool_lane::run_round(connection_line& round)
{
    std::vector<std::function<void()>> spent;
    std::vector<std::function<void()>>* keep = &spent;
    try {
        spent.reserve(round.size());
    } catch (...) {
        keep = nullptr;  // each work is freed here once done
    }
    {
        // Brief work: its records still reach the files within moments.
        cutl::log_batch records;
        pool_round pieces;
        round.each([&pieces, keep](connection& waiting) {
            pieces.run(waiting.pool_join_, [&waiting, keep] { waiting.run_pool_work(keep); });
        });
    }
    if (!spent.empty()) {
        std::lock_guard lock(mutex_);
        try {
            spent_.insert(spent_.end(), std::make_move_iterator(spent.begin()), std::make_move_iterator(spent.end()));
        } catch (...) {
            // Freed here, as they leave.
        }
    }
    // Only the connections whose answers did not go out whole from here
    // go back to the HTTP thread, kept in order. The others read again
    // once every answer is out: a read started at once would mostly find
    // nothing yet, at the cost of a call into the system.
    connection_line back;
    connection_line sent;
    while (auto waiting = round.pop()) (waiting->send_on_pool() ? sent : back).push(std::move(waiting));
    while (auto waiting = sent.pop())
        if (!waiting->read_on_pool()) back.push(std::move(waiting));
    answer(back);
}

void pool_lane::answer(connection_line& done)
{
    if (done.empty()) return;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = answered_.empty();
        answered_.append(done);
    }
    // Answers that come while the HTTP thread has not yet taken them go
    // along. The one hand-back in flight has the lane's memory: it is
    // freed before deliver takes the answers, so the next finds it free.
    if (first)
        boost::asio::post(io_, boost::asio::bind_allocator(back_memory_.allocator(), [this] { deliver(); }));
}

void pool_lane::deliver()
{
    connection_line answered;
    std::vector<std::function<void()>> spent;
    {
        std::lock_guard lock(mutex_);
        answered.append(answered_);
        spent.swap(spent_);
    }
    cutl::log_batch records;
    while (auto done = answered.pop()) done->answer_from_pool();
}

// ---------------------------------------------------------------------------
// connection

connection::connection(boost::asio::io_context& io, std::shared_ptr<request_handler> handler,
                       std::shared_ptr<const connection_settings> settings, pool_lane* lane, idle_list* idle)
    : executor_(io.get_executor()),
      socket_(executor_),
      timer_(executor_),
      handler_(std::move(handler)),
      settings_(std::move(settings)),
      lane_(lane),
      idle_(idle),
      room_timer_(executor_),
      response_(settings_->identity),
      context_(request_, response_)
{
    context_.body_share = &body_share_;
}

connection::~connection()
{
    stop_waiting();
    if (slots_) slots_->give_back();
}

void connection::start()
{
    boost::system::error_code ignored;
    // A short last piece goes out at once, not after the client's delayed
    // acknowledgement of the one before it.
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // The answers' own writes (sendfile among them) must never block.
    socket_.non_blocking(true, ignored);
    // Without memory for the first read or its deadline the client is told
    // so, not left with a closed connection.
    try {
        boost::asio::post(executor_, [self = shared_from_this()] {
            try {
                self->do_read();
            } catch (const std::exception& e) {
                self->fail(e);
            }
        });
    } catch (const std::exception& e) {
        fail(e);
    }
}

void connection::do_read()
{
    const auto deadline = read_deadline();
    if (request_.pending_size() == 0) wait_idle();
    set_deadline(deadline);
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                self->handle_read(error, count);
                            });
}

steady_clock::time_point connection::read_deadline() const
{
    const auto idle = steady_clock::now() + settings_->idle_timeout;
    if (request_.pending_size() == 0) return idle;
    const auto whole_by = headers_checked_ ? body_began_ + settings_->body_timeout
                                           : request_began_ + settings_->head_timeout;
    return std::min(idle, whole_by);
}

void connection::handle_read(const boost::system::error_code& error, std::size_t count)
{
    stop_waiting();
    if (error || ended_) return end();
    heard_ = true;
    if (request_.pending_size() == 0) request_began_ = steady_clock::now();
    std::int32_t status = 0;
    try {
        request_.parse(status, buffer_.data(), count);
    } catch (const std::exception& e) {
        if (cutl::out_of_memory(e)) return answer_shortage();
        CUTL_LOG(settings_->log, cutl::log_level::error) << "request: " << e.what();
        status = 500;
    }
    process(status);
}

void connection::process(std::int32_t status)
{
    try {
        if (status != 0) {
            // Headers that passed the checks told the response their origin.
            if (!headers_checked_) handler_->learn_origin(request_, response_);
            response_.stock_response(status);
            return do_write();
        }
        if (!request_.complete()) {
            if (request_.headers_complete() && !headers_checked_) return headers_received();
            return do_read();
        }
        // A body that came with its head counts as well.
        switch (hold_body()) {
        case body_room::held: break;
        case body_room::waiting: return wait_for_room();
        case body_room::refused: return respond();
        }

        {
            // Nothing on this thread waits, so the request's log lines go
            // out together, in one write, before its answer.
            cutl::log_batch batch;
            context_.access_checked = headers_checked_;
            handler_->handle_request(context_);
        }
        if (context_.deferred) return run_on_pool();
        respond();
    } catch (const std::exception& e) {
        fail(e);
    }
}

void connection::fail(const std::exception& e) noexcept
{
    if (cutl::out_of_memory(e)) return answer_shortage();
    try {
        CUTL_LOG(settings_->log, cutl::log_level::error) << "connection: " << e.what();
    } catch (...) {
    }
    end();
}

void send_shortage_answer(int socket, std::string_view origin, bool for_now) noexcept
{
    // Fixed texts and the origin, written straight to the socket: an allowed
    // origin's page reads it as it reads any other answer.
    static constexpr std::string_view status = "HTTP/1.1 503 Service Temporarily Unavailable\r\n";
    static constexpr std::string_view never =
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 18\r\n"
        "Connection: close\r\n";
    static constexpr std::string_view later =
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Length: 133\r\n"
        "Connection: close\r\n"
        "Retry-After: 2\r\n";
    static constexpr std::string_view allow_origin = "Access-Control-Allow-Origin: ";
    static constexpr std::string_view allow_credentials = "\r\nAccess-Control-Allow-Credentials: true\r\n";
    static constexpr std::string_view expose = "Access-Control-Expose-Headers: Retry-After\r\n";
    static constexpr std::string_view vary = "Vary: Origin\r\n\r\n";
    static constexpr std::string_view never_body = "not enough memory\n";
    static constexpr std::string_view later_body =
        "<html><head><title>503 Service Temporarily Unavailable</title></head>"
        "<body><h1>503 Service Temporarily Unavailable</h1></body></html>";
    static_assert(never_body.size() == 18 && later_body.size() == 133);
    std::array<iovec, 8> parts{};
    std::size_t count = 0;
    const auto add = [&](std::string_view text) noexcept {
        parts[count++] = {const_cast<char*>(text.data()), text.size()};
    };
    add(status);
    add(for_now ? later : never);
    if (!origin.empty()) {
        add(allow_origin);
        add(origin);
        add(allow_credentials);
        if (for_now) add(expose);
    }
    add(vary);
    add(for_now ? later_body : never_body);
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    (void)::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void connection::answer_shortage() noexcept
{
    // What the exchange held goes first; the origin that the response has
    // learned stays (reset keeps it).
    if (ended_) return;
    // Met beside images at work or other requests' shares, the shortage
    // passes as they end: the client is told to come back, as a call
    // refused for now is, unless the request could not fit even then.
    // The room counted for this request's body, when it was: room_bytes_
    // is left from an earlier request on a kept connection otherwise.
    const memory_budget& bodies = *settings_->bodies;
    const std::uint64_t need = body_share_ || room_waiter_.in_line() ? room_bytes_ : request_.content_length();
    const bool for_now =
        (cutl::memory_budget::held_by_all() != 0 || bodies.used() > body_share_.bytes()) && bodies.could_fit(need);
    context_.short_of_memory = false;
    request_.reset();
    body_share_.release();
    room_waiter_.leave();
    response_.reset();
    send_shortage_answer(socket_.native_handle(), response_.cors_origin(), for_now);
    try {
        linger();
    } catch (...) {
        end();
    }
}

void connection::headers_received()
{
    // A refused request is answered before its body is read; a client that
    // waits to be told to send the body is told once the checks pass.
    headers_checked_ = true;
    body_began_ = steady_clock::now();
    if (!handler_->check_access(request_, response_)) return respond();
    // So is any answer that its head decides: the body would be held for
    // nothing. The connection then closes, the body unread.
    if (const auto dispatcher = handler_dispatcher::instance()) {
        switch (dispatcher->judge_head(request_, response_)) {
        case handler_dispatcher::head_verdict::refused:
            return respond();
        case handler_dispatcher::head_verdict::without_body:
            request_.leave_body();
            return process(0);
        case handler_dispatcher::head_verdict::needs_body:
            break;
        }
    }
    switch (hold_body()) {
    case body_room::held: return room_held();
    case body_room::waiting: return wait_for_room();
    case body_room::refused: return respond();
    }
}

void connection::room_held()
{
    if (request_.complete()) return process(0);
    // The body's time runs from when it may come.
    body_began_ = steady_clock::now();
    if (!request_.expects_continue()) return do_read();
    set_deadline(steady_clock::now() + settings_->idle_timeout);
    boost::asio::async_write(socket_, boost::asio::buffer(continue_response),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                 if (error || self->ended_) return self->end();
                                 self->do_read();
                             });
}

connection::body_room connection::hold_body()
{
    if (body_share_ || request_.content_length() == 0) return body_room::held;
    memory_budget& bodies = *settings_->bodies;
    if (!room_waiter_.in_line()) {
        room_bytes_ = request_.content_length();
        if (const auto dispatcher = handler_dispatcher::instance()) room_bytes_ = dispatcher->body_room(request_);
        // Where the ceilings could never hold the request's peak, the body
        // alone is counted first; the request then learns the rest as it runs.
        if (room_bytes_ > request_.content_length() && !bodies.could_fit(room_bytes_))
            room_bytes_ = request_.content_length();
    }
    body_share_ = bodies.take_in_turn(room_bytes_, room_waiter_);
    if (body_share_) {
        try {
            request_.reserve_body();
            return body_room::held;
        } catch (const std::bad_alloc&) {
            // Counted, yet mapped meanwhile by work that the budget does not
            // count (images): it waits in line again, as for room.
            body_share_.release();
        }
    }
    if (bodies.could_fit(room_bytes_)) return body_room::waiting;
    room_waiter_.leave();
    // A request that came whole in one read meets this before its access
    // check: an allowed origin is still told, as for any other answer.
    if (!headers_checked_) handler_->learn_origin(request_, response_);
    // Trying again will not help, and the answer says so.
    response_.set_stock_text(cutl::not_enough_memory);
    response_.set_status(503);
    return body_room::refused;
}

void connection::wait_for_room()
{
    // Nothing is read meanwhile: the deadline is the wait's.
    if (room_until_ == steady_clock::time_point{}) {
        room_until_ = steady_clock::now() + settings_->room_wait;
        set_deadline(room_until_ + settings_->idle_timeout);
    }
    // Shares come back without a word to those in line, who ask again.
    constexpr auto between = std::chrono::milliseconds(10);
    room_timer_.expires_after(between);
    room_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        self->room_checked(error);
    });
}

void connection::room_checked(const boost::system::error_code& error)
{
    if (ended_ || error) return;
    try {
        switch (hold_body()) {
        case body_room::held:
            room_until_ = {};
            return room_held();
        case body_room::waiting:
            if (steady_clock::now() < room_until_) return wait_for_room();
            room_waiter_.leave();
            room_until_ = {};
            if (!headers_checked_) handler_->learn_origin(request_, response_);
            response_.set_status(503);
            return respond();
        case body_room::refused:
            room_until_ = {};
            return respond();
        }
    } catch (const std::exception& e) {
        fail(e);
    }
}

void connection::run_on_pool()
{
    pool_work_ = std::move(context_.deferred);
    context_.deferred = nullptr;
    pool_join_ = std::move(context_.deferred_join);
    context_.deferred_join = nullptr;
    if (!lane_) {
        run_pool_work();
        return respond();
    }
    // Only the pool thread touches the request, the response and the socket
    // meanwhile; no read or write of this connection is pending, and the
    // deadline leaves the socket alone.
    written_on_pool_ = false;
    pool_holds_.fetch_add(1, std::memory_order_relaxed);
    try {
        lane_->send(shared_from_this(), context_.deferred_brief);
    } catch (...) {
        // Not handed over: the work is not begun, and the caller answers.
        pool_holds_.fetch_sub(1, std::memory_order_relaxed);
        pool_work_ = nullptr;
        pool_join_ = nullptr;
        throw;
    }
}

void connection::refuse_from_pool() noexcept
{
    pool_holds_.fetch_sub(1, std::memory_order_relaxed);
    pool_work_ = nullptr;
    pool_join_ = nullptr;
    answer_shortage();
}

void connection::run_pool_work(std::vector<std::function<void()>>* spent)
{
    io_thread_scope here(false);
    auto work = std::move(pool_work_);
    pool_work_ = nullptr;
    pool_join_ = nullptr;
    try {
        work();
    } catch (const std::exception& e) {
        context_.short_of_memory = cutl::out_of_memory(e);
        response_.set_status(context_.short_of_memory ? 503 : 500);
    } catch (...) {
        response_.set_status(500);
    }
    if (spent) spent->push_back(std::move(work));  // room was made for it
}

bool connection::send_on_pool()
{
    // On the pool, after the work. An answer that the socket takes whole at
    // once, after which the connection only waits for its next request, is
    // sent from here, and read_on_pool is to follow: the HTTP thread is not
    // woken for it. Otherwise (false) the HTTP thread goes on from what was
    // sent.
    if (context_.short_of_memory) return false;  // answered by the HTTP thread's respond
    try {
        finish_response();
        prepare_write();
    } catch (...) {
        return false;  // the HTTP thread's respond meets it again and ends the connection
    }
    written_on_pool_ = true;
    pool_sent_ = send_now(true);
    if (pool_sent_ == send_state::done && (response_.close() || !request_.keep_alive())) {
        // Its client has the answer and may call again before the HTTP
        // thread comes to this connection: the room goes now, not then.
        end_exchange();
        return false;
    }
    if (pool_sent_ != send_state::done || response_.close() || request_.holds_more()) return false;

    next_exchange();
    deadline_ = steady_clock::now() + settings_->idle_timeout;
    return true;
}

bool connection::read_on_pool() noexcept
{
    // The last touch: from here the HTTP thread may take the connection.
    wait_idle();
    try {
        socket_.async_read_some(boost::asio::buffer(buffer_),
                                [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                    self->handle_read(error, count);
                                });
    } catch (...) {
        stop_waiting();
        read_on_thread_ = true;
        return false;
    }
    pool_holds_.fetch_sub(1, std::memory_order_release);
    return true;
}

void connection::answer_from_pool()
{
    pool_holds_.fetch_sub(1, std::memory_order_relaxed);
    if (ended_) return;
    if (std::exchange(read_on_thread_, false)) {
        // Between requests, the answer out whole: a connection that cannot
        // wait for the next is closed, which its client takes as any close
        // of a kept connection.
        try {
            do_read();
        } catch (...) {
            end();
        }
        return;
    }
    try {
        if (!written_on_pool_) return respond();
        set_deadline(deadline_);
        go_on(pool_sent_);
    } catch (const std::exception& e) {
        fail(e);
    }
}

void connection::respond()
{
    if (context_.short_of_memory) return answer_shortage();
    finish_response();
    do_write();
}

void connection::finish_response()
{
    const std::int32_t answered = response_.status();
    // Every status but 200 goes out as the stock page, whatever the
    // handler wrote; a 200 that the handler left unfinished is finished.
    if (answered != 200)
        response_.stock_response(answered);
    else if (!response_.has(http_response::status_line_written))
        response_.stock_response(500);
    else if (!response_.has(http_response::headers_ended))
        response_.finish(!request_.keep_alive());
}

void connection::prepare_write()
{
    buffers_.clear();
    const bool with_body = request_.method() != http_method::head;
    response_.to_buffers(buffers_, with_body);
    in_pieces_ = with_body && response_.has_pieces();
    pieces_ahead_ = in_pieces_ && lane_ && response_.pieces_may_wait();
    const file_span* file = with_body ? response_.file() : nullptr;
    file_at_ = file ? file->offset : 0;
    file_left_ = file ? response_.file_length() : 0;
    file_from_pool_ = false;
    file_loaded_to_ = file_at_;
    deadline_ = steady_clock::now() + settings_->idle_timeout;
    // A 403's reason is logged once for each host and origin, however often
    // another site's page makes the browser ask.
    if (response_.status() != 200 && response_.status() != 403)
        CUTL_LOG(settings_->log, cutl::log_level::error) << request_.path() << " - " << response_.status_text();
}

void connection::do_write()
{
    prepare_write();
    set_deadline(deadline_);
    // The next piece is read while the first goes out.
    if (pieces_ahead_) read_piece_ahead();
    send();
}

void connection::progress() noexcept
{
    // The timer looks at the deadline when it fires: moving it later costs
    // no new wait.
    deadline_ = steady_clock::now() + settings_->idle_timeout;
}

connection::send_state connection::send_now(bool on_pool)
{
    try {
        for (;;) {
            send_state state = send_state::done;
            if (!buffers_.empty())
                state = send_buffers(file_left_ != 0);
            else if (file_left_ != 0)
                state = on_pool || file_ready() ? send_file_part(on_pool) : send_state::reading;
            else if (in_pieces_)
                state = take_piece(on_pool) ? send_state::done : send_state::reading;
            else
                return send_state::done;
            if (state != send_state::done) return state;
        }
    } catch (const std::exception& e) {
        // The head may be out: the client learns of the failure from a body cut short.
        CUTL_LOG(settings_->log, cutl::log_level::error) << request_.path() << ": " << e.what();
        return send_state::failed;
    }
}

connection::send_state connection::send_buffers(bool more_follows)
{
    std::array<iovec, 4> parts{};
    std::size_t count = 0;
    for (const auto& buffer : buffers_) {
        if (count == parts.size()) break;
        parts[count].iov_base = const_cast<void*>(buffer.data());
        parts[count].iov_len = buffer.size();
        ++count;
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    // The head waits for the file's first bytes, to go out with them.
    const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0);
    ssize_t sent = -1;
    do {
        sent = ::sendmsg(socket_.native_handle(), &message, flags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? send_state::blocked : send_state::failed;
    progress();
    auto left = static_cast<std::size_t>(sent);
    auto first = buffers_.begin();
    while (first != buffers_.end() && left >= first->size()) {
        left -= first->size();
        ++first;
    }
    buffers_.erase(buffers_.begin(), first);
    if (!buffers_.empty()) buffers_.front() += left;
    return send_state::done;
}

connection::send_state connection::send_file_part(bool on_pool)
{
    const file_span& file = *response_.file();
    if (file_left_ == 1 && file.check_change) {
        // The last byte is read before the file is looked at, so that every
        // byte sent was read before a write that the look did not see.
        ssize_t n = -1;
        do {
            n = ::pread(file.fd, &last_byte_, 1, static_cast<off_t>(file_at_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (n == 0) throw std::runtime_error("body ended short");
        if (file.changed()) throw std::runtime_error("the file changed while it was sent");
        file_left_ = 0;
        ++file_at_;
        buffers_.emplace_back(&last_byte_, 1);
        return send_state::done;
    }
    std::uint64_t count = std::min<std::uint64_t>(file_left_ - (file.check_change ? 1 : 0), 0x7ffff000);
    // Of a file that the pool reads ahead, what it has read.
    if (file_from_pool_ && !on_pool) count = std::min(count, file_loaded_to_ - file_at_);
    auto at = static_cast<off_t>(file_at_);
    ssize_t sent = -1;
    do {
        sent = ::sendfile(socket_.native_handle(), file.fd, &at, count);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return send_state::blocked;
        // The socket's failures are the client's; the file's are logged.
        const int failure = errno;
        if (failure == EPIPE || failure == ECONNRESET || failure == ENOTCONN || failure == EBADF)
            return send_state::failed;
        throw std::system_error(failure, std::generic_category(), "send file");
    }
    if (sent == 0) throw std::runtime_error("body ended short");
    progress();
    file_at_ += static_cast<std::uint64_t>(sent);
    file_left_ -= static_cast<std::uint64_t>(sent);
    // The pool keeps a window ahead of what is sent.
    if (file_from_pool_ && !reading_ahead_ && file_loaded_to_ < file_at_ + file_left_ &&
        file_loaded_to_ - file_at_ < read_ahead_window)
        read_file_ahead();
    return send_state::done;
}

bool connection::file_ready()
{
    // Without a pool, the file is sent from here whatever it waits for.
    if (!lane_) return true;
    if (!file_from_pool_) {
        const file_span& file = *response_.file();
        if (!cutl::io::read_may_wait(file.fd, file_at_, std::min(file_left_, read_ahead_window))) return true;
        file_from_pool_ = true;
        file_loaded_to_ = file_at_;
    }
    if (file_at_ < file_loaded_to_) return true;
    if (!reading_ahead_) read_file_ahead();
    waiting_for_ahead_ = true;
    return false;
}

bool connection::take_piece(bool on_pool)
{
    if (on_pool || !pieces_ahead_) {
        if (response_.next_piece()) buffers_.emplace_back(boost::asio::buffer(response_.body_text()));
        in_pieces_ = response_.has_pieces();
        return true;
    }
    if (!piece_ahead_) {
        if (!reading_ahead_) read_piece_ahead();
        waiting_for_ahead_ = true;
        return false;
    }
    piece_ahead_ = false;
    response_.take_ahead();
    buffers_.emplace_back(boost::asio::buffer(response_.body_text()));
    in_pieces_ = pieces_left_;
    // The next piece is read while this one goes out.
    if (in_pieces_) read_piece_ahead();
    return true;
}

void connection::read_piece_ahead()
{
    if (std::exchange(reading_ahead_, true)) return;
    boost::asio::post(lane_->pool(), [self = shared_from_this()] {
        // Only the spare piece and the source are touched here; the
        // connection's thread sends from the other piece meanwhile.
        io_thread_scope here(false);
        self->ahead_read_.of_pieces = true;
        try {
            self->ahead_read_.piece = self->response_.read_ahead();
            self->ahead_read_.more = self->response_.has_pieces();
        } catch (...) {
            self->ahead_read_.failure = std::current_exception();
        }
        self->hand_ahead_back();
    });
}

void connection::read_file_ahead()
{
    if (std::exchange(reading_ahead_, true)) return;
    const file_span& file = *response_.file();
    const std::uint64_t from = file_loaded_to_;
    const std::uint64_t to = std::min(from + read_ahead_window, file_at_ + file_left_);
    // The owner keeps the descriptor open even should the answer end meanwhile.
    boost::asio::post(lane_->pool(), [self = shared_from_this(), owner = file.owner, fd = file.fd, from, to] {
        io_thread_scope here(false);
        // A read that fails leaves the failure to the send, which meets it.
        (void)cutl::io::load_pages(fd, from, to - from);
        self->ahead_read_.loaded_to = to;
        self->hand_ahead_back();
    });
}

void connection::hand_ahead_back()
{
    // One read ahead is out at a time, so its way back always finds the
    // connection's memory free.
    auto& memory = ahead_back_memory_;
    boost::asio::post(executor_,
                      boost::asio::bind_allocator(memory.allocator(), [self = shared_from_this()] { self->read_ahead_done(); }));
}

void connection::read_ahead_done()
{
    // What the pool found is read here, after the hand-back, never before.
    reading_ahead_ = false;
    ahead_read what = std::exchange(ahead_read_, {});
    if (what.loaded_to > file_loaded_to_) file_loaded_to_ = what.loaded_to;
    if (what.piece) {
        piece_ahead_ = true;
        pieces_left_ = what.more;
    } else if (what.of_pieces) {
        in_pieces_ = false;  // there was none left to read
    }
    if (ended_) return;
    if (what.failure) {
        try {
            std::rethrow_exception(what.failure);
        } catch (const std::exception& e) {
            CUTL_LOG(settings_->log, cutl::log_level::error) << request_.path() << ": " << e.what();
        } catch (...) {
        }
        return end();
    }
    if (std::exchange(waiting_for_ahead_, false)) send();
}

void connection::send()
{
    go_on(send_now(false));
}

void connection::go_on(send_state state)
{
    switch (state) {
    case send_state::done:
        return exchange_done();
    case send_state::blocked:
        return wait_writable();
    case send_state::reading:
        return;  // read_ahead_done goes on
    case send_state::failed:
        return end();
    }
}

void connection::wait_writable()
{
    // A client that takes nothing more is as idle as one that sends no
    // request: at the connection bound it makes room first.
    blocked_ = true;
    if (idle_) idle_->enter(*this);
    socket_.async_wait(socket_type::wait_write, [self = shared_from_this()](const boost::system::error_code& error) {
        self->stop_waiting();
        if (error || self->ended_) return self->end();
        self->send();
    });
}

void connection::exchange_done()
{
    // A request whose body was left unread is never followed by another:
    // the body's bytes would be read as one.
    if (exchange_ended_ || response_.close() || !request_.keep_alive()) return linger();

    if (!next_exchange()) {
        // The answer has only just gone: read at once, the next request is
        // mostly not there yet and the read is a call into the system for
        // nothing. Beside other connections of this thread, whose requests
        // may be ready, it is looked for after them. Alone, the connection
        // reads at once, which spares the thread a poll of its sockets.
        if (idle_ && idle_->first()) {
            boost::asio::defer(executor_, [self = shared_from_this()] {
                if (!self->ended_) self->do_read();
            });
            return;
        }
        return do_read();
    }
    request_began_ = steady_clock::now();
    // A pipelined request already arrived with the previous one.
    std::int32_t status = 0;
    try {
        request_.resume(status);
    } catch (const std::exception& e) {
        if (cutl::out_of_memory(e)) return answer_shortage();
        CUTL_LOG(settings_->log, cutl::log_level::error) << "request: " << e.what();
        status = 500;
    }
    process(status);
}

bool connection::next_exchange()
{
    const bool pending = request_.next_request();
    body_share_.release();
    response_.reset();
    response_.set_cors_origin({});
    headers_checked_ = false;
    return pending;
}

void connection::end_exchange() noexcept
{
    if (std::exchange(exchange_ended_, true)) return;
    linger_left_ = std::min(request_.body_unread(), http_request::max_body_size);
    // The exchange is over: what it holds goes now, not after the linger.
    request_.reset();
    body_share_.release();
    response_.reset();
}

void connection::linger()
{
    // A client mostly reads the answer once it has sent its whole request:
    // closed while it still sends, the connection would be reset before it
    // does. What it still sends of a body left unread is read and dropped
    // while it comes, as long as a body may take, and no more than the
    // largest body read.
    end_exchange();
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    const auto now = steady_clock::now();
    linger_until_ = now + std::max(settings_->linger_time, settings_->body_timeout);
    set_deadline(now + settings_->linger_time);
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                self->handle_linger(error, count);
                            });
}

void connection::handle_linger(const boost::system::error_code& error, std::size_t count)
{
    // Until the client closes its side, or the deadline closes the socket.
    if (error || ended_) return end();
    if (linger_left_ != 0) {
        linger_left_ -= std::min<std::uint64_t>(count, linger_left_);
        // The timer looks at the deadline when it fires.
        deadline_ = std::min(steady_clock::now() + settings_->linger_time, linger_until_);
    }
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                self->handle_linger(error, count);
                            });
}

void connection::wait_idle()
{
    waiting_ = true;
    if (idle_) idle_->enter(*this);
}

void connection::stop_waiting() noexcept
{
    if (!waiting_ && !blocked_) return;
    waiting_ = false;
    blocked_ = false;
    if (idle_) idle_->leave(*this);
}

void connection::close_if_idle()
{
    // While the pool holds the connection it may be using the socket, and
    // waiting_ is the pool's.
    if (ended_ || pool_holds_.load(std::memory_order_acquire) != 0) return;
    if (blocked_) return end();
    if (!waiting_) return;
    // A request that arrived meanwhile, its read not yet run, is served.
    boost::system::error_code ignored;
    if (socket_.available(ignored) > 0) return;
    end();
}

void connection::end()
{
    if (ended_) return;
    stop_waiting();
    ended_ = true;
    timer_.cancel();
    room_timer_.cancel();
    room_waiter_.leave();
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void connection::set_deadline(steady_clock::time_point when)
{
    deadline_ = when;
    // A deadline later than the wait's is met when that wait ends; an
    // earlier one (the short linger after a long idle wait) needs a new wait.
    if (!timer_waiting_ || when < timer_.expiry()) wait_for_deadline(when);
}

void connection::wait_for_deadline(steady_clock::time_point when)
{
    timer_waiting_ = true;
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(when);  // a wait still pending completes as cancelled
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
        self->handle_deadline(error, generation);
    });
}

void connection::handle_deadline(const boost::system::error_code& error, std::uint64_t generation)
{
    if (generation != timer_generation_) return;  // replaced by a newer wait
    timer_waiting_ = false;
    if (ended_ || error == boost::asio::error::operation_aborted) return;
    const auto now = steady_clock::now();
    // Waiting for a command is not idling, and the pool may be using the
    // socket: only once it has given the connection back (the acquire pairs
    // with read_on_pool's release) is its deadline read.
    const bool pool_holds = pool_holds_.load(std::memory_order_acquire) != 0;
    try {
        if (pool_holds) return wait_for_deadline(now + settings_->idle_timeout);
        // One wait serves every deadline: a deadline moved later since the
        // wait began is waited for anew.
        if (now < deadline_) return wait_for_deadline(deadline_);
    } catch (...) {
        // No memory for the next wait. The pool's answer sets a deadline of
        // its own once it gives the socket back; otherwise a connection
        // without one could be held for ever, so it ends now.
        timer_waiting_ = false;
        if (pool_holds) return;
    }
    // The pending read or write completes with an error and ends the connection.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace media::remoting
