#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace media::remoting {

// A process-wide shared pointer that any thread may copy while the main
// thread sets or clears it. Holders live in storage that is never destroyed,
// so a detached thread that wakes up during process exit still finds a valid
// (empty) pointer.
template <class T>
class global_ptr {
public:
    std::shared_ptr<T> get() const
    {
        std::lock_guard lock(mutex_);
        return ptr_;
    }
    void set(std::shared_ptr<T> p)
    {
        {
            std::lock_guard lock(mutex_);
            ptr_.swap(p);
        }
        // the old object, now in p, goes after the lock is released
    }
    // Returns what was held; the caller decides when it goes.
    std::shared_ptr<T> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(ptr_, nullptr);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> ptr_;
};

}  // namespace media::remoting
