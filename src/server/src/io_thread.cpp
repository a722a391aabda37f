/*
 * Keeps one flag per thread, which a scope object sets for its lifetime and then puts back, so
 * scopes can nest.
 */
#include <server/io_thread.hpp>

namespace media::remoting {

namespace {
thread_local bool serving_connections = false;
}  // namespace

bool on_io_thread() noexcept { return serving_connections; }

io_thread_scope::io_thread_scope(bool serving) noexcept : previous_(serving_connections)
{
    serving_connections = serving;
}

io_thread_scope::~io_thread_scope() { serving_connections = previous_; }

}  // namespace media::remoting
