/*
 * Forwards the start and stop of the imaging environment to media::environment, handing over the
 * log and returning its answer.
 */
#include "imaging_env.hpp"

#include <imaging/imaging_factory.hpp>

namespace media::cataloging::detail {

bool start_imaging_environment(std::shared_ptr<cutl::log_channel> log)
{
    return media::environment::initialize(std::move(log));
}

void stop_imaging_environment()
{
    media::environment::shutdown();
}

}  // namespace media::cataloging::detail
