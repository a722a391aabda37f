#pragma once

namespace media::remoting {

// The HTTP threads serve many connections each, so nothing that may wait
// (a lock held by a slow operation, another process, a long closing
// sequence) runs on them. A handler that has such work leaves it in its
// request context (request_context::run_waiting); the connection runs it on
// the service's blocking pool and answers once it is done.

// What an entry of a dispatcher's table says of its work.
inline constexpr unsigned never_waits = 0;  // runs on the HTTP thread that read the request
inline constexpr unsigned may_wait = 1;     // runs on the blocking pool
// Runs on the blocking pool, but waits only for moments (a database's own
// lock or disk): such work from one HTTP thread is handed over in rounds
// and run there one piece after another, so that a busy thread wakes the
// pool once per round rather than once per request.
inline constexpr unsigned waits_briefly = may_wait | 4;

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

}  // namespace media::remoting
