#include <mediacat/workflows/context.hpp>

#include <sys/stat.h>

#include <thread>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>

#include <cutl/log_channel.hpp>
#include <imaging/imaging_factory.hpp>
#include <mediacat/catalog.hpp>
#include <wpd/pdevice.hpp>
#include <mediacat/file_copy_manager.hpp>
#include <mediacat/io_manager.hpp>
#include <tiling/pyramid_tiler.hpp>

namespace media::cataloging::workflows {

namespace {

std::shared_ptr<cutl::log_channel> channel_of(const std::shared_ptr<catalog>& owner)
{
    return owner ? owner->log_channel() : nullptr;
}

std::shared_ptr<media::mime_types> table_of(const std::shared_ptr<media::imaging>& registry)
{
    if (registry && registry->mime_types) return registry->mime_types;
    return media::mime_types::instance();
}

media::mime_info find(const std::shared_ptr<media::mime_types>& table, std::int32_t id)
{
    return table ? table->find_by_id(id) : media::mime_info{};
}

}  // namespace

context::context(std::shared_ptr<const workflows::settings> run_settings, std::shared_ptr<catalog> catalog_owner)
    : settings(std::move(run_settings)),
      owner(std::move(catalog_owner)),
      log(channel_of(owner)),
      mime_types(table_of(media::imaging::instance())),
      jpeg(find(mime_types, media::mime_id::jpeg)),
      png(find(mime_types, media::mime_id::png)),
      tiff(find(mime_types, media::mime_id::tiff)),
      folder_filter(make_name_filter(settings->folderFilter)),
      file_filter(make_name_filter(settings->fileFilter)),
      root_filter(make_name_filter(settings->rootFilter)),
      imaging(media::imaging::instance()),
      factory(imaging ? imaging->create_factory(log) : nullptr),
      copiers(std::make_shared<file_copy_factory>(log)),
      copy_manager(file_copy_manager::instance()),
      io(io_manager::instance())
{
}

context::~context() = default;

std::unique_ptr<media::tiling::pyramid_tiler> context::take_tiler()
{
    {
        std::lock_guard<std::mutex> lock(tilers_lock_);
        if (!tilers_.empty()) {
            auto tiler = std::move(tilers_.back());
            tilers_.pop_back();
            return tiler;
        }
    }
    // Tilers share the process's pool: as many as run at once, nothing is
    // oversubscribed.
    return std::make_unique<media::tiling::pyramid_tiler>(media::tiling::jpeg_encoders(factory));
}

void context::give_back(std::unique_ptr<media::tiling::pyramid_tiler> tiler) noexcept
{
    if (!tiler) return;
    std::lock_guard<std::mutex> lock(tilers_lock_);
    try {
        tilers_.push_back(std::move(tiler));
    } catch (...) {
        // No room to keep it: the next item makes another. Given back as a
        // lease ends, in a destructor, where an exception ends the process.
    }
}

void context::drop_kept_tilers() noexcept
{
    std::vector<std::unique_ptr<media::tiling::pyramid_tiler>> kept;
    {
        std::lock_guard<std::mutex> lock(tilers_lock_);
        kept.swap(tilers_);
    }
}

std::shared_ptr<media::wpd::pdevice> context::device(const cutl::dual_string& id, std::string& failure)
{
    failure.clear();
    std::lock_guard<std::mutex> lock(device_lock_);
    if (device_ && device_->id() == id) return device_;
    const auto manager = media::wpd::pdevice_manager::instance();
    if (!manager) return nullptr;
    // The manager shares one open device among its users and takes only
    // its own short lock: no lock of the run's is held by a device call.
    auto opened = manager->open(id, failure);
    if (opened) device_ = opened;
    return opened;
}

bool context::is_cancelled() const
{
    boost::this_thread::interruption_point();
    return cancelled_.load(std::memory_order_relaxed);
}

cutl::io::file_info context::source_info(const basic_media_item* item) const
{
    if (!item) return {};
    if (item->scheme == scheme_wpd) {
        cutl::io::file_info info;
        info.size = static_cast<std::uint64_t>(item->source_size);
        info.last_write_time = item->source_ftime.time();
        return info;
    }
    return file_info(item->source_path.narrow);
}

cutl::io::file_info context::file_info(const std::string& path)
{
    // Microseconds, not whole seconds: an output written in the same second
    // as its source was changed must still count as older.
    cutl::io::file_info info;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return info;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.last_write_time = boost::posix_time::from_time_t(st.st_mtim.tv_sec) +
                           boost::posix_time::microseconds(st.st_mtim.tv_nsec / 1000);
    return info;
}

bool real_date(const boost::posix_time::ptime& time) noexcept
{
    return !time.is_special();
}

}  // namespace media::cataloging::workflows
