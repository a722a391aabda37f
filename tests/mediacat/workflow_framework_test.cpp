// The workflow frame: step lists, batches, item failures, commits, cancel.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <cutl/memory_budget.hpp>
#include <cutl/work_pool.hpp>
#include <mediacat/workflows/job.hpp>
#include <mediacat/workflows/steps.hpp>
#include <mediacat/workflows/workflows.hpp>

#include "workflow_fixture.hpp"

namespace media::cataloging {

struct catalog_test_access {
    static std::shared_ptr<lock_table> item_locks(const catalog_base& catalog) { return catalog.get_lock_table(); }
};

}  // namespace media::cataloging

namespace mediacat_test {

namespace {

using namespace std::chrono_literals;

template <class Step>
bool is(const std::shared_ptr<wf::step>& s)
{
    return dynamic_cast<const Step*>(s.get()) != nullptr;
}

// A step that records what was asked of it.
class probe_step : public wf::step {
public:
    probe_step(std::vector<std::string>& journal, std::string name, bool enabled, bool fails)
        : journal_(journal), name_(std::move(name)), enabled_(enabled), fails_(fails)
    {
    }
    bool enabled(wf::job&) override
    {
        journal_.push_back("enabled " + name_);
        return enabled_;
    }
    void run(wf::job& j) override
    {
        journal_.push_back("run " + name_);
        if (fails_) j.fail("failed by " + name_);
    }

private:
    std::vector<std::string>& journal_;
    std::string name_;
    bool enabled_;
    bool fails_;
};

// A workflow whose one step throws once the batch holds the item, after
// telling the test so.
struct throwing_step : wf::step {
    static inline std::promise<void>* inside = nullptr;
    bool enabled(wf::job&) override { return true; }
    void run(wf::job&) override
    {
        if (inside) inside->set_value();
        // Long enough for a reader to queue on the item's lock.
        std::this_thread::sleep_for(20ms);
        throw std::runtime_error("step broke");
    }
};

void build_throwing_steps(wf::step_list& steps)
{
    steps.emplace_back(false, std::make_shared<throwing_step>());
}

const wf::workflow_kind throwing_kind{"throwing", 1, "file:", &build_throwing_steps};

// A procedure of the test's own kind whose batches the test makes itself.
class batches_proc final : public wf::basic_proc {
public:
    batches_proc(std::shared_ptr<mc::catalog> owner, std::shared_ptr<const wf::settings> s, const char* id,
                 const wf::workflow_kind& kind)
        : basic_proc(std::move(owner), id, kind, std::move(s))
    {
    }

protected:
    std::shared_ptr<wf::basic_task> make_root_task(const wf::context_ptr&) override { return nullptr; }
};

}  // namespace

TEST(WorkflowKinds, TheItemWorkflowsRunTheSixStepsInOrder)
{
    const struct {
        const wf::workflow_kind& kind;
        const char* name;
        std::uint64_t capacity;
        const char* prefix;
    } cases[] = {
        {wf::scanfs::kind, "scanfs", 18, "file:"},
        {wf::review::kind, "review", 1, "file:"},
        {wf::import::kind, "import", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.kind.name, c.name);
        EXPECT_EQ(c.kind.capacity, c.capacity);
        EXPECT_STREQ(c.kind.prefix, c.prefix);
        wf::step_list steps;
        c.kind.build_steps(steps);
        ASSERT_EQ(steps.size(), 6u);
        EXPECT_TRUE(is<wf::steps::identify>(steps[0].second));
        EXPECT_TRUE(is<wf::steps::copy_source>(steps[1].second));
        EXPECT_TRUE(is<wf::steps::metadata>(steps[2].second));
        EXPECT_TRUE(is<wf::steps::thumbnail>(steps[3].second));
        EXPECT_TRUE(is<wf::steps::preview>(steps[4].second));
        EXPECT_TRUE(is<wf::steps::tiles>(steps[5].second));
    }
}

TEST_F(workflow_test, EveryStepIsAskedFirstAndAFailedItemRunsNoFurtherStep)
{
    write_file(source_ + "/a.dat");
    const auto run = std::make_shared<wf::context>(settings(), catalog_);
    wf::job j(run);
    j.reset(catalog_->find_or_add_item("file:", {}, cutl::dual_string(source_ + "/a.dat")));

    std::vector<std::string> journal;
    wf::step_list steps;
    steps.emplace_back(false, std::make_shared<probe_step>(journal, "one", true, false));
    steps.emplace_back(false, std::make_shared<probe_step>(journal, "two", false, false));
    steps.emplace_back(false, std::make_shared<probe_step>(journal, "three", true, true));
    steps.emplace_back(false, std::make_shared<probe_step>(journal, "four", true, false));
    wf::run_steps(steps, j);
    EXPECT_EQ(journal, (std::vector<std::string>{"enabled one", "enabled two", "enabled three", "enabled four",
                                                 "run one", "run three"}));
    EXPECT_EQ(j.item()->status, "failed by three");
}

TEST_F(workflow_test, AnItemThatThrowsIsErrorBeforeAnyoneReadsItAndIsLeftOutOfTheOutputs)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string path = source_ + "/r" + std::to_string(round) + ".dat";
        write_file(path);
        const auto item = catalog_->find_or_add_item("file:", {}, cutl::dual_string(path));
        const auto proc = std::make_shared<batches_proc>(catalog_, settings(), "99", throwing_kind);
        auto batch = catalog_->new_item_batch(1);
        batch->items.push_back(item);
        const auto task = std::make_shared<wf::basic_batch>(proc, proc->run_context(), batch);

