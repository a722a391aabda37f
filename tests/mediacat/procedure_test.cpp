/*
 * Exercises catalog procedures from start to close: directory listings with their paging,
 * cancelling, failed starts, and closes that race with running work. A procedure is started
 * through its catalog, which gives it an id; its work runs as a task on an executor, and clients
 * poll its output until it is complete and then close it. Several tests hold an executor with a
 * blocker, so that a task is surely still queued while the test acts. The last tests use a small
 * procedure of their own to check that closing and shutdown lose no committed item.
 */
#include <mediacat/dir_proc.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/regex/pattern_except.hpp>
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "engine_fixture.hpp"

namespace fs = std::filesystem;
using namespace mediacat_test;
using namespace std::chrono_literals;

namespace {

// Stands for "no limit" as a page size; adding anything to it wraps round, which the paging cases
// make use of.
constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();

// By default this lists every file of the source folder itself and names no folder filter, so a
// test spells out only what it is about.
mc::dir_settings listing(const std::string& source, const std::string& files = ".*", const std::string& folders = "",
                         std::int32_t depth = 0)
{
    mc::dir_settings s;
    s.source = cutl::encoding::to_utf16(source);
    s.file_filter = cutl::dual_string(files);
    s.folder_filter = cutl::dual_string(folders);
    s.depth = depth;
    return s;
}

mc::dir_proc_ptr as_dir(const mc::procedure_ptr& p)
{
    // Gives null if the procedure is not a listing, so callers can test the result.
    return std::dynamic_pointer_cast<mc::dir_proc>(p);
}

bool complete(const mc::dir_proc_ptr& p)
{
    mc::dir_output page;
    // A count of 0 asks for no entries; the completion flag is filled in all the same.
    p->get_output(page, 0, 0);
    return page.complete;
}

std::vector<std::string> names(const mc::dir_output& page)
{
    std::vector<std::string> out;
    // Folder entries, the root among them, have an empty name and are shown by their path, files
    // by their name.
    for (const auto& e : page.entries) out.push_back(e->name.empty() ? e->folder.narrow : e->name.narrow);
    return out;
}

}  // namespace

TEST(ProgressClock, ThroughputOfTheLastTenLaps)
{
    using clock = mc::progress_clock::clock;
    struct lap_case {
        const char* what;
        std::vector<std::chrono::microseconds> laps;
        double throughput;
    };
    // The throughput is laps per whole millisecond of their sum. Ten laps of 2 ms give 10 / 20 =
    // 0.5, and three of 300 us sum to 0 whole milliseconds, which has to give 0 and not a division
    // by zero. Two laps of 1.5 ms make 3 ms and so 2 / 3; cutting each lap to 1 ms first would
    // give 1.
    const lap_case cases[] = {
        {"no laps", {}, 0.0},
        {"ten laps of 2 ms", std::vector<std::chrono::microseconds>(10, 2ms), 0.5},
        {"only the last ten of twelve count", {100ms, 100ms, 2ms, 2ms, 2ms, 2ms, 2ms, 2ms, 2ms, 2ms, 2ms, 2ms}, 0.5},
        {"under a millisecond in all", {300us, 300us, 300us}, 0.0},
        {"milliseconds are truncated", {1500us, 1500us}, 2.0 / 3.0},
    };
    for (const auto& c : cases) {
        mc::progress_clock pc;
        auto now = clock::now();
        pc.restart(now);
        // Time is passed in and moved on by hand, so nothing sleeps and the results are exact.
        for (const auto d : c.laps) pc.lap(now += d);
        EXPECT_DOUBLE_EQ(pc.throughput(), c.throughput) << c.what;
        EXPECT_EQ(pc.laps(), std::min<std::size_t>(c.laps.size(), 10)) << c.what;
    }
}

