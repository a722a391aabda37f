// The job's tile file.

#include <mediacat/workflows/job.hpp>

#include <cutl/log_channel.hpp>
#include <imaging/imaging_components.hpp>
#include <mediacat/catalog.hpp>
#include <tiling/pyramid_tiler.hpp>

namespace media::cataloging::workflows {

bool job::make_tiles()
{
    identify();
    // Tiles are cut from every pixel: pixels decoded at a reduced scale for
    // the renditions alone are decoded again.
    full_size_ = true;
    if (image_.is_complete() && image_.size() != header_.size()) image_.clear();
    if (!decodable_ || !decode()) return false;
    if (!find_encoder(context_->jpeg)) return false;
    const auto start = clock::now();
    basic_media_item& item = *item_;
    context_->owner->ensure_folder(resolver_->tile_folder(item));
    const cutl::dual_string target = resolver_->tile_path(item, std::u16string_view(context_->tfz_ext.wide));
    // Tiles are cut from 24-bit colour.
    if (!convert_to_rgb24()) return false;

    const settings& run = *context_->settings;
    media::tiling::tiling_options options;
    options.tile_size = static_cast<std::uint32_t>(run.tile_size);
    options.tile_overlap = static_cast<std::uint32_t>(run.tile_overlap);
    options.quality = 0.96;
    mark_modified();

    struct borrowed {
        context& owner;
        std::unique_ptr<media::tiling::pyramid_tiler> tiler;
        ~borrowed() { owner.give_back(std::move(tiler)); }
    } lease{*context_, context_->take_tiler()};
    media::tiling::tiling_result result;
    try {
        // A cancelled run stops between tiles; the file appears only when
        // complete, so an earlier one stays as it was.
        result = lease.tiler->write(media::bitmap_data{image_, pixels_.data}, target.narrow, options,
                                    [this] { return context_->is_cancelled(); });
    } catch (const std::exception& e) {
        if (out_of_memory(e)) throw;
        CUTL_LOG(context_->log, cutl::log_level::error) << e.what();
        fail("cannot create tile file");
        item.tile_ext.clear();
        item.tile_size = 0;
        return false;
    }
    if (!result.complete) {
        CUTL_LOG(context_->log, cutl::log_level::info) << "item tiles cancelled:" << item.uri;
        return false;
    }
    item.tile_size = static_cast<std::int64_t>(result.file_size);
    item.tile_ext = context_->tfz_ext;
    CUTL_LOG(context_->log, cutl::log_level::info)
        << "item tiles saved:" << item.uri << " " << micros_since(start) / 1000 << " ms";
    return true;
}

}  // namespace media::cataloging::workflows
