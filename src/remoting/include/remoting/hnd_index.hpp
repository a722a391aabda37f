#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <remoting/response_handler.hpp>

namespace media::remoting {

// GET / and GET /index.html: a one-page status document showing that the
// service runs (label, version, copyright and the current time).
class hnd_index : public response_handler {
public:
    struct page_values {
        std::string version;    // major.minor.build.revision
        std::string label;      // the identity, as in the Server header
        std::string company;
        std::string copyright;
        std::string now;        // local time, ISO 8601 extended
    };

    static std::shared_ptr<response_handler> create();
    void handle(request_context& context) override;

    static const char* const page_template;
    // The page for these values; they are inserted as they are.
    static std::string render(const page_values& values);
    // The values of this process at this moment.
    static page_values current_values(const http_response& response);
    // Local time in the ISO 8601 extended form, with six digits of fraction
    // only when the fraction is not zero.
    static std::string local_time_text(std::chrono::system_clock::time_point time);
};

}  // namespace media::remoting
