#pragma once

#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>

namespace cutl {

// A T of each thread that asks for one, made at its first ask and destroyed
// as the thread ends. A thread_local T would do the same, but the C library
// allocates when a thread first touches an object with a destructor, and
// ends the process when that finds no memory; the thread library's keys
// report their shortage, thrown here as std::bad_alloc.
//
// Meant for storage that is never destroyed (a function's static): the key
// stays for the threads that end later.
template <class T>
class per_thread {
public:
    per_thread()
    {
        const int error = ::pthread_key_create(&key_, [](void* object) { delete static_cast<T*>(object); });
        if (error != 0) throw std::system_error(error, std::system_category(), "pthread_key_create");
    }
    per_thread(const per_thread&) = delete;
    per_thread& operator=(const per_thread&) = delete;

    T& get()
    {
        if (void* mine = ::pthread_getspecific(key_)) return *static_cast<T*>(mine);
        auto made = std::make_unique<T>();
        if (::pthread_setspecific(key_, made.get()) != 0) throw std::bad_alloc();
        return *made.release();
    }

private:
    pthread_key_t key_;
};

}  // namespace cutl