TEST_F(engine_test, DirListingPagesThroughTheProcedure)
{
    const std::string src = work("src");
    fs::create_directories(src + "/sub1/deeper");
    fs::create_directories(src + "/sub2");
    fs::create_directories(src + "/.hid");
    write_file(src + "/a.jpg", "aaa");
    write_file(src + "/B.JPG", "bbbbb");
    write_file(src + "/c.txt");
    write_file(src + "/.hidden.jpg");
    write_file(src + "/sub1/d.jpg");
    write_file(src + "/sub1/deeper/e.jpg");
    write_file(src + "/sub2/f.png");
    write_file(src + "/.hid/g.jpg");

    const auto c = open(work("cat"));
    // The trailing slash must not show in the listed paths. The file filter is lower case and
    // still has to match B.JPG.
    auto settings = listing(src + "/", R"(.*\.jpg)", ".*", 2);
    settings.omit_hidden = true;
    settings.volume = cutl::dual_string("VOL");
    const auto proc = as_dir(c->start_dir(settings));
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->id(), "1");
    EXPECT_EQ(proc->name(), "dir");
    // start_dir returns before the listing is done, so the output is compared only after it is
    // complete.
    ASSERT_TRUE(eventually([&] { return complete(proc); }));
    EXPECT_FALSE(proc->stop_requested());
    EXPECT_EQ(c->running_count(), 0u);

    mc::dir_output whole;
    proc->get_output(whole, 0, all);
    // A folder's files come before its subfolders, and capitals sort before small letters. The
    // folder sub1/deeper is listed at depth 2 but not entered, so e.jpg is missing. A folder is
    // listed even if no file in it matches, as sub2 shows.
    const std::vector<std::string> expected = {src,       "B.JPG", "a.jpg", src + "/sub1", "d.jpg", src + "/sub1/deeper",
                                               src + "/sub2"};
    EXPECT_EQ(names(whole), expected);
    ASSERT_EQ(whole.available, 7u);
    for (std::size_t i = 0; i < whole.entries.size(); ++i) {
        EXPECT_EQ(whole.entries[i]->id, static_cast<std::int32_t>(i));
        EXPECT_EQ(whole.entries[i]->parent, 0);
        EXPECT_EQ(whole.entries[i]->volume.narrow, "VOL");
    }
    EXPECT_EQ(whole.entries[1]->folder.narrow, src + "/B.JPG");
    EXPECT_EQ(whole.entries[1]->size, 5u);
    EXPECT_EQ(whole.entries[4]->depth, 1);
    EXPECT_EQ(whole.entries[5]->depth, 2);

    struct page_case {
        std::uint64_t first;
        std::uint64_t count;
        std::vector<std::int32_t> ids;  // empty: the page's entries stay as passed
    };
    // The list has ids 0 to 6. A page reaching past the end is cut: 5 with 10 gives 5 and 6. An
    // end computed as first + count would wrap: 6 + all becomes 5, and all - 1 + 2 becomes 0, yet
    // the first of these must still give entry 6 and the second nothing.
    const page_case pages[] = {
        {0, 3, {0, 1, 2}},   {2, 3, {2, 3, 4}},  {5, 10, {5, 6}}, {6, all, {6}},
        {7, 1, {}},          {0, 0, {}},         {all, all, {}},  {all - 1, 2, {}},
    };
    for (const auto& p : pages) {
        mc::dir_output page;
        // A page with nothing in its range leaves the caller's entries alone, so this marker has
        // to survive; otherwise it is replaced. The flag and the count are filled in either way.
        const auto marker = std::make_shared<mc::dir_entry>();
        marker->id = -1;
        page.entries = {marker};
        proc->get_output(page, p.first, p.count);
        std::vector<std::int32_t> ids;
        for (const auto& e : page.entries) ids.push_back(e->id);
        EXPECT_EQ(ids, p.ids.empty() ? std::vector<std::int32_t>{-1} : p.ids) << p.first << "+" << p.count;
        EXPECT_TRUE(page.complete);
        EXPECT_EQ(page.available, 7u);
    }

    // Starts with the opposite of the expected value, so a call that never wrote the flag would
    // fail.
    bool pending = true;
    proc->wait_close(mc::wait_bound(1'000'000), pending);
    EXPECT_FALSE(pending);
    mc::procedure_ptr found;
    EXPECT_FALSE(c->find_procedure("1", found));
    mc::dir_output after;
    proc->get_output(after, 0, all);
    EXPECT_EQ(after.available, 0u) << "closing releases the outputs";
}

