#include "block_storage.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cutl/io/file_streams.hpp>
#include <cutl/unique_fd.hpp>

#include <leveldb/db.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>
#include <snappy.h>

#include "background_work.hpp"

namespace media::ldb::detail {

namespace {

thread_local block_gate* current_gate = nullptr;

// A large block, handed out apart from the cache. Its handle is the
// pointer with the low bit set; the cache's own are aligned.
struct loose_block {
    std::string key;
    void* value;
    std::size_t charge;
    void (*deleter)(const leveldb::Slice& key, void* value);
    block_gate* counted_by;
};

bool is_loose(leveldb::Cache::Handle* handle) noexcept { return (reinterpret_cast<std::uintptr_t>(handle) & 1) != 0; }

loose_block* loose(leveldb::Cache::Handle* handle) noexcept
{
    return reinterpret_cast<loose_block*>(reinterpret_cast<std::uintptr_t>(handle) & ~std::uintptr_t{1});
}

class large_blocks_apart final : public leveldb::Cache {
public:
    explicit large_blocks_apart(std::size_t capacity)
        : kept_(call_storage([capacity] { return leveldb::NewLRUCache(capacity); }))
    {
    }

    Handle* Insert(const leveldb::Slice& key, void* value, std::size_t charge,
                   void (*deleter)(const leveldb::Slice& key, void* value)) override
    {
        if (charge < large_block) return kept_->Insert(key, value, charge, deleter);
        auto* block = new loose_block{key.ToString(), value, charge, deleter, current_gate};
        if (current_gate) current_gate->held(charge);
        return reinterpret_cast<Handle*>(reinterpret_cast<std::uintptr_t>(block) | 1);
    }
    Handle* Lookup(const leveldb::Slice& key) override { return kept_->Lookup(key); }
    void Release(Handle* handle) override
    {
        if (!is_loose(handle)) return kept_->Release(handle);
        loose_block* block = loose(handle);
        block->deleter(leveldb::Slice(block->key), block->value);
        if (block->counted_by != nullptr && block->counted_by == current_gate) current_gate->let_go(block->charge);
        delete block;
    }
    void* Value(Handle* handle) override { return is_loose(handle) ? loose(handle)->value : kept_->Value(handle); }
    void Erase(const leveldb::Slice& key) override { kept_->Erase(key); }
    std::uint64_t NewId() override { return kept_->NewId(); }
    void Prune() override { kept_->Prune(); }
    std::size_t TotalCharge() const override { return kept_->TotalCharge(); }

private:
    std::unique_ptr<leveldb::Cache> kept_;
};

// leveldb's block trailer: the compression type, then a checksum.
constexpr std::size_t trailer_bytes = 5;
constexpr unsigned char snappy_block = 1;
// A table's footer, the one read that is no block, and how it ends.
constexpr std::size_t footer_bytes = 48;
constexpr unsigned char table_magic[8] = {0x57, 0xfb, 0x80, 0x8b, 0x24, 0x75, 0x47, 0xdb};
// Reads up to this size are made whole before they are looked at.
constexpr std::size_t read_whole_below = 64 * 1024;
// No element of a snappy stream makes more than 64 bytes of 3.
constexpr std::uint64_t most_snappy_expansion = 22;

// The varint at `at`, of `widest` bytes at most, before `end`; `at` is left
// past it. False when none ends there.
bool varint_at(const unsigned char* data, std::size_t end, std::size_t& at, std::uint64_t& value,
               std::size_t widest = 10) noexcept
{
    value = 0;
    for (std::size_t i = 0; i < widest && at < end; ++i) {
        const unsigned char byte = data[at++];
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if ((byte & 0x80u) == 0) return true;
    }
    return false;
}

std::uint32_t fixed32_at(const unsigned char* data) noexcept
{
    return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
           std::uint32_t{data[3]} << 24;
}

// The length a snappy block has once uncompressed: the varint it begins
// with, which snappy keeps to 32 bits. False when the block cannot be one.
bool uncompressed_length(const unsigned char* data, std::size_t n, std::uint64_t& length) noexcept
{
    std::size_t at = 0;
    return varint_at(data, n, at, length, 5) && length <= std::numeric_limits<std::uint32_t>::max();
}

// Whether a block of `size` bytes at `offset`, with its trailer, lies within
// a table of `table_bytes`.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t table_bytes) noexcept
{
    return offset <= table_bytes && size <= table_bytes - offset && table_bytes - offset - size >= trailer_bytes;
}

// Whether every block that the index block `data` (uncompressed, of
// `bytes`) points to lies within the table. An index that cannot be walked
// entry by entry, each restart point on an entry, is damage too: leveldb
// may seek to any restart point, and read the entry it finds there.
bool blocks_within(const unsigned char* data, std::size_t bytes, std::uint64_t table_bytes) noexcept
{
    if (bytes < 4) return false;
    const std::uint32_t restarts = fixed32_at(data + bytes - 4);
    if (restarts > (bytes - 4) / 4) return false;
    const std::size_t entries_end = bytes - 4 - std::size_t{4} * restarts;
    std::uint32_t restarts_met = 0;
    for (std::size_t at = 0; at < entries_end;) {
        if (restarts_met < restarts && fixed32_at(data + entries_end + std::size_t{4} * restarts_met) == at)
            ++restarts_met;
        std::uint64_t shared = 0, unshared = 0, value_bytes = 0;
        if (!varint_at(data, entries_end, at, shared, 5) || !varint_at(data, entries_end, at, unshared, 5) ||
            !varint_at(data, entries_end, at, value_bytes, 5))
            return false;
        if (unshared > entries_end - at || value_bytes > entries_end - at - unshared) return false;
        std::size_t handle = at + static_cast<std::size_t>(unshared);
        at = handle + static_cast<std::size_t>(value_bytes);
        std::uint64_t offset = 0, size = 0;
        if (!varint_at(data, at, handle, offset) || !varint_at(data, at, handle, size)) return false;
        if (!within(offset, size, table_bytes)) return false;
    }
    return restarts_met == restarts;
}

leveldb::Status io_error(const std::string& name, int error)
{
    return leveldb::Status::IOError(name, std::strerror(error));
}

// The process's soft limit of open files: the largest size for none, 0
// when it cannot be read. Read anew each time: the process raises it as it
// starts, and its user may change it later.
std::size_t open_files_limit() noexcept
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

// The descriptors that tables keep open, across every database of the
// process: a fifth of its limit of open files, as leveldb's own environment
// keeps for its read-only files (see stores_within_limit for the rest).
class table_descriptors {
public:
    // Read as each table opens.
    void follow_limit() noexcept
    {
        const std::size_t limit = open_files_limit();
        std::size_t share = limit / 5;
        if (limit == 0) share = 50;  // leveldb's own guess when the limit cannot be read
        if (limit == std::numeric_limits<std::size_t>::max()) share = limit;
        share_.store(share, std::memory_order_relaxed);
    }
    bool take() noexcept
    {
        const std::size_t share = share_.load(std::memory_order_relaxed);
        std::size_t held = held_.load(std::memory_order_relaxed);
        do {
            if (held >= share) return false;
        } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
        return true;
    }
    void give_back() noexcept { held_.fetch_sub(1, std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> share_{0};
    std::atomic<std::size_t> held_{0};
};

table_descriptors& descriptors()
{
    static table_descriptors shared;
    return shared;
}

// A table keeps a descriptor while the process's share has one; else each
// read opens the file for itself, and the table takes one kept when a
// descriptor comes free.
class table_file final : public leveldb::RandomAccessFile {
public:
    table_file(std::string name, int fd, std::uint64_t size) : name_(std::move(name)), fd_(fd), size_(size) {}
    ~table_file() override
    {
        if (const int fd = fd_.load(std::memory_order_relaxed); fd >= 0) {
            ::close(fd);
            descriptors().give_back();
        }
    }

    leveldb::Status Read(std::uint64_t offset, std::size_t n, leveldb::Slice* result, char* scratch) const override
    {
        *result = leveldb::Slice();
        // A block's length comes from the table's index, its uncompressed
        // length from the block itself: one that no block of this table can
        // have is damage, answered before anything is sized by it.
        const bool footer = n == footer_bytes && offset + n == size_;
        const bool block = n > trailer_bytes && !footer;
        if (block && (offset > size_ || n > size_ - offset)) return damaged();
        cutl::unique_fd own;
        int fd = kept();
        if (fd < 0) {
            own.reset(::open(name_.c_str(), O_RDONLY | O_CLOEXEC));
            if (own.get() < 0) return io_error(name_, errno);
            fd = own.get();
        }
        block_gate* gate = current_gate;
        if (block && gate != nullptr && n > read_whole_below) {
            // Its size first: a block turned back leaves leveldb's buffer
            // for it untouched.
            unsigned char head[5] = {};
            unsigned char type = 0;
            std::size_t got = 0;
            if (leveldb::Status s = read_at(fd, offset + n - trailer_bytes, 1, &type, got); !s.ok()) return s;
            if (leveldb::Status s = read_at(fd, offset, sizeof head, head, got); !s.ok()) return s;
            std::uint64_t bytes = 0;
            if (!held_bytes(head, got, type, n, bytes)) return damaged();
            if (!admit(*gate, bytes, type, n)) return refusal();
        }
        std::size_t got = 0;
        if (leveldb::Status s = read_at(fd, offset, n, scratch, got); !s.ok()) return s;
        if (block && got == n) {
            const auto* data = reinterpret_cast<const unsigned char*>(scratch);
            const unsigned char type = data[n - trailer_bytes];
            std::uint64_t bytes = 0;
            if (!held_bytes(data, n - trailer_bytes, type, n, bytes)) return damaged();
            if (gate != nullptr && n <= read_whole_below && !admit(*gate, bytes, type, n)) return refusal();
        }
        // leveldb sizes its buffer for a block by the length in the index
        // before it reads the block: the lengths are judged as the table
        // opens, the index's with the footer, the blocks' with the index.
        if (got == n && is_footer(scratch, n) && !index_within(scratch)) return damaged();
        if (block && got == n && is_index(offset, n)) {
            if (leveldb::Status s = judge_index(scratch, n); !s.ok()) return s;
        }
        *result = leveldb::Slice(scratch, got);
        return leveldb::Status::OK();
    }

private:
    // The table's own descriptor, taken now if the share has one free; -1
    // while it has none.
    int kept() const noexcept
    {
        int fd = fd_.load(std::memory_order_acquire);
        if (fd >= 0 || !descriptors().take()) return fd;
        const int opened = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
        if (opened >= 0 && fd_.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) return opened;
        // Another read of the table took one first, or the open failed.
        if (opened >= 0) ::close(opened);
        descriptors().give_back();
        return fd;
    }

    // The bytes the block whose data begins with `head` (of `head_bytes`),
    // of that type, read as `n` bytes with its trailer, holds once read;
    // false when no block stored in so many bytes could.
    static bool held_bytes(const unsigned char* head, std::size_t head_bytes, unsigned char type, std::size_t n,
                           std::uint64_t& bytes) noexcept
    {
        const std::uint64_t stored = n - trailer_bytes;
        bytes = stored;
        if (type != snappy_block) return true;
        return uncompressed_length(head, head_bytes, bytes) && bytes <= stored * most_snappy_expansion;
    }

    // Whether the gate takes a block that holds `bytes`, of that type.
    static bool admit(block_gate& gate, std::uint64_t bytes, unsigned char type, std::size_t n)
    {
        // A compressed block is read whole, then uncompressed beside it.
        const std::uint64_t reading = type == snappy_block ? n : 0;
        return gate.admit(bytes, reading);
    }

    // Known by its last bytes, not by where it lies: leveldb reads it where
    // the manifest's size of the table puts it, which a damaged file may not
    // end at.
    static bool is_footer(const char* read, std::size_t n) noexcept
    {
        return n == footer_bytes &&
               std::memcmp(read + footer_bytes - sizeof table_magic, table_magic, sizeof table_magic) == 0;
    }

    bool is_index(std::uint64_t offset, std::size_t n) const noexcept
    {
        return offset + 1 == index_at_.load(std::memory_order_relaxed) &&
               n == index_bytes_.load(std::memory_order_relaxed) + trailer_bytes;
    }

    // Whether the index that the footer names lies within the table; the
    // index is then known when it is read. Handles that do not decode are
    // left to leveldb, which then reads nothing by them.
    bool index_within(const char* footer) const noexcept
    {
        const auto* data = reinterpret_cast<const unsigned char*>(footer);
        std::size_t at = 0;
        std::uint64_t meta_index = 0, meta_index_size = 0, index = 0, index_size = 0;
        if (!varint_at(data, footer_bytes, at, meta_index) || !varint_at(data, footer_bytes, at, meta_index_size) ||
            !varint_at(data, footer_bytes, at, index) || !varint_at(data, footer_bytes, at, index_size))
            return true;
        if (!within(index, index_size, size_)) return false;
        index_bytes_.store(index_size, std::memory_order_relaxed);
        index_at_.store(index + 1, std::memory_order_relaxed);
        return true;
    }

    // The index block as read, `n` bytes with its trailer, judged by the
    // lengths it gives; a compressed one is uncompressed apart for it.
    leveldb::Status judge_index(const char* read, std::size_t n) const
    {
        const auto* data = reinterpret_cast<const unsigned char*>(read);
        const std::size_t stored = n - trailer_bytes;
        const unsigned char type = data[stored];
        if (type == 0) return blocks_within(data, stored, size_) ? leveldb::Status::OK() : damaged();
        if (type != snappy_block) return leveldb::Status::OK();  // leveldb reads no block of it
        std::size_t length = 0;
        if (!snappy::GetUncompressedLength(read, stored, &length)) return damaged();
        const std::unique_ptr<char[]> plain(new (std::nothrow) char[length]);
        if (!plain) return io_error(name_, ENOMEM);
        if (!snappy::RawUncompress(read, stored, plain.get())) return damaged();
        const auto* index = reinterpret_cast<const unsigned char*>(plain.get());
        return blocks_within(index, length, size_) ? leveldb::Status::OK() : damaged();
    }

    static leveldb::Status refusal() { return leveldb::Status::IOError("a block past the read's room"); }
    leveldb::Status damaged() const { return leveldb::Status::Corruption(name_, "a block of an impossible length"); }

    leveldb::Status read_at(int fd, std::uint64_t offset, std::size_t n, void* into, std::size_t& got) const
    {
        std::uint64_t done = 0;
        const bool read = cutl::io::windows::read_full(fd, offset, into, n, done);
        got = static_cast<std::size_t>(done);
        return read ? leveldb::Status::OK() : io_error(name_, errno);
    }

    const std::string name_;
    mutable std::atomic<int> fd_;
    const std::uint64_t size_;
    // Where the footer puts the index, once read: its offset + 1 (0 before),
    // and its bytes without the trailer.
    mutable std::atomic<std::uint64_t> index_at_{0};
    mutable std::atomic<std::uint64_t> index_bytes_{0};
};

class table_reading final : public leveldb::EnvWrapper {
public:
    table_reading() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    void Schedule(void (*function)(void* arg), void* arg) override { schedule_background(function, arg); }

    leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** result) override
    {
        *result = nullptr;
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno == ENOENT ? leveldb::Status::NotFound(name, std::strerror(errno)) : io_error(name, errno);
        struct stat info {};
        const int error = ::fstat(fd, &info) != 0 ? errno : 0;
        descriptors().follow_limit();
        const bool keeps = error == 0 && descriptors().take();
        if (!keeps) ::close(fd);
        if (error != 0) return io_error(name, error);
        *result = new (std::nothrow) table_file(name, keeps ? fd : -1, static_cast<std::uint64_t>(info.st_size));
        if (*result == nullptr) {
            if (keeps) {
                ::close(fd);
                descriptors().give_back();
            }
            return io_error(name, ENOMEM);
        }
        return leveldb::Status::OK();
    }
};

table_reading& the_env()
{
    static auto* env = new table_reading;  // leveldb's threads outlive every static
    return *env;
}

}  // namespace

block_gate::block_gate(std::uint64_t allowance) noexcept : allowance_(allowance) { current_gate = this; }

block_gate::~block_gate()
{
    if (current_gate == this) current_gate = nullptr;
}

block_gate* block_gate::current() noexcept { return current_gate; }

bool block_gate::admit(std::uint64_t bytes, std::uint64_t reading) noexcept
{
    if (bytes < large_block) return true;
    const std::uint64_t wanted = held_ + bytes + reading;
    if (wanted <= allowance_) return true;
    if (wanted > refused_) refused_ = wanted;
    return false;
}

std::unique_ptr<leveldb::Cache> make_block_cache(std::size_t capacity)
{
    return std::make_unique<large_blocks_apart>(capacity);
}

leveldb::Env* table_reading_env() { return &the_env(); }

store_room stores_within_limit() noexcept
{
    const std::size_t limit = open_files_limit();
    if (limit == 0 || limit == std::numeric_limits<std::size_t>::max())
        return {limit, std::numeric_limits<std::size_t>::max()};
    return {limit, limit / 5 * 2 / store_files};
}

}  // namespace media::ldb::detail
