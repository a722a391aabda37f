#pragma once

#include <memory>
#include <string>

#include <imaging/mime_types.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/media_item.hpp>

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
    // False, with status 405, when the request's method is not `method`;
    // HEAD passes where GET does.
    static bool accept_method(request_context& context, http_method method);

    // Answers the whole file (at most 2147483647 bytes) with the content type
    // and the cross-origin headers; status 404 when it cannot be read.
    void send_file(request_context& context, const std::string& content_type, const std::string& path);

    // Lookups that set status 404 when they find nothing. find_catalog finds
    // open catalogs only and leaves a paused engine paused; find_item takes
    // the id as a signed 32-bit decimal text (boost::bad_lexical_cast
    // otherwise); find_mime_type looks the extension (with its dot) up in
    // any letter case and answers id 0 when it is unknown.
    static media::cataloging::catalog_ptr find_catalog(request_context& context, const std::string& catid);
    static media::cataloging::media_item_ptr find_item(request_context& context,
                                                       const media::cataloging::catalog_ptr& catalog,
                                                       const std::string& id);
    static media::mime_info find_mime_type(request_context& context, const std::string& extension);

    bool close_ = false;
};

}  // namespace media::remoting