TEST_F(engine_test, StartDirRefusesBadSources)
{
    const auto c = open(work("cat"));
    write_file(work("file.jpg"));
    struct source_case {
        std::string source;
        std::string message;
    };
    // A relative path and an empty one are refused with the same message, ahead of any check
    // whether they exist.
    const source_case cases[] = {
        {work("missing"), "source path does not exists"},
        {work("file.jpg"), "source path is not a directory"},
        {"relative/folder", "path must be absolute"},
        {"", "path must be absolute"},
    };
    for (const auto& s : cases) {
        try {
            c->start_dir(listing(s.source));
            ADD_FAILURE() << s.source;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), s.message) << s.source;
        }
    }
    // Refused sources must not leave a half-made procedure in the catalog.
    EXPECT_EQ(c->procedure_count(), 0u);
}

TEST_F(engine_test, ProcedureIdsCountPerCatalog)
{
    fs::create_directories(work("src"));
    const auto a = open(work("a"));
    const auto b = open(work("b"));
    EXPECT_EQ(a->start_dir(listing(work("src")))->id(), "1");
    // A second listing of the same folder is a procedure of its own, not the first one handed out
    // again.
    EXPECT_EQ(a->start_dir(listing(work("src")))->id(), "2");
    EXPECT_EQ(b->start_dir(listing(work("src")))->id(), "1");
}

TEST_F(engine_test, CancelStopsAQueuedListingWhichStillEnds)
{
    fs::create_directories(work("src"));
    for (int i = 0; i < 20; ++i) write_file(work("src") + "/f" + std::to_string(i));
    const auto c = open(work("cat"));
    // Holds the executor that listings run on, so the cancel below surely comes before the
    // listing's task begins.
    executor_blocker blocker(engine_->get_task_manager(), true);
    const auto proc = as_dir(c->start_dir(listing(work("src"))));
    EXPECT_TRUE(proc->running());
    EXPECT_FALSE(complete(proc));
    EXPECT_EQ(c->running_count(), 1u);

    // Cancelling only asks for a stop. The task is not taken off the queue: it still runs, notices
    // the request, logs it and marks the output complete, so clients that poll are not left
    // waiting.
    proc->cancel();
    EXPECT_TRUE(proc->stop_requested());
    blocker.release();
    ASSERT_TRUE(eventually([&] { return complete(proc); }));
    mc::dir_output page;
    proc->get_output(page, 0, all);
    EXPECT_EQ(page.available, 1u) << "only the root entry, listed before the first check";
    EXPECT_EQ(c->running_count(), 0u);
    EXPECT_NE(read_file(logs_ / "zt_catalog_1.log").find("dir cancelled:" + work("src")), std::string::npos);

    // A procedure that was never started only records the request.
    const auto idle = std::make_shared<mc::dir_proc>(c, "idle", listing(work("src")));
    // Made directly and not through the catalog, so there is no task that could ever end it.
    idle->cancel();
    EXPECT_TRUE(idle->stop_requested());
    EXPECT_FALSE(idle->running());
}

TEST_F(engine_test, WaitCloseLeavesARunningProcedureUntilItEnds)
{
    fs::create_directories(work("src"));
    const auto c = open(work("cat"));
    executor_blocker blocker(engine_->get_task_manager(), true);
    const auto proc = c->start_dir(listing(work("src")));

    bool pending = false;
    const auto t0 = std::chrono::steady_clock::now();
    // The bound is in microseconds, one second here. While the task is held back the whole bound
    // passes, the call reports the close as pending, and the procedure stays in the catalog for a
    // later try.
    proc->wait_close(mc::wait_bound(1'000'000), pending);
    EXPECT_TRUE(pending);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    mc::procedure_ptr found;
    EXPECT_TRUE(c->find_procedure(proc->id(), found));
    EXPECT_TRUE(proc->running());

    blocker.release();
    // The same call again, now with up to 20 seconds, waits for the end and takes the procedure
    // out of the catalog.
    proc->wait_close(mc::wait_bound(20'000'000), pending);
    EXPECT_FALSE(pending);
    EXPECT_FALSE(c->find_procedure(proc->id(), found));
    EXPECT_EQ(c->procedure_count(), 0u);
}

