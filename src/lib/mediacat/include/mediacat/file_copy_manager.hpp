#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include <cutl/file_copier.hpp>
#include <cutl/status_code.hpp>

namespace cutl {
class log_channel;
}

// Copiers for the workflows' copy step and the one lock under which every
// file-system copy of the process runs.
namespace media::cataloging {

// The process-wide file copy manager: at most one file copy runs at a time.
class file_copy_manager {
public:
    // Runs the copy under the manager's mutex.
    cutl::status_code run(cutl::file_copier& copier, const std::shared_ptr<cutl::filecopy_context>& context,
                          const std::string& source, const std::string& target);

    boost::mutex& mutex() noexcept { return mutex_; }
    cutl::status_code status() const noexcept { return status_; }

    // Makes it once; true when its status is 0.
    static bool create_instance();
    static void destroy_instance();
    static std::shared_ptr<file_copy_manager> instance();

private:
    boost::mutex mutex_;
    cutl::status_code status_{};
};

// Hands out copiers by name, one instance per name for one workflow run.
class file_copy_factory {
public:
    using factory = std::function<std::shared_ptr<cutl::file_copier>(std::shared_ptr<cutl::log_channel>)>;

    static constexpr const char* default_name = "unbuffered";
    static constexpr const char* device_name = "wpd";

    // Registers "unbuffered" (file to file) and "wpd" (device object to file).
    explicit file_copy_factory(std::shared_ptr<cutl::log_channel> log);

    // The copier made for the name earlier, else a new one from the name's
    // factory (an unbuffered copier when the name has none), kept under the
    // name. A registered factory without a callable throws bad_function_call.
    std::shared_ptr<cutl::file_copier> get_copier(const std::string& name);
    // A name that has a factory keeps its first one.
    void register_factory(const std::string& name, factory make);

private:
    std::shared_ptr<cutl::log_channel> log_;
    std::map<std::string, std::shared_ptr<cutl::file_copier>> instances_;
    std::map<std::string, factory> factories_;
    boost::mutex mutex_;
};

}  // namespace media::cataloging
