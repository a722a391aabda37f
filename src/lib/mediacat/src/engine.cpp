#include <mediacat/engine.hpp>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <mediacat/task_manager.hpp>
#include <mediacat/tile_cache.hpp>

namespace media::cataloging {

namespace {

std::mutex& singletons_mutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<engine>& engine_slot()
{
    static std::shared_ptr<engine> slot;
    return slot;
}

std::shared_ptr<environment>& environment_slot()
{
    static std::shared_ptr<environment> slot;
    return slot;
}

bool is_channel_character(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// ---- environment ----

std::shared_ptr<environment> environment::instance()
{
    std::lock_guard<std::mutex> lock(singletons_mutex());
    return environment_slot();
}

void environment::set_instance(std::shared_ptr<environment> env)
{
    {
        std::lock_guard<std::mutex> lock(singletons_mutex());
        environment_slot().swap(env);
    }
    // The previous one goes here, outside the lock.
}

// ---- engine ----

engine::engine(std::shared_ptr<environment> env) : env_(std::move(env)) {}

engine::~engine()
{
    if (const auto manager = tasks_) {
        // Running procedures are cancelled first, then every queued task runs
        // (root tasks before the sub-tasks they wait for, commits included).
        manager->stop([this] {
            for (const auto& c : all_catalogs()) c->cancel_running();
        });
        if (task_manager::current() == manager) task_manager::set_current(nullptr);
        tasks_.reset();
    }
    for (const auto& c : all_catalogs()) {
        try {
            c->close_now();
        } catch (...) {
            // The other catalogs still close.
        }
    }
    {
        std::lock_guard lock(mutex_);
        by_path_.clear();
        by_catid_.clear();
    }
    media::tiling::cache::clear();
    std::lock_guard lock(mutex_);
    client_channels_.clear();
}

void engine::create_instance()
{
    std::shared_ptr<task_manager> manager;
    {
        std::lock_guard<std::mutex> lock(singletons_mutex());
        if (engine_slot()) return;
        auto made = std::make_shared<engine>(environment_slot());
        manager = std::make_shared<task_manager>();
        manager->start();
        made->tasks_ = manager;
        engine_slot() = std::move(made);
    }
    task_manager::set_current(manager);
}

void engine::destroy_instance()
{
    std::shared_ptr<engine> released;
    {
        std::lock_guard<std::mutex> lock(singletons_mutex());
        released.swap(engine_slot());
    }
    // The destruction (when this was the last reference) runs here.
}

std::shared_ptr<engine> engine::instance()
{
    std::lock_guard<std::mutex> lock(singletons_mutex());
    return engine_slot();
}

catalog_ptr engine::open_catalog(const std::u16string& path, bool persist, const std::u16string& log_path,
                                 const std::string& log_file_name, std::int32_t layout)
{
    return open_catalog(cutl::encoding::to_utf8(path), persist, cutl::encoding::to_utf8(log_path), log_file_name,
                        layout);
}

catalog_ptr engine::open_catalog(const std::string& path, bool persist, const std::string& log_path,
                                 const std::string& log_file_name, std::int32_t layout)
{
    // Checked before anything touches the file system: a relative path would
    // name a folder under whatever the service's working folder is.
    if (!path.empty() && path.front() != '/') throw std::invalid_argument("path must be absolute");
    std::string log_dir = log_path;
    if (log_dir.empty() && env_) log_dir = env_->log_directory().string();
    if (!log_dir.empty() && log_dir.front() != '/') throw std::invalid_argument("log path must be absolute");

    std::lock_guard lock(mutex_);
    std::string key;
    std::vector<std::string> made;  // folders made for a catalog that may not open
    try {
        cutl::normalize_path(path, key, &made);
    } catch (const boost::filesystem::filesystem_error& e) {
        // A drop of this folder that ends meanwhile may remove it between its
        // making and its resolution; made once more, it meets the drop's mark.
        if (e.code() != boost::system::errc::no_such_file_or_directory || dropping_.empty()) throw;
        cutl::normalize_path(path, key, &made);
    }
    if (log_dir.empty()) log_dir = key;
    // A new catalog's database would be deleted under it; a folder made
    // just now is not left behind the drop.
    if (dropping_.count(key) != 0) {
        cutl::remove_created_directories(made);
        throw std::runtime_error("catalog is closing");
    }

    if (const auto found = by_path_.find(key); found != by_path_.end()) {
        // Registered catalogs are open until their close takes them out, and
        // the folder opens anew once it has.
        if (found->second->closing() || !found->second->is_open()) throw std::runtime_error("catalog is closing");
        return found->second;
    }
    // Registered only once it is open: a failed set-up leaves no catalog
    // behind (the next open starts afresh, with its own arguments), uses no
    // catid and takes back the folders made for it.
    const std::string catid = std::to_string(catid_counter_ + 1);
    const auto c = std::make_shared<catalog>(catid, key, cutl::dual_string(key), cutl::dual_string(log_dir),
                                             log_file_name, layout, weak_from_this());
    // In both registries or in neither: the entries are made before the
    // set-up and moved in after it, which allocates nothing.
    decltype(by_path_) path_entry;
    decltype(by_catid_) catid_entry;
    try {
        path_entry.emplace(key, c);
        catid_entry.emplace(catid, c);
        c->set_up(persist);
    } catch (...) {
        cutl::remove_created_directories(made);
        throw;
    }
    ++catid_counter_;
    by_path_.insert(path_entry.extract(path_entry.begin()));
    by_catid_.insert(catid_entry.extract(catid_entry.begin()));
    return c;
}

catalog_ptr engine::find_catalog(const std::string& catid) const
{
    std::lock_guard lock(mutex_);
    const auto found = by_catid_.find(catid);
    return found == by_catid_.end() ? nullptr : found->second;
}

bool engine::try_find_catalog(const std::string& catid, catalog_ptr& found) const
{
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    const auto at = by_catid_.find(catid);
    found = at == by_catid_.end() ? nullptr : at->second;
    return true;
}

void engine::close_catalog(const std::string& catid, wait_bound bound, bool& pending)
{
    // Batches waiting in a pause could not finish otherwise.
    resume();
    const auto c = find_catalog(catid);
    if (!c) throw std::invalid_argument("catid");
    media::tiling::cache::remove_catalog(*c);
    c->close(bound, pending);
}

cleanup_counts engine::drop_catalog(const std::string& catid)
{
    resume();
    catalog_ptr c;
    {
        // Found and marked in one step: a drop of a catalog that another drop
        // has taken, or that left the registry meanwhile, would delete the
        // files of the catalog opened next in its folder.
        std::lock_guard lock(mutex_);
        const auto found = by_catid_.find(catid);
        if (found == by_catid_.end() || !dropping_.insert(found->second->path_key()).second)
            throw std::invalid_argument("catid");
        c = found->second;
    }
    struct drop_guard {
        engine& self;
        const std::string& key;
        ~drop_guard()
        {
            std::lock_guard lock(self.mutex_);
            self.dropping_.erase(key);
        }
    } guard{*this, c->path_key()};
    media::tiling::cache::remove_catalog(*c);
    const auto log = c->log_channel();
    bool pending = false;
    c->close(drop_catalog_bound, pending);
    if (pending) CUTL_LOG(log, cutl::log_level::error) << "closing a catalog with pending activity";
    // Only what the catalog made goes: a user's files and folders in the
    // catalog folder, and the folders holding them, stay.
    return drop_catalog_files(c, log);
}

void engine::close_all(wait_bound bound, bool& pending)
{
    pending = false;
    media::tiling::cache::clear();
    for (const auto& c : all_catalogs()) {
        bool one = false;
        c->close(bound, one);
        if (one) pending = true;
    }
}

std::vector<catalog_ptr> engine::all_catalogs() const
{
    std::lock_guard lock(mutex_);
    std::vector<catalog_ptr> out;
    out.reserve(by_catid_.size());
    for (const auto& [catid, c] : by_catid_) out.push_back(c);
    return out;
}

void engine::pause()
{
    std::lock_guard lock(mutex_);
    if (tasks_) tasks_->pause();
}

void engine::resume()
{
    std::lock_guard lock(mutex_);
    if (tasks_) tasks_->resume();
}

bool engine::paused() const
{
    std::lock_guard lock(mutex_);
    return tasks_ && tasks_->paused();
}

void engine::unregister_catalog(const std::string& catid)
{
    catalog_ptr gone;
    {
        std::lock_guard lock(mutex_);
        const auto found = by_catid_.find(catid);
        if (found == by_catid_.end()) return;
        gone = found->second;
        by_catid_.erase(found);
        if (const auto path = by_path_.find(gone->path_key()); path != by_path_.end() && path->second == gone)
            by_path_.erase(path);
    }
    media::tiling::cache::remove_catalog(*gone);
}

std::shared_ptr<cutl::log_channel> engine::get_log_channel(std::string_view name, channel_refusal* why)
{
    const auto refuse = [why](channel_refusal reason) {
        if (why) *why = reason;
        return std::shared_ptr<cutl::log_channel>();
    };
    if (why) *why = channel_refusal::none;
    const std::shared_ptr<cutl::log_channel> main = env_ ? env_->log() : nullptr;
    if (name.empty()) return main;
    if (name.size() > max_client_channel_name) return refuse(channel_refusal::too_long);
    // The name becomes part of a file name: only plain characters.
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
        if (!is_channel_character(c)) return refuse(channel_refusal::invalid);
        key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    // Clients never write into the service's own channels: the main one, a
    // catalog's or a database's.
    if (key == "main" || (main && key == main->name()) || key.starts_with("catalog_") || key.starts_with("database_"))
        return refuse(channel_refusal::reserved);

    std::lock_guard lock(mutex_);
    if (const auto found = client_channels_.find(key); found != client_channels_.end()) return found->second;
    if (!main) return nullptr;
    if (client_channels_.size() >= max_client_channels) return refuse(channel_refusal::limit);
    auto channel = cutl::log_channel::create(env_->log_directory(), main->file_name(), key);
    client_channels_.emplace(key, channel);
    return channel;
}

}  // namespace media::cataloging
