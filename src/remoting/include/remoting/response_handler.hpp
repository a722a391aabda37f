#pragma once

#include <memory>
#include <string>

#include <imaging/mime_types.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/media_item.hpp>

#include <server/http_request.hpp>
#include <server/request_context.hpp>
#include <server/response_handler.hpp>

// What every URL handler shares, beside its base (server/response_handler.hpp).
namespace media::remoting {

// Answers the whole file (at most 2147483647 bytes) with the content type
// and the cross-origin headers, closing after it exactly when the client
// did not ask to keep the connection; status 404 when it cannot be opened
// or is no regular file. The file opened now is read a piece at a time, as
// the client takes it (http_response::body_in_pieces).
void send_file(request_context& context, const std::string& content_type, const std::string& path);

// Lookups that set status 404 when they find nothing. find_catalog finds
// open catalogs only and leaves a paused engine paused; find_item takes the
// id as a signed 32-bit decimal text (boost::bad_lexical_cast otherwise);
// find_mime_type looks the extension (with its dot) up in any letter case
// and answers id 0 when it is unknown.
media::cataloging::catalog_ptr find_catalog(request_context& context, const std::string& catid);
media::cataloging::media_item_ptr find_item(request_context& context, const media::cataloging::catalog_ptr& catalog,
                                            const std::string& id);

// The same lookups into found; with wait false they give up, answering
// busy with nothing set, where they would wait for a lock.
enum class lookup {
    found,
    absent,  // status 404 set
    busy,
};
lookup find_catalog(request_context& context, const std::string& catid, bool wait,
                    media::cataloging::catalog_ptr& found);
lookup find_item(request_context& context, const media::cataloging::catalog_ptr& catalog, const std::string& id,
                 bool wait, media::cataloging::media_item_ptr& found);
media::mime_info find_mime_type(request_context& context, const std::string& extension);

}  // namespace media::remoting
