#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include <mediacat/catalog.hpp>
#include <mediacat/cleanup_counts.hpp>
#include <mediacat/lock_order.hpp>
#include <mediacat/procedure.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

class task_manager;

// What the library was started with (one per process).
class environment {
public:
    environment(boost::filesystem::path log_directory, std::shared_ptr<cutl::log_channel> log)
        : log_directory_(std::move(log_directory)), log_(std::move(log))
    {
    }

    const boost::filesystem::path& log_directory() const noexcept { return log_directory_; }
    // The server's "main" channel.
    const std::shared_ptr<cutl::log_channel>& log() const noexcept { return log_; }
    // Set when a service the engine needs (imaging) did not start.
    bool failed() const noexcept { return failed_; }
    void set_failed() noexcept { failed_ = true; }

    // Null before initialize and after shutdown.
    static std::shared_ptr<environment> instance();
    static void set_instance(std::shared_ptr<environment> env);

private:
    boost::filesystem::path log_directory_;
    std::shared_ptr<cutl::log_channel> log_;
    bool failed_ = false;
};

// Why get_log_channel gave no channel.
enum class channel_refusal {
    none,
    too_long,  // more than 64 bytes
    invalid,   // a character outside A-Z a-z 0-9 _ -
    reserved,  // "main", or a catalog's or database's channel name
    limit,     // max_client_channels are open already
};

// Bounds the callers use.
inline constexpr wait_bound close_catalog_bound{10'000'000};
inline constexpr wait_bound close_all_bound{5'000'000};
inline constexpr wait_bound drop_catalog_bound{20'000'000};

// The registry of open catalogs, the task manager every procedure runs on,
// and the client log channels. Commands and handlers reach catalogs only
// through it.
class engine : public std::enable_shared_from_this<engine> {
public:
    static constexpr std::size_t max_client_channel_name = 64;
    static constexpr std::size_t max_client_channels = 32;

    // env may be null (no client channels then).
    explicit engine(std::shared_ptr<environment> env);
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    // Stops the task manager (running procedures cancelled first, every task
    // queued still run, root tasks before sub-tasks), then closes the catalogs
    // without waiting and clears the tile cache.
    ~engine();

    // Makes the engine singleton with a started task manager, installed as the
    // process's current one, unless it exists.
    static void create_instance();
    // Drops the singleton; the last reference runs the destructor.
    static void destroy_instance();
    static std::shared_ptr<engine> instance();

    // Opens the catalog folder, or returns the catalog open on it already
    // (its catid, persist flag, layout and log path unchanged). The folder is
    // identified by its canonical path: spellings with a trailing "/", "./"
    // or through a symbolic link meet one catalog; letter case counts.
    // A missing folder is created. An empty log path is the library's log
    // directory. std::invalid_argument "invalid path", "path must be
    // absolute" (also for a relative log path); file-system and repository
    // errors of the set-up (nothing is registered then, no catid is used and
    // the folders made for the catalog are removed again, save a new log
    // folder that holds the reason; the next open starts afresh);
    // std::runtime_error "catalog is closing" while the folder's catalog
    // closes or is dropped.
    catalog_ptr open_catalog(const std::string& path, bool persist, const std::string& log_path,
                             const std::string& log_file_name, std::int32_t layout);
    catalog_ptr open_catalog(const std::u16string& path, bool persist, const std::u16string& log_path,
                             const std::string& log_file_name, std::int32_t layout);
    catalog_ptr find_catalog(const std::string& catid) const;
    // As find_catalog without waiting: false, and found left alone, when
    // the engine's lock is held (while a catalog opens, say).
    bool try_find_catalog(const std::string& catid, catalog_ptr& found) const;
    // Resumes the task manager, then closes the catalog (see catalog::close).
    // std::invalid_argument "catid" when no catalog has that catid.
    void close_catalog(const std::string& catid, wait_bound bound, bool& pending);
    // Closes the catalog (bound drop_catalog_bound), then deletes what the
    // catalog made in its folder (drop_catalog_files) and nothing else; the
    // folder does not open meanwhile. std::invalid_argument "catid", also
    // while another drop of the catalog runs.
    cleanup_counts drop_catalog(const std::string& catid);
    // Closes every catalog with the bound each; pending when any had
    // activity left. Does not resume.
    void close_all(wait_bound bound, bool& pending);
    // In catid order.
    std::vector<catalog_ptr> all_catalogs() const;

    void pause();
    void resume();
    bool paused() const;

    // The client channel of that name, created on first use in the log
    // directory. The empty name gives the "main" channel. Names are 1 to 64
    // of A-Z a-z 0-9 _ -, compared in lower case, and never name the main, a
    // catalog's or a database's channel (those could be written over by a
    // client); null with the reason otherwise, or without an environment.
    std::shared_ptr<cutl::log_channel> get_log_channel(std::string_view name, channel_refusal* why = nullptr);

    void unregister_catalog(const std::string& catid);

    const std::shared_ptr<task_manager>& get_task_manager() const noexcept { return tasks_; }

private:
    const std::shared_ptr<environment> env_;
    std::shared_ptr<task_manager> tasks_;
    std::map<std::string, catalog_ptr> by_path_;
    std::map<std::string, catalog_ptr> by_catid_;
    std::map<std::string, std::shared_ptr<cutl::log_channel>> client_channels_;
    std::set<std::string> dropping_;  // path keys whose files are being deleted
    // First in the lock order (lock_order.hpp): held through a new catalog's
    // set-up, never while a catalog closes.
    mutable ranked_mutex<lock_rank::engine> mutex_;
    std::int32_t catid_counter_ = 0;
};

using engine_ptr = std::shared_ptr<engine>;

}  // namespace media::cataloging
