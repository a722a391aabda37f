#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cutl/log_channel.hpp>

#include <server/access_policy.hpp>
#include <server/handler_memory.hpp>
#include <server/http_request.hpp>
#include <server/http_response.hpp>
#include <server/memory_budget.hpp>
#include <server/request_context.hpp>

namespace media::remoting {

// What every connection of one HTTP service shares.
struct connection_settings {
    std::string identity;                  // the Server header
    std::shared_ptr<cutl::log_channel> log;  // "main"
    // A connection waiting this long for bytes of a request, or for its
    // client to take any further bytes of an answer, is closed.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
    // After a closing response, what the client still sends is read and
    // dropped for at most this long, so that closing does not reset the
    // connection before the client has read the response. While it still
    // sends the rest of a body left unread, each pause may be this long,
    // and the whole rest may take as long as a body may (body_timeout).
    std::chrono::steady_clock::duration linger_time = std::chrono::seconds(2);
    // However steadily its bytes trickle in, a request must be whole in
    // time: its line and headers this long after its first byte, its body
    // this long after its headers. Otherwise the connection is closed.
    std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
    // Connections open at once. At the bound, a new connection takes the
    // place of an idle one (see idle_list for which); when none is idle, it
    // is closed as soon as it is accepted.
    std::size_t max_connections = 1024;
    // The bodies of the requests in flight, counted as their headers
    // announce them, with what the route says they may make the request
    // hold (handler_dispatcher::body_room). Bodies of at most 64 KiB may
    // take a further 64 MiB.
    std::shared_ptr<memory_budget> bodies = std::make_shared<memory_budget>(256ull << 20, 64ull << 20);
    // A body that finds no room waits, unread, in line with the others
    // (memory_budget::take_in_turn), this long at most; then it is answered
    // 503 with a Retry-After. One that the memory ceilings could never hold
    // is answered at once.
    std::chrono::steady_clock::duration room_wait = std::chrono::seconds(30);
};

class connection;

// Connections in line for the pool or on their way back from it, linked
// through themselves: a connection joins and leaves a line without
// allocating, so that no hand-over between an HTTP thread and the pool can
// be lost for want of memory. A line holds its connections.
class connection_line {
public:
    connection_line() = default;
    connection_line(const connection_line&) = delete;
    connection_line& operator=(const connection_line&) = delete;
    ~connection_line();

    bool empty() const noexcept { return first_ == nullptr; }
    std::size_t size() const noexcept { return size_; }
    // A connection is in one line at a time.
    void push(std::shared_ptr<connection> joining) noexcept;
    // Null when the line is empty.
    std::shared_ptr<connection> pop() noexcept;
    // The other line's connections, behind this one's.
    void append(connection_line& other) noexcept;
    // Calls f(connection&) for each in order; f must not change the line.
    template <class F>
    void each(F&& f);

private:
    connection* first_ = nullptr;
    connection* last_ = nullptr;
    std::size_t size_ = 0;
};

// The blocking pool's traffic of one HTTP thread (see io_thread.hpp). Work
// that waits only briefly goes to the pool once per round of the thread's
// completions, all of the round's in one piece run in order; work that may
// wait long goes on its own. The answers come back together, in the
// thread's first round after they are done. A busy HTTP thread thus wakes
// the pool, and is woken by it, about once per round instead of once per
// request, each a thread switch.
// The way back holds its memory before the work starts: the lines allocate
// nothing, and the one hand-back in flight at a time is queued in memory of
// its own. A request whose hand-over to the pool finds no memory is
// answered 503 by the HTTP thread, its work not begun.
class pool_lane {
public:
    // The memory of the lane's hand-back in flight: it outlives the lane,
    // since the HTTP thread's context, destroyed after the lane, frees it.
    using back_memory = handler_memory<128>;

    pool_lane(boost::asio::io_context& io, boost::asio::io_context& pool, back_memory& memory);
    pool_lane(const pool_lane&) = delete;
    pool_lane& operator=(const pool_lane&) = delete;

