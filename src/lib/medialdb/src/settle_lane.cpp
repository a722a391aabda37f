/*
 * Runs posted work in order on one detached thread: ready makes the lane, post moves entries onto
 * its queue, and run takes them off one at a time.
 */
#include "settle_lane.hpp"

#include <cutl/threads.hpp>

namespace media::ldb::detail {

settle_lane& settle_lane::ready()
{
    static std::mutex making;
    static settle_lane* lane = nullptr;  // as leveldb's own thread, it outlives every static
    std::lock_guard lock(making);
    if (lane == nullptr) {
        auto* made = new settle_lane;
        try {
            cutl::thread("ldb settle", [made] { made->run(); }).detach();
        } catch (...) {
            // The lane pointer is still null, so the next call tries again.
            delete made;
            throw;
        }
        lane = made;
    }
    return *lane;
}

void settle_lane::post(work& posted) noexcept
{
    if (posted.empty()) return;
    {
        std::lock_guard lock(mutex_);
        // Moves the list nodes themselves, which leaves the caller's list empty.
        queue_.splice(queue_.end(), posted);
    }
    wake_.notify_one();
}

void settle_lane::run()
{
    for (;;) {
        work next;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !queue_.empty(); });
            // Takes a single entry and runs it unlocked, so post need not wait for a running
            // settle.
            next.splice(next.end(), queue_, queue_.begin());
        }
        try {
            next.front()();
        } catch (...) {
            // A settle that failed leaves its work to leveldb's own merges.
        }
    }
}

}  // namespace media::ldb::detail
