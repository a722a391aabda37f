/*
 * Tests the task manager by running real worker threads and steering them with gates, promises and
 * recorded labels. Tasks are small functions wrapped in a task class; a test blocks the workers it
 * needs out of the way, queues more tasks, then releases the gate and checks what ran and in which
 * order. Root tasks and sub-tasks go to separate pairs of executors, each pair split by priority
 * at 50, and many tests depend on each executor having two workers. Calls that could hang run
 * under a time limit that aborts the process. A replacement for pthread_create lets one test
 * refuse threads on demand.
 */
#include <mediacat/task.hpp>
#include <mediacat/task_manager.hpp>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/exception/exception.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <gtest/gtest.h>

#include <mediacat/media_exception.hpp>

#include "log_capture.hpp"

namespace mc = media::cataloging;
using namespace std::chrono_literals;

namespace {

// While not 0, every thread of that count is refused (1: all), as a
// ceiling refuses a thread its stack.
std::atomic<unsigned> refuse_every{0};
// Counts requests only while refusal is on, because the test of the divisor comes first. A test
// that relies on which request is refused sets it to 0 beforehand.
std::atomic<unsigned> asked{0};

}  // namespace

// Defined in the program itself, this is found before the library's function, so threads made
// through std::thread pass through here too. While refusal is on it affects the whole process,
// including the threads of std::async.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument)
{
    using create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the definition after this one, the real function. The static local is looked
    // up once, and its initialization is safe when several threads arrive together.
    static const auto next = reinterpret_cast<create>(::dlsym(RTLD_NEXT, "pthread_create"));
    const unsigned every = refuse_every.load();
    // With 2 the counter lets request 1 through and refuses request 2, then repeats; with 1 each
    // request is refused. std::thread turns the returned EAGAIN into std::system_error.
    if (every != 0 && ++asked % every == 0) return EAGAIN;
    return next(thread, attributes, start, argument);
}

namespace {

// A task whose work is a function.
class fn_task : public mc::parent_task {
public:
    explicit fn_task(std::function<void(fn_task&)> work, std::shared_ptr<cutl::log_channel> log = nullptr)
        : parent_task(std::move(log)), work_(std::move(work))
    {
    }
    // The task hands itself to its function, so the work can submit children or ask about a pause
    // without capturing a shared pointer to its own task, which would keep the task alive for
    // good.
    void execute() override { work_(*this); }

private:
    std::function<void(fn_task&)> work_;
};

std::shared_ptr<fn_task> make_task(std::function<void(fn_task&)> work, std::shared_ptr<cutl::log_channel> log = nullptr)
{
    return std::make_shared<fn_task>(std::move(work), std::move(log));
}

// A latch that tasks block on until the test opens it.
class gate {
public:
    // Arrival is counted and announced before blocking. Both directions share one condition
    // variable, so all waiters are woken and each checks its own condition again. Once open, the
    // gate stays open and later callers pass straight through.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Blocks until n tasks wait on the gate.
    void await_waiters(int n)
    {
        std::unique_lock<std::mutex> lock(m_);
        ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; })) << "tasks did not start";
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // Counts arrivals since construction and never goes down, so await_waiters(2) means that two
    // tasks have reached the gate at some time.
    int waiting_ = 0;
    bool open_ = false;
};

// Order in which tasks ran.
class recorder {
public:
    void add(const std::string& label)
    {
        std::lock_guard<std::mutex> lock(m_);
        order_.push_back(label);
    }
    // Returns a copy taken under the lock, so the caller can compare it while workers may still be
    // adding.
    std::vector<std::string> order()
    {
        std::lock_guard<std::mutex> lock(m_);
        return order_;
    }

private:
    std::mutex m_;
    std::vector<std::string> order_;
};

// The manager has to be owned by a shared pointer before start, as StartNeedsSharedOwnership
// shows.
std::shared_ptr<mc::task_manager> started_manager()
{
    auto manager = std::make_shared<mc::task_manager>();
    manager->start();
    return manager;
}

bool submit(mc::task_manager& m, bool root, const std::shared_ptr<mc::task>& t, std::int32_t priority)
{
    return root ? m.submit_root(t, priority) : m.submit_sub(t, priority);
}