    // On the lane's HTTP thread: runs the connection's waiting work on the
    // pool, then answers the request on the connection's thread. Throws,
    // the connection not taken, when memory runs out.
    void send(std::shared_ptr<connection> waiting, bool brief);
    // For reads ahead of an answer being sent, which touch no socket.
    boost::asio::io_context& pool() noexcept { return pool_; }

private:
    void flush();
    void drain();
    void watch();
    void check_stall();
    void run_round(connection_line& round);
    // Allocates nothing.
    void answer(connection_line& done);
    void deliver();

    boost::asio::io_context& io_;
    boost::asio::io_context& pool_;
    back_memory& back_memory_;
    connection_line brief_;  // the HTTP thread's alone
    std::mutex mutex_;
    connection_line answered_;  // under mutex_
    // Brief rounds run on one pool thread, which takes the rounds handed
    // over meanwhile before it lets go: a busy lane keeps its pool thread
    // rather than waking one per round. Should a round hold it up (a write
    // waiting behind a long operation on its database), the next round
    // brings in another.
    connection_line queued_;                          // under mutex_
    unsigned drainers_ = 0;                           // under mutex_
    std::chrono::steady_clock::time_point taken_at_;  // under mutex_: the last round taken
    // While rounds wait behind a running one, a pool thread looks again
    // after a while, lest they wait for as long as it is held up; only the
    // side that set watching_ touches the timer.
    boost::asio::steady_timer stall_watch_;
    bool watching_ = false;  // under mutex_
    // The brief work done, with the parsed calls it holds: the HTTP thread
    // that made them frees them too, which keeps the allocator's caches of
    // both threads warm instead of moving memory from one to the other.
    // Without memory to keep them, the pool frees them.
    std::vector<std::function<void()>> spent_;  // under mutex_
};

// The open connections of one HTTP service, counted against its bound.
class connection_slots {
public:
    explicit connection_slots(std::size_t bound) noexcept : bound_(bound) {}
    connection_slots(const connection_slots&) = delete;
    connection_slots& operator=(const connection_slots&) = delete;

    // False when every slot is taken.
    bool take() noexcept
    {
        if (used_.fetch_add(1, std::memory_order_relaxed) < bound_) return true;
        used_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    // A slot beyond the bound, for a connection that takes the place of an
    // idle one being closed.
    void take_over() noexcept { used_.fetch_add(1, std::memory_order_relaxed); }
    void give_back() noexcept { used_.fetch_sub(1, std::memory_order_relaxed); }
    std::size_t bound() const noexcept { return bound_; }

private:
    const std::size_t bound_;
    std::atomic<std::size_t> used_{0};
};

// The connections of one HTTP thread that wait for a request without a byte
// of one (new ones, and kept ones between requests), or for their clients to
// take more of an answer: at the connection bound the service closes such a
// connection to make room, so that a process holding idle connections cannot
// lock other clients out. Connections that never sent a byte go first, the
// longest waiting first, so that a flood of them takes the place of no
// client that keeps its connection between calls; then the connection that
// has waited longest.
// A connection enters and leaves on its own thread (or on the pool while the
// pool holds it); the accepting thread takes the first to close.
class idle_list {
public:
    // Where a list's first connection to close stands among those of all
    // the lists: the lesser goes first.
    struct rank {
        bool heard = false;  // a byte of a request came on it
        std::chrono::steady_clock::time_point since;

        bool operator<(const rank& other) const noexcept
        {
            return heard != other.heard ? !heard : since < other.since;
        }
    };

    idle_list() = default;
    idle_list(const idle_list&) = delete;
    idle_list& operator=(const idle_list&) = delete;

    // The connection waits from now.
    void enter(connection& waiting) noexcept;
    // Nothing when the connection is not in the list.
    void leave(connection& waiting) noexcept;
    // The rank of the first connection to close; nullopt for an empty list.
    std::optional<rank> first() const noexcept;
    // Takes the first connection to close out of the list; empty when the
    // list is, or when that connection is being destroyed.
    std::shared_ptr<connection> take_first() noexcept;

private:
    struct chain {
        connection* first = nullptr;  // under mutex_, as the links of the connections
        connection* last = nullptr;
    };

