#include <server/modules.hpp>

#include <server/global_ptr.hpp>

namespace media::cataloging {

namespace {

media::remoting::global_ptr<engine>& the_engine()
{
    static auto* holder = new media::remoting::global_ptr<engine>;
    return *holder;
}

bool is_channel_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

engine::engine(boost::filesystem::path log_directory, std::shared_ptr<cutl::log_channel> log)
    : log_directory_(std::move(log_directory)), log_(std::move(log))
{
}

engine::~engine() = default;

std::shared_ptr<engine> engine::instance()
{
    return the_engine().get();
}

void engine::pause()
{
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void engine::resume()
{
    std::lock_guard lock(mutex_);
    paused_ = false;
}

bool engine::paused() const
{
    std::lock_guard lock(mutex_);
    return paused_;
}

std::shared_ptr<catalog> engine::find_catalog(const std::string&)
{
    return nullptr;
}

void engine::close_all(std::chrono::microseconds, bool& pending)
{
    pending = false;
    media::tiling::cache::clear();
}

std::shared_ptr<cutl::log_channel> engine::get_log_channel(std::string_view name, channel_refusal* why)
{
    const auto refuse = [why](channel_refusal reason) {
        if (why) *why = reason;
        return std::shared_ptr<cutl::log_channel>();
    };
    if (why) *why = channel_refusal::none;

    std::lock_guard lock(mutex_);
    if (name.empty()) return log_;
    if (name.size() > max_client_channel_name) return refuse(channel_refusal::too_long);
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
        if (!is_channel_character(c)) return refuse(channel_refusal::invalid);
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    // A client must not write into the service's own channels.
    if (key == "main" || key.starts_with("catalog_") || key.starts_with("database_"))
        return refuse(channel_refusal::reserved);
    if (const auto it = client_channels_.find(key); it != client_channels_.end()) return it->second;
    if (!log_) return nullptr;
    if (client_channels_.size() >= max_client_channels) return refuse(channel_refusal::limit);
    auto channel = cutl::log_channel::create(log_directory_, log_->file_name(), key);
    client_channels_.emplace(key, channel);
    return channel;
}

std::shared_ptr<procedure> find_procedure(catalog&, const std::string&)
{
    return nullptr;
}

bool initialize(const boost::filesystem::path& log_directory, std::shared_ptr<cutl::log_channel> log)
{
    if (!the_engine().get()) the_engine().set(std::make_shared<engine>(log_directory, std::move(log)));
    return true;
}

void shutdown()
{
    the_engine().set(nullptr);
}

void device_watcher_start() {}
void device_watcher_stop() {}

}  // namespace media::cataloging

namespace media::ldb {

namespace {
media::remoting::global_ptr<engine>& the_engine()
{
    static auto* holder = new media::remoting::global_ptr<engine>;
    return *holder;
}
}  // namespace

std::shared_ptr<engine> engine::instance()
{
    return the_engine().get();
}

std::shared_ptr<database> engine::find(const std::string&)
{
    return nullptr;
}

void engine::close_all(std::chrono::microseconds, bool& pending)
{
    pending = false;
}

bool initialize(const boost::filesystem::path&, std::shared_ptr<cutl::log_channel>)
{
    if (!the_engine().get()) the_engine().set(std::make_shared<engine>());
    return true;
}

void shutdown()
{
    the_engine().set(nullptr);
}

}  // namespace media::ldb

namespace media::tiling {

void cache::clear() {}
void cache::remove_catalog(const media::cataloging::catalog&) {}
void cache::remove_collection(const media::cataloging::catalog&, int) {}

}  // namespace media::tiling

namespace media::remoting {

bool initialize_sqlite()
{
    return true;
}
void shutdown_sqlite() {}
void create_pending_vocabulary() {}
void release_pending_vocabulary() {}

}  // namespace media::remoting
