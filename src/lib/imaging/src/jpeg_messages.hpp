#pragma once

namespace media::detail {

// Whether a JPEG read on this thread through the process's standard libjpeg
// error manager (see jpeg_messages.cpp) was refused for its scans since the
// last call; clears the answer. Calling it also links that error manager
// into every program that renders PDF pages.
bool take_jpeg_scan_refusal() noexcept;

}  // namespace media::detail
