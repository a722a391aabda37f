/*
 * Presents the stream behind stream_ through a COM-style interface. Reads, writes, seeks and size
 * changes are handed on to it, and its status_code comes back as an hresult. Without a stream
 * these calls give e_fail, once null buffers and zero counts have been dealt with. Optional result
 * pointers are zeroed first, so an early return leaves 0 in them.
 */
#include <cutl/io/com_stream.hpp>

namespace cutl::io::windows {

hresult com_stream::query_interface(interface_id iid, void** out) noexcept
{
    if (!out) return e_pointer;
    *out = nullptr;
    if (iid == interface_id::unknown || iid == interface_id::stream || iid == interface_id::sequential_stream) {
        *out = this;
        return s_ok;
    }
    return e_nointerface;
}

hresult com_stream::read(void* buffer, std::uint32_t count, std::uint32_t* read) noexcept
{
    if (read) *read = 0;
    // The buffer is tested before the count, so a null buffer with count 0 gives e_pointer here,
    // while write accepts it.
    if (!buffer) return e_pointer;
    if (count == 0) return s_ok;
    if (!stream_) return e_fail;
    std::uint64_t done = 0;
    const status_code s = stream_->read(buffer, count, done);
    // Set after a failure too, so the caller learns how many bytes the stream reported before the
    // fault.
    if (read) *read = static_cast<std::uint32_t>(done);
    return s.ok() ? s_ok : stg_e_readfault;
}

hresult com_stream::write(const void* buffer, std::uint32_t count, std::uint32_t* written) noexcept
{
    if (written) *written = 0;
    if (count == 0) return s_ok;
    if (!buffer) return e_pointer;
    if (!stream_) return e_fail;
    std::uint64_t done = 0;
    const status_code s = stream_->write(buffer, count, done);
    if (written) *written = static_cast<std::uint32_t>(done);
    return s.ok() ? s_ok : stg_e_writefault;
}

hresult com_stream::seek(std::int64_t move, std::uint32_t origin, std::uint64_t* new_position) noexcept
{
    if (new_position) *new_position = 0;
    if (!stream_) return e_fail;
    if (origin > stream_seek_end) return e_fail;
    // The whole 64-bit move is passed on, so offsets past 4 GiB stay exact.
    std::uint64_t position = 0;
    const status_code s = stream_->seek(move, static_cast<std::int32_t>(origin), position);
    if (new_position) *new_position = position;
    return s.ok() ? s_ok : stg_e_seekerror;
}

hresult com_stream::set_size(std::uint64_t size) noexcept
{
    if (!stream_) return e_fail;
    return stream_->set_size(size).ok() ? s_ok : e_fail;
}

hresult com_stream::commit(std::uint32_t) noexcept
{
    if (!stream_) return e_fail;
    return stream_->flush().ok() ? s_ok : stg_e_writefault;
}

hresult com_stream::stat(stream_stat* statstg, std::uint32_t flags)
{
    if (!statstg) return stg_e_invalidpointer;
    std::uint64_t size = 0;
    // The size is fetched before statstg is written, so a failure leaves the caller's struct as it
    // was.
    if (!stream_ || stream_->size(size).failed()) return e_fail;
    *statstg = stream_stat{};
    if (!(flags & statflag_noname)) statstg->name = "random_stream";
    statstg->type = stgty_stream;
    statstg->size = size;
    return s_ok;
}

}  // namespace cutl::io::windows
