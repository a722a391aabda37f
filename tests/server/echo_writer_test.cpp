#include <server/echo_writer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using media::remoting::echo_writer;

// A pipe that nobody reads, full: whatever writes to it with its own
// (blocking) descriptor waits until the pipe is read.
struct full_pipe {
    full_pipe()
    {
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // Filled through a description of its own, which alone does not wait.
        const int writer = ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(writer, 0);
        const std::string filler(4096, '\0');
        while (::write(writer, filler.data(), filler.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
        ::close(writer);
    }
    ~full_pipe()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }

    // What the pipe holds and gets, the filler left out, until `last` has
    // come (or a few seconds have passed).
    std::string read_until(const std::string& last)
    {
        std::string text;
        char chunk[65536];
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            pollfd readable{ends[0], POLLIN, 0};
            if (::poll(&readable, 1, 100) == 0) continue;
            const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
            if (got <= 0) {
                ADD_FAILURE() << "the pipe ended";
                return text;
            }
            for (ssize_t i = 0; i < got; ++i)
                if (chunk[i] != '\0') text += chunk[i];
            if (text.find(last) != std::string::npos) return text;
        }
        return text;
    }

    int ends[2] = {-1, -1};
};

// Ends the test program with a line naming the step that still waits past
// its bound: a fault of the writer is a wait on the full pipe, which would
// otherwise show only as ctest's time-out, minutes later.
class watchdog {
public:
    watchdog(const char* first_step, std::chrono::seconds bound) : thread_([this] { watch(); })
    {
        step(first_step, bound);
    }
    ~watchdog()
    {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    void step(const char* what, std::chrono::seconds bound)
    {
        {
            const std::lock_guard lock(mutex_);
            what_ = what;
            bound_ = bound;
            until_ = std::chrono::steady_clock::now() + bound;
        }
        changed_.notify_one();
    }

private:
    void watch()
    {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (what_ && std::chrono::steady_clock::now() >= until_) {
                std::fprintf(stderr, "still waiting after %llds: %s\n", static_cast<long long>(bound_.count()), what_);
                std::fflush(stderr);
                std::_Exit(1);
            }
            if (what_) changed_.wait_until(lock, until_);
            else changed_.wait(lock);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const char* what_ = nullptr;
    std::chrono::seconds bound_{};
    std::chrono::steady_clock::time_point until_;
    bool done_ = false;
    std::thread thread_;
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(EchoWriter, LinesForADescriptorThatTakesNothingAreLeftOutAndCounted)
{
    full_pipe pipe;
    watchdog watch("lines handed to a writer whose pipe takes nothing", 10s);
    {
        echo_writer echo(pipe.ends[1], 1024);
        // Handed over without waiting, though the pipe takes nothing.
        for (int i = 0; i < 1000; ++i) echo.write("line " + std::to_string(1000 + i));
        watch.step("the lines read from the pipe, the writer's end", 30s);

        // Once it is read, the lines queued come in order, with how many
        // were left out where they were (once more after those that the
        // writer took at its start, when it began late), then the next line.
        std::string text = pipe.read_until("left out");
        echo.write("the next line");
        text += pipe.read_until("the next line\n");
        const auto lines = lines_of(text);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.back(), "the next line");
        std::size_t line = 1000;
        std::size_t told = 0;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].find(" lines were left out here while standard error took nothing; the main log has them") !=
                std::string::npos) {
                const std::size_t here = std::stoul(lines[i]);
                told += here;
                line += here;
                continue;
            }
            EXPECT_EQ(lines[i], "line " + std::to_string(line));
            ++line;
        }
        EXPECT_GT(told, 0u);
        EXPECT_EQ(line, 2000u);
    }
}

TEST(EchoWriter, AWriterWaitingOnItsDescriptorDoesNotHoldUpTheService)
{
    // The service stops while standard error still takes nothing: it waits
    // for its last lines a moment, not for ever.
    full_pipe pipe;
    watchdog watch("the end of a writer whose pipe takes nothing", 10s);
    std::optional<echo_writer> echo(std::in_place, pipe.ends[1]);
    echo->write("the last line");
    echo.reset();
    watch.step("the last line read from the pipe", 20s);
    // The thread that waited on the pipe writes once it is read.
    EXPECT_NE(pipe.read_until("the last line\n").find("the last line\n"), std::string::npos);
}

}  // namespace
