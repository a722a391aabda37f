/*
 * Serves objects held in memory as streams and fails on demand, either when one is opened or while
 * it is read. Adding stores an object under its id; asking for a stream counts the call, then
 * answers e_pending or hands out a stream. Each stream owns a copy of the object, so reading needs
 * no lock.
 */
#include "fake_device.hpp"

#include <algorithm>
#include <cstring>

namespace media::wpd::fake {

namespace {

class fake_stream : public api::object_stream {
public:
    explicit fake_stream(std::shared_ptr<const fake_object> object) : object_(std::move(object)) {}

    api::hresult read(void* buffer, std::uint32_t length, std::uint32_t& done) override
    {
        done = 0;
        if (!buffer) return api::e_pointer;
        const std::uint64_t size = object_->bytes.size();
        // Clamping the position keeps the subtraction from wrapping. Ten bytes read by fours give
        // 4, 4, 2, then 0 with s_ok, which marks the end.
        const std::uint64_t n = std::min<std::uint64_t>(length, size - std::min(position_, size));
        // Nothing is copied and the position stays, so the same read fails again. With
        // fail_read_at 6, a read ending at 6 passes and one ending at 8 fails.
        if (n > 0 && position_ + n > object_->fail_read_at) return api::e_fail;
        std::memcpy(buffer, object_->bytes.data() + position_, n);
        position_ += n;
        done = static_cast<std::uint32_t>(n);
        return api::s_ok;
    }

private:
    std::shared_ptr<const fake_object> object_;
    std::uint64_t position_ = 0;
};

}  // namespace

void fake_resources::add(const std::u16string& id, fake_object object)
{
    std::lock_guard lock(mutex_);
    // Adding an id again replaces the object and restarts its count at 0; streams already open
    // keep their copy.
    objects_[id] = std::make_shared<entry>(entry{std::move(object), 0});
}

int fake_resources::open_calls(const std::u16string& id) const
{
    std::lock_guard lock(mutex_);
    auto it = objects_.find(id);
    return it == objects_.end() ? 0 : it->second->opens;
}

api::hresult fake_resources::get_stream(const std::u16string& object_id, std::uint32_t& optimal,
                                        std::unique_ptr<api::object_stream>& stream)
{
    std::lock_guard lock(mutex_);
    optimal = 0;
    stream.reset();
    auto it = objects_.find(object_id);
    if (it == objects_.end()) return api::e_not_found;
    entry& e = *it->second;
    // Counted before the pending check: with pending_opens 2 the third call gets the stream and
    // open_calls returns 3.
    ++e.opens;
    if (e.object.pending_opens > 0) {
        --e.object.pending_opens;
        return api::e_pending;
    }
    optimal = optimal_size;
    stream = std::make_unique<fake_stream>(std::make_shared<const fake_object>(e.object));
    return api::s_ok;
}

}  // namespace media::wpd::fake
