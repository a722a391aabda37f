/*
 * Keeps the collections built from catalogs, with their documents and composed tiles, so that
 * repeated requests need no new build. A request goes through the process-wide instance to an
 * entry found by catalog id and key, which serves only while its revision counters equal the
 * catalog's. Otherwise one caller builds outside the lock, and requests for the same revisions
 * wait on its shared future. Tiles of all collections share one byte budget, and a collection's
 * tiles are accepted only between its open and its drop. The cache's mutex may be held while the
 * tile store takes its own, so the store must never call back into the cache.
 */
#include <mediacat/tile_cache.hpp>

#include <future>
#include <list>
#include <set>
#include <tuple>

#include <mediacat/catalog_base.hpp>
#include <mediacat/collection_builder.hpp>

namespace media::tiling {

// The composed tiles of every kept collection, by collection id and tile,
// within one budget of bytes.
class composed_tiles {
public:
    explicit composed_tiles(std::uint64_t budget) : budget_(budget) {}

    // The collection's tiles may be kept from now on.
    void open(std::uint64_t collection)
    {
        std::lock_guard lock(mutex_);
        open_.insert(collection);
    }

    // Drops the collection's tiles, and keeps none of it after.
    void drop(std::uint64_t collection)
    {
        std::lock_guard lock(mutex_);
        // Tiles are accepted only for open collections, so one that is not open has none to
        // remove. This also makes a second drop harmless, as when the destructor follows an
        // explicit one.
        if (open_.erase(collection) == 0) return;
        // Keys sort by collection first, and zeros are the smallest level, column and row, so the
        // collection's tiles form one run starting here.
        const auto first = tiles_.lower_bound(key_type{collection, 0, 0, 0});
        auto last = first;
        while (last != tiles_.end() && std::get<0>(last->first) == collection) {
            forget(last->second);
            ++last;
        }
        tiles_.erase(first, last);
    }

    std::shared_ptr<const std::string> find(std::uint64_t collection, const tile_key& key)
    {
        std::lock_guard lock(mutex_);
        const auto found = tiles_.find(key_of(collection, key));
        if (found == tiles_.end()) return nullptr;
        // Splicing moves the list node without invalidating its iterator, so the one stored in the
        // map entry stays good.
        uses_.splice(uses_.begin(), uses_, found->second.use);
        return found->second.bytes;
    }

    // Silently declines what it cannot keep, so a caller must not count on finding the tile
    // afterwards.
    void keep(std::uint64_t collection, const tile_key& key, std::shared_ptr<const std::string> bytes)
    {
        const std::uint64_t size = bytes->size();
        std::lock_guard lock(mutex_);
        // A tile larger than the whole budget would evict everything and still not fit. A tile
        // finished after its collection was dropped must stay out too, as no later drop would
        // remove it.
        if (size > budget_ || open_.count(collection) == 0) return;
        const key_type k = key_of(collection, key);
        // The first copy stays; a second would count its bytes twice and put the key in the use
        // list twice.
        if (tiles_.count(k) != 0) return;
        // Evicts from the least recently used end until the new tile fits. With a budget of 100,
        // 90 bytes held and a tile of 30, it goes on until at most 70 are left.
        while (bytes_ + size > budget_ && !uses_.empty()) {
            const auto oldest = tiles_.find(uses_.back());
            forget(oldest->second);
            tiles_.erase(oldest);
        }
        uses_.push_front(k);
        tiles_.emplace(k, node{std::move(bytes), uses_.begin()});
        bytes_ += size;
    }

    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return tiles_.size();
    }

    std::uint64_t bytes() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    using key_type = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    // The bytes are shared, so a tile already handed out outlives its eviction. The iterator lets
    // a lookup move the key to the front without searching the list.
    struct node {
        std::shared_ptr<const std::string> bytes;
        std::list<key_type>::iterator use;
    };

    // The canvas repeats beyond its 2^level columns and rows: one entry
    // serves every name of a tile.
    static key_type key_of(std::uint64_t collection, const tile_key& key)
    {
        // At level 3 the mask is 7, so column 9 becomes column 1. Shifting a 32-bit value by 32 or
        // more is undefined, hence the separate case, which keeps every bit.
        const std::uint32_t mask = key.level >= 32 ? ~0u : (1u << key.level) - 1;
        return {collection, key.level, key.column & mask, key.row & mask};
    }

    // Undoes the byte count and the use entry only. The caller holds the mutex and erases the map
    // entry itself, which keeps its iterators valid while drop walks the range.
    void forget(const node& n)
    {
        bytes_ -= n.bytes->size();
        uses_.erase(n.use);
    }

