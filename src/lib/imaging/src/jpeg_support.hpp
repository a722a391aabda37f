#pragma once

// The program's libjpeg managers: errors end the library call by a jump
// back to a recovery point, data comes from and goes to our byte streams.
//
// Every record here is a plain C layout, because libjpeg hands back the
// pointer to its first member and we cast it back. Functions that set a
// recovery point hold no C++ object with a destructor, so a jump never
// skips one; callbacks called by libjpeg catch every C++ exception before
// they report a failure to it.

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdint>

#include <jpeglib.h>

namespace cutl {
class log_channel;
}

namespace cutl::io {
class sequential_stream;
}

namespace media::jpeg {

// libjpeg's standard error manager with our exits.
struct error_manager {
    jpeg_error_mgr pub;  // first: libjpeg hands back its address
    std::jmp_buf recovery;
    cutl::log_channel* log;
    // The source ran out of data and an end-of-image marker was put in.
    bool premature_end;
    // Scan data met a marker before the image's last block; libjpeg makes
    // the rest grey. With premature_end: the file is cut short, rows are
    // missing (without it the file itself ends the image early).
    bool scan_data_short;
    // The scan limit stopped the library (see scan_limit).
    bool too_many_scans;
};

// Fills the record: errors jump to `recovery` (value 1) after logging the
// library's text; warnings and trace messages go to the log, never to the
// console.
jpeg_error_mgr* install_error_manager(error_manager& manager, cutl::log_channel* log) noexcept;

// Reads a stream in blocks of the buffer's capacity.
struct source_manager {
    jpeg_source_mgr pub;  // first
    cutl::io::sequential_stream* stream;
    unsigned char* buffer;
    std::size_t capacity;
    bool start_of_file;
};

// Makes the manager the decompressor's source over the stream, reading into
// the given block. False without a stream or block.
bool bind_source(source_manager& manager, j_decompress_ptr cinfo, cutl::io::sequential_stream* stream,
                 unsigned char* buffer, std::size_t capacity) noexcept;

// Stops decompression, by a jump to the error manager's recovery point with
// its too_many_scans flag set, when the file has more scans than the limit.
// Each scan of a multi-scan image costs a pass over all its blocks, and a
// file of a few hundred kilobytes can hold tens of thousands of them.
struct scan_limit {
    jpeg_progress_mgr pub;  // first
    int max_scans;
};

// Makes the limit the decompressor's progress monitor. Call after
// jpeg_create_decompress, which clears the record's progress pointer.
void install_scan_limit(scan_limit& limit, j_decompress_ptr cinfo, int max_scans) noexcept;

// Writes a stream in blocks of the buffer's capacity, flushing at the end.
struct destination_manager {
    jpeg_destination_mgr pub;  // first
    cutl::io::sequential_stream* stream;
    unsigned char* buffer;
    std::size_t capacity;
};

bool bind_destination(destination_manager& manager, j_compress_ptr cinfo, cutl::io::sequential_stream* stream,
                      unsigned char* buffer, std::size_t capacity) noexcept;

inline constexpr std::size_t buffer_size = 8192;

}  // namespace media::jpeg
