#pragma once

#include <memory>
#include <string>

#include <server/http_request.hpp>
#include <server/request_context.hpp>

namespace media::remoting {

// The base of every URL handler; one object per request, made by its
// route's factory and run once on the HTTP thread that parsed the request.
//
// Conventions: a handler accepts one method (405 otherwise); on a failure it
// sets only the status (the connection then sends the stock page of that
// status); on success it starts the response with 200 and its content type,
// fills the body and calls finish(close_).
class response_handler {
public:
    response_handler() = default;
    response_handler(const response_handler&) = delete;
    response_handler& operator=(const response_handler&) = delete;
    virtual ~response_handler();

    virtual void handle(request_context& context) = 0;

    // Closes after the answer exactly when the client did not ask to keep
    // the connection; exceptions leave it for the dispatcher.
    void run(request_context& context)
    {
        close_ = !context.request.keep_alive();
        handle(context);
    }

    bool close_flag() const noexcept { return close_; }

protected:
    // False, with status 405, when the request's method is not `method`.
    static bool accept_method(request_context& context, http_method method);

    // Answers the whole file (at most 2147483647 bytes) with the content type
    // and the cross-origin headers; status 404 when it cannot be read.
    void send_file(request_context& context, const std::string& content_type, const std::string& path);
    void send_file(request_context& context, const std::string& content_type, const std::u16string& path);

    bool close_ = false;
};

}  // namespace media::remoting
