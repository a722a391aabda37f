#pragma once

// Runs a piece of work in a forked child whose address space may grow by a
// bounded amount, so that a decoder which asks for gigabytes fails the test
// instead of passing on an overcommitting machine.
//
// The ceiling is relative to what the process already maps: under
// AddressSanitizer that is terabytes of reserved shadow, which an absolute
// RLIMIT_AS would cut off. An allocation past the ceiling either fails
// (std::bad_alloc, reported as that text) or, under the sanitizer, ends the
// child with its out-of-memory report; both differ from the expected answer.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace memory_test {

inline std::uint64_t mapped_bytes()
{
    unsigned long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
    return std::uint64_t{pages} * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The body's answer, or a text that says how the child ended otherwise.
inline std::string run_with_ceiling(std::uint64_t megabytes, const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "fork failed";
    }
    if (child == 0) {
        ::close(fds[0]);
        const rlim_t limit = mapped_bytes() + (megabytes << 20);
        const rlimit ceiling{limit, limit};
        std::string answer;
        if (::setrlimit(RLIMIT_AS, &ceiling) != 0) {
            answer = "setrlimit failed";
        } else {
            try {
                answer = body();
            } catch (const std::bad_alloc&) {
                answer = "std::bad_alloc";
            } catch (const std::exception& e) {
                answer = std::string("exception: ") + e.what();
            }
        }
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char block[512];
    ssize_t n = 0;
    while ((n = ::read(fds[0], block, sizeof block)) > 0) answer.append(block, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return "waitpid failed";
    }
    if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child exited with " + std::to_string(WEXITSTATUS(status));
    return answer;
}

}  // namespace memory_test
