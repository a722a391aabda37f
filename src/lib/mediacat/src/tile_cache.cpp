#include <mediacat/tile_cache.hpp>

#include <mediacat/catalog_base.hpp>

namespace media::tiling {

namespace {

std::mutex& slot_mutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<cache>& slot()
{
    static std::shared_ptr<cache> s;
    return s;
}

}  // namespace

bool cache::create_instance(std::shared_ptr<cutl::log_channel> log)
{
    std::lock_guard<std::mutex> lock(slot_mutex());
    if (!slot()) slot() = std::make_shared<cache>(std::move(log));
    return true;
}

void cache::destroy_instance()
{
    std::shared_ptr<cache> gone;
    std::lock_guard<std::mutex> lock(slot_mutex());
    gone.swap(slot());
}

std::shared_ptr<cache> cache::instance()
{
    std::lock_guard<std::mutex> lock(slot_mutex());
    return slot();
}

void cache::clear()
{
    if (const auto c = instance()) c->clear_all();
}

bool cache::remove_catalog(const media::cataloging::catalog_base& owner)
{
    const auto c = instance();
    return c && c->remove(owner.catid());
}

void cache::remove_collection(const media::cataloging::catalog_base& owner, int key)
{
    if (const auto c = instance()) c->remove(owner.catid(), key);
}

void cache::clear_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

bool cache::remove(const std::string& catid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.erase(catid) != 0;
}

void cache::remove(const std::string& catid, int key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = entries_.find(catid); found != entries_.end()) found->second.erase(key);
}

void cache::touch(const std::string& catid, int key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[catid][key] = 1;
}

bool cache::contains(const std::string& catid) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(catid) != 0;
}

}  // namespace media::tiling
