#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace media::remoting {

// A process-wide shared pointer that any thread may copy while the main
// thread sets or clears it. Holders live in storage that is never destroyed,
// so a detached thread that wakes up during process exit still finds a valid
// (empty) pointer.
//
// Every request reads several of them on every HTTP thread. Copies of one
// shared pointer on many threads all count on one shared counter, which the
// processors then pass among themselves on every copy; so each thread keeps
// its own reference to the current object and hands out copies counted on a
// counter of its own. A change is seen through a version number that only
// set and take write.
//
// A thread's own reference to a replaced object goes at its next get or
// when the thread ends; set and take drop the calling thread's at once, so
// the main thread's release of an object still destroys it there once the
// serving threads have ended.
template <class T>
class global_ptr {
public:
    std::shared_ptr<T> get() const
    {
        auto& mine = cache_;
        const std::uint64_t version = version_.load(std::memory_order_acquire);
        if (mine.owner != this || mine.version != version) refresh(mine, version);
        return mine.object;
    }
    void set(std::shared_ptr<T> p)
    {
        p = ptr_.exchange(std::move(p), std::memory_order_acq_rel);
        version_.fetch_add(1, std::memory_order_acq_rel);
        forget_mine();
        // the old object, now in p, goes here, after the exchange
    }
    // Returns what was held; the caller decides when it goes.
    std::shared_ptr<T> take()
    {
        auto p = ptr_.exchange(nullptr, std::memory_order_acq_rel);
        version_.fetch_add(1, std::memory_order_acq_rel);
        forget_mine();
        return p;
    }

private:
    struct thread_copy {
        const global_ptr* owner = nullptr;
        std::uint64_t version = 0;
        // Shares ownership of the object through a holder that only this
        // thread's copies count on.
        std::shared_ptr<T> object;
    };

    void refresh(thread_copy& mine, std::uint64_t version) const
    {
        std::shared_ptr<T> current = ptr_.load(std::memory_order_acquire);
        T* raw = current.get();
        mine.object = raw ? std::shared_ptr<T>(std::make_shared<std::shared_ptr<T>>(std::move(current)), raw)
                          : std::shared_ptr<T>();
        mine.owner = this;
        mine.version = version;
    }

    void forget_mine() noexcept
    {
        auto& mine = cache_;
        if (mine.owner == this) mine = thread_copy{};
    }

    std::atomic<std::shared_ptr<T>> ptr_;
    std::atomic<std::uint64_t> version_{1};
    static thread_local thread_copy cache_;
};

template <class T>
thread_local typename global_ptr<T>::thread_copy global_ptr<T>::cache_;

}  // namespace media::remoting