    const std::uint64_t budget_;
    mutable std::mutex mutex_;
    // The sum of the tiles' own sizes; keys and container nodes are not counted against the
    // budget.
    std::uint64_t bytes_ = 0;
    std::set<std::uint64_t> open_;
    std::map<key_type, node> tiles_;
    std::list<key_type> uses_;  // the most recently asked for first
};

cached_collection::cached_collection(std::shared_ptr<pivot::collection> items, std::shared_ptr<composed_tiles> tiles,
                                     std::uint64_t id)
    : items_(std::move(items)), tiles_(std::move(tiles)), id_(id)
{
}

// Runs when the last holder lets go, which may be a request still using a collection the cache has
// already replaced.
cached_collection::~cached_collection() { tiles_->drop(id_); }

std::shared_ptr<const std::string> cached_collection::document(int kind,
                                                               const std::function<bool(std::string&)>& make)
{
    {
        std::lock_guard<std::mutex> lock(documents_mutex_);
        if (const auto found = documents_.find(kind); found != documents_.end()) return found->second;
    }
    // Made outside the lock: two first requests may both make it, and the
    // first to finish is the one kept.
    auto made = std::make_shared<std::string>();
    // A failure is not remembered: the next request for this kind calls make again.
    if (!make(*made)) return nullptr;
    std::lock_guard<std::mutex> lock(documents_mutex_);
    return documents_.emplace(kind, std::move(made)).first->second;
}

// Only looks; unlike document, it never makes the text, and returns null when there is none.
std::shared_ptr<const std::string> cached_collection::kept_document(int kind)
{
    std::lock_guard<std::mutex> lock(documents_mutex_);
    const auto found = documents_.find(kind);
    return found == documents_.end() ? nullptr : found->second;
}

std::shared_ptr<const std::string> cached_collection::find_tile(const tile_key& key) const
{
    return tiles_->find(id_, key);
}

void cached_collection::keep_tile(const tile_key& key, std::string bytes)
{
    tiles_->keep(id_, key, std::make_shared<const std::string>(std::move(bytes)));
}

// One build under way, with the revisions it was started for. The promise must be declared before
// the future, which is initialised from it.
struct cache::build {
    build(std::uint64_t items, std::uint64_t selection) : items_revision(items), selection_revision(selection) {}

    const std::uint64_t items_revision;
    const std::uint64_t selection_revision;
    std::promise<std::shared_ptr<cached_collection>> done;
    std::shared_future<std::shared_ptr<cached_collection>> result = done.get_future().share();
};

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

// Each collection shares ownership of the tile store, so one still held by a request can outlive
// the cache and drop its tiles safely.
cache::cache(std::shared_ptr<cutl::log_channel> log, std::uint64_t tile_budget)
    : log_(std::move(log)),
      tiles_(std::make_shared<composed_tiles>(tile_budget)),
      sizes_(std::make_unique<media::cataloging::tile_size_records>())
{
}

cache::~cache() = default;

bool cache::create_instance(std::shared_ptr<cutl::log_channel> log)
{
    std::lock_guard<std::mutex> lock(slot_mutex());
    if (!slot()) slot() = std::make_shared<cache>(std::move(log));
    return true;
}

