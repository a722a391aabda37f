// MuPDF reads the JPEG images of PDF pages with libjpeg's standard error
// manager and keeps its default output, which prints warnings such as
// "Corrupt JPEG data" to standard error. This program defines the standard
// error manager itself: it is libjpeg's own, with an output that writes to
// the imaging environment's log instead, and an emit_message that refuses a
// file of more scans than our own decoder takes. Components that log to
// their own channel (our JPEG codec, libtiff's JPEG support) set their output
// after it.

#include "jpeg_messages.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

#include <jpeglib.h>
#include <jerror.h>

#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>

#include "jpeg_support.hpp"

namespace {

using std_error_function = jpeg_error_mgr* (*)(jpeg_error_mgr*);
using emit_function = void (*)(j_common_ptr, int);

std_error_function library_std_error() noexcept
{
    static const auto function = reinterpret_cast<std_error_function>(::dlsym(RTLD_NEXT, "jpeg_std_error"));
    return function;
}

// libjpeg's own emit_message, as its jpeg_std_error sets it.
std::atomic<emit_function> library_emit{nullptr};

// Set when a file read on this thread was refused for its scans.
thread_local bool scans_refused = false;

void log_text(cutl::log_level level, const char* text) noexcept
{
    try {
        if (const auto env = media::environment::instance()) CUTL_LOG(env->owner, level) << "jpeg: " << text;
    } catch (...) {
        // Nothing may unwind into libjpeg.
    }
}

void log_output(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    log_text(cutl::log_level::warning, text);
}

void emit_within_scan_limit(j_common_ptr cinfo, int level)
{
    if (media::jpeg::beyond_scan_limit(cinfo, level)) {
        scans_refused = true;
        char text[48];
        media::jpeg::scan_limit_text(text, sizeof text);
        log_text(cutl::log_level::error, text);
        // The library's error exit: the reader's own recovery.
        ERREXIT(cinfo, JERR_NOTIMPL);
    }
    library_emit.load(std::memory_order_relaxed)(cinfo, level);
}

}  // namespace

extern "C" jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err)
{
    const std_error_function library = library_std_error();
    // Without libjpeg's own nobody can have called this.
    if (!library) std::abort();
    library(err);
    library_emit.store(err->emit_message, std::memory_order_relaxed);
    err->output_message = log_output;
    err->emit_message = emit_within_scan_limit;
    return err;
}

namespace media::detail {

bool take_jpeg_scan_refusal() noexcept
{
    const bool refused = scans_refused;
    scans_refused = false;
    return refused;
}

}  // namespace media::detail
