#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

// Settles of large values run here, one after another on a thread of their
// own: each waits for leveldb's background thread, which every database of
// the process shares, so running several at once would only hold threads.
// The caller's thread goes on meanwhile.
namespace media::ldb::detail {

class settle_lane {
public:
    // Work made before the write it follows: posting it allocates nothing.
    using work = std::list<std::function<void()>>;

    // The process's lane, its thread made on first use: throws, as
    // cutl::thread does, when it cannot be made.
    static settle_lane& ready();

    // Queues the work, which must not throw; allocates nothing.
    void post(work& posted) noexcept;

private:
    settle_lane() = default;
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    work queue_;
};

}  // namespace media::ldb::detail
