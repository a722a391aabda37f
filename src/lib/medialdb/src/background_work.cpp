#include "background_work.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <leveldb/env.h>

#include <cutl/heap.hpp>
#include <cutl/memory_reserve.hpp>
#include <cutl/threads.hpp>
#include <medialdb/database.hpp>

namespace media::ldb::detail {

namespace {

// After a piece of the work: what it borrowed is held again, as far as the
// system lets it.
void hold_background_room() noexcept;

struct job {
    void (*function)(void* arg) = nullptr;
    void* arg = nullptr;
};

// leveldb schedules a database's work with the database as its argument,
// and the work it calls for next before the work that calls for it ends:
// a database has one piece queued and one running at the most.
constexpr std::size_t queued_per_database = 2;

using waiters = std::multimap<const leveldb::DB*, std::function<void()>>;

class background {
public:
    void opening()
    {
        std::lock_guard lock(mutex_);
        const std::size_t wanted = queued_per_database * (open_ + 1) + 2;
        if (queue_.size() < wanted) {
            std::vector<job> grown(2 * wanted);
            for (std::size_t i = 0; i < count_; ++i) grown[i] = queue_[(head_ + i) % queue_.size()];
            queue_.swap(grown);
            head_ = 0;
        }
        if (!started_) {
            cutl::thread("ldb background", [this] { run(); }).detach();
            started_ = true;
        }
        ++open_;
    }

    void know(const leveldb::DB* db, const void* owner)
    {
        std::lock_guard lock(mutex_);
        state& s = known_[db];
        s = state{owner, 0};
        // The open's own work, queued before the database was known.
        const auto counts = [db](const void* arg) { return arg == static_cast<const void*>(db); };
        unsigned adopted = counts(running_) ? 1 : 0;
        for (std::size_t i = 0; i < count_; ++i) adopted += counts(queue_[(head_ + i) % queue_.size()].arg);
        adopted = std::min(adopted, unknown_pending_);
        s.pending = adopted;
        unknown_pending_ -= adopted;
    }

    void closed(const leveldb::DB* db, const void* owner) noexcept
    {
        std::lock_guard lock(mutex_);
        if (open_ != 0) --open_;
        const auto found = known_.find(db);
        if (found != known_.end() && found->second.owner == owner) known_.erase(found);
    }

    void schedule(void (*function)(void* arg), void* arg) noexcept
    {
        {
            std::lock_guard lock(mutex_);
            if (count_ == queue_.size()) {
                // Not reached while every database opened through
                // background_opening; leveldb's own thread takes it then.
                leveldb::Env::Default()->Schedule(function, arg);
                return;
            }
            queue_[(head_ + count_) % queue_.size()] = job{function, arg};
            ++count_;
            ++pending_of(arg);
        }
        wake_.notify_one();
    }

    void after(background_wait wait) noexcept
    {
        {
            std::lock_guard lock(mutex_);
            const auto found = known_.find(wait.key());
            if (found != known_.end() && found->second.pending != 0) {
                waiting_.insert(std::move(wait));
                return;
            }
        }
        wait.mapped()();
    }

private:
    struct state {
        const void* owner = nullptr;
        unsigned pending = 0;  // queued and running
    };

    unsigned& pending_of(const void* arg) noexcept
    {
        const auto found = known_.find(static_cast<const leveldb::DB*>(arg));
        return found != known_.end() ? found->second.pending : unknown_pending_;
    }

