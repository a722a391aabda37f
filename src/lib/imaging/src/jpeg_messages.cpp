// MuPDF reads the JPEG images of PDF pages with libjpeg's standard error
// manager and keeps its default output, which prints warnings such as
// "Corrupt JPEG data" to standard error. This program defines the standard
// error manager itself: it is libjpeg's own, with an output that writes to
// the imaging environment's log instead. Components that log to their own
// channel (our JPEG codec, libtiff's JPEG support) set their output after it.

#include "jpeg_messages.hpp"

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

#include <jpeglib.h>

#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>

namespace {

using std_error_function = jpeg_error_mgr* (*)(jpeg_error_mgr*);

std_error_function library_std_error() noexcept
{
    static const auto function = reinterpret_cast<std_error_function>(::dlsym(RTLD_NEXT, "jpeg_std_error"));
    return function;
}

void log_output(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    try {
        if (const auto env = media::environment::instance()) CUTL_LOG(env->owner, cutl::log_level::warning) << "jpeg: " << text;
    } catch (...) {
        // Nothing may unwind into libjpeg.
    }
}

}  // namespace

extern "C" jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err)
{
    const std_error_function library = library_std_error();
    // Without libjpeg's own nobody can have called this.
    if (!library) std::abort();
    library(err);
    err->output_message = log_output;
    return err;
}

namespace media::detail {

void route_jpeg_messages() noexcept {}

}  // namespace media::detail
