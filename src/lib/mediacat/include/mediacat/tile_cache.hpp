#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace cutl {
class log_channel;
}

namespace media::cataloging {
class catalog_base;
}

// The tile cache of built collections per catalog. The catalogs make, clear
// and release it; the collections issue gives it its collections.
namespace media::tiling {

class cache {
public:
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
    // key 1: the selection collection.
    static void remove_collection(const media::cataloging::catalog_base& owner, int key);

    void clear_all();
    bool remove(const std::string& catid);
    void remove(const std::string& catid, int key);
    // Marks an entry (what the collections issue replaces by collections).
    void touch(const std::string& catid, int key);
    bool contains(const std::string& catid) const;

private:
    std::shared_ptr<cutl::log_channel> log_;
    mutable std::mutex mutex_;
    std::map<std::string, std::map<int, int>> entries_;
};

}  // namespace media::tiling
