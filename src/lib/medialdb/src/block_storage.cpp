#include "block_storage.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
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
    explicit large_blocks_apart(std::size_t capacity) : kept_(leveldb::NewLRUCache(capacity)) {}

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
// A table's footer, the one read that is no block.
constexpr std::size_t footer_bytes = 48;
// Reads up to this size are made whole before they are looked at.
constexpr std::size_t read_whole_below = 64 * 1024;
// No element of a snappy stream makes more than 64 bytes of 3.
constexpr std::uint64_t most_snappy_expansion = 22;

// The length a snappy block has once uncompressed: the varint it begins
// with, which snappy keeps to 32 bits. False when the block cannot be one.
bool uncompressed_length(const unsigned char* data, std::size_t n, std::uint64_t& length) noexcept
{
    length = 0;
    for (std::size_t i = 0; i < n && i < 5; ++i) {
        length |= std::uint64_t{data[i] & 0x7Fu} << (7 * i);
        if ((data[i] & 0x80u) == 0) return length <= std::numeric_limits<std::uint32_t>::max();
    }
    return false;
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
        const bool block = n > trailer_bytes && !(n == footer_bytes && offset + n == size_);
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
};

class table_reading final : public leveldb::EnvWrapper {
public:
    table_reading() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    // leveldb schedules a database's work with the database as its argument;
    // the work it calls for next is scheduled before this one ends.
    void Schedule(void (*function)(void* arg), void* arg) override
    {
        // leveldb lets no exception through its lock: work that cannot be
        // counted for want of memory runs uncounted.
        auto* work = new (std::nothrow) counted_work{this, function, arg};
        if (work == nullptr) return target()->Schedule(function, arg);
        try {
            std::lock_guard lock(mutex_);
            ++pending_[arg];
        } catch (const std::bad_alloc&) {
            delete work;
            return target()->Schedule(function, arg);
        }
        try {
            target()->Schedule(&run, work);
        } catch (...) {
            uncount(work->arg);
            delete work;
            throw;
        }
    }

    void after(background_wait wait) noexcept
    {
        {
            std::lock_guard lock(mutex_);
            if (pending_.find(wait.key()) != pending_.end()) {
                waiting_.insert(std::move(wait));
                return;
            }
        }
        wait.mapped()();
    }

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

private:
    struct counted_work {
        table_reading* env;
        void (*function)(void* arg);
        void* arg;
    };

    static void run(void* scheduled)
    {
        const counted_work work = *static_cast<counted_work*>(scheduled);
        delete static_cast<counted_work*>(scheduled);
        work.function(work.arg);
        work.env->uncount(work.arg);
    }

    // On leveldb's thread, where an exception ends the process: the
    // waiters are moved out node by node, which allocates nothing.
    void uncount(const void* arg) noexcept
    {
        std::multimap<const leveldb::DB*, std::function<void()>> done;
        {
            std::lock_guard lock(mutex_);
            const auto found = pending_.find(arg);
            if (found == pending_.end() || --found->second != 0) return;
            pending_.erase(found);
            auto [first, last] = waiting_.equal_range(static_cast<const leveldb::DB*>(arg));
            while (first != last) done.insert(waiting_.extract(first++));
        }
        for (auto& [db, then] : done) then();
    }

    std::mutex mutex_;
    std::map<const void*, unsigned> pending_;
    std::multimap<const leveldb::DB*, std::function<void()>> waiting_;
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

background_wait make_background_wait(std::function<void()> then)
{
    std::multimap<const leveldb::DB*, std::function<void()>> one;
    one.emplace(nullptr, std::move(then));
    return one.extract(one.begin());
}

void after_background(const leveldb::DB* db, background_wait wait) noexcept
{
    // leveldb's database is its only DB: the pointer it schedules with.
    wait.key() = db;
    the_env().after(std::move(wait));
}

void after_background(const leveldb::DB* db, std::function<void()> then)
{
    after_background(db, make_background_wait(std::move(then)));
}

}  // namespace media::ldb::detail
