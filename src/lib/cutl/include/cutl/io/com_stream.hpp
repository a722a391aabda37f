/*
 * Gives a borrowed random_stream a COM-like face, with nullable out-pointers and 32-bit read and
 * write counts over 64-bit positions. An object holds the stream pointer and no position of its
 * own, so two objects over one stream share that stream's position. Copying, reverting, region
 * locks and cloning are refused right here in the header.
 */
#pragma once

#include <cstdint>
#include <string>

#include <cutl/io/stream.hpp>

// A stream-interface object in the shape that component code written against
// COM-style streams calls: HRESULT-like results, no reference counting (the
// creator owns it and the stream it borrows, and keeps both alive).
namespace cutl::io::windows {

using hresult = std::int32_t;

inline constexpr hresult s_ok = 0;
// The failure codes have the top bit set, so the cast makes them negative: 0x80004001 becomes
// -2147467263, and a caller can test for failure with result < 0.
inline constexpr hresult e_notimpl = static_cast<hresult>(0x80004001u);
inline constexpr hresult e_nointerface = static_cast<hresult>(0x80004002u);
inline constexpr hresult e_pointer = static_cast<hresult>(0x80004003u);
inline constexpr hresult e_fail = static_cast<hresult>(0x80004005u);
inline constexpr hresult stg_e_invalidpointer = static_cast<hresult>(0x80030009u);
inline constexpr hresult stg_e_readfault = static_cast<hresult>(0x8003001Eu);
inline constexpr hresult stg_e_writefault = static_cast<hresult>(0x8003001Du);
inline constexpr hresult stg_e_seekerror = static_cast<hresult>(0x80030019u);

enum class interface_id { unknown, sequential_stream, stream, other };
// The values equal those of cutl::io::seek_origin, but this type is unsigned while
// random_stream::seek takes a signed origin.
enum stream_seek : std::uint32_t { stream_seek_set = 0, stream_seek_cur = 1, stream_seek_end = 2 };
inline constexpr std::uint32_t statflag_noname = 1;
inline constexpr std::uint32_t stgty_stream = 2;

struct stream_stat {
    std::string name;  // "random_stream" unless statflag_noname
    std::uint32_t type = 0;
    std::uint64_t size = 0;
};

class com_stream {
public:
    explicit com_stream(random_stream* stream) noexcept : stream_(stream) {}
    com_stream(const com_stream&) = delete;
    com_stream& operator=(const com_stream&) = delete;
    virtual ~com_stream() = default;

    hresult query_interface(interface_id iid, void** out) noexcept;
    // The count is constant, here and in release: releasing never destroys the object, and a
    // caller that loops until 0 would not end.
    std::uint32_t add_ref() noexcept { return 1; }
    std::uint32_t release() noexcept { return 1; }
    hresult read(void* buffer, std::uint32_t count, std::uint32_t* read) noexcept;
    hresult write(const void* buffer, std::uint32_t count, std::uint32_t* written) noexcept;
    hresult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* new_position) noexcept;
    hresult set_size(std::uint64_t size) noexcept;
    // Neither count pointer is written, so their targets keep whatever they held before the call.
    hresult copy_to(com_stream*, std::uint64_t, std::uint64_t*, std::uint64_t*) noexcept { return e_notimpl; }
    hresult commit(std::uint32_t flags) noexcept;
    hresult revert() noexcept { return e_notimpl; }
    hresult lock_region(std::uint64_t, std::uint64_t, std::uint32_t) noexcept { return e_notimpl; }
    hresult unlock_region(std::uint64_t, std::uint64_t, std::uint32_t) noexcept { return e_notimpl; }
    // Not noexcept, unlike the calls around it: the result carries a std::string, and filling one
    // may allocate.
    hresult stat(stream_stat* statstg, std::uint32_t flags);
    hresult clone(com_stream**) noexcept { return e_notimpl; }

private:
    random_stream* stream_;
};

}  // namespace cutl::io::windows
