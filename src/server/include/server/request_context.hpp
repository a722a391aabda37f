#pragma once

#include <string>

#include <server/http_request.hpp>
#include <server/http_response.hpp>

namespace media::remoting {

// What a URL handler receives for one request: the parsed request, the
// response to fill and the decoded path, split at its last slash.
struct request_context {
    request_context(http_request& request, http_response& response) : request(request), response(response) {}

    http_request& request;
    http_response& response;
    std::string path;    // decoded, UTF-8, begins with "/"
    std::string folder;  // /catalog/7/thumb for /catalog/7/thumb/12.jpg; "/" for /index.html
    std::string file;    // 12.jpg; empty when the path ends with "/"
};

}  // namespace media::remoting
