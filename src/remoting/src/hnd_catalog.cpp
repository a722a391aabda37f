#include <remoting/hnd_catalog.hpp>

#include <boost/regex.hpp>

#include <mediacat/path_resolver.hpp>

#include <server/handler_dispatcher.hpp>

namespace media::remoting {

namespace mc = media::cataloging;

namespace {

const boost::regex& capture_pattern()
{
    static const boost::regex pattern(
        handler_dispatcher::ascii_classes("^/catalog/(\\d{1,7})/(\\w{1,16})/(\\d{1,7})(\\.\\w{1,8})$"));
    return pattern;
}

std::string ascii_lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::shared_ptr<response_handler> hnd_catalog::create()
{
    return std::make_shared<hnd_catalog>();
}

void hnd_catalog::init_pattern()
{
    (void)capture_pattern();
}

void hnd_catalog::handle(request_context& context)
{
    boost::smatch match;
    if (!boost::regex_match(context.path, match, capture_pattern())) {
        context.response.set_status(404);
        return;
    }
    const media::mime_info type = find_mime_type(context, match[4]);
    if (type.empty()) return;
    // The URL's extension names the type in any letter case; the file on a
    // case-sensitive file system carries the type's own spelling.
    const std::string& extension = type.extension;
    const auto owner = find_catalog(context, match[1]);
    if (!owner) return;
    const auto item = find_item(context, owner, match[3]);
    if (!item) return;

    std::unique_ptr<mc::path_resolver> resolver;
    mc::make_path_resolver(owner, resolver);
    // Held until the file is opened and its first piece read: a batch
    // rewriting the item's files (exclusive lock) waits for it, and renames
    // its new files into place, so the file opened is read whole as it was.
    const auto lock = owner->lock_item(item, true);

    const std::string kind = ascii_lower(match[2]);
    const auto& folders = resolver->folder_names();
    const auto is = [&](mc::folder_index index) { return kind == folders[index].narrow; };
    const mc::basic_media_item& it = *item;
    const cutl::dual_string* path = nullptr;
    cutl::dual_string render;
    if (is(mc::folder_thumbnail))
        path = &resolver->thumbnail_path(it, extension);
    else if (is(mc::folder_preview))
        path = &resolver->preview_path(it, extension);
    else if (is(mc::folder_original))
        path = &resolver->original_path(it, extension);
    else if (is(mc::folder_metadata))
        path = &resolver->metadata_path(it, extension);
    else if (is(mc::folder_render)) {
        render = mc::latest_render(*resolver, it, extension);
        path = &render;
    } else if (is(mc::folder_source)) {
        // Only as the type it was recorded with.
        if (type.mime == it.source_type) path = &resolver->source_path(it);
    } else if (is(mc::folder_tile))
        path = &resolver->tile_path(it, extension);
    if (!path || path->narrow.empty()) {
        context.response.set_status(404);
        return;
    }
    send_file(context, type.mime, path->narrow);
}

}  // namespace media::remoting
