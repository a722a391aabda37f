// Many clients at once on a few catalogs, as the commands call the engine:
// no call may hang, and the engine must still open every folder and shut down.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <mediacat/catalog.hpp>
#include <mediacat/dir_proc.hpp>
#include <mediacat/exception_text.hpp>
#include <mediacat/workflows/framework.hpp>
#include <mediacat/workflows/settings.hpp>

#include "engine_fixture.hpp"

namespace mediacat_test {
namespace {

namespace wf = media::cataloging::workflows;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Ends the process, naming the call, when any watched call runs past the
// limit: a deadlock fails the test instead of hanging it.
class call_watchdog {
public:
    call_watchdog(std::size_t threads, std::chrono::seconds limit) : slots_(threads), limit_(limit)
    {
        watcher_ = std::thread([this] { watch(); });
    }
    ~call_watchdog()
    {
        stop_ = true;
        watcher_.join();
    }
    call_watchdog(const call_watchdog&) = delete;
    call_watchdog& operator=(const call_watchdog&) = delete;

private:
    struct slot {
        std::atomic<clock_type::rep> since{0};
        std::mutex mutex;
        std::string what;
    };

public:
    // The thread's call in flight while it lives.
    class call {
    public:
        call(call_watchdog& dog, std::size_t thread, std::string what) : dog_(dog), slot_(dog.slots_[thread])
        {
            {
                std::lock_guard<std::mutex> lock(slot_.mutex);
                slot_.what = std::move(what);
            }
            slot_.since = clock_type::now().time_since_epoch().count();
        }
        ~call()
        {
            const auto ran = clock_type::now() - clock_type::time_point(clock_type::duration(slot_.since.load()));
            slot_.since = 0;
            std::lock_guard<std::mutex> lock(dog_.longest_mutex_);
            if (ran > dog_.longest_) {
                dog_.longest_ = ran;
                std::lock_guard<std::mutex> what(slot_.mutex);
                dog_.longest_what_ = slot_.what;
            }
        }
        call(const call&) = delete;
        call& operator=(const call&) = delete;

    private:
        call_watchdog& dog_;
        slot& slot_;
    };

    // The longest call so far, for the record.
    std::string longest() const
    {
        std::lock_guard<std::mutex> lock(longest_mutex_);
        return longest_what_ + ": " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count()) + " ms";
    }

private:
    void watch()
    {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto now = clock_type::now();
            bool stuck = false;
            for (auto& s : slots_) {
                const auto since = s.since.load();
                if (since != 0 && now - clock_type::time_point(clock_type::duration(since)) > limit_) stuck = true;
            }
            if (stuck) fail(now);
        }
    }

    [[noreturn]] void fail(clock_type::time_point now)
    {
        std::fprintf(stderr, "FAILED: a call ran longer than %lld s; calls in flight:\n",
                     static_cast<long long>(limit_.count()));
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const auto since = slots_[i].since.load();
            if (since == 0) continue;
            const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
                now - clock_type::time_point(clock_type::duration(since)));
            std::lock_guard<std::mutex> lock(slots_[i].mutex);
            std::fprintf(stderr, "  thread %zu: %s for %lld ms\n", i, slots_[i].what.c_str(),
                         static_cast<long long>(ran.count()));
        }
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }

    std::vector<slot> slots_;
    const std::chrono::seconds limit_;
    mutable std::mutex longest_mutex_;
    clock_type::duration longest_{};
    std::string longest_what_;
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

constexpr std::size_t client_count = 32;
constexpr auto load_time = std::chrono::seconds(15);
constexpr auto call_limit = std::chrono::seconds(30);

// What the clients share: the catid each catalog folder had when last
// opened, and the procedures started lately (as the ids a client holds).
class client_board {
public:
    explicit client_board(std::vector<std::string> folders) : folders_(std::move(folders)), catids_(folders_.size()) {}

