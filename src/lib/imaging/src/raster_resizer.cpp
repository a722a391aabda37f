#include <imaging/raster_resizer.hpp>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <imaging/raster_projections.hpp>
#include <imaging/size_fitting.hpp>

namespace media {

namespace raster::projections {

namespace {

// OpenCV on the calling thread only. Its own threads would run beside the
// pool's, which already runs the items side by side, one a processor; and
// under a limit on address space one that cannot start ends the process from
// a thread of OpenCV's, or leaves the resize waiting for it for ever.
void resize_on_calling_thread()
{
    static const bool once = [] {
        cv::setNumThreads(0);
        return true;
    }();
    (void)once;
}

}  // namespace

void basic_cv_resize_projection::operator()(const bitmap_band& source, const bitmap_band& target) const
{
    resize_on_calling_thread();
    const cv::Mat in(static_cast<int>(source.rows), static_cast<int>(source.width), element_type, source.data,
                     source.stride);
    cv::Mat out(static_cast<int>(target.rows), static_cast<int>(target.width), element_type, target.data,
                target.stride);
    try {
        cv::resize(in, out, out.size(), 0, 0, interpolation);
    } catch (const cv::Exception& e) {
        // OpenCV's own word for it: as every other allocation that fails.
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw;
    }
    if (out.data != target.data) throw std::runtime_error("resize did not write the target band");
    // The padding after the pixels is zero, as in every other projection.
    const std::uint64_t used = std::uint64_t{out.elemSize()} * target.width;
    for (std::uint32_t y = 0; y < target.rows; ++y)
        zero_tail(target.data + std::uint64_t{y} * target.stride, used, target.stride);
}

}  // namespace raster::projections

namespace {

int interpolation_flag(std::int32_t method)
{
    switch (method) {
    case 1:
    case 3: return cv::INTER_NEAREST;
    case 2:
    case 7: return cv::INTER_AREA;
    case 4: return cv::INTER_LANCZOS4;
    case 5: return cv::INTER_LINEAR;
    case 6: return cv::INTER_CUBIC;
    default: throw std::invalid_argument("unknown interpolation method");
    }
}

// The matrix element type for a format, or -1. Only formats whose pixels are
// whole 8- or 16-bit channels qualify: a 1-bit or 5-6-5 row wrapped as bytes
// per channel would be read far beyond its end.
int element_type(const pixel_format& f)
{
    int type = -1;
    const bool d8 = f.depth == 8;
    const bool d16 = f.depth == 16;
    switch (f.layout) {
    case pixel_format::layout_bilevel: type = CV_8UC1; break;
    case pixel_format::layout_gray: type = d8 ? CV_8UC1 : d16 ? CV_16UC1 : -1; break;
    case pixel_format::layout_bgr:
    case pixel_format::layout_rgb:
        // rgb32 and bgr32 carry a fourth, unused byte that must move with its pixel.
        if (d8) type = f.bits_per_pixel == 32 ? CV_8UC4 : CV_8UC3;
        if (d16) type = f.bits_per_pixel == 64 ? CV_16UC4 : CV_16UC3;
        break;
    case pixel_format::layout_bgra:
    case pixel_format::layout_rgba:
    case pixel_format::layout_argb:
    case pixel_format::layout_cmyk: type = d8 ? CV_8UC4 : d16 ? CV_16UC4 : -1; break;
    case pixel_format::layout_ycbcr: type = CV_8UC3; break;
    case pixel_format::layout_ycck: type = CV_8UC4; break;
    default: break;
    }
    if (type < 0 || static_cast<std::uint64_t>(CV_ELEM_SIZE(type)) * 8 != f.bits_per_pixel) return -1;
    return type;
}

}  // namespace

void raster_resizer::setup(raster_cursor* source, const resize_request& request)
{
    detach();
    if (!source || request.width == 0 || request.height == 0) return;
    const bitmap_info si = source->info();
    if (!si.is_complete()) return;

    bitmap_size size{request.width, request.height};
    if (request.keep_aspect) size = fit_into_box(si.size(), size, false);
    size.width = std::max(size.width, 1u);
    size.height = std::max(size.height, 1u);
    const bitmap_info target(size, si.format, default_stride(size.width, si.format.bits_per_pixel), si.resolution,
                             si.orientation);

    const int flag = interpolation_flag(request.method);
    const int type = element_type(si.format);
    if (type < 0) throw std::invalid_argument("unknown pixel format");
    // OpenCV counts rows and columns in int.
    constexpr std::uint32_t max_side = INT32_MAX;
    if (si.width > max_side || si.height > max_side || size.width > max_side || size.height > max_side) return;

    attach(source, target, raster::projections::basic_cv_resize_projection{type, flag});
}

}  // namespace media
