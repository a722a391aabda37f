#pragma once

#include <memory>

namespace cutl {
class log_channel;
}

namespace media::cataloging::detail {

// The imaging environment's start and stop, the one place the library calls
// them: the imaging library's own when it has one, else nothing to start.
bool start_imaging_environment(std::shared_ptr<cutl::log_channel> log);
void stop_imaging_environment();

}  // namespace media::cataloging::detail