// Ends the process when a call does not return in time, so that a hang is a
// failure with a message rather than a test timeout.
template <class F>
void within(std::chrono::seconds limit, const char* what, F&& f)
{
    // The call runs on a thread of its own so that this one can watch the clock. Returning on a
    // timeout is no way out, because the destructor of a future from std::async waits for its
    // thread; hence the abort.
    auto done = std::async(std::launch::async, std::forward<F>(f));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "hang: %s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::abort();
    }
    // Rethrows in the test whatever the call threw, which would otherwise be lost with the future.
    done.get();
}

}  // namespace

// Two blockers take both workers of one executor; the tasks queued meanwhile
// then run one at a time on the worker that the second blocker frees.
TEST(TaskManager, HeapOrderWithinOneExecutor)
{
    struct row {
        const char* name;
        bool root;
        std::int32_t blocker_priority;  // puts the blockers on the executor under test
        std::vector<std::int32_t> priorities;
        std::vector<std::string> expected;  // labels are the submission index
    };
    // Priorities up to 50 share one executor, where equals run oldest first; those above share the
    // other, where equals run newest first. So 10, 10, 40, 10 gives 2, 0, 1, 3: the 40 leads and
    // the equals keep their order. With 51, INT_MAX, 100, 51 the two extremes lead, then the newer
    // 51 goes before the older: 1, 2, 3, 0.
    const row rows[] = {
        {"equal up to 50 oldest first", true, 50, {50, 50, 50}, {"0", "1", "2"}},
        {"equal above 50 newest first", true, 60, {60, 60, 60}, {"2", "1", "0"}},
        {"higher first on the low executor", true, 10, {10, 10, 40, 10}, {"2", "0", "1", "3"}},
        {"higher first on the high executor", true, 60, {60, 90, 60}, {"1", "2", "0"}},
        {"negatives below zero", true, 50, {-5, 0, 50, -5}, {"2", "1", "0", "3"}},
        {"sub-tasks equal up to 50 oldest first", false, 50, {50, 50, 50}, {"0", "1", "2"}},
        {"sub-tasks equal above 50 newest first", false, 51, {51, 51, 51}, {"2", "1", "0"}},
        {"sub-tasks highest first", false, 51, {51, INT_MAX, 100, 51}, {"1", "2", "3", "0"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto manager = started_manager();
        gate hold_first, hold_second;
        recorder rec;
        ASSERT_TRUE(submit(*manager, r.root, make_task([&](fn_task&) { hold_first.wait(); }), r.blocker_priority));
        // Each blocker must be seen running before the next step. Otherwise a worker could still
        // be free and take a task before all of them are queued, and the order would depend on
        // timing.
        hold_first.await_waiters(1);
        ASSERT_TRUE(submit(*manager, r.root, make_task([&](fn_task&) { hold_second.wait(); }), r.blocker_priority));
        hold_second.await_waiters(1);

        std::vector<std::shared_ptr<mc::task>> tasks;
        for (std::size_t i = 0; i < r.priorities.size(); ++i) {
            const std::string label = std::to_string(i);
            tasks.push_back(make_task([&rec, label](fn_task&) { rec.add(label); }));
            ASSERT_TRUE(submit(*manager, r.root, tasks.back(), r.priorities[i]));
        }
        // Only one gate opens, so a single worker empties the queue and the labels arrive in the
        // order of the heap. With both workers free, two tasks could record at the same moment.
        hold_second.open();
        for (auto& t : tasks) t->wait();
        EXPECT_EQ(rec.order(), r.expected);
        // The first blocker must be let go before stop, which waits for running tasks. The stop in
        // turn ends the workers before the gates and the recorder they refer to go out of scope.
        hold_first.open();
        manager->stop();
    }
}

// With both workers of one executor blocked, a probe runs only when the
// routing puts it on another executor.
TEST(TaskManager, RoutingByKindAndPriority)
{
    struct row {
        bool blocker_root;
        std::int32_t blocker_priority;
        bool probe_root;
        std::int32_t probe_priority;
        bool probe_runs_while_blocked;
    };
    // The rows check the border between 50 and 51, both ends of the integer range, and that root
    // tasks and sub-tasks do not share workers: a root probe at 50 stays stuck behind root
    // blockers at 50, while a sub-task probe at 50 runs.
    const row rows[] = {
        {true, 50, true, 50, false},       {true, 50, true, 51, true},        {true, 50, true, -5, false},
        {true, 51, true, INT_MAX, false},  {true, 51, true, INT_MIN, true},   {true, 50, false, 50, true},
        {false, 50, false, 0, false},      {false, 50, false, 51, true},      {false, 90, false, 51, false},
        {false, 90, true, 90, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.blocker_root ? "root " : "sub ") << r.blocker_priority << " blocks, probe "
                                        << (r.probe_root ? "root " : "sub ") << r.probe_priority);
        auto manager = started_manager();
        gate hold;
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(submit(*manager, r.blocker_root, make_task([&](fn_task&) { hold.wait(); }), r.blocker_priority));
        hold.await_waiters(2);
        std::promise<void> ran;
        auto probe = make_task([&](fn_task&) { ran.set_value(); });
        ASSERT_TRUE(submit(*manager, r.probe_root, probe, r.probe_priority));
        // When the probe should run, the long limit costs nothing, since the wait ends as soon as
        // it does. When it should not, the whole limit is spent, so it is kept to 300 ms.
        const bool ran_while_blocked = ran.get_future().wait_for(r.probe_runs_while_blocked ? 30s : 300ms) ==
                                       std::future_status::ready;
        EXPECT_EQ(ran_while_blocked, r.probe_runs_while_blocked);
        // Opened in each row, so a probe that was stuck gets its turn and can be waited for.
        hold.open();
        probe->wait();
        EXPECT_FALSE(probe->queued());
        manager->stop();
    }
}

TEST(TaskManager, IdsRiseAcrossBothPairsAndAgainOnResubmission)
{
    auto manager = started_manager();
    auto a = make_task([](fn_task&) {}), b = make_task([](fn_task&) {}), c = make_task([](fn_task&) {});
    EXPECT_EQ(a->id(), 0u);
    ASSERT_TRUE(manager->submit_root(a, 50));
    ASSERT_TRUE(manager->submit_sub(b, 90));
    ASSERT_TRUE(manager->submit_root(c, 10));
    // The tasks go to different pairs and priorities, yet the numbers follow on from each other,
    // so one counter serves them all. Before the first submission the id is 0.
    EXPECT_EQ(b->id(), a->id() + 1);
    EXPECT_EQ(c->id(), a->id() + 2);
    a->wait();
    // The task is waited for before it is submitted again. The second submission gives it a fresh
    // id, one above the last given to any task, rather than keeping the old one.
    ASSERT_TRUE(manager->submit_sub(a, 50));
    EXPECT_EQ(a->id(), c->id() + 1);
    a->wait();
    manager->stop();
}

TEST(TaskManager, WaitAndChildren)
{
    // Never submitted: returns at once.
    auto idle = make_task([](fn_task&) {});
    within(10s, "wait on an unsubmitted task", [&] { idle->wait(); });
    within(10s, "release without children", [&] { idle->release_children(); });

    auto manager = started_manager();
    // The free function submit_root_task goes through the current manager, which is process-wide
    // state; it is cleared again below so that the refusals can be tested and no later test
    // inherits it.
    mc::task_manager::set_current(manager);
    std::atomic<int> children_run{0};
    // Starts at -1 so that a parent that never got past release_children differs from one that saw
    // no finished child.
    std::atomic<int> seen_after_release{-1};
    auto parent = make_task([&](fn_task& self) {
        // The priorities run 0, 30, 60, 90, 120 and so fall on both sides of 50, which means the
        // parent waits for children on more than one executor.
        for (int i = 0; i < 5; ++i)
            self.submit_child(make_task([&](fn_task&) {
                                  std::this_thread::sleep_for(20ms);
                                  ++children_run;
                              }),
                              i * 30);
        // Returns only when all five children have finished, and leaves the list of children
        // empty. Without that wait the count read next would usually be below 5, as each child
        // sleeps first.
        self.release_children();
        seen_after_release = children_run.load();
        EXPECT_TRUE(self.children().empty());
    });
    ASSERT_TRUE(mc::submit_root_task(parent, 50));
    parent->wait();
    EXPECT_EQ(seen_after_release.load(), 5);
    mc::task_manager::set_current(nullptr);
    manager->stop();

    // Without a process manager nothing is queued and nothing hangs.
    auto orphan = make_task([](fn_task&) {});
    // A refusal returns false and leaves the task not queued, which is what lets the wait below
    // return at once instead of waiting for a run that never comes.
    EXPECT_FALSE(mc::submit_root_task(orphan, 50));
    EXPECT_FALSE(mc::submit_sub_task(orphan, 50));
    EXPECT_FALSE(orphan->queued());
    within(10s, "wait on a refused task", [&] { orphan->wait(); });
}

TEST(TaskManager, StartNeedsSharedOwnership)
{
    // On the stack no shared pointer owns the manager, so start throws. Nothing has been started
    // then, and the submission is refused.
    mc::task_manager unowned;
    EXPECT_THROW(unowned.start(), std::bad_weak_ptr);
    EXPECT_FALSE(unowned.submit_root(make_task([](fn_task&) {}), 50));
}

// A start short of threads serves with the workers it could make; with none
// for an executor, the start fails.
TEST(TaskManager, StartShortOfThreadsServesWithThoseMade)
{
    {
        auto manager = std::make_shared<mc::task_manager>();
        // Set to 0 so that the counting begins with the first worker: requests 1, 3, 5 and 7
        // succeed, while 2, 4, 6 and 8 are refused.
        asked = 0;
        refuse_every = 2;  // the second worker of each executor
        manager->start();
        // Ended before the waits below, because each of them needs a thread of its own from
        // std::async.
        refuse_every = 0;
        // Both kinds at 50 and at 90 reach all four executors, so each must have kept a working
        // thread.
        for (const bool root : {true, false}) {
            for (const std::int32_t priority : {50, 90}) {
                auto t = make_task([](fn_task&) {});
                ASSERT_TRUE(submit(*manager, root, t, priority));
                within(10s, "a task on an executor short of a worker", [&] { t->wait(); });
            }
        }
        manager->stop();
    }
    auto manager = std::make_shared<mc::task_manager>();
    refuse_every = 1;
    EXPECT_THROW(manager->start(), std::system_error);
    // Lifted right after the failed start, since later tests need threads. The stop that follows
    // must cope with a manager that never came up.
    refuse_every = 0;
    manager->stop();
}

TEST(TaskManager, PauseHoldsOnlyTasksThatAskAndEndsWithResumeOrStop)
{
    for (const bool end_by_stop : {false, true}) {
        SCOPED_TRACE(end_by_stop ? "stop" : "resume");
        auto manager = started_manager();
        manager->pause();
        // Outside a run the pause does not apply.
        within(10s, "wait_if_paused outside a run", [] { make_task([](fn_task&) {})->wait_if_paused(); });

        std::promise<void> started;
        std::atomic<bool> passed{false};
        auto batch = make_task([&](fn_task& self) {
            started.set_value();
            self.wait_if_paused();
            passed = true;
        });
        auto plain = make_task([](fn_task&) {});
        ASSERT_TRUE(manager->submit_sub(batch, 50));
        // The plain task gets priority 90 and so another executor than the batch, which keeps its
        // own worker occupied while it is held.
        ASSERT_TRUE(manager->submit_sub(plain, 90));
        // Queued tasks start while paused; one that does not ask is not held.
        ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
        within(30s, "a task that never pauses", [&] { plain->wait(); });
        // The promise has shown that the batch is running, so this gives it ample time to get past
        // wait_if_paused if the pause did not hold it.
        std::this_thread::sleep_for(1200ms);
        EXPECT_FALSE(passed.load()) << "the batch went on while paused";
        if (end_by_stop) {
            // A stop waits for running tasks, so it has to end the pause itself; otherwise the
            // held batch would never finish and neither would the stop.
            within(60s, "stop of a paused manager", [&] { manager->stop(); });
        } else {
            manager->resume();
            within(30s, "resume", [&] { batch->wait(); });
        }
        EXPECT_TRUE(passed.load());
        manager->stop();
    }
}

TEST(TaskManager, TaskErrorsAreLoggedAndNeverLeaveTheExecutor)
{
    // Not derived from std::exception, so a handler for that type alone would let it escape from
    // the worker.
    struct boost_only : virtual boost::exception {};
    struct row {
        const char* name;
        std::function<void()> fail;
        std::string expected;  // empty: any non-empty text
    };
    mc::media_exception with_path;
    with_path << mc::error_msg_("cannot open file") << mc::error_path_("/a/b.jpg");
    // A cataloging error is logged with its message and path, and a thrown integer with a fixed
    // text. The two rows with an empty expectation accept any wording, as long as something
    // follows the prefix.
    const row rows[] = {
        {"invalid argument", [] { throw std::invalid_argument("x"); }, "task error:invalid argument:x"},
        {"integer", [] { throw 42; }, "task error:unknown exception"},
        {"standard", [] { throw std::runtime_error("boom"); }, "task error:boom"},
        {"cataloging", [&] { MEDIA_THROW(with_path); }, "task error:cannot open file path:/a/b.jpg"},
        {"file system",
         [] {
             throw boost::filesystem::filesystem_error("copy", boost::filesystem::path("/x"),
                                                       boost::system::error_code(ENOENT, boost::system::system_category()));
         },
         ""},
        {"boost only", [] { throw boost_only(); }, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        zandor_test::log_capture log;
        auto manager = started_manager();
        // Both workers of the executor see a failing task, then still serve.
        std::vector<std::shared_ptr<mc::task>> failing;
        // Three failures on two workers mean that at least one worker takes a second task after a
        // failure, so it must have survived the first. The task submitted afterwards shows that
        // the executor still serves.
        for (int i = 0; i < 3; ++i) {
            failing.push_back(make_task([&](fn_task&) { r.fail(); }, log.channel()));
            ASSERT_TRUE(manager->submit_root(failing.back(), 50));
        }
        for (auto& t : failing) within(30s, "wait on a failed task", [&] { t->wait(); });
        std::promise<void> after;
        ASSERT_TRUE(manager->submit_root(make_task([&](fn_task&) { after.set_value(); }), 50));
        EXPECT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
        // Stopped before the log is read, so no worker can still be writing to it.
        manager->stop();

        const auto errors = log.starting_with("task error:");
        ASSERT_EQ(errors.size(), 3u);
        for (const auto& e : errors) {
            if (r.expected.empty()) {
                EXPECT_GT(e.size(), std::string("task error:").size());
            } else {
                EXPECT_EQ(e, r.expected);
            }
        }
        for (const auto& l : log.lines())
            if (l.message.rfind("task error:", 0) == 0) {
                EXPECT_EQ(l.severity, "error");
            }
    }
}

TEST(TaskManager, SuccessfulTaskLogsOnlyItsRunLine)
{
    zandor_test::log_capture log;
    auto manager = started_manager();
    auto t = make_task([](fn_task&) {}, log.channel());
    ASSERT_TRUE(manager->submit_sub(t, 50));
    t->wait();
    // The same task runs twice and each run logs one line. The second line is compared with the id
    // as it is now, the one given by the resubmission.
    ASSERT_TRUE(manager->submit_sub(t, 50));
    t->wait();
    manager->stop();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, "run task (" + std::to_string(t->id()) + ")");
    EXPECT_EQ(lines[1].severity, "log");
}

TEST(TaskManager, StopRunsEverythingQueuedThenRefuses)
{
    auto manager = started_manager();
    gate hold;
    std::atomic<int> ran{0};
    // Four blockers at 50, two of each kind, take both workers of the two lower executors.
    for (const bool root : {true, false})
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(submit(*manager, root, make_task([&](fn_task&) {
                                   hold.wait();
                                   ++ran;
                               }),
                               50));
    hold.await_waiters(4);
    std::vector<std::shared_ptr<mc::task>> queued;
    // Six more tasks: those at 10 and 50 have to queue behind the blockers, while those at 70 go
    // to executors that are free and may run at once. With the four blockers that makes the 10
    // runs expected below.
    for (const bool root : {true, false})
        for (const std::int32_t priority : {10, 50, 70}) {
            queued.push_back(make_task([&](fn_task&) { ++ran; }));
            ASSERT_TRUE(submit(*manager, root, queued.back(), priority));
        }
    std::atomic<bool> cancelled{false};
    // Run on another thread because stop blocks until the work is done, and the gate has to be
    // opened from here meanwhile.
    auto stopping = std::async(std::launch::async, [&] { manager->stop([&] { cancelled = true; }); });
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "stop returned before the running tasks ended";
    hold.open();
    ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(ran.load(), 10);
    for (auto& t : queued) EXPECT_FALSE(t->queued());

    // After a stop both kinds are refused without marking the task as queued, so waiting for it
    // returns, and stopping again is harmless.
    auto late = make_task([](fn_task&) {});
    EXPECT_FALSE(manager->submit_root(late, 50));
    EXPECT_FALSE(manager->submit_sub(late, 50));
    EXPECT_FALSE(late->queued());
    within(10s, "wait on a task refused after stop", [&] { late->wait(); });
    within(10s, "second stop", [&] { manager->stop(); });
}

// The cancel hook runs before the executors drain; roots submitted from then
// on are refused, sub-tasks of running work still run.
TEST(TaskManager, StopCancelsFirstThenRootsThenSubTasks)
{
    auto manager = started_manager();
    mc::task_manager::set_current(manager);
    std::atomic<bool> cancel{false};
    // Starts as true, so the false expected at the end can only come from the refused submission
    // in the hook.
    std::atomic<bool> late_root_accepted{true};
    std::atomic<int> commits{0};
    recorder rec;
    std::promise<void> looping;
    auto root = make_task([&](fn_task& self) {
        looping.set_value();
        // A long walk that only a cancel ends.
        while (!cancel) std::this_thread::sleep_for(1ms);
        rec.add("root cancelled");
        for (int i = 0; i < 4; ++i)
            self.submit_child(make_task([&](fn_task&) {
                                  std::this_thread::sleep_for(5ms);
                                  // The batch's commit, submitted while the manager stops.
                                  mc::submit_sub_task(make_task([&](fn_task&) {
                                                          std::this_thread::sleep_for(5ms);
                                                          ++commits;
                                                      }),
                                                      50);
                              }),
                              50);
        // Waits for the batches but not for the commits they submit. That all four commits are
        // counted after stop shows that sub-tasks are still accepted and run after the root has
        // ended.
        self.release_children();
        rec.add("root done");
    });
    ASSERT_TRUE(manager->submit_root(root, 50));
    ASSERT_EQ(looping.get_future().wait_for(30s), std::future_status::ready);
    within(60s, "stop", [&] {
        manager->stop([&] {
            // Recorded before the flag is set; the other way round, the root could write its own
            // label first. The late root is also submitted while the first still runs, so its
            // refusal comes from the stop having begun.
            rec.add("cancel");
            late_root_accepted = mc::submit_root_task(make_task([](fn_task&) {}), 50);
            cancel = true;
        });
    });
    mc::task_manager::set_current(nullptr);
    EXPECT_FALSE(late_root_accepted.load());
    EXPECT_EQ(rec.order(), (std::vector<std::string>{"cancel", "root cancelled", "root done"}));
    EXPECT_EQ(commits.load(), 4);
}

// Roots whose batches submit commits, stopped while all of it is in flight:
// every commit runs and stop returns, a hundred times over.
TEST(TaskManager, StopFinishRaceLosesNothing)
{
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        auto manager = started_manager();
        mc::task_manager::set_current(manager);
        std::atomic<int> roots{0}, batches{0}, commits{0};
        std::vector<std::shared_ptr<mc::task>> submitted;
        for (int r = 0; r < 4; ++r) {
            // The loop variable b is copied because a child may run after the loop has moved on.
            // The priorities of roots, batches and commits each fall on both sides of 50, so all
            // four executors take part.
            submitted.push_back(make_task([&](fn_task& self) {
                for (int b = 0; b < 3; ++b)
                    self.submit_child(make_task([&, b](fn_task&) {
                                          ++batches;
                                          mc::submit_sub_task(make_task([&](fn_task&) { ++commits; }), 40 + 20 * b);
                                      }),
                                      30 + 20 * b);
                self.release_children();
                ++roots;
            }));
            ASSERT_TRUE(manager->submit_root(submitted.back(), 30 + 10 * r));
        }
        // Even rounds stop at once. Odd rounds wait 0 to 300 microseconds first, for instance 50 *
        // 6 = 300 in round 13, so that the stop meets the work at different stages.
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
        within(60s, "stop", [&] { manager->stop(); });
        mc::task_manager::set_current(nullptr);
        // Four roots with three batches each make 12 batches, and each batch submits one commit,
        // so 12 commits.
        EXPECT_EQ(roots.load(), 4);
        EXPECT_EQ(batches.load(), 12);
        EXPECT_EQ(commits.load(), 12);
        for (auto& t : submitted) EXPECT_FALSE(t->queued() || t->running());
    }
}