    void unlink(connection& waiting) noexcept;

    mutable std::mutex mutex_;
    chain silent_;  // never sent a byte
    chain heard_;
};

// Turns a complete request into a response: the access checks, the path
// split and the URL dispatcher. Made once per HTTP service and shared by all
// its connections; holds no per-request state.
class request_handler {
public:
    request_handler(std::shared_ptr<cutl::log_channel> log, access_policy policy);

    // The outcome is the response's status and content. Nothing that a
    // request contains lets an exception out: a failure becomes status 500.
    // On an HTTP thread, work that may wait is left in the context's
    // `deferred` for the caller to run off the HTTP thread.
    void handle_request(request_context& context);
    // The same with work that may wait done before it returns.
    void handle_request(http_request& request, http_response& response);

    // Splits the decoded path into the context's path, folder and file;
    // 400 for a path that is empty or does not begin with "/", else 0.
    static std::int32_t split_request_path(const http_request& request, request_context& context);

    // The checks of the Host, the Origin and the Fetch Metadata, which need
    // the headers alone: false (status 403) when the request is refused;
    // otherwise the response learns the origin to answer. The preflight of a
    // refused local page passes, so that the page reads the 403 of its
    // request (see access_policy::admit).
    bool check_access(const http_request& request, http_response& response);
    // For an answer made before the request could be handled (a malformed or
    // oversized one): the response learns the origin to answer when what was
    // read of the headers passes the checks. The policy logs a refusal, once.
    void learn_origin(const http_request& request, http_response& response) const;

    const access_policy& policy() const noexcept { return policy_; }

private:
    std::shared_ptr<cutl::log_channel> log_;
    access_policy policy_;
};

// Sends the answer to a request that ran out of memory, made without
// allocating: a 503 whose body is the one line "not enough memory", which
// closes, with the allowed origin's headers when one is given; or, `for_now`
// (the room comes back as other work ends), the 503 page with Retry-After
// that a call refused for now gets. Sent once, without waiting.
void send_shortage_answer(int socket, std::string_view origin, bool for_now = false) noexcept;

// One accepted TCP connection: reads into its request parser, hands complete
// requests to the request handler, writes the responses, and keeps the
// connection for the next request or closes it. The connection lives while
// one of its operations is pending.
//
// Every completion runs on the connection's I/O context, which one thread
// runs (see http_service): that thread serialises them as a strand would,
// without a strand's lock and queue on every completion.
class connection : public std::enable_shared_from_this<connection> {
public:
    using executor_type = boost::asio::io_context::executor_type;
    using socket_type = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
    using timer_type = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                         boost::asio::wait_traits<std::chrono::steady_clock>, executor_type>;

    static constexpr std::size_t receive_buffer_size = 8192;
    // What the system may hold of the answers not yet taken, twice this
    // (which is plenty on loopback): left to grow, it holds up to 4 MiB for
    // each client that does not read, and hundreds of them put the system's
    // TCP memory under pressure, which holds up every other connection.
    static constexpr int send_buffer_size = 128 << 10;

    // Work that may wait runs on the lane's pool; without a lane, on the
    // connection's own thread. With an idle list, the connection is in it
    // while it waits for a request. Lane and list outlive the connection.
    connection(boost::asio::io_context& io, std::shared_ptr<request_handler> handler,
               std::shared_ptr<const connection_settings> settings, pool_lane* lane = nullptr,
               idle_list* idle = nullptr);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    socket_type& socket() noexcept { return socket_; }

