#pragma once

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>

#include <leveldb/cache.h>
#include <leveldb/db.h>

#include <medialdb/medialdb.hpp>
#include <temp_dir.hpp>

namespace media::ldb {
struct database_test_access {
    // An operation that runs for as long as the test likes.
    static std::shared_timed_mutex& operation_lock(database& db) { return db.mutex_; }
    static bool closing(const database& db) { return db.closed_; }
    // The store under the database, for a stand-in that fails on purpose.
    static std::unique_ptr<leveldb::DB>& storage(database& db) { return db.db_; }
    // The bytes of blocks in leveldb's cache.
    static std::size_t cached_bytes(const database& db) { return db.block_cache_->TotalCharge(); }
    // What a reopen after a failed write must find free, as a full disk does.
    static void never_room_to_reopen(database& db) { db.reopen_margin_ = std::numeric_limits<std::uint64_t>::max(); }
};
}  // namespace media::ldb

namespace ldb_test {

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private engine over a fresh folder; databases log under "logs" with the
// base name "t", so the channel of dbid N writes "logs/t_database_N.log".
struct store {
    zandor_test::temp_dir dir;
    std::string logs = dir / "logs";
    std::shared_ptr<media::ldb::engine> engine = std::make_shared<media::ldb::engine>();

    std::shared_ptr<media::ldb::database> open(const std::string& name,
                                               std::shared_ptr<media::ldb::db_options> options = nullptr)
    {
        return engine->open(dir / name, logs, "t", std::move(options));
    }
    std::string log_text(const std::string& dbid) const { return read_file(logs + "/t_database_" + dbid + ".log"); }
};

inline media::ldb::op_result put(media::ldb::database& db, const std::string& key, const std::string& value)
{
    media::ldb::op_result r;
    db.put(key, value, media::ldb::sync_default, r);
    return r;
}

// The stored value, or "<missing>".
inline std::string value_of(media::ldb::database& db, const std::string& key)
{
    media::ldb::op_result r;
    std::string value;
    db.get(key, value, r);
    return r.status == 404 ? "<missing>" : value;
}

}  // namespace ldb_test
