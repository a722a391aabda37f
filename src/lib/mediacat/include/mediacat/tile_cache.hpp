#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <mediacat/lock_order.hpp>
#include <tiling/pivot.hpp>
#include <tiling/tile_file.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {
class catalog_base;
class tile_size_records;
}  // namespace media::cataloging

// The built collections of the open catalogs: at most two per catalog, all
// its items (key 0) and its selection (key 1). A collection is served only
// while the catalog's items (and, for the selection, the selection) are as
// they were when it was built; otherwise it is built again. The catalogs
// make, clear and release the cache; the commands drop what they change.
//
// With each collection the cache keeps what its requests made of it, its
// documents and its composed canvas tiles, so that a request for them costs
// no work over every item again; they go when the collection goes.
namespace media::tiling {

class composed_tiles;

// One built collection as the cache keeps it. Shared by the requests that
// hold it; safe for any threads.
class cached_collection {
public:
    // The documents made from it, by kind.
    static constexpr int cxml_document = 0;
    static constexpr int dzc_document = 1;

    cached_collection(std::shared_ptr<pivot::collection> items, std::shared_ptr<composed_tiles> tiles,
                      std::uint64_t id);
    cached_collection(const cached_collection&) = delete;
    cached_collection& operator=(const cached_collection&) = delete;
    ~cached_collection();

    const std::shared_ptr<pivot::collection>& items() const noexcept { return items_; }
    std::uint64_t id() const noexcept { return id_; }

    // The document of the kind: made by `make` when first asked for, the
    // same bytes after that. Empty, and nothing kept, when make fails.
    std::shared_ptr<const std::string> document(int kind, const std::function<bool(std::string&)>& make);
    // The document of the kind made before, or empty.
    std::shared_ptr<const std::string> kept_document(int kind);

    // A canvas tile composed before, or empty. Only the lowest `level` bits
    // of the column and row count, as on the canvas.
    std::shared_ptr<const std::string> find_tile(const tile_key& key) const;
    // Keeps a composed tile while the cache keeps the collection and its
    // budget of tile bytes has room (the least recently asked for go first).
    void keep_tile(const tile_key& key, std::string bytes);

private:
    const std::shared_ptr<pivot::collection> items_;
    const std::shared_ptr<composed_tiles> tiles_;
    const std::uint64_t id_;
    std::mutex documents_mutex_;
    std::map<int, std::shared_ptr<const std::string>> documents_;
};

class cache {
public:
    static constexpr int all_items = 0;
    static constexpr int selection = 1;
    // The composed canvas tiles of every collection together.
    static constexpr std::uint64_t default_tile_budget = std::uint64_t{64} << 20;

    explicit cache(std::shared_ptr<cutl::log_channel> log, std::uint64_t tile_budget = default_tile_budget);
    virtual ~cache();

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
    // items), built on a miss. A build holds no lock of the cache: requests
    // for other collections go on meanwhile, and the requests for the same
    // one wait for that build and share its result (or its exception). The
    // build takes each item's shared lock in turn. Empty for a null catalog.
    // A catalog that closed meanwhile gets its collection but none is kept
    // for it.
    std::shared_ptr<cached_collection> get(const std::shared_ptr<const media::cataloging::catalog_base>& owner,
                                           int key);
    // The collection as get gives it when it is kept, else empty: nothing is
    // built or waited for.
    std::shared_ptr<cached_collection> kept(const media::cataloging::catalog_base& owner, int key) const;

    void clear_all();
    bool remove(const std::string& catid);
    bool remove(const std::string& catid, int key);
    bool contains(const std::string& catid) const;

    // The composed tiles kept now, and their bytes.
    std::size_t tile_count() const;
    std::uint64_t tile_bytes() const;
    // The image sizes of item tile files that the builds have read.
    media::cataloging::tile_size_records& tile_sizes() noexcept { return *sizes_; }

private:
    struct build;
    struct entry {
        std::shared_ptr<cached_collection> kept;
        std::uint64_t items_revision = 0;
        std::uint64_t selection_revision = 0;
        // The build under way, which the entry's next requests of the same
        // revisions wait for.
        std::shared_ptr<build> building;
    };
    using entry_map = std::map<int, entry>;

    // Keeps the build's collection when its entry still waits for that build
    // and the catalog is open; forgets the build either way.
    void finish(const media::cataloging::catalog_base& owner, int key, const std::shared_ptr<build>& done,
                const std::shared_ptr<cached_collection>& made);
    // Drops the kept collections of the entries; true when there was one.
    bool drop_kept(entry_map& entries);

    std::shared_ptr<cutl::log_channel> log_;
    const std::shared_ptr<composed_tiles> tiles_;
    const std::unique_ptr<media::cataloging::tile_size_records> sizes_;
    std::atomic<std::uint64_t> next_id_{0};
    // Held briefly, never across a build: what it guards is looked up and
    // changed under it, and a catalog's locks come after it (lock_order.hpp).
    mutable media::cataloging::ranked_mutex<media::cataloging::lock_rank::tile_cache> mutex_;
    std::map<std::string, entry_map> entries_;
};

}  // namespace media::tiling
