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
    // The scan limit stopped the library (see beyond_scan_limit).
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

// Files of more scans than jpeg_decoder::max_scans are refused: each scan of
// a multi-scan image costs a pass over all its blocks, and a file of a few
// hundred kilobytes can hold tens of thousands of them. The library announces
// each scan to the error manager's emit_message (a trace message) before it
// reads it; this tells, for every message, whether it announces one beyond
// the limit. It serves our decoder and every other user of libjpeg in the
// process (see jpeg_messages.cpp).
bool beyond_scan_limit(j_common_ptr cinfo, int msg_level) noexcept;

// Writes "more than 500 scans", for the log.
void scan_limit_text(char* text, std::size_t size) noexcept;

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

// Whether libjpeg was refused a large block (jpeg_get_large) on this thread
// since the last call; clears the answer. For the readers that learn only
// that libjpeg failed, such as MuPDF's of a page's images.
bool take_large_refusal() noexcept;

}  // namespace media::jpeg
