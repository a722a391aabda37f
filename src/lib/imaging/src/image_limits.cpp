/*
 * Keeps one process-wide limit on an image's pixel count and throws when an image exceeds it.
 */
#include <imaging/image_limits.hpp>

#include <atomic>
#include <stdexcept>

namespace media {

namespace {

std::atomic<std::uint64_t> area_limit{default_max_image_area};

}  // namespace

std::uint64_t max_image_area() noexcept { return area_limit.load(std::memory_order_relaxed); }

void set_max_image_area(std::uint64_t pixels) noexcept
{
    // Zero restores the default; it does not mean unlimited.
    area_limit.store(pixels == 0 ? default_max_image_area : pixels, std::memory_order_relaxed);
}

void check_image_area(std::uint32_t width, std::uint32_t height)
{
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
    if (std::uint64_t{width} * height > max_image_area()) throw std::runtime_error("image too large");
}

}  // namespace media
