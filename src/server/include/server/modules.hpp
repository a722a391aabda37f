#pragma once

// The parts of the cataloging library, the key-value store, the tile cache
// and the SQLite set-up that start-up, shutdown and the service commands
// call. Those libraries are not built yet: this is the one place that
// stands in for them, with an engine that has no catalogs and a key-value
// engine without databases. The client log channels are the engine's own
// and work already.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include <cutl/log_channel.hpp>

namespace media::cataloging {

class catalog;
class procedure;

// (first, last) item ids, first <= last, neither 0.
using item_range = std::pair<std::uint32_t, std::uint32_t>;
using item_range_list = std::vector<item_range>;

// Why get_log_channel gave no channel.
enum class channel_refusal {
    none,
    too_long,  // more than 64 bytes
    invalid,   // a character outside A-Z a-z 0-9 _ -
    reserved,  // "main", or a catalog's or database's channel name
    limit,     // max_client_channels are open already
};

class engine {
public:
    static constexpr std::size_t max_client_channel_name = 64;
    static constexpr std::size_t max_client_channels = 32;

    engine(boost::filesystem::path log_directory, std::shared_ptr<cutl::log_channel> log);
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    ~engine();

    static std::shared_ptr<engine> instance();

    void pause();
    void resume();
    bool paused() const;

    std::shared_ptr<catalog> find_catalog(const std::string& catid);
    // Closes every open catalog, each waiting at most the bound; pending
    // tells whether any still had work.
    void close_all(std::chrono::microseconds bound, bool& pending);

    // The client channel of that name, created on first use. The empty name
    // gives the "main" channel. Names are 1 to 64 of A-Z a-z 0-9 _ -,
    // compared in lower case, and never name the main, a catalog's or a
    // database's channel.
    std::shared_ptr<cutl::log_channel> get_log_channel(std::string_view name, channel_refusal* why = nullptr);

private:
    mutable std::mutex mutex_;
    boost::filesystem::path log_directory_;
    std::shared_ptr<cutl::log_channel> log_;
    std::map<std::string, std::shared_ptr<cutl::log_channel>> client_channels_;
    bool paused_ = false;
};

// The procedure of that id in the catalog, or null.
std::shared_ptr<procedure> find_procedure(catalog& owner, const std::string& procid);

// The library's start and stop (engine, device watcher, io and device
// managers, file copy manager, tile cache). False when the start failed.
bool initialize(const boost::filesystem::path& log_directory, std::shared_ptr<cutl::log_channel> log);
void shutdown();

// What the control socket's creation and close do for the device watcher.
void device_watcher_start();
void device_watcher_stop();

}  // namespace media::cataloging

namespace media::ldb {

class database;

class engine {
public:
    static std::shared_ptr<engine> instance();
    std::shared_ptr<database> find(const std::string& dbid);
    void close_all(std::chrono::microseconds bound, bool& pending);
};

bool initialize(const boost::filesystem::path& log_directory, std::shared_ptr<cutl::log_channel> log);
void shutdown();

}  // namespace media::ldb

namespace media::tiling {

// The tile cache of collections per catalog.
struct cache {
    static void clear();
    static void remove_catalog(const media::cataloging::catalog& owner);
    // key 1: the selection collection ("sel").
    static void remove_collection(const media::cataloging::catalog& owner, int key);
};

}  // namespace media::tiling

namespace media::remoting {

// Start-up steps 3 to 5 and release step 11 (SQLite for the catalogs).
bool initialize_sqlite();
void shutdown_sqlite();
// The image property names and the item and statistics column tables of
// the commands that come with the catalogs and the encoder.
void create_pending_vocabulary();
void release_pending_vocabulary();

}  // namespace media::remoting
