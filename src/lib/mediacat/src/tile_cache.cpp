#include <mediacat/tile_cache.hpp>

#include <mediacat/catalog_base.hpp>
#include <mediacat/collection_builder.hpp>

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

bool cache::remove_collection(const media::cataloging::catalog_base& owner, int key)
{
    const auto c = instance();
    return c && c->remove(owner.catid(), key);
}

std::shared_ptr<pivot::collection> cache::get_collection(
    const std::shared_ptr<const media::cataloging::catalog_base>& owner, int key)
{
    if (!owner) return nullptr;
    if (key != selection) key = all_items;
    std::lock_guard lock(mutex_);
    // Read before the items: a change during the build leaves the kept
    // collection behind the counters, so the next request builds anew.
    const std::uint64_t items_revision = owner->items_revision();
    const std::uint64_t selection_revision = key == selection ? owner->selection_revision() : 0;
    if (const auto found = entries_.find(owner->catid()); found != entries_.end()) {
        if (const auto kept = found->second.find(key); kept != found->second.end()) {
            const entry& e = kept->second;
            if (e.items_revision == items_revision && e.selection_revision == selection_revision) return e.items;
        }
    }

    media::cataloging::collection_builder builder(owner);
    auto built = builder.build(key == selection ? owner->get_selection() : owner->all_items());
    // A closed catalog leaves its repository; its close has dropped (or is
    // about to drop) its entries, and none may come back after that.
    if (owner->get_repository()) entries_[owner->catid()][key] = entry{built, items_revision, selection_revision};
    return built;
}

void cache::clear_all()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool cache::remove(const std::string& catid)
{
    std::lock_guard lock(mutex_);
    return entries_.erase(catid) != 0;
}

bool cache::remove(const std::string& catid, int key)
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(catid);
    return found != entries_.end() && found->second.erase(key) != 0;
}

bool cache::contains(const std::string& catid) const
{
    std::lock_guard lock(mutex_);
    return entries_.count(catid) != 0;
}

}  // namespace media::tiling
