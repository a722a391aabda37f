#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <cutl/encoding.hpp>
#include <cutl/io/stream.hpp>
#include <imaging/mime_types.hpp>
#include <mediacat/media_item.hpp>
#include <mediacat/name_pattern.hpp>
#include <mediacat/workflows/settings.hpp>

namespace cutl {
class log_channel;
}

namespace media {
class imaging;
class imaging_factory;
}  // namespace media

namespace media::tiling {
class pyramid_tiler;
}

namespace media::wpd {
class pdevice;
}

namespace media::cataloging {
class catalog;
class file_copy_factory;
class file_copy_manager;
class io_manager;
}  // namespace media::cataloging

namespace media::cataloging::workflows {

// The state one workflow run shares between its procedure, root task,
// batches and jobs. Read-only during the run but for the cancel flag and the
// counters.
class context {
public:
    // Compiles the filters (boost::regex_error for an invalid one) and makes
    // the run's imaging factory and copier factory.
    context(std::shared_ptr<const workflows::settings> settings, std::shared_ptr<catalog> owner);
    context(const context&) = delete;
    context& operator=(const context&) = delete;
    ~context();

    // Also an interruption point of the calling thread.
    bool is_cancelled() const;
    void cancel() noexcept { cancelled_.store(true); }

    void count_file() noexcept { files_.fetch_add(1); }
    void count_folder() noexcept { folders_.fetch_add(1); }
    void reset_file_count() noexcept { files_.store(0); }
    void reset_folder_count() noexcept { folders_.store(0); }
    std::uint32_t files() const noexcept { return files_.load(); }
    std::uint32_t folders() const noexcept { return folders_.load(); }

    // Items of the run's batches posted to the work pool and not yet done.
    std::atomic<std::size_t> items_under_way{0};

    // Size and last write time of the item's source: for device items what
    // the walk recorded in the item, else the file's.
    cutl::io::file_info source_info(const basic_media_item* item) const;
    static cutl::io::file_info file_info(const std::string& path);

    // A tiler for one tile file at a time, with its threads and level
    // buffers kept from one item to the next of the run; handed back when
    // the file is written.
    std::unique_ptr<media::tiling::pyramid_tiler> take_tiler();
    void give_back(std::unique_ptr<media::tiling::pyramid_tiler> tiler) noexcept;
    // Frees the tilers kept: an item that runs alone finds the memory that
    // the items before it kept given back.
    void drop_kept_tilers() noexcept;

    // The portable device of the run, opened on first use and kept for the
    // run; null with failure saying why when it cannot be opened.
    std::shared_ptr<media::wpd::pdevice> device(const cutl::dual_string& id, std::string& failure);

    const std::shared_ptr<const workflows::settings> settings;
    const std::shared_ptr<catalog> owner;
    const std::shared_ptr<cutl::log_channel> log;

    const std::string status_ok = "ok";
    const cutl::dual_string jpg_ext{".jpg"};
    const cutl::dual_string png_ext{".png"};
    const cutl::dual_string tif_ext{".tif"};
    const cutl::dual_string xmp_ext{".xmp"};
    const cutl::dual_string json_ext{".json"};
    const cutl::dual_string tfz_ext{".tfz"};
    const std::string status_key = "status";
    // The other members of an optimize output record.
    const std::string id_key = "id";
    const std::string uid_key = "uid";
    const std::string width_key = "width";
    const std::string height_key = "height";
    const std::string format_key = "format";
    const std::string size_key = "size";
    const std::string path_key = "path";

    const std::shared_ptr<media::mime_types> mime_types;
    const media::mime_info jpeg;
    const media::mime_info png;
    const media::mime_info tiff;

    const std::shared_ptr<const name_pattern> folder_filter;
    const std::shared_ptr<const name_pattern> file_filter;
    const std::shared_ptr<const name_pattern> root_filter;

    const std::shared_ptr<media::imaging> imaging;
    const std::shared_ptr<media::imaging_factory> factory;
    const std::shared_ptr<file_copy_factory> copiers;
    const std::shared_ptr<file_copy_manager> copy_manager;
    const std::shared_ptr<io_manager> io;

private:
    std::mutex tilers_lock_;
    std::mutex device_lock_;
    std::shared_ptr<media::wpd::pdevice> device_;
    std::vector<std::unique_ptr<media::tiling::pyramid_tiler>> tilers_;
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint32_t> files_{0};
    std::atomic<std::uint32_t> folders_{0};
};

using context_ptr = std::shared_ptr<context>;

// Whether a time is an ordinary date (not one of the special values).
bool real_date(const boost::posix_time::ptime& time) noexcept;

}  // namespace media::cataloging::workflows