void cache::destroy_instance()
{
    // Declared before the lock, so it is destroyed after it: if this was the last reference, the
    // cache is torn down with the slot's mutex already released.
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
    // The local pointer keeps the cache alive through the call, even if the instance is destroyed
    // meanwhile.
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

// Never starts a build or waits for one. A stale entry gives null but stays in place until a later
// build replaces it or it is removed.
std::shared_ptr<cached_collection> cache::kept(const media::cataloging::catalog_base& owner, int key) const
{
    if (key != selection) key = all_items;
    std::lock_guard lock(mutex_);
    const auto catalog = entries_.find(owner.catid());
    if (catalog == entries_.end()) return nullptr;
    const auto found = catalog->second.find(key);
    if (found == catalog->second.end()) return nullptr;
    const entry& s = found->second;
    // Changes of the selection matter only to the selection's own collection; the other key
    // compares with 0, the value get stores for it.
    const bool current = s.items_revision == owner.items_revision() &&
                         s.selection_revision == (key == selection ? owner.selection_revision() : 0);
    return current ? s.kept : nullptr;
}

// Returns the kept collection, joins a build for the same revisions, or builds itself. If a build
// for items revision 8 is running when a request sees 9, a second build takes its place in the
// entry; the first still answers its own waiters, but finish does not keep it.
std::shared_ptr<cached_collection> cache::get(const std::shared_ptr<const media::cataloging::catalog_base>& owner,
                                              int key)
{
    if (!owner) return nullptr;
    if (key != selection) key = all_items;
    std::shared_ptr<build> mine;
    std::shared_future<std::shared_ptr<cached_collection>> theirs;
    {
        std::lock_guard lock(mutex_);
        // Read before the items: a change during the build leaves the kept
        // collection behind the counters, so the next request builds anew.
        const std::uint64_t items_revision = owner->items_revision();
        const std::uint64_t selection_revision = key == selection ? owner->selection_revision() : 0;
        // Creates the entry if there is none, so that others can find the build; finish removes it
        // again if nothing ends up kept.
        entry& s = entries_[owner->catid()][key];
        if (s.kept && s.items_revision == items_revision && s.selection_revision == selection_revision)
            return s.kept;
        if (s.building && s.building->items_revision == items_revision &&
            s.building->selection_revision == selection_revision) {
            theirs = s.building->result;
        } else {
            mine = std::make_shared<build>(items_revision, selection_revision);
            s.building = mine;
        }
    }
    // Waits without the lock, which the builder needs in finish. If the build failed, its
    // exception is thrown here as well.
    if (!mine) return theirs.get();

    std::shared_ptr<cached_collection> made;
    try {
        media::cataloging::collection_builder builder(owner, sizes_.get());
        made = std::make_shared<cached_collection>(
            builder.build(key == selection ? owner->get_selection() : owner->all_items()), tiles_, ++next_id_);
    } catch (...) {
        // Before the promise is set, so that a new request starts afresh instead of joining a
        // build that has already failed.
        finish(*owner, key, mine, nullptr);
        mine->done.set_exception(std::current_exception());
        throw;
    }
    // Also before the promise: a waiter woken sooner could offer tiles while the collection is not
    // yet open, and they would be refused.
    finish(*owner, key, mine, made);
    mine->done.set_value(made);
    return made;
}

// Ends a build, with a null collection when it failed. An older kept collection then stays in the
// entry, though its revisions no longer match.
void cache::finish(const media::cataloging::catalog_base& owner, int key, const std::shared_ptr<build>& done,
                   const std::shared_ptr<cached_collection>& made)
{
    std::lock_guard lock(mutex_);
    // A drop, or a change that started a newer build, while this one ran:
    // its collection serves its own requests and is not kept.
    const auto slots = entries_.find(owner.catid());
    if (slots == entries_.end()) return;
    const auto found = slots->second.find(key);
    if (found == slots->second.end() || found->second.building != done) return;
    entry& s = found->second;
    s.building.reset();
    // A closed catalog leaves its repository; its close has dropped (or is
    // about to drop) its entries, and none may come back after that.
    if (made && owner.get_repository()) {
        // Requests may still hold the old collection, so its tiles go now rather than when its
        // last holder does.
        if (s.kept) tiles_->drop(s.kept->id());
        s.kept = made;
        // The revisions read before the build, not the catalog's present ones, which may have
        // moved on and would make old content look current.
        s.items_revision = done->items_revision;
        s.selection_revision = done->selection_revision;
        tiles_->open(made->id());
    }
    if (s.kept) return;
    slots->second.erase(found);
    if (slots->second.empty()) entries_.erase(slots);
}

// The caller holds the mutex and then erases the entries; here only the tiles go. The result tells
// whether anything was kept, so entries with just a build do not count.
bool cache::drop_kept(entry_map& slots)
{
    bool had = false;
    for (auto& [key, s] : slots) {
        if (!s.kept) continue;
        tiles_->drop(s.kept->id());
        had = true;
    }
    return had;
}

void cache::clear_all()
{
    std::lock_guard lock(mutex_);
    for (auto& [catid, slots] : entries_) drop_kept(slots);
    // Builds under way lose their entries too, so finish will not keep their collections.
    entries_.clear();
}

bool cache::remove(const std::string& catid)
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(catid);
    if (found == entries_.end()) return false;
    const bool had = drop_kept(found->second);
    entries_.erase(found);
    return had;
}

bool cache::remove(const std::string& catid, int key)
{
    std::lock_guard lock(mutex_);
    const auto slots = entries_.find(catid);
    if (slots == entries_.end()) return false;
    const auto found = slots->second.find(key);
    if (found == slots->second.end()) return false;
    const bool had = found->second.kept != nullptr;
    if (had) tiles_->drop(found->second.kept->id());
    slots->second.erase(found);
    if (slots->second.empty()) entries_.erase(slots);
    return had;
}

// Counts a kept collection even when its revisions are out of date, but not one still being built.
bool cache::contains(const std::string& catid) const
{
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(catid);
    if (found == entries_.end()) return false;
    for (const auto& [key, s] : found->second)
        if (s.kept) return true;
    return false;
}

std::size_t cache::tile_count() const { return tiles_->count(); }

std::uint64_t cache::tile_bytes() const { return tiles_->bytes(); }

}  // namespace media::tiling