        std::promise<void> inside;
        throwing_step::inside = &inside;
        // The reader asks for the item as soon as the batch holds it and
        // gets it when the batch lets it go.
        auto seen = std::async(std::launch::async, [&] {
            inside.get_future().wait();
            const auto lock = catalog_->lock_item(item, true);
            return item->status;
        });
        EXPECT_FALSE(task->process_item(item));
        EXPECT_EQ(seen.get(), "error");
        throwing_step::inside = nullptr;

        wf::item_page page;
        proc->get_output(page, 0, 10);
        EXPECT_TRUE(page.entries.empty());
    }
    EXPECT_EQ(log_lines("throwing(99) step broke:").size(), 10u);
}

TEST_F(workflow_test, ABatchCommitIsNotQueuedBehindTheBatchesWaitingToRun)
{
    write_file(source_ + "/a.dat");
    const auto item = catalog_->find_or_add_item("file:", {}, cutl::dual_string(source_ + "/a.dat"));
    auto batch = catalog_->new_item_batch(1);
    batch->items.push_back(item);
    {
        // Both threads of the batches' executor busy, as in a long scan.
        executor_blocker busy(mc::task_manager::current(), false);
        catalog_->commit_batch(batch);
        EXPECT_TRUE(eventually([&] { return catalog_->pending_batches() == 0; }, 20s))
            << "the commit waits for the batches queued before it";
    }
    const auto rows = query(work("catalog") + "/catalog.db", "SELECT source_path FROM media;");
    EXPECT_EQ(rows, (std::vector<std::string>{source_ + "/a.dat"}));
}

