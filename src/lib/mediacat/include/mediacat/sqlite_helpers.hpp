#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <cutl/encoding.hpp>
#include <cutl/status_code.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace cutl {
class log_channel;
}

namespace media::cataloging {

// Process-wide SQLite set-up for start-up: multi-thread mode, file names never
// taken as URIs, initialised; every connection keeps a cache of its own. Must
// run before any connection is opened; false when SQLite refuses (for
// instance when it is already in use).
bool configure_sqlite() noexcept;
// Counterpart of configure_sqlite for the end of the process.
void shutdown_sqlite() noexcept;

// Throws std::bad_alloc when a SQLite result says that memory ran out, so
// that a shortage reads as every other one does, never as a database's
// fault.
void throw_if_short_of_memory(int result);

// A SQLite result code: SQLITE_OK is success.
using sqlite_status = cutl::basic_status_code<int, 0, 1>;

// How long a busy or locked database is waited out: each attempt waits up to
// busy_timeout inside SQLite; between attempts the thread sleeps pause; the
// attempt after max_retries pauses fails with "sql timeout".
struct sqlite_wait_policy {
    int busy_timeout_ms = 1000;
    std::chrono::milliseconds pause{500};
    int max_retries = 30;
};

// One column read from a row.
struct column_value {
    bool null = false;
    cutl::dual_string text;
    std::int64_t integer = 0;
    std::int32_t number = 0;
    boost::posix_time::ptime time;
};

// One connection; used by one thread at a time. Failures are logged on the
// channel and thrown as media_exception with SQLite's message as SQL part.
class sqlite_database {
public:
    explicit sqlite_database(std::shared_ptr<cutl::log_channel> log, sqlite_wait_policy policy = {});
    sqlite_database(const sqlite_database&) = delete;
    sqlite_database& operator=(const sqlite_database&) = delete;
    ~sqlite_database();

    void open_utf8(const std::string& path);
    void create_utf8(const std::string& path);
    void close() noexcept;
    bool is_open() const noexcept { return db_ != nullptr; }

    // Runs the text up to its terminating zero; length only guards emptiness.
    void execute_utf8(const char* text, std::uint64_t length);
    void begin_transaction();
    void commit_transaction();
    // Undoes an open transaction; nothing when none is open. Never throws:
    // it runs on failure paths, where the first error is the one to report.
    void rollback_transaction() noexcept;
    bool in_transaction() const noexcept;

    sqlite3* handle() const noexcept { return db_; }
    const std::shared_ptr<cutl::log_channel>& log() const noexcept { return log_; }
    const sqlite_wait_policy& policy() const noexcept { return policy_; }

private:
    void open_connection(const std::string& path, const char* log_text, const char* message);
    [[noreturn]] void fail(const char* log_text, const char* message) const;

    std::shared_ptr<cutl::log_channel> log_;
    sqlite3* db_ = nullptr;
    sqlite_wait_policy policy_;
};

// One prepared statement of a connection that outlives it.
class sqlite_command {
public:
    explicit sqlite_command(const sqlite_database& database);
    sqlite_command(const sqlite_command&) = delete;
    sqlite_command& operator=(const sqlite_command&) = delete;
    ~sqlite_command();

    // length may include the terminating zero.
    void prepare_utf8(const char* text, std::uint64_t length);

    // Parameter indexes are SQLite's, 1-based. Texts are bound without a copy
    // and must outlive the step; an empty text binds NULL.
    void bind(int index, std::int64_t value);
    void bind(int index, std::int32_t value);
    void bind(int index, const std::string& text);
    void bind(int index, const char* text);
    void check_bind_status(sqlite_status status);

    // Waits out a busy or locked database; row tells whether a row is ready.
    void step(bool& row);
    void run();
    int reset() noexcept;
    void finalize() noexcept;

    // Column numbers are 1-based.
    void get_int64(int column, std::int64_t& value);
    void get_int64(int column, column_value& value);
    void get_int32(int column, column_value& value);
    void get_text(int column, std::string& value);
    void get_text(int column, cutl::dual_string& value);
    void get_text(int column, column_value& value);
    void get_time(int column, column_value& value);

private:
    [[noreturn]] void fail(const char* log_text, const char* message) const;

    std::shared_ptr<cutl::log_channel> log_;
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
    sqlite_wait_policy policy_;
};

// Parses a stored time: longer than 18 characters, date before the first "T",
// time of day with an optional fraction after it; anything else gives
// not-a-date-time.
boost::posix_time::ptime parse_stored_time(const std::string& text);

}  // namespace media::cataloging
