#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The calls that the service makes of a portable device (camera, phone).
// Results are HRESULT-shaped: 0 success, negative failure.
namespace media::wpd::api {

using hresult = std::int32_t;

inline constexpr hresult s_ok = 0;
inline constexpr hresult e_fail = static_cast<hresult>(0x80004005u);
inline constexpr hresult e_pointer = static_cast<hresult>(0x80004003u);
inline constexpr hresult e_not_found = static_cast<hresult>(0x80070002u);
// The device is still busy with an earlier transfer; the caller may try again.
inline constexpr hresult e_pending = static_cast<hresult>(0x800703E5u);

constexpr bool failed(hresult r) noexcept { return r < 0; }

// The bytes of one object's default resource, read in chunks until a read brings none.
class object_stream {
public:
    virtual ~object_stream() = default;
    virtual hresult read(void* buffer, std::uint32_t length, std::uint32_t& done) = 0;
};

// The transfer side of a device's content.
class resources {
public:
    virtual ~resources() = default;
    // Opens the object's default resource for reading; optimal_size receives
    // the device's preferred transfer size (0 when it has none).
    virtual hresult get_stream(const std::u16string& object_id, std::uint32_t& optimal_size,
                               std::unique_ptr<object_stream>& stream) = 0;
};

}  // namespace media::wpd::api
