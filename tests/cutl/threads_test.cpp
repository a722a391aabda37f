// The one way the process starts a thread: its body runs again after a throw.

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <cutl/threads.hpp>

namespace {

// A body that throws is told inside its catch and runs again, until it
// returns: that ends the thread. Runs that throw at once are spaced, not
// spun; what the telling throws is dropped.
TEST(threads, a_body_that_throws_is_told_and_runs_again_until_it_returns)
{
    constexpr int throwing = 3;
    int runs = 0;
    std::vector<bool> told_in_catch;
    char name[16] = {};
    const auto began = std::chrono::steady_clock::now();
    cutl::thread made(
        "threads test",
        [&] {
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            if (++runs <= throwing) throw std::bad_alloc();
        },
        [&] {
            told_in_catch.push_back(std::current_exception() != nullptr);
            throw std::bad_alloc();
        });
    made.join();
    EXPECT_EQ(runs, throwing + 1);
    EXPECT_EQ(told_in_catch, std::vector<bool>(throwing, true));
    EXPECT_EQ(std::string(name), "threads test");
    EXPECT_GE(std::chrono::steady_clock::now() - began, throwing * cutl::rerun_spacing);
}

}  // namespace
