#pragma once

// A process-wide shared pointer with its lock, made on first use and never
// destroyed. A process may end without the environment's shutdown; static
// destructors then run in an order no file controls, and one that released
// the registry through a pointer already destroyed would free it twice.
// Never destroying the holders leaves nothing to run at exit.

#include <memory>
#include <mutex>

namespace media::detail {

template <class T>
struct process_wide {
    std::mutex mutex;
    std::shared_ptr<T> instance;

    static process_wide& get()
    {
        static auto* const holder = new process_wide();
        return *holder;
    }
};

}  // namespace media::detail
