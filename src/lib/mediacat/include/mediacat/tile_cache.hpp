#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <mediacat/lock_order.hpp>
#include <tiling/pivot.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {
class catalog_base;
}

// The built collections of the open catalogs: at most two per catalog, all
// its items (key 0) and its selection (key 1). A collection is served only
// while the catalog's items (and, for the selection, the selection) are as
// they were when it was built; otherwise it is built again. The catalogs
// make, clear and release the cache; the commands drop what they change.
namespace media::tiling {

class cache {
public:
    static constexpr int all_items = 0;
    static constexpr int selection = 1;

    explicit cache(std::shared_ptr<cutl::log_channel> log) : log_(std::move(log)) {}
    virtual ~cache() = default;

    // Makes the process-wide cache once; true (its status is 0).
    static bool create_instance(std::shared_ptr<cutl::log_channel> log);
    static void destroy_instance();
    static std::shared_ptr<cache> instance();

    // On the process-wide cache, nothing without one: drop every entry, or
    // the catalog's (true when it had one).
    static void clear();
    static bool remove_catalog(const media::cataloging::catalog_base& owner);
    // True when that collection was kept.
    static bool remove_collection(const media::cataloging::catalog_base& owner, int key);

    // The catalog's collection of the key (1 the selection, any other all
    // items), built on a miss under the cache's lock, which each item's
    // shared lock is taken inside. Empty for a null catalog. A catalog that
    // closed meanwhile gets its collection but none is kept for it.
    std::shared_ptr<pivot::collection> get_collection(const std::shared_ptr<const media::cataloging::catalog_base>& owner,
                                                      int key);

    void clear_all();
    bool remove(const std::string& catid);
    bool remove(const std::string& catid, int key);
    bool contains(const std::string& catid) const;

private:
    struct entry {
        std::shared_ptr<pivot::collection> items;
        std::uint64_t items_revision = 0;
        std::uint64_t selection_revision = 0;
    };

    std::shared_ptr<cutl::log_channel> log_;
    // Held while a collection is built from a catalog's selection, items and
    // item locks, which all come after it (lock_order.hpp).
    mutable media::cataloging::ranked_mutex<media::cataloging::lock_rank::tile_cache> mutex_;
    std::map<std::string, std::map<int, entry>> entries_;
};

}  // namespace media::tiling
