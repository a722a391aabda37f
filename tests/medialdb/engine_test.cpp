// The registry of databases: identity, open and close, drop, shutdown,
// concurrent use.
#include <algorithm>
#include <atomic>
#include <future>
#include <fstream>
#include <filesystem>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "ldb_test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace media::ldb;
using ldb_test::put;
using ldb_test::value_of;

template <class Exception, class Call>
void expect_error(Call&& call, const char* text)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

TEST(LdbEngine, OneFolderIsOneDatabaseWhateverTheSpelling)
{
    ldb_test::store s;
    const auto db = s.open("db");
    EXPECT_EQ(db->dbid(), "1");
    EXPECT_EQ(db->folder(), fs::canonical(s.dir / "db").string());
    EXPECT_EQ(db->log_directory(), s.logs);
    EXPECT_TRUE(db->is_open());
    fs::create_directory_symlink(s.dir / "db", s.dir / "link");

    for (const std::string spelling : {"db/", "db//", "./db", "db/.", "other/../db", "link", "link/"}) {
        EXPECT_EQ(s.engine->open(s.dir / spelling, s.logs, "t")->dbid(), "1") << spelling;
    }
    // Letter case names another folder; a second open does not take the log
    // settings of the later call.
    const auto upper = s.engine->open(s.dir / "DB", s.dir / "elsewhere", "u");
    EXPECT_EQ(upper->dbid(), "2");
    EXPECT_NE(upper.get(), db.get());
    EXPECT_EQ(s.engine->open(s.dir / "DB/", s.logs, "t")->log_directory(), s.dir / "elsewhere");
    EXPECT_EQ(s.engine->find("1"), db);
    EXPECT_EQ(s.engine->find("3"), nullptr);

    expect_error<std::invalid_argument>([&] { s.engine->open("db", s.logs, "t"); }, "path must be absolute");
    expect_error<std::invalid_argument>([&] { s.engine->open("./db", s.logs, "t"); }, "path must be absolute");
    expect_error<std::invalid_argument>([&] { s.engine->open("", s.logs, "t"); }, "invalid path");
    expect_error<std::invalid_argument>([&] { s.engine->open(s.dir / "new", "logs", "t"); },
                                        "path must be absolute");
    expect_error<std::invalid_argument>([&] { s.engine->open(s.dir / "new", "", "t"); }, "invalid path");
    EXPECT_EQ(s.engine->all_databases().size(), 2u);
}

TEST(LdbEngine, CloseIsFinalAndReopeningGivesANewDbid)
{
    ldb_test::store s;
    auto first = s.open("a");
    ASSERT_EQ(put(*first, "k", "v").status, 200);
    bool pending = true;
    s.engine->close("1", std::chrono::seconds(10), pending);
    EXPECT_FALSE(pending);
    EXPECT_FALSE(first->is_open());
    EXPECT_EQ(s.engine->find("1"), nullptr);
    expect_error<std::invalid_argument>([&] { s.engine->close("1", duration(0), pending); }, "dbid");
    expect_error<std::invalid_argument>([&] { s.engine->drop("1"); }, "dbid");

    auto second = s.open("a");
    EXPECT_EQ(second->dbid(), "2");
    EXPECT_EQ(value_of(*second, "k"), "v");
    // A stale close of the old object leaves the new one registered.
    first->close(duration(0), pending);
    EXPECT_EQ(s.engine->find("2"), second);
    EXPECT_EQ(s.open("a"), second);

    // dbids follow in numeric order past 9.
    for (int i = 0; i < 9; ++i) s.open("n" + std::to_string(i));
    std::vector<std::string> ids;
    for (const auto& db : s.engine->all_databases()) ids.push_back(db->dbid());
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
    s.engine->close_all(std::chrono::seconds(5), pending);
    EXPECT_FALSE(pending);
    EXPECT_TRUE(s.engine->all_databases().empty());
    EXPECT_FALSE(second->is_open());
}

