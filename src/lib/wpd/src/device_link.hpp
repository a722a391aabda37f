#pragma once

#include <memory>
#include <mutex>

#include <wpd/api.hpp>

namespace media::wpd::detail {

// One physical device as the process holds it: the backend's device and the
// lock held around each call into it.
struct device_link {
    explicit device_link(std::shared_ptr<api::device> d) : device(std::move(d)) {}
    ~device_link()
    {
        std::lock_guard lock(io);
        device.reset();
    }

    std::shared_ptr<api::device> device;
    std::mutex io;
};

}  // namespace media::wpd::detail