TEST_F(engine_test, AFailedStartLeavesNoProcedureAndUsesNoProcid)
{
    fs::create_directories(work("src"));
    const auto c = open(work("cat"));
    // Compares with the count from before the start, because an ended listing stays in the catalog
    // until it is closed. No procedure may be running when this is called.
    const auto fails = [&](const mc::dir_settings& settings) {
        const std::size_t before = c->procedure_count();
        EXPECT_THROW(c->start_dir(settings), boost::regex_error);
        EXPECT_EQ(c->procedure_count(), before);
        EXPECT_EQ(c->running_count(), 0u);
    };
    fails(listing(work("src"), "(["));
    mc::procedure_ptr found;
    EXPECT_FALSE(c->find_procedure("1", found));
    const auto first = c->start_dir(listing(work("src")));
    EXPECT_EQ(first->id(), "1");
    // Without this wait the first listing could still be counted as running in the next failure
    // check.
    ASSERT_TRUE(eventually([&] { return !first->running(); }));
    fails(listing(work("src"), ".*", "[z-a]"));
    const auto next = c->start_dir(listing(work("src")));
    // The failed starts in between used up no id: 2 follows 1.
    EXPECT_EQ(next->id(), "2");
    ASSERT_TRUE(eventually([&] { return !next->running(); }));

    // Nothing of the failures holds up the catalog's close.
    fails(listing(work("src"), "(["));
    bool pending = true;
    const auto t0 = std::chrono::steady_clock::now();
    engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
    EXPECT_FALSE(pending);
    // A failed start still counted as running would make the close wait; five seconds is ample for
    // a catalog with nothing to do.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(engine_test, ClosingACatalogWhileItsListingFinishesNeverHangs)
{
    const std::string src = work("src");
    fs::create_directories(src + "/sub");
    for (int i = 0; i < 30; ++i) write_file(src + "/f" + std::to_string(i) + ".jpg");
    for (int i = 0; i < 10; ++i) write_file(src + "/sub/g" + std::to_string(i) + ".jpg");

    for (int round = 0; round < 100; ++round) {
        const auto c = open(work("cat"), false);
        // Declared outside the client thread and held to the end of the round, so the procedure
        // object outlives its removal by the close.
        const auto proc = as_dir(c->start_dir(listing(src, ".*", ".*", 2)));
        // Clients poll and cancel while the close runs.
        std::thread client([&] {
            mc::dir_output page;
            for (int i = 0; i < 3; ++i) proc->get_output(page, 0, 10);
            if (round % 2 == 0) proc->cancel();
        });
        // Every third round gives the listing 0 to 300 microseconds before the close, so that it
        // is met at different stages of its work.
        if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
        bool pending = true;
        engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
        // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
        // thread not yet joined would end the whole program.
        client.join();
        ASSERT_FALSE(pending) << "round " << round;
        ASSERT_FALSE(proc->running()) << "round " << round;
        ASSERT_EQ(c->procedure_count(), 0u) << "round " << round;
        ASSERT_EQ(engine_->find_catalog(c->catid()), nullptr) << "round " << round;
    }
}

TEST_F(engine_test, ADirStartRacingTheCloseNeverOutlivesItsCatalog)
{
    const std::string src = work("src");
    fs::create_directories(src);
    for (int i = 0; i < 5; ++i) write_file(src + "/f" + std::to_string(i));
    // Waits by polling the clock, since a sleep of a few microseconds would last far longer than
    // asked and blur the head start.
    const auto spin = [](int microseconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
        while (std::chrono::steady_clock::now() < end) {
        }
    };

    for (int round = 0; round < 60; ++round) {
        auto c = open(work("cat"), false);
        // Each side in turn is let go first, the other after a growing head start.
        const bool close_first = round % 2 == 1;
        // Rounds 0 and 1 give 0 microseconds, 2 and 3 give 1, up to 14 in rounds 28 and 29; then
        // it begins again, so each side gets every head start twice.
        const int head_start = (round / 2) % 15;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        mc::procedure_ptr proc;
        std::thread starter([&] {
            ++ready;
            while (!go) {
            }
            if (close_first) spin(head_start);
            try {
                // Written by this thread and read only after the join, so it needs no lock. It
                // stays empty if the close came first.
                proc = c->start_dir(listing(src));
            } catch (const std::runtime_error& e) {
                // The only failure allowed is the plain refusal of a closed catalog.
                EXPECT_EQ(std::string(e.what()), "catalog is closed");
            }
        });
        std::thread closer([&] {
            ++ready;
            while (!go) {
            }
            if (!close_first) spin(head_start);
            bool pending = true;
            engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
            EXPECT_FALSE(pending);
        });
        // Both threads must be at their loops before either is let go; otherwise the time to start
        // a thread would swamp the head start.
        while (ready < 2) {
        }
        go = true;
        starter.join();
        closer.join();

        ASSERT_EQ(c->procedure_count(), 0u) << "round " << round;
        if (proc) {
            // The close drops the procedure from the catalog, but its task may still be on its way
            // to the end.
            ASSERT_TRUE(eventually([&] { return !proc->running(); }, 10s)) << "round " << round;
        }
        // With both local pointers dropped, this expires only if neither a queued task nor the
        // engine still holds the catalog.
        const std::weak_ptr<mc::catalog> gone = c;
        c.reset();
        proc.reset();
        ASSERT_TRUE(eventually([&] { return gone.expired(); }, 5s)) << "round " << round << ": the catalog leaks";
    }
}

TEST_F(engine_test, CloseWritesBatchesWhoseCommitNeverStarted)
{
    const std::string root = work("cat");
    const auto c = open(root);
    // Commits have an executor of their own: that is the one to hold.
    executor_blocker subs(engine_->get_task_manager(), false, mc::commit_priority);
    // Three batches of four items with paths /p/0 to /p/11, all different, so the table must end
    // with 12 rows.
    for (int b = 0; b < 3; ++b) {
        const auto batch = c->new_item_batch(4);
        for (int i = 0; i < 4; ++i)
            batch->items.push_back(c->find_or_add_item(
                "file:", cutl::dual_string("v"), cutl::dual_string("/p/" + std::to_string(b * 4 + i))));
        c->commit_batch(batch);
    }
    // All three are still waiting, which shows that the blocker really holds the commits back.
    EXPECT_EQ(c->pending_batches(), 3u);

    bool pending = true;
    engine_->close_catalog(c->catid(), mc::wait_bound(600'000), pending);
    // The commit executor is still held at this point, so the close can finish within its 0.6
    // seconds only by writing the batches without it.
    EXPECT_FALSE(pending);
    EXPECT_EQ(query(root + "/catalog.db", "SELECT count(*) FROM media"), std::vector<std::string>{"12"});
    subs.release();  // the queued commit tasks then find nothing left to write
}

namespace {

// A procedure whose root task works until it is cancelled, then hands its
// last batch to a commit, as a workflow does.
class spin_proc : public mc::procedure, public std::enable_shared_from_this<spin_proc> {
public:
    spin_proc(const mc::catalog_ptr& owner, const std::string& id) : procedure(owner, "spin", id) {}

    std::atomic<bool> started{false};

protected:
    void do_start() override;
    void do_close() override
    {
        // Refuses to close while the task could still be using the procedure.
        if (running()) throw std::logic_error("procedure is running");
    }
    // Nothing to do: the task polls stop_requested, which cancelling sets.
    void do_cancel() override {}
};

class spin_task : public mc::task {
public:
    // The shared pointer keeps the procedure alive for as long as its task exists.
    explicit spin_task(std::shared_ptr<spin_proc> proc) : task(nullptr), proc_(std::move(proc)) {}
    void execute() override
    {
        proc_->started = true;
        while (!proc_->stop_requested()) std::this_thread::sleep_for(2ms);
        // The batch is made after the stop request, so shutdown has to accept commits that arrive
        // while it is already under way.
        const auto& owner = proc_->owner();
        const auto batch = owner->new_item_batch(5);
        for (int i = 0; i < 5; ++i)
            batch->items.push_back(owner->find_or_add_item(
                "file:", cutl::dual_string("v"), cutl::dual_string("/last/" + proc_->id() + "/" + std::to_string(i))));
        owner->commit_batch(batch);
        // Has to come last: up to here the procedure counts as running, so the batch is handed
        // over before a close may regard the work as done.
        proc_->finished();
    }

private:
    std::shared_ptr<spin_proc> proc_;
};

void spin_proc::do_start()
{
    // Set before the submit, because the task may run to its end on another thread before the
    // submit returns; setting it afterwards could mark an ended procedure as running for good.
    set_running(true);
    if (!mc::submit_root_task(std::make_shared<spin_task>(shared_from_this()), mc::default_priority)) {
        // No task will ever end the procedure now, so the flag is taken back before the start
        // fails.
        set_running(false);
        throw std::runtime_error("refused");
    }
}

}  // namespace

TEST_F(engine_test, ShutdownCancelsRunningProceduresAndLosesNoCommit)
{
    const std::string root = work("cat");
    fs::create_directories(work("src"));
    const auto c = open(root);
    std::vector<std::shared_ptr<spin_proc>> spinners;
    for (int i = 0; i < 2; ++i) {
        // The catalog calls this function with the id it has chosen. The object has to be held by
        // a shared pointer, as its start calls shared_from_this.
        const auto p = c->start_procedure(
            [](const mc::catalog_ptr& owner, const std::string& id) { return std::make_shared<spin_proc>(owner, id); });
        spinners.push_back(std::dynamic_pointer_cast<spin_proc>(p));
    }
    // Waits until both tasks are really executing, so shutdown meets running procedures and not
    // merely queued ones.
    for (const auto& s : spinners) ASSERT_TRUE(eventually([&] { return s->started.load(); }));
    // Queued behind the spinners on the same executor.
    const auto listing_proc = as_dir(c->start_dir(listing(work("src"))));
    // Many commits still queued when the stop begins.
    std::shared_ptr<mc::item_batch> batch;
    // 360 items in batches of 18 make exactly 20 full batches, so none is left uncommitted after
    // the loop.
    for (int i = 0; i < 360; ++i) {
        if (!batch) batch = c->new_item_batch(18);
        batch->items.push_back(
            c->find_or_add_item("file:", cutl::dual_string("v"), cutl::dual_string("/p/" + std::to_string(i))));
        if (batch->full()) {
            c->commit_batch(batch);
            batch.reset();
        }
    }
    engine_->pause();  // a stop lifts it

    // Gives up the fixture's own hold on the engine before the shutdown; the catalog pointer
    // stays, for the checks at the end.
    engine_.reset();
    auto stopped = std::async(std::launch::async, [] { mc::shutdown(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "shutdown hangs";
    // Passes on an exception thrown inside the shutdown, which would otherwise go unnoticed.
    stopped.get();

    for (const auto& s : spinners) {
        EXPECT_TRUE(s->stop_requested());
        EXPECT_FALSE(s->running());
    }
    EXPECT_FALSE(listing_proc->running()) << "a queued root task still runs";
    EXPECT_FALSE(c->is_open());
    // 360 items from the loop and the last five of each of the two spinners make 370. The
    // spinners' paths contain their procedure ids, so the two sets do not fall together.
    EXPECT_EQ(query(root + "/catalog.db", "SELECT count(*) FROM media"), std::vector<std::string>{"370"});
}
