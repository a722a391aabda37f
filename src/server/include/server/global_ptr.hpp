#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace media::remoting {

// A process-wide shared pointer that any thread may copy while the main
// thread sets or clears it. Holders live in storage that is never destroyed,
// so a detached thread that wakes up during process exit still finds a valid
// (empty) pointer.
//
// Every request reads several of them on every HTTP thread: an atomic
// shared pointer, whose brief internal lock spins, where a mutex would put
// the threads to sleep in the kernel each time they met.
template <class T>
class global_ptr {
public:
    std::shared_ptr<T> get() const { return ptr_.load(std::memory_order_acquire); }
    void set(std::shared_ptr<T> p)
    {
        p = ptr_.exchange(std::move(p), std::memory_order_acq_rel);
        // the old object, now in p, goes here, after the exchange
    }
    // Returns what was held; the caller decides when it goes.
    std::shared_ptr<T> take() { return ptr_.exchange(nullptr, std::memory_order_acq_rel); }

private:
    std::atomic<std::shared_ptr<T>> ptr_;
};

}  // namespace media::remoting
