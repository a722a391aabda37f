// The JPEG marker walker and the TIFF directory walker read every imported
// file's header, with the observers that fill the metadata record and probe
// embedded thumbnails with the JPEG decoder.
#include <cstddef>
#include <cstdint>

#include <cutl/io/memory_streams.hpp>
#include <imaging/fast_observers.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/stream_readers.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const media::thumbnail_probe probe = [](media::image_metadata& record, const cutl::memory_buffer& bytes) {
        media::probe_jpeg_thumbnail(record, nullptr, bytes);
    };
    {
        cutl::io::memory_reader stream(data, size);
        media::jpeg_stream_reader reader;
        media::fast_jpeg_observer observer(probe);
        (void)media::read_jpeg_stream(reader, &stream, &observer);
    }
    {
        cutl::io::memory_reader stream(data, size);
        media::tiff_stream_reader reader;
        media::fast_tiff_observer observer(probe);
        (void)media::read_tiff_stream(reader, &stream, &observer);
    }
    return 0;
}
