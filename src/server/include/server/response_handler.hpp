#pragma once

#include <server/http_request.hpp>
#include <server/request_context.hpp>

namespace media::remoting {

// The base of every URL handler; one object per request, made by its
// route's factory and run once. The handlers and their helpers live in the
// handlers-and-commands library.
//
// Conventions: a handler sees only its route's method, and HEAD where that
// is GET (the dispatcher answers the others with 405); a handler of a GET
// route reads no body (one sent is left unread); on a failure it sets
// only the status (the connection then sends the stock page of that status);
// on success it starts the response with 200 and its content type, fills the
// body and calls finish(close_).
class response_handler {
public:
    response_handler() = default;
    response_handler(const response_handler&) = delete;
    response_handler& operator=(const response_handler&) = delete;
    virtual ~response_handler() = default;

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
    bool close_ = false;
};

}  // namespace media::remoting