TEST_F(workflow_test, CancelStopsTheRunAndCommitsTheItemsFinished)
{
    for (int i = 0; i < 40; ++i) write_file(source_ + "/f" + std::to_string(100 + i) + ".dat");
    // Paused, the first batches wait before their first item.
    engine_->pause();
    const auto proc = catalog_->start_scanfs(settings());
    ASSERT_TRUE(eventually([&] { return log_lines("scanfs(" + proc->id() + ") start batch(").size() == 2; }));
    EXPECT_THROW(proc->start(), std::logic_error);
    bool pending = false;
    proc->wait_close(std::chrono::microseconds(0), pending);
    EXPECT_TRUE(pending) << "a running procedure does not close";

    proc->cancel();
    engine_->resume();
    const auto outputs = finish(proc);
    // Each batch that had begun finishes its current item and commits its
    // items (the others as found, to be processed by a later run); the one
    // still queued processes and commits nothing.
    EXPECT_EQ(outputs.size(), 2u);
    ASSERT_TRUE(eventually([&] { return catalog_->pending_batches() == 0; }));
    EXPECT_EQ(query(work("catalog") + "/catalog.db", "SELECT count(*) FROM media;"),
              (std::vector<std::string>{"36"}));
    EXPECT_EQ(query(work("catalog") + "/catalog.db", "SELECT count(*) FROM media WHERE status = 'ok';"),
              (std::vector<std::string>{"2"}));
    EXPECT_EQ(log_lines("scanfs(" + proc->id() + ") cancelled").size(), 1u);
    EXPECT_EQ(log_lines("scanfs(" + proc->id() + ") end 40 files").size(), 1u);

    proc->wait_close(std::chrono::seconds(5), pending);
    EXPECT_FALSE(pending);
    EXPECT_EQ(log_lines("scanfs(" + proc->id() + ") closed").size(), 1u);
    // A closed procedure no longer cancels.
    proc->cancel();
    EXPECT_EQ(log_lines("scanfs(" + proc->id() + ") cancelled").size(), 1u);
}

TEST_F(workflow_test, ClosingTheCatalogStopsARunningScanAndKeepsWhatItFinished)
{
    for (int i = 0; i < 40; ++i) write_file(source_ + "/f" + std::to_string(100 + i) + ".dat");
    engine_->pause();
    const auto proc = catalog_->start_scanfs(settings());
    ASSERT_TRUE(eventually([&] { return log_lines("scanfs(" + proc->id() + ") start batch(").size() == 2; }));
    bool pending = true;
    engine_->close_catalog(catalog_->catid(), std::chrono::seconds(30), pending);
    EXPECT_FALSE(pending);
    EXPECT_FALSE(proc->running());
    EXPECT_FALSE(catalog_->is_open());
    EXPECT_EQ(query(work("catalog") + "/catalog.db", "SELECT count(*) FROM media WHERE status = 'ok';"),
              (std::vector<std::string>{"2"}));
}

// Every file the workflows write was recorded as pending before its batch's
// commit, whichever extension the job chose for it; the commits leave
// nothing pending. A trigger keeps each path the table is given.
TEST_F(workflow_test, EveryFileTheWorkflowsWriteWasPendingUntilItsCommit)
{
    const std::string root = work("catalog");
    const std::string db = root + "/catalog.db";
    execute(db, "CREATE TABLE seen (path TEXT); CREATE TRIGGER keep AFTER INSERT ON pending "
                "BEGIN INSERT INTO seen VALUES (NEW.path); END;");
    const std::string photo = std::string(ZANDOR_CORPUS_DIR) + "/photos/gps/DSCN0010.jpg";
    ASSERT_TRUE(fs::is_regular_file(photo)) << "test image missing: " << photo;
    fs::copy_file(photo, source_ + "/DSCN0010.jpg");      // metadata, an embedded thumbnail
    write_png_file(source_ + "/alpha.png", 64, 32, true);  // PNG renditions
    write_jpeg_file(source_ + "/photo.png", 48, 32);       // a copy named by its contents
    write_file(source_ + "/notes.txt", "plain");           // one named by its source's name
    write_file(source_ + "/README", "plain");              // one without an extension

    auto all = settings();
    all->copyFile = all->extractMeta = all->createThumb = all->createPreview = all->createTile = true;
    all->metaFormat = "xmp";
    ASSERT_EQ(scan(all).size(), 5u);
    // Reduced and encoded again, copied as they are, converted to PNG.
    const struct {
        std::int32_t size;
        std::int32_t format;
    } runs[] = {{16, 0}, {4000, 0}, {4000, media::mime_id::png}};
    for (const auto& r : runs) {
        auto optimize = settings();
        optimize->range = {{1, 5}};
        optimize->width = optimize->height = r.size;
        if (r.format != 0) optimize->format = media::mime_types::instance()->find_by_id(r.format);
        finish(catalog_->start_optimize(optimize));
    }

    std::set<std::string> seen;
    for (const auto& path : query(db, "SELECT path FROM seen")) seen.insert(fs::path(path).lexically_normal());
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string below = fs::relative(entry.path(), root);
        if (!entry.is_regular_file() || below.starts_with("catalog.db")) continue;
        ++files;
        EXPECT_EQ(seen.count(below), 1u) << below;
    }
    // The three images' copies, thumbnails, previews and tile files, two more
    // copies and renders.
    EXPECT_GE(files, 3u * 4 + 2 + 3);
    EXPECT_EQ(query(db, "SELECT count(*) FROM pending"), std::vector<std::string>{"0"});
}

}  // namespace mediacat_test

