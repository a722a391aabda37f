#pragma once

#include <boost/thread/mutex.hpp>

namespace media::cataloging {

// The library's locks in the one order a thread may take them. A thread that
// holds one never waits for one of an earlier rank, and never waits for a
// task, a procedure or a catalog to end while it holds any: whoever it waits
// for may need that lock.
//
//  engine      the registry of catalogs (engine.hpp); the set-up of a new
//              catalog runs under it
//  tile_cache  the collections built from a catalog's items (tile_cache.hpp)
//  catalog     a catalog's bookkeeping and selection (catalog_base.hpp)
//  procedure   a procedure's outputs and run state (framework.hpp, dir_proc.hpp)
//  repository  a catalog's items and database (repository.hpp); a commit
//              holds it while it waits for the items of its batch
//  item        an item's lock (lock_table.hpp); only a commit holds several
//
// The lock table's, the task manager's, the log channels' and the folder
// cache's locks come after all of these: nothing is waited for while they
// are held.
enum class lock_rank : unsigned char { engine = 1, tile_cache, catalog, procedure, repository, item };

// Checks of the order on the calling thread, in debug builds: a lock taken
// out of order, or a wait made while a lock is held, ends the process with a
// message that names both, whether or not the wait would have blocked.
namespace lock_order {
#ifdef NDEBUG
inline void acquire(lock_rank) noexcept {}
inline void release(lock_rank) noexcept {}
inline void expect_none(const char*) noexcept {}
#else
void acquire(lock_rank rank) noexcept;
void release(lock_rank rank) noexcept;
// what: the wait about to be made, for the message.
void expect_none(const char* what) noexcept;
#endif
}  // namespace lock_order

// An exclusive mutex of its rank (for std::lock_guard and the like).
template <lock_rank Rank>
class ranked_mutex {
public:
    void lock()
    {
        lock_order::acquire(Rank);
        try {
            mutex_.lock();
        } catch (...) {
            lock_order::release(Rank);
            throw;
        }
    }
    bool try_lock()
    {
        if (!mutex_.try_lock()) return false;
        lock_order::acquire(Rank);
        return true;
    }
    void unlock()
    {
        mutex_.unlock();
        lock_order::release(Rank);
    }

private:
    boost::mutex mutex_;
};

}  // namespace media::cataloging