TEST(LdbEngine, OpenOptionsAndAFailedOpen)
{
    ldb_test::store s;
    auto made = s.open("db");
    bool pending = false;
    made->close(duration(0), pending);

    auto strict = std::make_shared<db_options>();
    strict->error_if_exists = true;
    expect_error<std::runtime_error>([&] { s.open("db", strict); }, "cannot open leveldb database");
    // The failed database stays registered, not open, under its dbid.
    const auto failed = s.engine->find("2");
    ASSERT_NE(failed, nullptr);
    EXPECT_FALSE(failed->is_open());
    EXPECT_EQ(failed->log(), nullptr);
    EXPECT_NE(s.log_text("2").find("cannot open leveldb database at " + failed->folder()), std::string::npos);
    op_result r;
    expect_error<std::logic_error>([&] { failed->put("k", "v", sync_default, r); }, "the database is closed");
    s.engine->close("2", duration(0), pending);

    auto no_create = std::make_shared<db_options>();
    no_create->create_if_missing = false;
    expect_error<std::runtime_error>([&] { s.open("fresh", no_create); }, "cannot open leveldb database");
    s.engine->close("3", duration(0), pending);
    // Default options open what exists.
    EXPECT_EQ(s.open("db")->dbid(), "4");
}

TEST(LdbEngine, LogChannelGoesWithTheDatabase)
{
    ldb_test::store s;
    std::weak_ptr<cutl::log_channel> closed_log, dropped_log, shutdown_log;
    {
        auto db = s.open("closed");
        closed_log = db->log();
        ASSERT_FALSE(closed_log.expired());
        bool pending = false;
        s.engine->close(db->dbid(), duration(0), pending);
        EXPECT_TRUE(closed_log.expired());  // while the object itself lives on
    }
    {
        auto db = s.open("dropped");
        dropped_log = db->log();
        // Finished writes that their callers still hold, as a command holds
        // its write until the command itself goes, a conflict among them.
        std::vector<grouped_write> writes;
        writes.emplace_back(row_put, "k", "v", sync_off);
        writes.emplace_back(row_insert, "k", "w", sync_off);
        db->apply(writes);
        for (auto& write : writes) {
            op_result result;
            database::finish(write, result);
        }
        s.engine->drop(db->dbid());
        EXPECT_TRUE(dropped_log.expired());
    }
    auto db = s.open("kept");
    shutdown_log = db->log();
    s.engine.reset();  // the engine's release closes what is still open
    EXPECT_TRUE(shutdown_log.expired());
    EXPECT_FALSE(db->is_open());

    const std::string closed = s.log_text("1");
    EXPECT_NE(closed.find("database opened at " + fs::canonical(s.dir / "closed").string()), std::string::npos);
    EXPECT_NE(closed.find("close database"), std::string::npos);
    EXPECT_NE(s.log_text("3").find("close database"), std::string::npos);
}

// Fills a database so that leveldb has written a table file and "LOG.old";
// returns the dbid of the open database.
std::string fill_with_tables(ldb_test::store& s, const std::string& name)
{
    bool pending = false;
    for (int round = 0; round < 2; ++round) {
        auto db = s.open(name);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(put(*db, "k" + std::to_string(i), std::string(100, 'v')).status, 200);
        db->close(duration(0), pending);
    }
    return s.open(name)->dbid();  // the recovery turns the log into a table
}

bool has_table_file(const fs::path& folder)
{
    for (const auto& e : fs::directory_iterator(folder)) {
        const auto ext = e.path().extension();
        if (ext == ".ldb" || ext == ".sst") return true;
    }
    return false;
}