    // Holds one of the slots until the connection is gone.
    void occupy(std::shared_ptr<connection_slots> slots) noexcept { slots_ = std::move(slots); }
    // Starts serving the accepted socket, on the connection's thread.
    void start();
    // Starts serving the accepted socket; on the connection's thread or
    // before any other operation of the connection.
    void do_read();
    // On the connection's thread: closes the connection when it still waits
    // for a request without a byte of one, or for its client to take more of
    // an answer (see idle_list).
    void close_if_idle();

private:
    friend class pool_lane;
    friend class idle_list;
    friend class connection_line;

    void handle_read(const boost::system::error_code& error, std::size_t count);
    void process(std::int32_t status);
    void headers_received();
    // What a request's body found in the budget.
    enum class body_room { held, waiting, refused };
    // Takes the body's share of the budget, once per request: waiting, in
    // line, when it does not fit now; refused, with the response's status
    // 503, when it never could.
    body_room hold_body();
    // Waits for the body's room, asking again a little later, until the
    // wait's bound; then answers 503.
    void wait_for_room();
    void room_checked(const boost::system::error_code& error);
    // The body's share is held: the request goes on from where it waited.
    void room_held();
    std::chrono::steady_clock::time_point read_deadline() const;
    void run_on_pool();
    // With spent, the work is put there once done rather than destroyed.
    void run_pool_work(std::vector<std::function<void()>>* spent = nullptr);
    // The work's hand-over to the pool found no memory: answered 503, the
    // work not begun.
    void refuse_from_pool() noexcept;
    bool send_on_pool();
    // False when the read could not be started: the HTTP thread starts it.
    bool read_on_pool() noexcept;
    void answer_from_pool();
    void respond();
    void finish_response();
    void prepare_write();
    void do_write();

    // What send_now left: the answer gone whole, the socket full, the next
    // bytes being read ahead on the pool, or the connection to end.
    enum class send_state { done, blocked, reading, failed };
    // Writes what the socket takes now, without waiting: the head with the
    // bytes in memory, then the file's range, then the pieces. On the pool,
    // what is to be read is read there.
    send_state send_now(bool on_pool);
    send_state send_buffers(bool more_follows);
    send_state send_file_part(bool on_pool);
    // The file's next bytes are in memory, or known to be read ahead: false
    // when they may have to come from a device, the read ahead then started.
    bool file_ready();
    // The next piece in place of the one sent: false while it is read ahead.
    bool take_piece(bool on_pool);
    // On the connection's thread: what send_now left, carried on.
    void send();
    void go_on(send_state state);
    void wait_writable();
    // Reading ahead on the pool, of pieces or of the file's pages, while
    // what was read before is sent; read_ahead_done resumes a send that waits
    // for it.
    void read_piece_ahead();
    void read_file_ahead();
    void hand_ahead_back();
    void read_ahead_done();
    // Bytes went out: the client is alive, and its deadline moves.
    void progress() noexcept;
    // What follows an answer sent whole: the next request, or the close.
    void exchange_done();
    // Ready for the next request on the kept connection: true when bytes of
    // it came with the last one.
    bool next_exchange();
    void linger();
    // What the exchange holds goes, its answer sent whole; the linger's
    // drain is learned first.
    void end_exchange() noexcept;
    void handle_linger(const boost::system::error_code& error, std::size_t count);
    void end();
    // Ends the exchange that the exception stopped: answered when memory
    // ran out, else closed.
    void fail(const std::exception& e) noexcept;
    // A short 503 that says "not enough memory", made without allocating;
    // the connection then closes.
    void answer_shortage() noexcept;
    // Reading for a new request that has no byte yet: into the idle list.
    void wait_idle();
    void stop_waiting() noexcept;
    void set_deadline(std::chrono::steady_clock::time_point when);
    void wait_for_deadline(std::chrono::steady_clock::time_point when);
    void handle_deadline(const boost::system::error_code& error, std::uint64_t generation);

