#include <remoting/response_handler.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <boost/lexical_cast.hpp>

#include <cutl/unique_fd.hpp>
#include <mediacat/engine.hpp>

namespace media::remoting {

namespace {

constexpr std::uint64_t max_file_body = 2147483647;

// A file as the body of its answer, read a piece at a time through the
// descriptor opened for it.
class file_body final : public body_source {
public:
    explicit file_body(int fd) noexcept : fd_(fd) {}
    int fd() const noexcept { return fd_.get(); }
    std::uint64_t read(void* buffer, std::uint64_t count) override
    {
        ssize_t n = 0;
        do {
            n = ::pread(fd_.get(), buffer, count, static_cast<off_t>(offset_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
        offset_ += static_cast<std::uint64_t>(n);
        return static_cast<std::uint64_t>(n);
    }
    bool may_wait() const noexcept override { return true; }

private:
    cutl::unique_fd fd_;
    std::uint64_t offset_ = 0;
};

}  // namespace

void send_file(request_context& context, const std::string& content_type, const std::string& path)
{
    auto& response = context.response;
    // Non-blocking, so that a FIFO is refused rather than waited on.
    auto body = std::make_unique<file_body>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (::fstat(body->fd(), &status) != 0 || !S_ISREG(status.st_mode)) {
        response.set_status(404);
        return;
    }
    response.start(200, content_type.c_str());
    const std::uint64_t size = std::min(static_cast<std::uint64_t>(status.st_size), max_file_body);
    response.body_in_pieces(size, std::move(body));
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