TEST(LdbEngine, DropDeletesLeveldbFilesOnly)
{
    using media::cataloging::cleanup_counts;
    ldb_test::store s;

    // Only leveldb's files: all of them go, table files and LOG.old included,
    // and the folder with them.
    const std::string dbid = fill_with_tables(s, "full");
    const fs::path full = s.dir / "full";
    ASSERT_TRUE(has_table_file(full));
    ASSERT_TRUE(fs::exists(full / "LOG.old"));
    const auto files = static_cast<std::int32_t>(std::distance(fs::directory_iterator(full), fs::directory_iterator()));
    cleanup_counts all_gone;
    all_gone.files_total = all_gone.files_removed = files;
    all_gone.folders_total = all_gone.folders_removed = 1;
    EXPECT_EQ(s.engine->drop(dbid), all_gone);
    EXPECT_FALSE(fs::exists(full));
    EXPECT_EQ(s.engine->find(dbid), nullptr);
    EXPECT_NE(s.log_text(dbid).find("deleted:"), std::string::npos);

    // A user's files, a subfolder, and the service's logs kept in the folder
    // itself all stay, and so does the folder.
    const fs::path shared = s.dir / "shared";
    auto db = s.engine->open(shared, shared, "t");
    ASSERT_EQ(put(*db, "k", "v").status, 200);
    { std::ofstream(shared / "notes.txt") << "mine"; }
    { std::ofstream(shared / "zandor_main.log") << "service log"; }
    fs::create_directory(shared / "sub");
    { std::ofstream(shared / "sub" / "000001.log") << "a leveldb name, but not in leveldb's folder"; }
    const auto leveldb_files = static_cast<std::int32_t>(
        std::count_if(fs::directory_iterator(shared), fs::directory_iterator(), [](const fs::directory_entry& e) {
            const auto n = e.path().filename().string();
            return e.is_regular_file() && n != "notes.txt" && n != "zandor_main.log" && n != "t_database_4.log";
        }));
    const auto counts = s.engine->drop(db->dbid());
    cleanup_counts kept;
    // The subfolder, and the folder itself, which still holds them.
    kept.folders_total = kept.folders_omitted = 2;
    kept.files_total = leveldb_files + 4;
    kept.files_omitted = 4;  // notes, the two logs, the file in the subfolder
    kept.files_removed = leveldb_files;
    EXPECT_EQ(counts, kept);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(shared)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"notes.txt", "sub", "t_database_4.log", "zandor_main.log"}));
    EXPECT_TRUE(fs::exists(shared / "sub" / "000001.log"));
    EXPECT_EQ(ldb_test::read_file(shared / "notes.txt"), "mine");
    // The log folder of the other databases is untouched.
    EXPECT_TRUE(fs::exists(s.logs + "/t_database_3.log"));

    // The folder vanished behind the store's back: nothing to count.
    auto gone = s.open("gone");
    fs::remove_all(s.dir / "gone");
    EXPECT_EQ(s.engine->drop(gone->dbid()), cleanup_counts{});
}

TEST(LdbModule, InitializeAndShutdown)
{
    zandor_test::temp_dir dir;
    ASSERT_EQ(engine::instance(), nullptr);
    EXPECT_TRUE(initialize(dir / "logs", nullptr));
    EXPECT_TRUE(initialize(dir / "other", nullptr));  // once only
    ASSERT_NE(current_environment(), nullptr);
    EXPECT_EQ(current_environment()->log_directory(), dir / "logs");
    const auto engine = engine::instance();
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine::create_instance());
    EXPECT_EQ(engine::instance(), engine);

    auto db = engine->open(dir / "db", dir / "logs", "m");
    ASSERT_EQ(put(*db, "k", "v").status, 200);
    shutdown();
    EXPECT_EQ(engine::instance(), nullptr);
    EXPECT_EQ(current_environment(), nullptr);
    // A caller that still holds the engine keeps it, and its databases, alive.
    EXPECT_TRUE(db->is_open());
    EXPECT_EQ(engine->find("1"), db);
    const auto log_text = [&] { return ldb_test::read_file(dir / "logs/m_database_1.log"); };
    EXPECT_EQ(log_text().find("close database"), std::string::npos);
}

TEST(LdbModule, ShutdownClosesEveryDatabase)
{
    zandor_test::temp_dir dir;
    ASSERT_TRUE(initialize(dir / "logs", nullptr));
    std::vector<std::shared_ptr<database>> dbs;
    for (const char* name : {"a", "b", "c"}) dbs.push_back(engine::instance()->open(dir / name, dir / "logs", "m"));
    shutdown();
    shutdown();  // nothing left to release
    for (const auto& db : dbs) {
        EXPECT_FALSE(db->is_open());
        const auto text = ldb_test::read_file(dir / ("logs/m_database_" + db->dbid() + ".log"));
        EXPECT_NE(text.find("close database"), std::string::npos) << db->dbid();
    }
}

