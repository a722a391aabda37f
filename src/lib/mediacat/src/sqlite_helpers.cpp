/*
 * Wraps the SQLite C API for the catalog: a sqlite_database owns one connection and runs whole
 * statements and transactions on it, while a sqlite_command prepares, binds, steps and reads one
 * statement at a time. SQLite errors go through throw_sql_failure, which logs the message and
 * throws bad_alloc or a media_exception. Stepping and committing share wait_out_busy, which
 * retries while the database is busy or locked. configure_sqlite has to run before the first
 * connection opens; a command is then used in the order prepare, bind, step, get.
 */
#include <mediacat/sqlite_helpers.hpp>

#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cutl/log_channel.hpp>
#include <mediacat/media_exception.hpp>
#include <sqlite3.h>

namespace media::cataloging {

// sqlite3_config accepts these settings only while the library is uninitialized, so both come
// before sqlite3_initialize, and a call made once SQLite is in use returns false. Multi-thread
// mode drops the mutexes on connections, so one connection and its statements must not be used by
// two threads at once.
bool configure_sqlite() noexcept
{
    // Catalog paths are plain file names: a folder named like "file:x" must
    // never be read as a URI with options.
    if (sqlite3_config(SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK) return false;
    if (sqlite3_config(SQLITE_CONFIG_URI, 0) != SQLITE_OK) return false;
    // No shared cache: each catalog has one connection of its own, and with a
    // shared cache any other connection of the process to the same file (a
    // check, a reader) would meet table locks instead of the last commit.
    return sqlite3_initialize() == SQLITE_OK;
}

// Connections must be closed before this call.
void shutdown_sqlite() noexcept
{
    (void)sqlite3_shutdown();
}

void throw_if_short_of_memory(int result)
{
    // The low byte holds the primary result code; the mask drops any extended detail above it.
    if ((result & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
}

namespace {

// Reads text and code from the connection, where a later SQLite call may replace them, so callers
// come here straight after the failing call. A null db, left when sqlite3_open_v2 cannot allocate
// a handle, reports SQLITE_NOMEM and so ends as bad_alloc.
[[noreturn]] void throw_sql_failure(const std::shared_ptr<cutl::log_channel>& log, sqlite3* db,
                                    const char* log_text, const char* message, const std::string* path)
{
    const std::string sql_message = sqlite3_errmsg(db);
    CUTL_LOG(log, cutl::log_level::error) << log_text << sql_message;
    throw_if_short_of_memory(sqlite3_errcode(db));
    media_exception e;
    e << error_msg_(message) << error_sql_(sql_message);
    if (path) e << error_path_(*path);
    MEDIA_THROW(e);
}

[[noreturn]] void throw_timeout(const std::shared_ptr<cutl::log_channel>& log)
{
    CUTL_LOG(log, cutl::log_level::error) << "sql timeout";
    MEDIA_THROW(media_exception() << error_msg_("sql timeout"));
}

bool is_busy(int result) noexcept
{
    // A plain comparison is enough while the connection reports primary codes, the SQLite default:
    // SQLITE_BUSY_SNAPSHOT (517) then arrives as 517 & 0xff = 5, which is SQLITE_BUSY.
    return result == SQLITE_BUSY || result == SQLITE_LOCKED;
}

// Repeats the attempt by the policy while the database is busy or locked;
// the first other result comes back.
template <class Attempt>
int wait_out_busy(const sqlite_wait_policy& policy, const std::shared_ptr<cutl::log_channel>& log, Attempt attempt)
{
    int result = attempt();
    // With max_retries 2 there are three attempts and two pauses: retries 1 and 2 sleep and try
    // again, then 3 > 2 throws. With 0 the first busy result throws at once.
    for (int retries = 1; is_busy(result); ++retries) {
        if (retries > policy.max_retries) throw_timeout(log);
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + policy.pause);
        result = attempt();
    }
    return result;
}

}  // namespace

// ---- sqlite_database ----

sqlite_database::sqlite_database(std::shared_ptr<cutl::log_channel> log, sqlite_wait_policy policy)
    : log_(std::move(log)), policy_(policy)
{
}

sqlite_database::~sqlite_database()
{
    close();
}

void sqlite_database::close() noexcept
{
    if (db_) {
        // Statements left unfinalized would keep the file open; close_v2
        // defers the close to the last of them.
        (void)sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void sqlite_database::open_connection(const std::string& path, const char* log_text, const char* message)
{
    // sqlite3_open_v2 overwrites db_, so an earlier connection has to be released first or its
    // handle would leak.
    close();
    const int result = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands back a handle even when opening fails; the message is read from it, and
    // it stays in db_ until close() releases it.
    if (result != SQLITE_OK) throw_sql_failure(log_, db_, log_text, message, &path);
    (void)sqlite3_busy_timeout(db_, policy_.busy_timeout_ms);
}

void sqlite_database::open_utf8(const std::string& path)
{
    open_connection(path, "cannot open database:", "cannot open database");
}

void sqlite_database::create_utf8(const std::string& path)
{
    open_connection(path, "cannot create database:", "cannot create database");
}

void sqlite_database::fail(const char* log_text, const char* message) const
{
    throw_sql_failure(log_, db_, log_text, message, nullptr);
}

// sqlite3_exec reads up to the terminating null and runs the statements in the text one after
// another; length only serves to reject empty input.
void sqlite_database::execute_utf8(const char* text, std::uint64_t length)
{
    if (!text || length == 0) throw std::invalid_argument("invalid sql text");
    char* error = nullptr;
    const int result = sqlite3_exec(db_, text, nullptr, nullptr, &error);
    // The allocated message is not needed, since fail() reads the text from the connection;
    // sqlite3_free accepts null.
    sqlite3_free(error);
    if (result != SQLITE_OK) fail("sql exec failed:", "sql exec failed");
}

void sqlite_database::begin_transaction()
{
    // A plain BEGIN is deferred and takes no database lock until the first read or write, so it
    // needs no retry loop.
    if (sqlite3_exec(db_, "BEGIN TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("begin transaction failed:", "begin transaction failed");
}

void sqlite_database::commit_transaction()
{
    // A COMMIT that ends busy leaves the transaction open, so the same COMMIT can be repeated.
    // After a timeout it is still open, and the caller has to roll back or commit again.
    const int result =
        wait_out_busy(policy_, log_, [this] { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); });
    if (result != SQLITE_OK && result != SQLITE_DONE) fail("commit transaction failed:", "commit transaction failed");
}

void sqlite_database::rollback_transaction() noexcept
{
    // SQLite rolls back by itself on some errors, such as a full disk, and a second ROLLBACK would
    // then fail; the check also covers a closed database.
    if (in_transaction()) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool sqlite_database::in_transaction() const noexcept
{
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

// ---- sqlite_command ----

sqlite_command::sqlite_command(const sqlite_database& database)
    : log_(database.log()), db_(database.handle()), policy_(database.policy())
{
}

sqlite_command::~sqlite_command()
{
    finalize();
}

void sqlite_command::finalize() noexcept
{
    if (statement_) {
        (void)sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

void sqlite_command::fail(const char* log_text, const char* message) const
{
    throw_sql_failure(log_, db_, log_text, message, nullptr);
}

// Only the first statement in the text is compiled, as no tail pointer is asked for. The previous
// statement is finalized before the checks, so after a throw the command holds none.
void sqlite_command::prepare_utf8(const char* text, std::uint64_t length)
{
    finalize();
    if (!text || length == 0) throw std::invalid_argument("invalid sql text");
    if (length > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("invalid sql text");
    if (sqlite3_prepare_v2(db_, text, static_cast<int>(length), &statement_, nullptr) != SQLITE_OK) {
        statement_ = nullptr;
        fail("sql prepare failed:", "sql prepare failed");
    }
}

void sqlite_command::check_bind_status(sqlite_status status)
{
    if (status.value() != SQLITE_OK) fail("sql bind failed:", "sql bind failed");
}

void sqlite_command::bind(int index, std::int64_t value)
{
    check_bind_status(sqlite3_bind_int64(statement_, index, value));
}

void sqlite_command::bind(int index, std::int32_t value)
{
    check_bind_status(sqlite3_bind_int(statement_, index, value));
}

// Empty text is stored as NULL, which get_text reads back as empty. SQLITE_STATIC makes SQLite
// keep the pointer without copying, so the string must stay alive and unchanged until stepping is
// over or the parameter is bound again.
void sqlite_command::bind(int index, const std::string& text)
{
    if (text.empty()) {
        check_bind_status(sqlite3_bind_null(statement_, index));
        return;
    }
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        check_bind_status(SQLITE_TOOBIG);
    check_bind_status(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
}

void sqlite_command::bind(int index, const char* text)
{
    if (!text || !*text) {
        check_bind_status(sqlite3_bind_null(statement_, index));
        return;
    }
    // With -1 SQLite measures the text up to its terminating null; the pointer is kept, not
    // copied.
    check_bind_status(sqlite3_bind_text(statement_, index, text, -1, SQLITE_STATIC));
}

void sqlite_command::step(bool& row)
{
    const int result = wait_out_busy(policy_, log_, [this] { return sqlite3_step(statement_); });
    if (result != SQLITE_ROW && result != SQLITE_DONE && result != SQLITE_OK)
        fail("sql step failed:", "sql step failed");
    row = result == SQLITE_ROW;
}

// One step carries a statement that returns no rows to its end.
void sqlite_command::run()
{
    bool row = false;
    step(row);
}

// A stepped statement needs this before new values are bound; bindings not replaced keep their
// values.
int sqlite_command::reset() noexcept
{
    return sqlite3_reset(statement_);
}

// Columns count from 1 here but from 0 in SQLite, so column 1 reads index 0. An SQL NULL reads as
// 0.
void sqlite_command::get_int64(int column, std::int64_t& value)
{
    value = sqlite3_column_int64(statement_, column - 1);
}

void sqlite_command::get_int64(int column, column_value& value)
{
    value.integer = sqlite3_column_int64(statement_, column - 1);
    value.null = false;
}

void sqlite_command::get_int32(int column, column_value& value)
{
    value.number = sqlite3_column_int(statement_, column - 1);
    value.null = false;
}

void sqlite_command::get_text(int column, std::string& value)
{
    // The text call comes first because it may convert the value, and the byte count must describe
    // the converted form: integer 1234 becomes "1234", 4 bytes.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column - 1));
    const int bytes = sqlite3_column_bytes(statement_, column - 1);
    if (!text || bytes <= 0) {
        value.clear();
        return;
    }
    value.assign(text, static_cast<std::size_t>(bytes));
}

void sqlite_command::get_text(int column, cutl::dual_string& value)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column - 1));
    const int bytes = sqlite3_column_bytes(statement_, column - 1);
    if (!text || bytes <= 0) {
        value.clear();
        return;
    }
    value.assign(text, static_cast<std::size_t>(bytes), cutl::encoding::cp_utf8);
}

void sqlite_command::get_text(int column, column_value& value)
{
    get_text(column, value.text);
    // NULL and empty text are treated alike; the other fields are then cleared so that no value of
    // an earlier row remains.
    value.null = value.text.empty();
    if (value.null) {
        value.integer = 0;
        value.number = 0;
        value.time = boost::posix_time::not_a_date_time;
    }
}

boost::posix_time::ptime parse_stored_time(const std::string& text)
{
    using boost::posix_time::ptime;
    // The shortest full form, "2024-03-05T10:20:30", has 19 characters; it splits at index 10 into
    // date and time of day.
    if (text.size() <= 18) return ptime(boost::posix_time::not_a_date_time);
    const std::size_t t = text.find('T');
    if (t == std::string::npos) return ptime(boost::posix_time::not_a_date_time);
    try {
        const boost::gregorian::date day = boost::gregorian::from_simple_string(text.substr(0, t));
        const boost::posix_time::time_duration time_of_day =
            boost::posix_time::duration_from_string(text.substr(t + 1));
        if (day.is_special() || time_of_day.is_special()) return ptime(boost::posix_time::not_a_date_time);
        return ptime(day, time_of_day);
    } catch (const std::exception&) {
        return ptime(boost::posix_time::not_a_date_time);
    }
}

void sqlite_command::get_time(int column, column_value& value)
{
    get_text(column, value);
    value.time = value.null ? boost::posix_time::ptime(boost::posix_time::not_a_date_time)
                            : parse_stored_time(value.text.narrow);
    // Undoes the flag set by get_text: a missing or unreadable time shows only as not_a_date_time.
    value.null = false;
}

}  // namespace media::cataloging
