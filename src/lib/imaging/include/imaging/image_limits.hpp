#pragma once

// The largest image the decoders of this process accept, as a pixel count.
// Decoders compare width × height (in 64 bits) with it before they allocate
// anything for the pixels, so that a small hostile file cannot ask for
// gigabytes. Start-up sets it from the options; the default is the options'.

#include <cstdint>

namespace media {

inline constexpr std::uint64_t default_max_image_area = 100000000;

std::uint64_t max_image_area() noexcept;
// 0 restores the default.
void set_max_image_area(std::uint64_t pixels) noexcept;

// std::runtime_error "image too large" when width × height exceeds the limit.
void check_image_area(std::uint32_t width, std::uint32_t height);

}  // namespace media