TEST(LdbEngine, ConcurrentUse)
{
    ldb_test::store s;
    constexpr int threads = 8;

    // Many opens of one folder at once: one database.
    std::vector<std::shared_ptr<database>> opened(threads);
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] { opened[t] = s.engine->open(s.dir / (t % 2 ? "db/" : "db"), s.logs, "t"); });
        for (auto& w : workers) w.join();
    }
    for (const auto& db : opened) EXPECT_EQ(db, opened[0]);
    const auto db = opened[0];

    // Writers on their own keys, one insert race on a shared key, readers.
    std::atomic<int> inserted{0};
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                op_result r;
                db->insert("race", std::to_string(t), sync_off, r);
                if (r.status == 200) ++inserted;
                for (int i = 0; i < 100; ++i) {
                    const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
                    db->put(key, key, i % 2 ? sync_off : sync_default, r);
                    if (i % 10 == 0) {
                        db_row_list rows;
                        db->query(query_options{}, rows);
                    }
                }
            });
        }
        for (auto& w : workers) w.join();
    }
    EXPECT_EQ(inserted, 1);
    db_row_list rows;
    query_options all;
    all.limit = query_options::no_limit;
    all.prefix = "t";
    db->query(all, rows);
    EXPECT_EQ(rows.count, threads * 100u);

    // A close in the middle of running operations: each either completes or
    // finds the database closed.
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                try {
                    op_result r;
                    std::string v;
                    db->get("race", v, r);
                    db_row_list some;
                    db->query(query_options{}, some);
                } catch (const std::logic_error&) {
                    return;
                } catch (...) {
                    ++unexpected;
                    return;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool pending = false;
    s.engine->close(db->dbid(), std::chrono::seconds(10), pending);
    stop = true;
    for (auto& w : workers) w.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_FALSE(db->is_open());
}

std::size_t table_descriptors()
{
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).extension() == ".ldb") ++count;
    }
    return count;
}

// The descriptors that tables keep open, across every database, stay within
// a fifth of the process's limit of open files; past that, tables are read
// all the same from many threads, and take descriptors again once a closed
// database gives its own back.
TEST(LdbEngine, TablesKeepAFifthOfTheOpenFilesLimit)
{
    constexpr int stores = 3;
    constexpr int tables = 25;
    constexpr rlim_t limit = 150;
    ldb_test::store s;
    const auto key = [](int table) { return "k" + std::to_string(100 + table); };
    // Large values: their blocks stay in no cache, so each read reads its table.
    const auto value = [](int table) { return std::string(database::large_value, 'v') + std::to_string(table); };
    const auto folder = [&](int store) { return s.dir / ("db" + std::to_string(store)); };
    // Each round's key lies above every earlier one: the next open writes
    // it out as a table of its own, which leveldb's merges move down whole.
    for (int store = 0; store < stores; ++store) {
        for (int round = 0; round <= tables; ++round) {
            const auto engine = std::make_shared<media::ldb::engine>();
            const auto db = engine->open(folder(store), s.logs, "t");
            if (round < tables) {
                ASSERT_EQ(put(*db, key(round), value(round)).status, 200);
            }
            bool pending = false;
            db->close(std::chrono::seconds(10), pending);
        }
        std::size_t written = 0;
        for (const auto& entry : fs::directory_iterator(folder(store))) written += entry.path().extension() == ".ldb";
        ASSERT_EQ(written, static_cast<std::size_t>(tables));
    }

    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_GE(was.rlim_cur, limit);
    rlimit lowered = was;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::unique_ptr<rlimit, void (*)(rlimit*)> restore(&was, [](rlimit* soft) { ::setrlimit(RLIMIT_NOFILE, soft); });

    std::vector<std::shared_ptr<database>> dbs;
    for (int store = 0; store < stores; ++store) dbs.push_back(s.engine->open(folder(store), s.logs, "t"));
    const auto read_all = [&](std::size_t first) {
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                for (int pass = 0; pass < 3; ++pass)
                    for (std::size_t store = first; store < dbs.size(); ++store)
                        for (int table = 0; table < tables; ++table) {
                            const int which = (table + t * 7) % tables;
                            if (value_of(*dbs[store], key(which)) != value(which)) ++wrong;
                        }
            });
        }
        for (auto& reader : readers) reader.join();
        return wrong.load();
    };
    EXPECT_EQ(read_all(0), 0);
    EXPECT_LE(table_descriptors(), limit / 5);

    bool pending = false;
    s.engine->close(dbs[0]->dbid(), std::chrono::seconds(10), pending);
    EXPECT_EQ(read_all(1), 0);
    EXPECT_EQ(table_descriptors(), limit / 5) << "the tables still read take the descriptors given back";
}

