#include <server/echo_writer.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <cutl/threads.hpp>

namespace media::remoting {

namespace {

// How long a service that stops waits for its last lines to be taken.
constexpr auto last_lines_wait = std::chrono::milliseconds(500);

// The whole text, however long the descriptor makes the writer wait; false
// when the descriptor fails.
bool write_all(int fd, std::string_view text) noexcept
{
    while (!text.empty()) {
        const ssize_t done = ::write(fd, text.data(), text.size());
        if (done > 0) {
            text.remove_prefix(static_cast<std::size_t>(done));
            continue;
        }
        if (done < 0 && errno == EINTR) continue;
        // Whoever shares the descriptor may have made it non-blocking.
        if (done < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

struct echo_writer::state {
    state(int to, std::size_t most) : fd(to), most_queued(most) {}

    // Under the mutex: the line that counts the lines left out since those
    // queued, which it follows.
    void tell_left_out()
    {
        if (left_out == 0) return;
        const std::string count = std::to_string(left_out);
        const std::string_view told =
            left_out == 1 ? " line was left out here while standard error took nothing; the main log has it\n"
                          : " lines were left out here while standard error took nothing; the main log has them\n";
        // The room first: a count cut short by a shortage would be told
        // again, run into the next one.
        queued.reserve(queued.size() + count.size() + told.size());
        queued += count;
        queued += told;
        left_out = 0;
    }

    void run() noexcept
    {
        std::string batch;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !queued.empty() || left_out > 0 || closing; });
            try {
                tell_left_out();
            } catch (...) {
                // Told with the next line that fits.
            }
            if (queued.empty()) break;  // closing, all written
            batch.swap(queued);
            writing = true;
            lock.unlock();
            (void)write_all(fd, batch);
            batch.clear();
            lock.lock();
            writing = false;
            if (queued.empty() && left_out == 0) drained.notify_all();
        }
        drained.notify_all();
    }

    const int fd;
    const std::size_t most_queued;
    std::mutex mutex;
    std::condition_variable wake;     // of the writing thread
    std::condition_variable drained;  // of whoever waits for the last lines
    std::string queued;               // whole lines, each with its end
    std::size_t left_out = 0;         // lines not queued since those queued
    bool started = false;
    bool writing = false;
    bool closing = false;
};

echo_writer::echo_writer(int fd, std::size_t most_queued) : state_(std::make_shared<state>(fd, most_queued)) {}

echo_writer::~echo_writer()
{
    state& s = *state_;
    std::unique_lock lock(s.mutex);
    s.closing = true;
    s.wake.notify_one();
    s.drained.wait_for(lock, last_lines_wait,
                       [&] { return !s.started || (!s.writing && s.queued.empty() && s.left_out == 0); });
}

void echo_writer::write(std::string_view line) noexcept
{
    state& s = *state_;
    std::lock_guard lock(s.mutex);
    try {
        if (!s.started) {
            // The thread holds the state: it may outlive the writer.
            cutl::thread("stderr echo", [keep = state_] { keep->run(); }).detach();
            s.started = true;
        }
        // Room for the line that tells of those left out, which comes first.
        constexpr std::size_t telling = 128;
        if (s.queued.size() + line.size() + 1 + (s.left_out > 0 ? telling : 0) > s.most_queued) {
            ++s.left_out;
            return;
        }
        s.tell_left_out();
        s.queued += line;
        s.queued += '\n';
        s.wake.notify_one();
    } catch (...) {
        // No thread or no memory: the line is left out, and counted.
        ++s.left_out;
    }
}

}  // namespace media::remoting
