#pragma once

namespace media::detail {

// Links the process's standard libjpeg error manager (see
// jpeg_messages.cpp) into every program that renders PDF pages.
void route_jpeg_messages() noexcept;

}  // namespace media::detail
