#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace media::remoting {

// The references that a thread which serves keeps to the objects of the
// process-wide pointers (global_ptr), made on its own stack where it starts
// and released where it ends. A thread_local object would need no holder,
// but the C library allocates when a thread first touches one that has a
// destructor, and ends the process when that finds no memory. A thread
// without a holder reads the shared pointer itself.
class thread_copies {
public:
    thread_copies() noexcept
    {
        if (!current_) current_ = this;
    }
    // Dropped before the references go: an object that goes with them finds
    // no holder half destroyed.
    ~thread_copies()
    {
        if (current_ == this) current_ = nullptr;
    }
    thread_copies(const thread_copies&) = delete;
    thread_copies& operator=(const thread_copies&) = delete;

private:
    template <class T>
    friend class global_ptr;

    struct slot {
        const void* owner = nullptr;
        std::uint64_t version = 0;
        std::shared_ptr<void> object;
    };
    // One for each type of pointer; the process has about a dozen, and a
    // type past the last reads the shared pointer.
    static constexpr std::size_t slot_count = 16;

    static std::size_t next_slot() noexcept
    {
        static std::atomic<std::size_t> next{0};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    slot slots_[slot_count];
    static inline thread_local thread_copies* current_ = nullptr;
};

// A process-wide shared pointer that any thread may copy while the main
// thread sets or clears it. Holders live in storage that is never destroyed,
// so a detached thread that wakes up during process exit still finds a valid
// (empty) pointer.
//
// Every request reads several of them on every HTTP thread. Copies of one
// shared pointer on many threads all count on one shared counter, which the
// processors then pass among themselves on every copy; so each thread that
// serves keeps its own reference to the current object (thread_copies) and
// hands out copies counted on a counter of its own. A change is seen through
// a version number that only set and take write.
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
        auto* mine = own_slot();
        if (!mine) return ptr_.load(std::memory_order_acquire);
        const std::uint64_t version = version_.load(std::memory_order_acquire);
        if (mine->owner != this || mine->version != version) refresh(*mine, version);
        return std::shared_ptr<T>(mine->object, static_cast<T*>(mine->object.get()));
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
    using slot = thread_copies::slot;

    // The calling thread's slot for pointers of this type; null on a thread
    // without a holder.
    static slot* own_slot() noexcept
    {
        static const std::size_t index = thread_copies::next_slot();
        thread_copies* copies = thread_copies::current_;
        return copies && index < thread_copies::slot_count ? &copies->slots_[index] : nullptr;
    }

    void refresh(slot& mine, std::uint64_t version) const
    {
        std::shared_ptr<T> current = ptr_.load(std::memory_order_acquire);
        auto* raw = const_cast<std::remove_const_t<T>*>(current.get());
        // Shares ownership of the object through a holder that only this
        // thread's copies count on.
        mine.object = raw ? std::shared_ptr<void>(std::make_shared<std::shared_ptr<T>>(std::move(current)), raw)
                          : std::shared_ptr<void>();
        mine.owner = this;
        mine.version = version;
    }

    void forget_mine() noexcept
    {
        auto* mine = own_slot();
        if (mine && mine->owner == this) *mine = slot{};
    }

    std::atomic<std::shared_ptr<T>> ptr_;
    std::atomic<std::uint64_t> version_{1};
};

}  // namespace media::remoting