    void run()
    {
        for (;;) {
            job next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return count_ != 0; });
                next = queue_[head_];
                head_ = (head_ + 1) % queue_.size();
                --count_;
                running_ = next.arg;
            }
            run_storage_work([&next] { next.function(next.arg); });
            hold_background_room();
            finish(next.arg);
        }
    }

    void finish(const void* arg) noexcept
    {
        const auto* db = static_cast<const leveldb::DB*>(arg);
        waiters done;
        {
            std::lock_guard lock(mutex_);
            running_ = nullptr;
            unsigned& pending = pending_of(arg);
            if (pending != 0) --pending;
            // The waiters go once nothing more is to come: moved node by
            // node, which allocates nothing.
            if (pending == 0) {
                auto [first, last] = waiting_.equal_range(db);
                while (first != last) done.insert(waiting_.extract(first++));
            }
        }
        // Each lets go of what it holds (a settle's room) before the next is
        // told: a waiter for the settles then finds their room free.
        for (auto& [key, then] : done) {
            then();
            then = nullptr;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<job> queue_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t open_ = 0;
    bool started_ = false;
    const void* running_ = nullptr;
    std::map<const leveldb::DB*, state> known_;
    unsigned unknown_pending_ = 0;
    waiters waiting_;
};

background& the_background()
{
    static auto* kept = new background;  // its thread outlives every static
    return *kept;
}

// What the room of the work holds apart for leveldb beside the largest
// value's need: small tables' blocks and indexes, a new memtable and log
// file made by a write, the manifest.
constexpr std::uint64_t background_base = std::uint64_t{2} << 20;

std::mutex needs_mutex;
std::multiset<std::uint64_t> needs;  // of the open databases
std::atomic<std::uint64_t> largest_need{0};
std::atomic<std::uint64_t> settling{0};  // the settle_rooms' needs
std::atomic<std::uint64_t> calling{0};   // the call_rooms'
// The background work's room counts from the first write or piece of work
// on: a process that has only read holds no more than its calls.
std::atomic<bool> background_counted{false};

// The part of the reserve held at rest: the room of the work that may come
// at any time, from the first write or piece of work on (the settles' and
// the calls' come and go).
void background_room_changed() noexcept
{
    cutl::memory_reserve::set_held_at_rest(background_counted.load(std::memory_order_relaxed)
                                               ? background_base + largest_need.load(std::memory_order_relaxed)
                                               : 0);
}

// Under needs_mutex.
void needs_changed() noexcept
{
    largest_need.store(needs.empty() ? 0 : *needs.rbegin(), std::memory_order_relaxed);
    background_room_changed();
}

void count_background() noexcept
{
    if (background_counted.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(needs_mutex);
    background_counted.store(true, std::memory_order_relaxed);
    background_room_changed();
}

void hold_background_room() noexcept
{
    count_background();
    (void)cutl::memory_reserve::hold(storage_room());
}

}  // namespace

void schedule_background(void (*function)(void* arg), void* arg) noexcept
{
    the_background().schedule(function, arg);
}

void background_opening() { the_background().opening(); }

void background_known(const leveldb::DB* db, const void* owner) { the_background().know(db, owner); }

void background_closed(const leveldb::DB* db, const void* owner) noexcept { the_background().closed(db, owner); }

background_wait make_background_wait(std::function<void()> then)
{
    waiters one;
    one.emplace(nullptr, std::move(then));
    return one.extract(one.begin());
}

void after_background(const leveldb::DB* db, background_wait wait) noexcept
{
    // leveldb's database is its only DB: the pointer it schedules with.
    wait.key() = db;
    the_background().after(std::move(wait));
}

void after_background(const leveldb::DB* db, std::function<void()> then)
{
    after_background(db, make_background_wait(std::move(then)));
}

std::uint64_t background_need_of(std::uint64_t value) noexcept
{
    // Values of this size stay in level 0 until its tables are merged with
    // the next level's, as many as the writers made meanwhile: a block of
    // each, the next block read beside one, and the output's block and its
    // compressed copy. Measured with 8 to 30 writers: 14 to 18 times the
    // value.
    return value < database::large_value ? 0 : value * 18;
}

background_need::~background_need()
{
    if (!counted_) return;
    {
        std::lock_guard lock(needs_mutex);
        needs.erase(need_);
        needs_changed();
    }
    cutl::memory_reserve::keep_at_most(storage_room());
}

bool background_need::raise_to(std::uint64_t need, std::uint64_t beside)
{
    count_background();
    std::lock_guard lock(needs_mutex);
    if (!counted_) {
        need_ = needs.insert(0);
        counted_ = true;
    }
    const std::uint64_t largest = largest_need.load(std::memory_order_relaxed);  // changes under needs_mutex
    if (!cutl::memory_reserve::hold(storage_room() + (need > largest ? need - largest : 0) + beside)) return false;
    if (*need_ < need) {
        // The new claim first: a claim that cannot be made leaves the old.
        const auto raised = needs.insert(need);
        needs.erase(need_);
        need_ = raised;
        needs_changed();
    }
    return true;
}

bool background_need::could_raise_to(std::uint64_t need, std::uint64_t beside, std::uint64_t settle) noexcept
{
    const std::uint64_t work = std::max(largest_need.load(std::memory_order_relaxed), need);
    return cutl::memory_reserve::could_hold_at_rest(background_base + work + settle + beside);
}

void background_need::write_done() noexcept { cutl::memory_reserve::keep_at_most(storage_room()); }

settle_room::settle_room(std::uint64_t need) noexcept : need_(need)
{
    settling.fetch_add(need, std::memory_order_relaxed);
}

settle_room::~settle_room()
{
    if (need_ == 0) return;
    settling.fetch_sub(need_, std::memory_order_relaxed);
    cutl::memory_reserve::keep_at_most(storage_room());
}

bool settles_beside(std::uint64_t own) noexcept { return settling.load(std::memory_order_relaxed) > own; }

call_room::call_room(std::uint64_t bytes) noexcept
{
    // Without a limit an allocation is refused for a moment at most: the
    // reads pay nothing for the room.
    if (bytes == 0 || !cutl::memory_reserve::in_force()) return;
    calling.fetch_add(bytes, std::memory_order_relaxed);
    counted_ = bytes;
    held_ = cutl::memory_reserve::hold(storage_room());
}

call_room::~call_room()
{
    if (counted_ == 0) return;
    const bool last = calling.fetch_sub(counted_, std::memory_order_relaxed) == counted_;
    // What the call borrowed is held again for the others. The reserve maps
    // a MiB at a time: the last call under way leaves one for the next
    // rather than unmap it after every read (the next write's trim takes it).
    constexpr std::uint64_t left_for_the_next = std::uint64_t{1} << 20;
    if (last)
        cutl::memory_reserve::keep_at_most(storage_room() + left_for_the_next);
    else
        (void)cutl::memory_reserve::hold(storage_room());
}

std::uint64_t storage_room() noexcept
{
    const std::uint64_t background = background_counted.load(std::memory_order_relaxed)
                                         ? background_base + largest_need.load(std::memory_order_relaxed) +
                                               settling.load(std::memory_order_relaxed)
                                         : 0;
    return background + calling.load(std::memory_order_relaxed);
}

void storage_shortage() noexcept
{
    cutl::end_for_shortage("not enough memory for the key-value stores' own work: zandor ends, keeping what was "
                           "written");
}

}  // namespace media::ldb::detail
