#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace media::remoting {

template <std::size_t Bytes>
class handler_memory;

template <class T, std::size_t Bytes>
struct handler_allocator {
    using value_type = T;
    explicit handler_allocator(handler_memory<Bytes>& m) noexcept : memory(&m) {}
    template <class U>
    handler_allocator(const handler_allocator<U, Bytes>& other) noexcept : memory(other.memory)
    {
    }
    template <class U>
    struct rebind {
        using other = handler_allocator<U, Bytes>;
    };
    T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
    template <class U>
    bool operator==(const handler_allocator<U, Bytes>& other) const noexcept
    {
        return memory == other.memory;
    }
    template <class U>
    bool operator!=(const handler_allocator<U, Bytes>& other) const noexcept
    {
        return memory != other.memory;
    }
    handler_memory<Bytes>* memory;
};

// The memory of one completion handler in flight, made with its owner: the
// handler that brings work back, or arms the next accept, is queued without
// allocating, so that no shortage can lose it. Bound to a handler with
// boost::asio::bind_allocator(memory.allocator(), handler). A second
// handler while the first still holds the block, or a larger one, takes the
// heap's memory instead. The block must outlive the context that may
// destroy the handler.
template <std::size_t Bytes>
class handler_memory {
public:
    handler_allocator<void, Bytes> allocator() noexcept { return handler_allocator<void, Bytes>(*this); }

    void* allocate(std::size_t bytes)
    {
        if (bytes <= Bytes && !taken_.exchange(true, std::memory_order_acquire)) return block_;
        return ::operator new(bytes);
    }
    void deallocate(void* block) noexcept
    {
        if (block == block_) {
            taken_.store(false, std::memory_order_release);
            return;
        }
        ::operator delete(block);
    }

private:
    alignas(std::max_align_t) unsigned char block_[Bytes];
    std::atomic<bool> taken_{false};
};

}  // namespace media::remoting
