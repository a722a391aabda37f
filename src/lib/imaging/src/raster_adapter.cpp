/*
 * Puts up to two stages between a source cursor and its reader, so that rows arrive in the format
 * and size of a target. attach() decides which stages are needed; the other methods forward to the
 * last cursor of the chain, or answer empty while there is none.
 */
#include <imaging/raster_adapter.hpp>

namespace media {

raster_adapter::raster_adapter() = default;
raster_adapter::~raster_adapter() = default;

void raster_adapter::attach(raster_cursor* source, const bitmap_info& target)
{
    current_ = nullptr;
    // Stages made for an earlier source must not keep reading it.
    if (converter_) converter_->detach();
    if (resizer_) resizer_->detach();
    if (!source || !target.is_complete()) return;
    const bitmap_info si = source->info();
    if (si.width == 0 || si.height == 0 || !si.format.is_complete()) return;

    raster_cursor* cursor = source;
    if (si.format != target.format) {
        if (!converter_) converter_ = std::make_unique<raster_converter>();
        converter_->attach(cursor, target.format);
        cursor = converter_.get();
    }
    // Scaling comes after the conversion, so the resizer sees pixels that are already in the
    // target format.
    if (si.width != target.width || si.height != target.height) {
        if (!resizer_) resizer_ = std::make_unique<raster_resizer>();
        resizer_->setup(cursor, resize_request{target.width, target.height, 2, true});
        cursor = resizer_.get();
    }
    current_ = cursor;
}

bitmap_info raster_adapter::info() { return current_ ? current_->info() : bitmap_info(); }

void raster_adapter::reset()
{
    if (current_) current_->reset();
}

bool raster_adapter::next() { return current_ ? current_->next() : false; }

bitmap_band raster_adapter::band() { return current_ ? current_->band() : bitmap_band(); }

}  // namespace media
