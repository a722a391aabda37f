#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <medialdb/cleanup_counts.hpp>
#include <medialdb/database.hpp>
#include <medialdb/engine.hpp>
#include <medialdb/types.hpp>

namespace cutl {
class log_channel;
}

// The key-value store: client databases in folders of their own.
namespace media::ldb {

// What the store was started with.
class environment {
public:
    environment(std::string log_directory, std::shared_ptr<cutl::log_channel> main_channel)
        : log_directory_(std::move(log_directory)), log_(std::move(main_channel))
    {
    }
    const std::string& log_directory() const noexcept { return log_directory_; }
    const std::shared_ptr<cutl::log_channel>& log() const noexcept { return log_; }
    std::int32_t status() const noexcept { return status_; }

private:
    std::string log_directory_;
    std::shared_ptr<cutl::log_channel> log_;
    std::int32_t status_ = 0;
};

// Makes the environment and the engine unless they exist; true on success.
bool initialize(const std::string& log_directory, std::shared_ptr<cutl::log_channel> main_channel);
// Releases the engine, which closes every database still open, then the
// environment.
void shutdown();
// Null before initialize and after shutdown.
std::shared_ptr<environment> current_environment();

}  // namespace media::ldb
