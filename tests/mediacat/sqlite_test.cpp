/*
 * Exercises the SQLite wrappers and the catalog database built on them against real files in
 * temporary directories. One global environment configures SQLite before the first test, and its
 * result sits in a flag that the tests relying on that configuration assert first. The wrappers do
 * the work under test, while raw connections play another process: they hold locks, damage a
 * catalog or build a foreign database. Results are then mostly read back through separate queries
 * on the file, so that a test sees what was stored and not what the wrapper remembers. Failures
 * are compared as exact exception texts, which makes those texts part of the contract.
 */
#include <mediacat/sqlite_helpers.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <mediacat/exception_text.hpp>
#include <mediacat/media_exception.hpp>
#include <mediacat/repository.hpp>
#include <mediacat/task.hpp>

#include "catalog_fixture.hpp"

namespace mc = media::cataloging;
using namespace mediacat_test;

namespace {

// The whole test program runs under the configuration start-up makes.
bool sqlite_configured = false;

// SetUp runs once, after main has started and before any test body. It only records the outcome,
// so a failed configuration shows up in the tests that assert the flag.
class sqlite_environment : public ::testing::Environment {
public:
    void SetUp() override { sqlite_configured = mc::configure_sqlite(); }
};

// The registration happens in the initializer, so it is in place before main runs the tests.
// GoogleTest takes ownership of the environment and deletes it, which is why nothing here does;
// the pointer itself is never read.
[[maybe_unused]] ::testing::Environment* const sqlite_env =
    ::testing::AddGlobalTestEnvironment(new sqlite_environment);

// Goes straight to the C API, so that setup on the second connection does not depend on the
// wrappers under test. One call may hold several statements separated by semicolons. A failure
// becomes a std::runtime_error carrying SQLite's message.
void exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The text is copied before sqlite3_free releases it. SQLite can leave the pointer null
        // when it has no memory for a message, and building a std::string from null is undefined,
        // hence the fallback.
        const std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

// A second connection of its own cache, as another process would hold it.
struct other_connection {
    // The private cache makes this connection meet the others through file locks even if shared
    // cache is enabled for the process. The create flag lets the same type build a database where
    // no file exists yet.
    explicit other_connection(const std::string& path)
    {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_PRIVATECACHE, nullptr);
    }
    // Closing rolls back a transaction that is still open, so locks taken through this connection
    // end with the object at the latest.
    ~other_connection() { sqlite3_close_v2(db); }
    sqlite3* db = nullptr;
};

// For tests in which a lock is meant to outlast the wait: the pause of 2 ms keeps the expected
// timeout short. StepWaitsOutALockAndTimesOutWhenItStays uses the same numbers with a 20 ms pause
// where the wait has to succeed.
const mc::sqlite_wait_policy quick_policy{5, std::chrono::milliseconds(2), 30};

}  // namespace

