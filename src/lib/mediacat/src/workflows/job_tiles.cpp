// The job's tile file.

#include <mediacat/workflows/job.hpp>

#include <cutl/log_channel.hpp>

namespace media::cataloging::workflows {

bool job::make_tiles()
{
    CUTL_LOG(context_->log, cutl::log_level::warning) << "no tile writer:" << printable(source_name_);
    return false;
}

}  // namespace media::cataloging::workflows