    std::size_t folder_count() const { return folders_.size(); }
    const std::string& folder(std::size_t i) const { return folders_[i]; }

    void set_catid(std::size_t i, const std::string& catid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        catids_[i] = catid;
    }
    std::string catid(std::size_t i) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return catids_[i];
    }

    void add_procedure(const std::string& catid, const std::string& procid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (procedures_.size() == 64) procedures_.erase(procedures_.begin());
        procedures_.emplace_back(catid, procid);
    }
    bool any_procedure(std::mt19937& random, std::pair<std::string, std::string>& out) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (procedures_.empty()) return false;
        out = procedures_[std::uniform_int_distribution<std::size_t>(0, procedures_.size() - 1)(random)];
        return true;
    }

private:
    const std::vector<std::string> folders_;
    mutable std::mutex mutex_;
    std::vector<std::string> catids_;
    std::vector<std::pair<std::string, std::string>> procedures_;
};

enum class call_kind { open, scan, dir, get_output, close_catalog, drop_catalog, cancel_proc, close_proc };

const char* name_of(call_kind kind)
{
    switch (kind) {
    case call_kind::open: return "open_catalog";
    case call_kind::scan: return "scan";
    case call_kind::dir: return "dir";
    case call_kind::get_output: return "get_output";
    case call_kind::close_catalog: return "close_catalog";
    case call_kind::drop_catalog: return "drop_catalog";
    case call_kind::cancel_proc: return "cancel_proc";
    case call_kind::close_proc: return "close_proc";
    }
    return "?";
}

class catalog_stress_test : public engine_test {
protected:
    void SetUp() override
    {
        engine_test::SetUp();
        // Small real photos, so that every item really runs its steps (each
        // step makes its folder under the item's lock) and every batch commits.
        const std::string corpus = std::string(ZANDOR_CORPUS_DIR) + "/photos/";
        const char* const photos[] = {"camera/Canon_40D.jpg", "camera/Nikon_D70.jpg", "camera/Pentax_K10D.jpg",
                                      "camera/long_description.jpg", "xmp/BlueSquare.jpg"};
        for (int s = 0; s < 2; ++s) {
            const std::string source = work("source" + std::to_string(s));
            fs::create_directories(source);
            for (int copy = 0; copy < 10; ++copy) {
                for (const char* photo : photos) {
                    const fs::path from = corpus + photo;
                    ASSERT_TRUE(fs::exists(from)) << from;
                    fs::copy_file(from, source + "/" + std::to_string(copy) + "_" + from.filename().string());
                }
            }
            sources_.push_back(source);
        }
        std::vector<std::string> folders;
        for (int c = 0; c < 3; ++c) folders.push_back(work("catalog" + std::to_string(c)));
        board_ = std::make_unique<client_board>(folders);
    }