TEST(Sqlite, StartUpConfigurationTakesFileNamesLiterally)
{
    ASSERT_TRUE(sqlite_configured);
    zandor_test::temp_dir dir;
    // With a null buffer getcwd allocates the result itself, so it is released with std::free
    // below. The directory has to change because SQLite recognises a URI only when the name begins
    // with "file:", which an absolute path would not.
    char* old_cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    {
        // As a URI this would open "cat.db" read-only; it must be a file name.
        mc::sqlite_database db(nullptr);
        db.open_utf8("file:cat.db?mode=ro");
        // The write matters: a database opened with mode=ro would refuse it. The length 18 counts
        // the text without its terminating zero.
        db.execute_utf8("CREATE TABLE t (x)", 18);
    }
    // The working directory belongs to the whole process, so it is put back before the temporary
    // directory goes away and later tests run.
    EXPECT_EQ(::chdir(old_cwd), 0);
    std::free(old_cwd);
    EXPECT_TRUE(std::filesystem::exists(dir / "file:cat.db?mode=ro"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cat.db"));
}

TEST(Sqlite, NewCatalogDatabaseHasExactlyTheSchema)
{
    zandor_test::temp_dir dir;
    {
        // The inner scope closes the catalog first, so the queries below see what a finished
        // creation left on disk.
        open_catalog cat(dir.path(), dir / "log");
    }
    const std::string db = dir / "catalog.db";
    // Ordering by rowid lists the objects as they were created. Columns are joined with a bar and
    // NULL reads as <null>, as for the index SQLite adds by itself for the TEXT primary key. The
    // INTEGER primary keys are the rowid and get no such index. SQLite keeps the CREATE text, so
    // even a changed space or column order fails here.
    const std::vector<std::string> expected = {
        "table|metadata|CREATE TABLE metadata (name TEXT PRIMARY KEY,value TEXT)",
        "index|sqlite_autoindex_metadata_1|<null>",
        "table|media|CREATE TABLE media (id INTEGER PRIMARY KEY,uid TEXT,uri TEXT,folder TEXT,name TEXT,status TEXT,"
        "commit_time TEXT,source_volume TEXT,source_path TEXT,source_id TEXT,source_type TEXT,source_size INTEGER,"
        "source_ftime TEXT,source_w INTEGER,source_h INTEGER,metadata_size INTEGER,metadata_ext TEXT,"
        "thumbnail_size INTEGER,thumbnail_ext TEXT,thumbnail_w INTEGER,thumbnail_h INTEGER,thumbnail_pages INTEGER,"
        "preview_size INTEGER,preview_ext TEXT,preview_w INTEGER,preview_h INTEGER,preview_pages INTEGER,"
        "original_size INTEGER,original_ext TEXT,original_w INTEGER,original_h INTEGER,original_pages INTEGER,"
        "tile_size INTEGER,tile_ext TEXT,capture_time TEXT,orientation INTEGER,location TEXT,pages INTEGER)",
        "index|media_ix_1|CREATE UNIQUE INDEX media_ix_1 on media (uid)",
        "table|properties|CREATE TABLE properties (id INTEGER PRIMARY KEY,media_id INTEGER,name TEXT,value NONE)",
        "index|properties_ix_1|CREATE INDEX properties_ix_1 on properties (media_id)",
        "table|pending|CREATE TABLE pending (id INTEGER PRIMARY KEY,batch INTEGER,media_id INTEGER,path TEXT)",
    };
    EXPECT_EQ(query(db, "SELECT type,name,sql FROM sqlite_master ORDER BY rowid"), expected);
    EXPECT_EQ(query(db, "SELECT name,value FROM metadata"), std::vector<std::string>{"schema.version|6.0"});
    EXPECT_EQ(query(db, "PRAGMA encoding"), std::vector<std::string>{"UTF-8"});
    EXPECT_EQ(query(db, "SELECT count(*) FROM pragma_table_info('media')"), std::vector<std::string>{"38"});
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// An earlier version's database, without the table of pending files, gains
// it and keeps its rows.
TEST(Sqlite, ExistingDatabaseOpensWhateverItsVersion)
{
    // Three states to survive: another version number, no version row at all, and no pending
    // table. Each starts from a fresh catalog with one committed item, so that the item count of 1
    // shows the rows were kept.
    for (const char* change : {"UPDATE metadata SET value='5.1'", "DELETE FROM metadata", "DROP TABLE pending"}) {
        zandor_test::temp_dir dir;
        {
            open_catalog cat(dir.path(), dir / "log");
            cat.repo().commit(batch_of(1, {add_new(cat.repo(), "/a.jpg")}));
        }
        {
            other_connection other(dir / "catalog.db");
            exec(other.db, change);
        }
        open_catalog cat(dir.path(), dir / "log");
        EXPECT_TRUE(cat.repo().opened()) << change;
        EXPECT_EQ(cat.repo().item_count(), 1u) << change;
        // The insert would fail had the dropped table not been made again. The path goes in with
        // the catalog directory in front and is stored relative to it, as "thumbnail/a/1.jpg".
        cat.repo().pend(2, {{1, dir / "thumbnail/a/1.jpg"}});
        EXPECT_EQ(query(dir / "catalog.db", "SELECT batch, media_id, path FROM pending"),
                  std::vector<std::string>{"2|1|thumbnail/a/1.jpg"})
            << change;
    }
}

TEST(Sqlite, ForeignFilesAreRefusedAndLeftByteForByte)
{
    struct row {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    // The returned function keeps only the pointer to the SQL, which holds because the callers
    // pass string literals.
    const auto foreign_database = [](const char* sql) {
        return [sql](const std::string& path) {
            other_connection other(path);
            exec(other.db, sql);
        };
    };
    // The rows go from no database at all to one whose table names match but whose columns do not,
    // so neither a valid SQLite header nor the right names may be enough. Setting user_version
    // writes a real database file that still has no tables.
    const row rows[] = {
        {"text", [](const std::string& path) { std::ofstream(path) << "these are not the bytes of a database.\n"; }},
        {"random bytes",
         [](const std::string& path) {
             std::string bytes(5000, '\0');
             // A computed pattern instead of a random source, so a failure repeats with the same
             // bytes: index 0 gives 13 and index 1 gives 7932 % 251 = 151.
             for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
             std::ofstream(path, std::ios::binary) << bytes;
         }},
        {"a database without tables", foreign_database("PRAGMA user_version = 7")},
        {"another program's database", foreign_database("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                                                         "INSERT INTO notes (body) VALUES ('mine')")},
        {"a media table but no metadata table", foreign_database("CREATE TABLE media (id INTEGER PRIMARY KEY)")},
        {"tables named alike, of another shape",
         foreign_database("CREATE TABLE metadata (name TEXT PRIMARY KEY, value TEXT);"
                          "CREATE TABLE media (id INTEGER PRIMARY KEY, title TEXT)")},
        {"a database whose last writes are still in its log",
         [](const std::string& path) {
             // In WAL mode the committed row lives in a side file next to the database. Opening
             // and closing such a database normally could fold that file in and delete it, which
             // would alter another program's data.
             other_connection other(path);
             exec(other.db, "PRAGMA journal_mode = WAL; CREATE TABLE notes (body TEXT)");
             exec(other.db, "INSERT INTO notes VALUES ('not yet in the main file')");
             // Closing leaves the log as a crash would: not folded into the file.
             sqlite3_db_config(other.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         }},
    };
    for (const auto& r : rows) {
        zandor_test::temp_dir dir;
        const std::string path = dir / "catalog.db";
        r.make(path);
        // The names are recorded as well as the contents, so a side file that appears or vanishes
        // during the refused open is noticed too.
        const std::vector<std::string> entries = dir.entries();
        std::vector<std::string> before;
        for (const auto& e : entries) before.push_back(read_file(dir / e));
        // The file must hold something, because an empty one is taken for a creation that was cut
        // short and is filled in, as EmptyFileLeftByACrashedCreationIsCreatedAgain shows.
        ASSERT_GT(before.at(0).size(), 0u) << r.name;

        // The log goes to a sibling directory; inside the catalog directory it would add entries
        // and spoil the comparison. Being outside the temporary directory, it is removed by hand
        // at the end of the row.
        const auto cat = std::make_shared<test_catalog>(dir.path(), dir.path() + "-log");
        const std::string text = exception_text([&] { cat->open(true); });
        // Closed before comparing, so that anything written while closing counts as a change as
        // well.
        cat->close();
        EXPECT_EQ(text, "not a catalog database path:" + path) << r.name;
        EXPECT_EQ(dir.entries(), entries) << r.name;
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_TRUE(read_file(dir / entries[i]) == before[i]) << r.name << ": " << entries[i] << " changed";
        std::filesystem::remove_all(dir.path() + "-log");
    }
}

TEST(Sqlite, CreationNeverReplacesAnExistingFile)
{
    zandor_test::temp_dir dir;
    {
        open_catalog cat(dir.path(), dir / "log");
        const std::string before = read_file(dir / "catalog.db");
        // Calls the creation step directly on a directory that already has a database, and
        // compares the bytes afterwards, since an error alone would not show that the file was
        // left as it was.
        EXPECT_EQ(exception_text([&] { cat.repo().create_database(); }),
                  "cannot create database path:" + (dir / "catalog.db"));
        EXPECT_EQ(read_file(dir / "catalog.db"), before);
    }
}

TEST(Sqlite, EmptyFileLeftByACrashedCreationIsCreatedAgain)
{
    zandor_test::temp_dir dir;
    // The temporary stream creates the file and closes it at once, leaving zero bytes.
    std::ofstream(dir / "catalog.db").close();
    open_catalog cat(dir.path(), dir / "log");
    EXPECT_EQ(query(dir / "catalog.db", "SELECT value FROM metadata"), std::vector<std::string>{"6.0"});
}

TEST(Sqlite, EmptyTextsBindAsNullAndReadBackEmpty)
{
    zandor_test::temp_dir dir;
    mc::sqlite_database db(nullptr);
    db.open_utf8(dir / "t.db");
    db.execute_utf8("CREATE TABLE t (a, b, c)", 24);
    {
        // The scope ends the insert statement before a separate query reads the file.
        mc::sqlite_command insert(db);
        const char sql[] = "INSERT INTO t VALUES (?,?,?)";
        // This length includes the terminating zero, whereas the execute_utf8 calls pass the bare
        // text length; prepare_utf8 is used with both forms in these tests.
        insert.prepare_utf8(sql, sizeof sql);
        const std::string empty;
        insert.bind(1, empty);
        insert.bind(2, static_cast<const char*>(nullptr));
        insert.bind(3, "");
        insert.run();
    }
    EXPECT_EQ(query(dir / "t.db", "SELECT a IS NULL, b IS NULL, c IS NULL FROM t"),
              std::vector<std::string>{"1|1|1"});

    mc::sqlite_command select(db);
    const char sql[] = "SELECT a FROM t";
    select.prepare_utf8(sql, sizeof sql);
    bool row = false;
    select.step(row);
    ASSERT_TRUE(row);
    // The targets start with leftovers, "stale" here and 9 below, so a getter that returned
    // without writing on NULL would be caught. Columns count from 1, like parameters, although
    // SQLite's own column functions count from 0.
    std::string text = "stale";
    select.get_text(1, text);
    EXPECT_EQ(text, "");
    mc::column_value value;
    value.integer = 9;
    select.get_text(1, value);
    EXPECT_TRUE(value.null);
    EXPECT_EQ(value.integer, 0);
    EXPECT_TRUE(value.text.empty());
}

TEST(Sqlite, StoredTimesParseOnlyInTheirFullForm)
{
    using boost::posix_time::time_from_string;
    struct row {
        const char* stored;  // nullptr stores NULL
        const char* expected;  // nullptr for not-a-date-time
    };
    // The shortest accepted form has 19 characters with a "T" between date and time; a fraction
    // may follow and keeps its microseconds. Anything else yields not-a-date-time instead of an
    // error, even the last row, which is long enough and contains a "T".
    const row rows[] = {
        {"2024-01-31T23:59:59", "2024-01-31 23:59:59"},
        {"2024-01-31T23:59:59.000250", "2024-01-31 23:59:59.000250"},
        {"2024-01-31T23:59:5", nullptr},  // 18 characters
        {"2024-01-31", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
        {"2024-01-31 23:59:59", nullptr},  // no "T"
        {"yesterday-ishTnoon-or-so", nullptr},
    };
    zandor_test::temp_dir dir;
    mc::sqlite_database db(nullptr);
    db.open_utf8(dir / "t.db");
    db.execute_utf8("CREATE TABLE t (v)", 18);
    for (const auto& r : rows) {
        // Empties the table so that the single step below can only find the value of this row.
        db.execute_utf8("DELETE FROM t", 13);
        mc::sqlite_command insert(db);
        const char sql[] = "INSERT INTO t VALUES (?)";
        insert.prepare_utf8(sql, sizeof sql);
        insert.bind(1, r.stored);
        insert.run();

        mc::sqlite_command select(db);
        const char read[] = "SELECT v FROM t";
        select.prepare_utf8(read, sizeof read);
        bool found = false;
        select.step(found);
        ASSERT_TRUE(found);
        mc::column_value value;
        // Set to true to show that get_time clears it even for a stored NULL. A missing time is
        // therefore recognised by is_not_a_date_time and not by the null flag, unlike with
        // get_text.
        value.null = true;
        select.get_time(1, value);
        EXPECT_FALSE(value.null);
        const std::string stored = r.stored ? r.stored : "NULL";
        if (r.expected) {
            EXPECT_EQ(value.time, time_from_string(r.expected)) << stored;
        } else {
            EXPECT_TRUE(value.time.is_not_a_date_time()) << stored;
        }
    }
}

TEST(Sqlite, EmptySqlTextIsRefusedBeforeSqlite)
{
    // The database is never opened, so the checks on the text have to come before any use of the
    // connection. A null pointer or a zero length is enough by itself.
    mc::sqlite_database db(nullptr);
    EXPECT_THROW(db.execute_utf8(nullptr, 5), std::invalid_argument);
    EXPECT_THROW(db.execute_utf8("SELECT 1", 0), std::invalid_argument);
    mc::sqlite_command command(db);
    EXPECT_THROW(command.prepare_utf8("", 0), std::invalid_argument);
}

TEST(Sqlite, FailuresCarrySqliteMessageAndLeaveObjectsUsable)
{
    zandor_test::temp_dir dir;
    mc::sqlite_database db(nullptr);
    db.open_utf8(dir / "t.db");
    EXPECT_EQ(exception_text([&] { db.execute_utf8("CREATE TABLE", 12); }),
              "sql exec failed sql:incomplete input");
    mc::sqlite_command command(db);
    EXPECT_EQ(exception_text([&] { command.prepare_utf8("SELECT x FROM nowhere", 21); }),
              "sql prepare failed sql:no such table: nowhere");
    // The command whose prepare has just failed is used again. It has one parameter, so index 5 is
    // out of range.
    command.prepare_utf8("SELECT ?", 8);
    EXPECT_EQ(exception_text([&] { command.bind(5, std::int32_t{1}); }),
              "sql bind failed sql:column index out of range");
    // SQLite creates a missing file but not a missing directory, so this open fails and the text
    // names both the path and SQLite's reason.
    EXPECT_EQ(exception_text([&] { db.open_utf8(dir / "missing/t.db"); }),
              "cannot open database path:" + (dir / "missing/t.db") + " sql:unable to open database file");
}

TEST(Sqlite, AShortageOfMemoryReadsAsEveryOtherOne)
{
    zandor_test::temp_dir dir;
    {
        open_catalog cat(dir.path(), dir / "log");
    }
    mc::sqlite_database db(nullptr);
    db.open_utf8(dir / "t.db");
    db.execute_utf8("CREATE TABLE t (x)", 18);
    mc::sqlite_command command(db);
    // More than 100,000 characters, so that handling the text needs far more than the single spare
    // byte the limit below leaves.
    const std::string long_sql = "SELECT " + std::string(100000, '1');
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"prepare", [&] { command.prepare_utf8(long_sql.c_str(), long_sql.size()); }},
        {"execute", [&] { db.execute_utf8(long_sql.c_str(), long_sql.size()); }},
        {"open", [&] { mc::sqlite_database(nullptr).open_utf8(dir / "other.db"); }},
        // Not taken for a file of another program's.
        {"inspect", [&] { (void)mc::inspect_database_file(dir / "catalog.db", nullptr); }},
    };
    for (const auto& [name, step] : steps) {
        // SQLite's own allocations fail past its hard limit, as they do
        // when the process runs out.
        const sqlite3_int64 before = sqlite3_hard_heap_limit64(-1);
        (void)sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1);
        std::string text = "done";
        // Catching everything guarantees that the next statement restores the limit, which applies
        // to the whole process. The restore comes before the expectation, so the following steps
        // and tests have memory again.
        try {
            step();
        } catch (...) {
            text = mc::current_exception_text();
        }
        (void)sqlite3_hard_heap_limit64(before);
        EXPECT_EQ(text, "not enough memory") << name;
    }
    // With memory again, each works.
    command.prepare_utf8("SELECT count(*) FROM t", 22);
    bool row = false;
    command.step(row);
    EXPECT_TRUE(row);
    EXPECT_EQ(mc::inspect_database_file(dir / "catalog.db", nullptr), mc::database_file::catalog);
}

TEST(Sqlite, StepWaitsOutALockAndTimesOutWhenItStays)
{
    zandor_test::temp_dir dir;
    const std::string path = dir / "t.db";
    mc::sqlite_database db(nullptr, quick_policy);
    db.open_utf8(path);
    db.execute_utf8("CREATE TABLE t (x)", 18);

    // Prepared first: a prepare reads the schema, which the lock would hide.
    mc::sqlite_command select(db);
    select.prepare_utf8("SELECT x FROM t", 16);
    // The longer pause gives this connection time to outlast the 100 ms for which the lock is
    // still held. The policy is passed at construction, hence the second database object.
    const mc::sqlite_wait_policy patient{5, std::chrono::milliseconds(20), 30};
    mc::sqlite_database db2(nullptr, patient);
    db2.open_utf8(path);
    mc::sqlite_command again(db2);
    again.prepare_utf8("SELECT x FROM t", 16);

    other_connection other(path);
    exec(other.db, "BEGIN EXCLUSIVE");
    EXPECT_EQ(exception_text([&] { select.run(); }), "sql timeout");

    // Released while the step waits: it goes through without an error.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        exec(other.db, "COMMIT");
    });
    EXPECT_NO_THROW(again.run());
    // Joined before the connection the thread uses is destroyed; destroying a thread that is still
    // joinable would also end the process.
    release.join();
}

TEST(Sqlite, CommitWaitsOutReadersAndTimesOutWhenTheyStay)
{
    zandor_test::temp_dir dir;
    const std::string path = dir / "t.db";
    mc::sqlite_database db(nullptr, quick_policy);
    db.open_utf8(path);
    db.execute_utf8("CREATE TABLE t (x)", 18);
    db.execute_utf8("INSERT INTO t VALUES (1)", 24);

    other_connection reader(path);
    // BEGIN by itself takes no lock. The SELECT after it takes the shared lock, and the open
    // transaction keeps it.
    exec(reader.db, "BEGIN");
    exec(reader.db, "SELECT count(*) FROM t");  // holds its read lock until COMMIT

    db.begin_transaction();
    db.execute_utf8("INSERT INTO t VALUES (2)", 24);
    // A writer may insert beside a reader, but its commit needs the file to itself. The timeout
    // leaves the transaction open with its row, so the caller can retry, as below, or roll back.
    EXPECT_EQ(exception_text([&] { db.commit_transaction(); }), "sql timeout");
    EXPECT_TRUE(db.in_transaction());

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        exec(reader.db, "COMMIT");
    });
    // The same connection goes on: a retried COMMIT finds the reader gone.
    EXPECT_NO_THROW(db.commit_transaction());
    release.join();
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(query(path, "SELECT count(*) FROM t"), std::vector<std::string>{"2"});
}

TEST(Sqlite, ReadersOfOtherConnectionsSeeCommittedRowsWhileAWriteIsOpen)
{
    ASSERT_TRUE(sqlite_configured);
    zandor_test::temp_dir dir;
    const std::string path = dir / "t.db";
    mc::sqlite_database writer(nullptr, quick_policy);
    writer.open_utf8(path);
    // Created outside the transaction and so already committed; otherwise the other connection
    // would find no table instead of zero rows.
    writer.execute_utf8("CREATE TABLE t (x)", 18);
    writer.begin_transaction();
    writer.execute_utf8("INSERT INTO t VALUES (1)", 24);
    // Another connection of this process reads the last commit instead of
    // meeting the writer's lock.
    EXPECT_EQ(query(path, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
    writer.commit_transaction();
    EXPECT_EQ(query(path, "SELECT count(*) FROM t"), std::vector<std::string>{"1"});
}
