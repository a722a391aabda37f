#pragma once

#include <chrono>
#include <thread>
#include <utility>

// The one way the process starts a thread (a check of the sources holds
// every other to it: tests/cutl/thread_starts.cmake). A thread made at a
// start may first run once memory is short, and an exception that leaves a
// thread ends the process: so every thread runs its body inside
// run_whatever_throws, and nothing of its own runs before.
namespace cutl {

// A body that throws as it begins runs again at most this often.
inline constexpr std::chrono::milliseconds rerun_spacing{1};

// Runs `body` until it returns. A body that throws (memory that ran out,
// where nothing inside it could catch that) must not end the thread:
// `failed` is told, inside the exception's catch, and the body runs again,
// once rerun_spacing has passed since it last began, so that one that
// throws at once again does not spin. What `failed` throws is dropped.
template <class Body, class Failed>
void run_whatever_throws(Body&& body, Failed&& failed) noexcept
{
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        try {
            body();
            return;
        } catch (...) {
            try {
                failed();
            } catch (...) {
            }
        }
        std::this_thread::sleep_until(began + rerun_spacing);
    }
}

class thread {
public:
    thread() noexcept = default;
    // Makes a thread called `name` (at most 15 bytes, for the system's
    // tools and the debugger) that runs run_whatever_throws(body, failed).
    // All that may allocate, the thread's state and its stack, is made
    // here: a thread that cannot be made throws to the caller
    // (std::system_error, std::bad_alloc).
    template <class Body, class Failed>
    thread(const char* name, Body body, Failed failed)
        : thread_([name, body = std::move(body), failed = std::move(failed)]() mutable noexcept {
              name_this_thread(name);
              run_whatever_throws(body, failed);
          })
    {
    }
    // A thread whose body's throws need no telling.
    template <class Body>
    thread(const char* name, Body body) : thread(name, std::move(body), [] {})
    {
    }

    bool joinable() const noexcept { return thread_.joinable(); }
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }

private:
    static void name_this_thread(const char* name) noexcept;

    std::thread thread_;
};

}  // namespace cutl