// A close that meets a running operation waits for it past the bound and
// reports it as pending; the operation is never cut short.
TEST(LdbEngine, CloseReportsActivityThatOutlastsTheBound)
{
    ldb_test::store s;
    bool pending = false;
    // The reader spends nearly all its time inside the database's lock, so a
    // zero bound meets it almost always; a few tries make that certain.
    for (int attempt = 0; attempt < 20 && !pending; ++attempt) {
        auto db = s.open("db" + std::to_string(attempt));
        db_row_list fill;
        for (int i = 0; i < 2000; ++i) fill.append(row_put, "k" + std::to_string(i), std::string(100, 'v'));
        op_result r;
        db->write_batch(fill, sync_off, r);
        std::atomic<bool> started{false};
        std::thread reader([&] {
            query_options all;
            all.limit = query_options::no_limit;
            try {
                for (;;) {
                    started = true;
                    db_row_list rows;
                    db->query(all, rows);
                }
            } catch (const std::logic_error&) {
            }
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s.engine->close(db->dbid(), duration(0), pending);
        reader.join();
        EXPECT_FALSE(db->is_open());
        if (pending) {
            EXPECT_NE(s.log_text(db->dbid()).find("closing a database with pending activity"), std::string::npos);
        }
    }
    EXPECT_TRUE(pending);
}

}  // namespace

namespace {

// Only to keep a failing test from hanging; never what makes a test pass.
constexpr auto hang_guard = std::chrono::seconds(60);

// Reads share their database: a get and a query go on while another read
// of the same database runs.
TEST(LdbEngine, ReadsGoOnBesideARunningRead)
{
    ldb_test::store s;
    const auto a = s.open("a");
    ASSERT_EQ(put(*a, "k", "v").status, 200);
    std::shared_lock reading(database_test_access::operation_lock(*a));
    auto reads = std::async(std::launch::async, [&] {
        db_row_list rows;
        a->query(query_options{}, rows);
        return value_of(*a, "k") + " " + std::to_string(rows.count);
    });
    const bool went_on = reads.wait_for(hang_guard) == std::future_status::ready;
    reading.unlock();
    ASSERT_TRUE(went_on) << "a read waited for another";
    EXPECT_EQ(reads.get(), "v 1");
}

// A close that waits for a running operation of its database holds up no
// other database: their calls through the engine go on meanwhile, and an
// open of the same folder gets a fresh database once the close is done.
TEST(LdbEngine, CloseWaitingForItsDatabaseHoldsUpNoOther)
{
    ldb_test::store s;
    const auto a = s.open("a");
    const auto b = s.open("b");
    const std::string b_dbid = b->dbid();
    std::unique_lock running(database_test_access::operation_lock(*a));

    bool pending = false;
    auto closing = std::async(std::launch::async, [&] { s.engine->close(a->dbid(), duration(0), pending); });
    auto reopening = std::async(std::launch::async, [&] {
        while (!database_test_access::closing(*a)) std::this_thread::yield();
        return s.engine->open(s.dir / "a", s.logs, "t");
    });
    auto other = std::async(std::launch::async, [&] {
        while (!database_test_access::closing(*a)) std::this_thread::yield();
        const auto found = s.engine->find(b_dbid);
        op_result r;
        found->put("k", "v", sync_default, r);
        s.engine->open(s.dir / "c", s.logs, "t");
        return value_of(*s.engine->find(b_dbid), "k");
    });
    const bool other_went_on = other.wait_for(hang_guard) == std::future_status::ready;
    running.unlock();  // the operation ends; the close goes on
    ASSERT_TRUE(other_went_on) << "a call on another database waited for the close";
    EXPECT_EQ(other.get(), "v");

    ASSERT_EQ(closing.wait_for(hang_guard), std::future_status::ready);
    closing.get();
    EXPECT_TRUE(pending);
    EXPECT_FALSE(a->is_open());
    ASSERT_EQ(reopening.wait_for(hang_guard), std::future_status::ready);
    const auto again = reopening.get();
    EXPECT_NE(again, a);
    EXPECT_TRUE(again->is_open());
    EXPECT_EQ(put(*again, "x", "y").status, 200);
}

}  // namespace
