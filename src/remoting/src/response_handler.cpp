#include <remoting/response_handler.hpp>

#include <boost/lexical_cast.hpp>

#include <mediacat/engine.hpp>

namespace media::remoting {

namespace {
constexpr std::uint64_t max_file_body = 2147483647;
}

void send_file(request_context& context, const std::string& content_type, const std::string& path)
{
    auto& response = context.response;
    response.start(200, content_type.c_str());
    if (response.body().load_from_file(path, max_file_body).failed()) {
        response.set_status(404);
        return;
    }
    response.finish(!context.request.keep_alive());
}

media::cataloging::catalog_ptr find_catalog(request_context& context, const std::string& catid)
{
    media::cataloging::catalog_ptr found;
    (void)find_catalog(context, catid, true, found);
    return found;
}

media::cataloging::media_item_ptr find_item(request_context& context, const media::cataloging::catalog_ptr& catalog,
                                            const std::string& id)
{
    media::cataloging::media_item_ptr found;
    (void)find_item(context, catalog, id, true, found);
    return found;
}

lookup find_catalog(request_context& context, const std::string& catid, bool wait,
                    media::cataloging::catalog_ptr& found)
{
    found = nullptr;
    if (const auto engine = media::cataloging::engine::instance()) {
        if (wait)
            found = engine->find_catalog(catid);
        else if (!engine->try_find_catalog(catid, found))
            return lookup::busy;
    }
    if (found) return lookup::found;
    context.response.set_status(404);
    return lookup::absent;
}

lookup find_item(request_context& context, const media::cataloging::catalog_ptr& catalog, const std::string& id,
                 bool wait, media::cataloging::media_item_ptr& found)
{
    found = nullptr;
    if (catalog && !id.empty()) {
        const auto number = boost::lexical_cast<std::int32_t>(id);
        if (wait)
            (void)catalog->find_item(number, found);
        else if (!catalog->try_find_item(number, found))
            return lookup::busy;
    }
    if (found) return lookup::found;
    context.response.set_status(404);
    return lookup::absent;
}

media::mime_info find_mime_type(request_context& context, const std::string& extension)
{
    const auto table = media::mime_types::instance();
    media::mime_info found = table ? table->find_by_extension(extension) : media::mime_info{};
    if (found.empty()) context.response.set_status(404);
    return found;
}

}  // namespace media::remoting