namespace mediacat_test {

namespace {

// Items of one batch that meet: the first waits inside its step until the
// second has finished, which only items run side by side can do. Each first
// decodes its image, which takes its room from the image budget as the real
// steps do, and holds it to the end of the item.
struct meeting_step : wf::step {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline std::set<std::string> finished;
    static inline bool first_saw_second = false;
    static inline std::atomic<unsigned> held_room{0};
    bool enabled(wf::job&) override { return true; }
    void run(wf::job& j) override
    {
        if (j.decode() && wf::image_memory().held() != 0) ++held_room;
        const std::string name = fs::path(j.item()->source_path.narrow).filename().string();
        std::unique_lock<std::mutex> hold(lock);
        if (name == "m0.jpg")
            first_saw_second = changed.wait_for(hold, 20s, [] { return finished.count("m1.jpg") != 0; });
        finished.insert(name);
        changed.notify_all();
    }
};

void build_meeting_steps(wf::step_list& steps)
{
    steps.emplace_back(false, std::make_shared<meeting_step>());
}

const wf::workflow_kind meeting_kind{"meeting", 4, "file:", &build_meeting_steps};

// Fails as its item's file name says: out of memory, out of threads, or
// broken; any other item passes.
struct failing_step : wf::step {
    bool enabled(wf::job&) override { return true; }
    void run(wf::job& j) override
    {
        const std::string name = fs::path(j.item()->source_path.narrow).stem().string();
        if (name == "memory") {
            // Holding its pixels and their share of the image budget.
            if (!j.decode()) throw std::logic_error("the test photo does not decode");
            throw std::bad_alloc();
        }
        if (name == "threads") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        if (name == "broken") throw std::runtime_error("step broke");
    }
};

void build_failing_steps(wf::step_list& steps)
{
    steps.emplace_back(false, std::make_shared<failing_step>());
}

const wf::workflow_kind failing_kind{"failing", 4, "file:", &build_failing_steps};



}  // namespace

TEST_F(workflow_test, ABatchRunsItsItemsSideBySideAndKeepsTheirOrderInTheOutputs)
{
    if (cutl::work_pool::shared().size() < 2) GTEST_SKIP() << "one processor: a batch's items go one at a time";
    const auto proc = std::make_shared<batches_proc>(catalog_, settings(), "98", meeting_kind);
    auto batch = catalog_->new_item_batch(4);
    for (int i = 0; i < 4; ++i) {
        const std::string path = source_ + "/m" + std::to_string(i) + ".jpg";
        write_jpeg_file(path, 320, 240);
        batch->items.push_back(catalog_->find_or_add_item("file:", {}, cutl::dual_string(path)));
    }
    const auto task = std::make_shared<wf::basic_batch>(proc, proc->run_context(), batch);
    task->execute();
    proc->wait_saved();
    EXPECT_TRUE(meeting_step::first_saw_second) << "the batch's second item waited for its first";
    wf::item_page page;
    proc->get_output(page, 0, 10);
    ASSERT_EQ(page.entries.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(page.entries[i], batch->items[i]) << i;
    EXPECT_EQ(meeting_step::held_room, 4u) << "items that held room of the image budget";
    EXPECT_EQ(wf::image_memory().held(), 0u) << "room the items did not give back";
}

// The items that ran out of memory or threads keep their rows with the
// status that says so, in the outputs and the catalog, and hold nothing
// after; an item that broke otherwise is left out as before.
TEST_F(workflow_test, AnItemThatRunsOutOfMemoryOrThreadsKeepsItsRowWithTheMemoryStatus)
{
    const auto proc = std::make_shared<batches_proc>(catalog_, settings(), "97", failing_kind);
    const struct {
        const char* name;
        bool row;
        const char* status;
    } cases[] = {
        {"memory.jpg", true, "not enough memory"},
        {"threads.dat", true, "not enough memory"},
        {"broken.dat", false, "error"},
        {"fine.dat", true, "ok"},
    };
    auto batch = catalog_->new_item_batch(4);
    for (const auto& c : cases) {
        const std::string path = source_ + "/" + c.name;
        if (std::string_view(c.name).ends_with(".jpg"))
            write_jpeg_file(path, 640, 480);
        else
            write_file(path);
        batch->items.push_back(catalog_->find_or_add_item("file:", {}, cutl::dual_string(path)));
    }
    const auto task = std::make_shared<wf::basic_batch>(proc, proc->run_context(), batch);
    task->execute();
    proc->wait_saved();
    wf::item_page page;
    proc->get_output(page, 0, 10);
    EXPECT_TRUE(page.error.empty()) << page.error;
    std::vector<std::string> rows;
    for (const auto& item : page.entries) rows.push_back(fs::path(item->source_path.narrow).filename());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(batch->items[i]->status, cases[i].status);
        if (cases[i].row) expected.push_back(cases[i].name);
    }
    EXPECT_EQ(rows, expected);
    ASSERT_TRUE(eventually([&] { return catalog_->pending_batches() == 0; }));
    EXPECT_EQ(query(work("catalog") + "/catalog.db", "SELECT name, status FROM media ORDER BY id;"),
              (std::vector<std::string>{"1|not enough memory", "2|not enough memory", "3|error", "4|ok"}));
    EXPECT_EQ(wf::image_memory().held(), 0u);
}

// An item whose lock finds no memory still ends under the lock: its status
// is written once the reader before it has let the item go, and it keeps
// its row.
TEST_F(workflow_test, AnItemWhoseLockFindsNoMemoryEndsUnderTheLockAndKeepsItsRow)
{
    const std::string path = source_ + "/fine.dat";
    write_file(path);
    const auto item = catalog_->find_or_add_item("file:", {}, cutl::dual_string(path));
    const auto proc = std::make_shared<batches_proc>(catalog_, settings(), "96", failing_kind);
    auto batch = catalog_->new_item_batch(1);
    batch->items.push_back(item);
    const auto task = std::make_shared<wf::basic_batch>(proc, proc->run_context(), batch);

    auto reader = catalog_->lock_item(item, true);
    const std::string before = item->status;
    mc::catalog_test_access::item_locks(*catalog_)->refuse_locks(1);
    auto processed = std::async(std::launch::async, [&] { return task->process_item(item); });
    EXPECT_EQ(processed.wait_for(100ms), std::future_status::timeout) << "the item ended without its lock";
    EXPECT_EQ(item->status, before);
    reader.reset();
    EXPECT_TRUE(processed.get()) << "the item lost its row";
    EXPECT_EQ(item->status, "not enough memory");
}

}  // namespace mediacat_test
