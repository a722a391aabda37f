#pragma once

// The Windows Imaging Component does not exist on Linux, so its decoder,
// encoder, metadata reader and writer and optimizer are not built. What the
// imaging environment asks of it is here: the availability test, which
// keeps every WIC entry out of the registry (the library codecs come first),
// and the process-wide lock that its components would share.

#include <mutex>

namespace media {

// Always false.
bool wic_available() noexcept;
// Creates the lock; a second call while it exists does nothing.
void wic_initialize();
// Destroys the lock; without one, nothing.
void wic_shutdown();
// std::runtime_error "wic not initialized" before wic_initialize or after wic_shutdown.
std::mutex& wic_mutex();

}  // namespace media
