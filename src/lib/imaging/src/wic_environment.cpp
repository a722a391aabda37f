#include <imaging/wic_environment.hpp>

#include <memory>
#include <stdexcept>

namespace media {

namespace {

// Start-up and stop run on one thread while nothing else uses imaging.
std::unique_ptr<std::mutex> lock;

}  // namespace

bool wic_available() noexcept { return false; }

void wic_initialize()
{
    if (!lock) lock = std::make_unique<std::mutex>();
}

void wic_shutdown() { lock.reset(); }

std::mutex& wic_mutex()
{
    if (!lock) throw std::runtime_error("wic not initialized");
    return *lock;
}

}  // namespace media
