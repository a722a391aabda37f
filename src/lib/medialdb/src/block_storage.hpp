#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>

// What leveldb reads of a database's tables goes through here: the blocks
// it keeps (small ones only) and the files it reads them from (each block
// seen before it is read).
namespace media::ldb::detail {

// From this size a block is large: it holds a value of that size or more.
inline constexpr std::size_t large_block = 64 * 1024;

// For its scope, on the calling thread: the blocks of large values that the
// read may hold at once. A table read that would go past it is turned back
// before the block is read, and the gate keeps what that read would have
// held in all; the read fails, and the caller makes room and reads again,
// or gives up. Gates do not nest. A read without a gate reads every block.
class block_gate {
public:
    explicit block_gate(std::uint64_t allowance) noexcept;
    ~block_gate();
    block_gate(const block_gate&) = delete;
    block_gate& operator=(const block_gate&) = delete;

    // The bytes of large blocks that a turned-back read would have held at
    // once, with what reading its block takes beside it; 0 while none was.
    std::uint64_t refused() const noexcept { return refused_; }
    // Room for that many, and nothing turned back.
    void allow(std::uint64_t bytes) noexcept
    {
        allowance_ = bytes;
        refused_ = 0;
    }

    // The gate of the calling thread, or null.
    static block_gate* current() noexcept;
    // Whether a block of `bytes` that takes `reading` more while it is read
    // may come in; if not, the gate keeps what it would have held.
    bool admit(std::uint64_t bytes, std::uint64_t reading) noexcept;
    void held(std::uint64_t bytes) noexcept { held_ += bytes; }
    void let_go(std::uint64_t bytes) noexcept { held_ -= bytes < held_ ? bytes : held_; }

private:
    std::uint64_t allowance_;
    std::uint64_t held_ = 0;
    std::uint64_t refused_ = 0;
};

// leveldb's LRU cache for small blocks. A large block is handed to its
// reader alone and freed once the reader lets it go: in the cache it would
// push out every small block, and stay until the next block came in.
std::unique_ptr<leveldb::Cache> make_block_cache(std::size_t capacity);

// leveldb's own environment, except that tables are read with pread into
// leveldb's buffers, never mapped (mapped pages of a table stay in the
// process until it is closed), that a read under a gate is turned back
// before it reads a block past the gate's room, and that the background
// work runs on our thread (background_work.hpp). Shared by every database:
// the descriptors its tables keep open are a fifth of the process's limit
// of open files at most, in all (past that a read opens its table for
// itself), and a block whose length no block of its table can have reads
// as corruption: the lengths in a table's index are judged as it opens,
// before leveldb sizes a buffer by one.
leveldb::Env* table_reading_env();

// The process's limit of open files is shared out: a fifth for the tables
// of every store (table_reading_env), two fifths for the stores' own files,
// and two fifths for the connections, the catalogs and the process's other
// files, which would otherwise find none left once enough stores are open.
// An open store keeps this many outside the tables' share: leveldb's lock,
// info log, manifest and write-ahead log, and the database's own log.
inline constexpr std::size_t store_files = 5;
struct store_room {
    std::size_t open_files;  // the limit; the largest size for none, 0 when unknown
    std::size_t stores;      // how many stores its share holds
};
// Read anew at each call: the limit may change while the process runs.
store_room stores_within_limit() noexcept;

}  // namespace media::ldb::detail
