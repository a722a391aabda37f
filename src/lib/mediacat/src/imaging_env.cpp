#include "imaging_env.hpp"

#if __has_include(<imaging/imaging_factory.hpp>)
#include <imaging/imaging_factory.hpp>
#define MEDIACAT_HAS_IMAGING_ENVIRONMENT 1
#endif

namespace media::cataloging::detail {

#ifdef MEDIACAT_HAS_IMAGING_ENVIRONMENT

bool start_imaging_environment(std::shared_ptr<cutl::log_channel> log)
{
    return media::environment::initialize(std::move(log));
}

void stop_imaging_environment()
{
    media::environment::shutdown();
}

#else

// Until the imaging library has its environment there is nothing to start.
bool start_imaging_environment(std::shared_ptr<cutl::log_channel>)
{
    return true;
}

void stop_imaging_environment() {}

#endif

}  // namespace media::cataloging::detail