    executor_type executor_;
    socket_type socket_;
    timer_type timer_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point request_began_;  // its first byte came
    std::chrono::steady_clock::time_point body_began_;     // its headers were whole
    // While the connection lingers: the bytes of the body left unread still
    // to drop, and when it ends whatever comes.
    std::uint64_t linger_left_ = 0;
    std::chrono::steady_clock::time_point linger_until_;
    bool headers_checked_ = false;
    bool timer_waiting_ = false;
    std::uint64_t timer_generation_ = 0;
    bool ended_ = false;
    std::shared_ptr<request_handler> handler_;
    std::shared_ptr<const connection_settings> settings_;
    std::shared_ptr<connection_slots> slots_;
    pool_lane* lane_;
    idle_list* idle_;
    // Waiting for a request without a byte of one; the connection's thread's
    // (or the pool's while it holds the connection).
    bool waiting_ = false;
    // A byte of a request came: the connection's thread's.
    bool heard_ = false;
    // The idle list's, under its mutex.
    connection* idle_previous_ = nullptr;
    connection* idle_next_ = nullptr;
    bool listed_ = false;
    bool listed_heard_ = false;  // in the list's chain of those heard
    std::chrono::steady_clock::time_point idle_since_;
    // In a pool lane's line: the next connection in it, and the line's hold
    // on this one.
    connection* line_next_ = nullptr;
    std::shared_ptr<connection> line_hold_;
    std::function<void()> pool_work_;
    pool_round::joiner pool_join_;  // of the brief pool_work_; may be empty
    // Hand-offs to the pool not yet given back; the deadline does not close
    // the socket while the pool may use it.
    std::atomic<unsigned> pool_holds_{0};
    bool written_on_pool_ = false;  // the answer is made and the pool began sending it
    bool exchange_ended_ = false;  // end_exchange ran: the connection closes after its linger
    send_state pool_sent_ = send_state::done;  // what the pool's send left
    bool read_on_thread_ = false;  // the pool sent the answer whole, but found no memory for the next read
    // The answer's body still to send beside buffers_: its file's range
    // and its pieces.
    std::uint64_t file_at_ = 0;
    std::uint64_t file_left_ = 0;
    // Once the file's pages could not be told to be in memory, the pool
    // reads them ahead of the sending, this far so far.
    bool file_from_pool_ = false;
    std::uint64_t file_loaded_to_ = 0;
    char last_byte_ = 0;  // of the file, read before its change is looked for
    bool in_pieces_ = false;  // pieces of the body are still to come
    bool pieces_ahead_ = false;  // they are read ahead on the pool
    // A read ahead is on the pool (one at a time), and what it found: the
    // pool's to write until it hands the connection back, then this
    // thread's to read.
    bool reading_ahead_ = false;
    bool waiting_for_ahead_ = false;  // the send waits for it
    struct ahead_read {
        bool of_pieces = false;        // a piece was to be read
        bool piece = false;            // one was
        bool more = false;             // after it, more are to come
        std::uint64_t loaded_to = 0;   // the file's pages are in memory this far
        std::exception_ptr failure;
    } ahead_read_;
    // The read ahead's way back, queued without allocating.
    handler_memory<128> ahead_back_memory_;
    bool piece_ahead_ = false;  // a piece read ahead waits to be sent
    bool pieces_left_ = false;  // after it, more are to come
    // Waiting for its client to take more of an answer: in the idle list,
    // as a connection waiting for a request is.
    bool blocked_ = false;
    std::array<char, receive_buffer_size> buffer_;
    http_request request_;
    memory_budget::share body_share_;  // of request_'s body
    // While the body waits for room: its place in line, the bytes it
    // waits for and until when.
    memory_budget::waiter room_waiter_;
    timer_type room_timer_;
    std::uint64_t room_bytes_ = 0;
    std::chrono::steady_clock::time_point room_until_;
    http_response response_;
    request_context context_;  // of request_ and response_
    std::vector<boost::asio::const_buffer> buffers_;  // the head and the body in memory, what is left of them
};

template <class F>
void connection_line::each(F&& f)
{
    for (connection* in_line = first_; in_line != nullptr; in_line = in_line->line_next_) f(*in_line);
}

}  // namespace media::remoting
