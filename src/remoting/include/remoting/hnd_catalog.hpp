#pragma once

#include <memory>
#include <string>

#include <remoting/response_handler.hpp>

namespace media::remoting {

// GET /catalog/<catid>/<kind>/<item id><.ext>: one stored file of an item
// (thumbnail, preview, original, metadata, render, source or tile), read
// whole while the item's shared lock is held.
class hnd_catalog : public response_handler {
public:
    static std::shared_ptr<response_handler> create();
    // Compiles the capture pattern once, while the route table is built.
    static void init_pattern();
    void handle(request_context& context) override;
};

}  // namespace media::remoting
