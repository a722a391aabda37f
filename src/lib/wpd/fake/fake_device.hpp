#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <wpd/api.hpp>

// An in-memory device for tests: objects with their bytes, and faults to inject.
namespace media::wpd::fake {

struct fake_object {
    std::string bytes;
    int pending_opens = 0;                      // get_stream answers e_pending this many times first
    std::uint64_t fail_read_at = UINT64_MAX;    // a read reaching this offset fails
};

class fake_resources : public api::resources {
public:
    void add(const std::u16string& id, fake_object object);
    std::uint32_t optimal_size = 0;
    int open_calls(const std::u16string& id) const;

    api::hresult get_stream(const std::u16string& object_id, std::uint32_t& optimal,
                            std::unique_ptr<api::object_stream>& stream) override;

private:
    struct entry {
        fake_object object;
        int opens = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::u16string, std::shared_ptr<entry>> objects_;
};

}  // namespace media::wpd::fake
