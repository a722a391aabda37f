#pragma once

#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include <cutl/file_copier.hpp>
#include <cutl/status_code.hpp>

// The process-wide file copy manager of the workflows: every copy runs under
// its one mutex. The workflow issue adds the copier factory here.
namespace media::cataloging {

class file_copy_manager {
public:
    // Runs the copy under the manager's mutex.
    cutl::status_code run(cutl::file_copier& copier, const std::shared_ptr<cutl::filecopy_context>& context,
                          const std::string& source, const std::string& target);

    cutl::status_code status() const noexcept { return status_; }

    // Makes it once; true when its status is 0.
    static bool create_instance();
    static void destroy_instance();
    static std::shared_ptr<file_copy_manager> instance();

private:
    boost::mutex mutex_;
    cutl::status_code status_{};
};

}  // namespace media::cataloging