    // One client: calls at random until the time is up. Failures the
    // commands answer with (an id that is gone, a catalog that closes) are
    // part of the game.
    void client(std::size_t index, clock_type::time_point end)
    {
        std::mt19937 random(static_cast<std::uint32_t>(index * 7919 + 1));
        // Weights of open, scan, dir, get_output, close_catalog, drop_catalog, cancel_proc, close_proc.
        std::discrete_distribution<int> pick({10, 24, 6, 30, 3, 1, 8, 8});
        std::pair<std::string, std::string> own;  // this client's last procedure
        while (clock_type::now() < end) {
            const auto kind = static_cast<call_kind>(pick(random));
            const std::size_t folder = std::uniform_int_distribution<std::size_t>(0, board_->folder_count() - 1)(random);
            const std::string catid = board_->catid(folder);
            std::pair<std::string, std::string> target;
            if (kind == call_kind::get_output || kind == call_kind::cancel_proc || kind == call_kind::close_proc) {
                // Mostly the client's own procedure, at times another's.
                if (own.first.empty() || random() % 4 == 0) {
                    if (!board_->any_procedure(random, target)) continue;
                } else {
                    target = own;
                }
            }
            std::string what = std::string(name_of(kind)) + " folder " + std::to_string(folder) + " catid " + catid;
            if (!target.first.empty()) what += " proc " + target.first + "/" + target.second;
            call_watchdog::call watched(*watchdog_, index, what);
            try {
                const auto made = call(kind, folder, catid, target, random, own);
                ++done_[static_cast<int>(made)];
            } catch (...) {
                note_failure(mc::current_exception_text());
                // A client that was refused looks again a moment later.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    // The call that was made.
    call_kind call(call_kind kind, std::size_t folder, const std::string& catid,
                   const std::pair<std::string, std::string>& target, std::mt19937& random,
                   std::pair<std::string, std::string>& own)
    {
        if (kind == call_kind::scan || kind == call_kind::dir) {
            // A client that finds its catalog closed opens it again first,
            // and waits for its procedure before it starts the next.
            if (!engine_->find_catalog(catid))
                kind = call_kind::open;
            else if (running(own))
                kind = call_kind::get_output;
        }
        switch (kind) {
        case call_kind::open: {
            const auto c = engine_->open_catalog(board_->folder(folder), true, "", "zt", mc::layout_default);
            board_->set_catid(folder, c->catid());
            break;
        }
        case call_kind::scan:
        case call_kind::dir: {
            const auto c = engine_->find_catalog(catid);
            if (!c) throw std::invalid_argument("catid");
            const std::string& source = sources_[random() % sources_.size()];
            mc::procedure_ptr proc;
            if (kind == call_kind::scan) {
                proc = c->start_scanfs(scan_settings(source));
            } else {
                mc::dir_settings s;
                s.source = cutl::encoding::to_utf16(source);
                s.file_filter = cutl::dual_string(".*");
                proc = c->start_dir(s);
            }
            own = {catid, proc->id()};
            board_->add_procedure(catid, proc->id());
            break;
        }
        case call_kind::get_output: get_output(target.first.empty() ? own : target); break;
        case call_kind::close_catalog: {
            engine_->resume();
            const auto c = engine_->find_catalog(catid);
            if (!c) break;
            bool pending = false;
            try {
                engine_->close_catalog(c->catid(), mc::close_catalog_bound, pending);
            } catch (const std::invalid_argument&) {
                // Closed by another client meanwhile.
            }
            break;
        }
        case call_kind::drop_catalog: (void)engine_->drop_catalog(catid); break;
        case call_kind::cancel_proc:
            if (const auto proc = find(target)) proc->cancel();
            break;
        case call_kind::close_proc:
            if (const auto proc = find(target)) {
                bool pending = false;
                proc->wait_close(std::chrono::seconds(20), pending);
            }
            break;
        }
        return kind;
    }

    static std::shared_ptr<wf::settings> scan_settings(const std::string& source)
    {
        auto s = std::make_shared<wf::settings>();
        s->source = cutl::encoding::to_utf16(source);
        s->createThumb = true;
        s->createPreview = true;
        s->extractMeta = true;
        return s;
    }

    // The items of a page that are ok, each read under its shared lock.
    static std::size_t ok_items(const mc::procedure_ptr& proc, const wf::item_page& page)
    {
        std::size_t ok = 0;
        for (const auto& item : page.entries) {
            const auto lock = proc->owner()->lock_item(item, true);
            if (item->status == "ok") ++ok;
        }
        return ok;
    }

    // The procedure as get_procedure finds it; the catalog must be open.
    mc::procedure_ptr find(const std::pair<std::string, std::string>& ids) const
    {
        const auto c = engine_->find_catalog(ids.first);
        if (!c) throw std::invalid_argument("catid");
        return mc::find_procedure(*c, ids.second);
    }

    bool running(const std::pair<std::string, std::string>& ids) const
    {
        if (ids.first.empty()) return false;
        const auto c = engine_->find_catalog(ids.first);
        const auto proc = c ? mc::find_procedure(*c, ids.second) : nullptr;
        return proc && proc->running();
    }

    // A page as get_output reads it: each item under its shared lock, and
    // the procedure closed once it has ended with nothing more to give.
    void get_output(const std::pair<std::string, std::string>& ids)
    {
        engine_->resume();
        const auto proc = find(ids);
        if (!proc) return;
        bool complete = false;
        std::size_t rows = 0;
        if (proc->stop_requested() && !proc->running()) {
            complete = true;
        } else if (const auto listing = std::dynamic_pointer_cast<mc::dir_proc>(proc)) {
            mc::dir_output page;
            listing->get_output(page, 0, 50);
            complete = page.complete;
            rows = page.entries.size();
        } else if (const auto workflow = std::dynamic_pointer_cast<wf::basic_proc>(proc)) {
            wf::item_page page;
            workflow->get_output(page, 0, 50);
            items_done_ += ok_items(proc, page);
            complete = page.complete;
            rows = page.entries.size();
        }
        if (complete && rows == 0) {
            bool pending = false;
            proc->wait_close(std::chrono::seconds(1), pending);
        }
    }

    void note_failure(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(failures_mutex_);
        ++failures_[text];
    }

    std::vector<std::string> sources_;
    std::unique_ptr<client_board> board_;
    std::unique_ptr<call_watchdog> watchdog_ = std::make_unique<call_watchdog>(client_count + 1, call_limit);
    std::atomic<std::size_t> items_done_{0};
    std::atomic<std::size_t> done_[8] = {};
    std::mutex failures_mutex_;
    std::map<std::string, std::size_t> failures_;
};

TEST_F(catalog_stress_test, ThirtyTwoClientsOnAFewCatalogsNeverHang)
{
    const auto end = clock_type::now() + load_time;
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < client_count; ++i) clients.emplace_back([this, i, end] { client(i, end); });
    for (auto& t : clients) t.join();

    for (int k = 0; k < 8; ++k) std::printf("%s: %zu\n", name_of(static_cast<call_kind>(k)), done_[k].load());
    std::printf("items read ok: %zu\n", items_done_.load());
    std::printf("longest call: %s\n", watchdog_->longest().c_str());
    // The load did real work: scans ran. On two busy cores the cancels and
    // closes may stop every item before it ends, so items ok are counted
    // after the load, by a scan left alone.
    EXPECT_GT(done_[static_cast<int>(call_kind::scan)].load(), 0u);
    // The only refusals are those of ids gone and catalogs closing.
    for (const auto& [text, count] : failures_) {
        std::printf("refused %zu times: %s\n", count, text.c_str());
        EXPECT_TRUE(text == "invalid argument:catid" || text == "catalog is closing" || text == "catalog is closed")
            << text;
    }

    const std::size_t self = client_count;
    // Every close has ended: each folder opens again, at once.
    mc::catalog_ptr reopened;
    for (std::size_t i = 0; i < board_->folder_count(); ++i) {
        call_watchdog::call watched(*watchdog_, self, "open_catalog after the load, folder " + std::to_string(i));
        EXPECT_NO_THROW(reopened = engine_->open_catalog(board_->folder(i), true, "", "zt", mc::layout_default)) << i;
    }
    // And it still brings a scan's items to their end.
    ASSERT_TRUE(reopened);
    const auto proc = std::dynamic_pointer_cast<wf::basic_proc>(reopened->start_scanfs(scan_settings(sources_[0])));
    ASSERT_TRUE(proc);
    EXPECT_TRUE(eventually([&] { return !proc->running(); }, std::chrono::seconds(120)));
    wf::item_page page;
    proc->get_output(page, 0, 1000);
    EXPECT_GT(ok_items(proc, page), 0u) << page.entries.size() << " items";
    call_watchdog::call watched(*watchdog_, self, "shutdown after the load");
    engine_.reset();
    mc::shutdown();
}

}  // namespace
}  // namespace mediacat_test
