#pragma once

namespace media::remoting {

// The HTTP threads serve many connections each, so nothing that may wait
// (a lock held by a slow operation, another process, a long closing
// sequence) runs on them. A dispatcher that finds such work on an HTTP
// thread throws this before it has done or logged anything; the connection
// then runs the whole request again on the service's blocking pool.
//
// Deliberately no std::exception: handlers that catch std::exception or
// everything must let it pass (see handler_dispatcher::run_handler).
struct run_on_blocking_pool {};

// True on a thread that serves connections (inside an io_thread_scope).
bool on_io_thread() noexcept;

// Marks the calling thread as an HTTP thread (or, with false, as one that
// may wait) for the scope's lifetime.
class io_thread_scope {
public:
    explicit io_thread_scope(bool serving = true) noexcept;
    ~io_thread_scope();
    io_thread_scope(const io_thread_scope&) = delete;
    io_thread_scope& operator=(const io_thread_scope&) = delete;

private:
    bool previous_;
};

// On an HTTP thread: throws run_on_blocking_pool.
inline void leave_io_thread()
{
    if (on_io_thread()) throw run_on_blocking_pool{};
}

}  // namespace media::remoting
