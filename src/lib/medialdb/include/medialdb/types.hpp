#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace media::ldb {

// Bound of a close that meets an operation still running; measured on the
// steady clock.
using duration = std::chrono::microseconds;

struct db_options {
    bool create_if_missing = true;
    bool error_if_exists = false;
};

// How one write reaches the disk. Values other than these act as
// sync_default.
enum sync_mode : std::int32_t {
    sync_default = 0,  // the database's default: synchronous
    sync_off = 1,      // returns once the write is in the operating system's cache
    sync_on = 2,       // returns once the write is on the disk
};

// Outcome of a single-key operation or a batch. Expected outcomes (a missing
// key, a key that exists) arrive here; failures are exceptions.
struct op_result {
    std::int32_t status = 0;  // below 400: success
    std::string code;
    std::string reason;
    std::string message;

    bool failed() const noexcept { return status >= 400; }
};

enum row_type : std::int32_t {
    row_query = 0,   // a row read by a query
    row_insert = 1,  // written only when the key is absent
    row_put = 2,
    row_delete = 3,
};

struct db_row {
    std::int32_t type = row_query;
    std::string key;
    std::string value;
};

struct db_row_list {
    std::vector<std::shared_ptr<db_row>> rows;
    // Rows appended; a query also counts the keys it matched without a row.
    std::uint64_t count = 0;

    // Throws std::invalid_argument "row cannot be null".
    void append(std::shared_ptr<db_row> row);
    void append(std::int32_t type, std::string key, std::string value = {});
};

// A walk over a key range. Keys and bounds compare as unsigned bytes, a
// proper prefix sorting first. Empty texts mean "not set".
struct query_options {
    static constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t limit = 300;  // most keys visited; 0 visits none
    bool keys = true;           // keep each row's key
    bool values = true;         // keep each row's value
    bool reverse = false;       // from the highest key down
    std::string prefix;
    std::string gte;  // lower bound, inclusive
    std::string gt;   // lower bound, exclusive
    std::string lte;  // upper bound, inclusive
    std::string lt;   // upper bound, exclusive
};

}  // namespace media::ldb