TEST(TaskManager, DestroyingAStartedManagerRunsWhatIsQueued)
{
    // Dropped while a task runs: the destruction waits for it, on the
    // dropping thread, and never on a worker of its own.
    {
        auto manager = started_manager();
        gate hold;
        std::atomic<bool> finished{false};
        std::atomic<bool> saw_manager{false};
        ASSERT_TRUE(manager->submit_root(make_task([&](fn_task& self) {
                                             hold.wait();
                                             // The manager is already being destroyed when this is
                                             // read, and the running task must still be able to
                                             // reach it.
                                             saw_manager = self.manager() != nullptr;
                                             std::this_thread::sleep_for(50ms);
                                             finished = true;
                                         }),
                                         50));
        hold.await_waiters(1);
        // Opens the gate only after a delay, so that the reset below normally begins while the
        // task is still blocked and has to wait for it.
        std::thread opener([&] {
            std::this_thread::sleep_for(100ms);
            hold.open();
        });
        within(60s, "destruction under a running task", [&] { manager.reset(); });
        EXPECT_TRUE(finished.load());
        EXPECT_TRUE(saw_manager.load());
        opener.join();
    }

    std::atomic<int> ran{0};
    within(60s, "destruction", [&] {
        auto manager = started_manager();
        // Priorities 0 to 200 in steps of 40 put two tasks on the lower executor and four on the
        // upper one, and destruction must empty both.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(manager->submit_sub(make_task([&](fn_task&) { ++ran; }), 40 * i));
        manager.reset();
    });
    EXPECT_EQ(ran.load(), 6);
}

