#pragma once

#include <memory>

// The read-request service of the workflows. The issue that brings read
// requests fills it in; until then it only exists.
namespace media::cataloging {

class io_manager {
public:
    virtual ~io_manager() = default;

    static void create_instance();
    static void destroy_instance();
    static std::shared_ptr<io_manager> instance();
};

}  // namespace media::cataloging
