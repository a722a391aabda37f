#pragma once

#include <memory>
#include <string_view>

#include <remoting/response_handler.hpp>

namespace media::remoting {

// GET /clientaccesspolicy.xml: the cross-domain policy document that browser
// plug-ins ask for before they talk to a service on another origin.
class hnd_policy : public response_handler {
public:
    static std::shared_ptr<response_handler> create();
    void handle(request_context& context) override;

    static const std::string_view document;
};

}  // namespace media::remoting