TEST(ParsePriority, NamesAndNumbers)
{
    struct row {
        const char* text;
        bool ok;
        std::int32_t value;
    };
    // Names match in either case but only as a whole: a space before or after makes them unknown.
    // Numbers are plain digits, so "007" is 7, while a sign is refused even though submissions
    // accept negative priorities.
    const row rows[] = {
        {"normal", true, 50},       {"HIGH", true, 90},          {"Low", true, 10},
        {"lowest", true, 0},        {"default", true, 50},       {"highest", true, 100},
        {"immediate", true, INT_MAX}, {"Above_Normal", true, 51}, {"007", true, 7},
        {"2147483647", true, INT_MAX}, {"0", true, 0},           {"", false, 0},
        {" high", false, 0},        {"+5", false, 0},            {"-5", false, 0},
        {"medium", false, 0},       {"high ", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // Starts at -1 to show that a refused text also writes the result, setting it to 0.
        std::int32_t value = -1;
        EXPECT_EQ(mc::parse_priority(r.text, value), r.ok);
        EXPECT_EQ(value, r.value);
    }
    // These begin with a digit and so are taken as numbers, but do not convert as a whole, and
    // that throws instead of returning false. 2147483648 is one more than the largest 32-bit
    // value.
    for (const char* bad : {"5a", "2147483648", "1.5", "9 "}) {
        SCOPED_TRACE(bad);
        std::int32_t value = 0;
        EXPECT_THROW(mc::parse_priority(bad, value), boost::bad_lexical_cast);
    }
}
