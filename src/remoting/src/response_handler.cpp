#include <remoting/response_handler.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <boost/lexical_cast.hpp>

#include <cutl/io/file_streams.hpp>
#include <cutl/memory_buffer.hpp>
#include <cutl/unique_fd.hpp>
#include <mediacat/engine.hpp>

namespace media::remoting {

namespace {

constexpr std::uint64_t max_file_body = 2147483647;

// An answer of at most this many bytes is read whole into memory and sent
// with its head in one write; a larger one goes from the file.
constexpr std::uint64_t read_whole_up_to = http_response::piece_size;

// Reads the whole small file; false when it cannot be read, or reads short.
bool read_whole(int fd, std::uint64_t size, cutl::memory_buffer& body)
{
    std::uint64_t read = 0;
    if (!cutl::io::windows::read_full(fd, 0, body.reserve(size), size, read) || read != size) return false;
    body.size = size;
    return true;
}

}  // namespace

void send_file(request_context& context, const std::string& content_type, const std::string& path)
{
    auto& response = context.response;
    // Non-blocking, so that a FIFO is refused rather than waited on.
    auto fd = std::make_shared<cutl::unique_fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    file_span file;
    file.fd = fd->get();
    file.check_change = true;
    if (::fstat(file.fd, &file.opened) != 0 || !S_ISREG(file.opened.st_mode)) {
        response.set_status(404);
        return;
    }
    const std::uint64_t size = std::min(static_cast<std::uint64_t>(file.opened.st_size), max_file_body);
    // A file that opens but cannot be read is not found, as one that does
    // not open: known before the head goes out. Of a larger file, its first
    // byte tells.
    char first = 0;
    response.start(200, content_type.c_str());
    if (size <= read_whole_up_to ? !read_whole(file.fd, size, response.body())
                                 : ::pread(file.fd, &first, 1, 0) != 1) {
        response.set_status(404);
        return;
    }
    if (size > read_whole_up_to) {
        file.owner = std::move(fd);
        response.body_from_file(size, std::move(file));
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
