#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <cutl/unique_fd.hpp>

namespace media::cataloging {

// One folder read whole before any of its entries is handled, so that at
// most one listing is open however deep a walk goes. The names ("." and ".."
// left out) come sorted by name; the folder itself stays open for looking
// its entries up.
struct folder_listing {
    struct entry {
        std::string name;
        unsigned char type;  // as the listing gave it (DT_*)
    };

    cutl::unique_fd folder;
    std::vector<entry> entries;
};

enum class listing_result { listed, failed, cancelled };

// Opens and lists the folder; with no_follow a link in its place is not
// followed. failed leaves errno as the failing call set it; cancelled when
// `cancelled` answered true between entries.
listing_result read_folder(const std::string& folder, bool no_follow, const std::function<bool()>& cancelled,
                           folder_listing& out);

// What a walk makes of an entry: a folder (never a link to one), a file (a
// regular file, or a link to one), or something it passes by (FIFOs,
// sockets, devices, dangling links).
enum class entry_kind { folder, file, other };

// The entry's kind, asking the file system only when the listing did not
// tell; have_info says whether info was filled on the way (for a link, with
// the file it leads to).
entry_kind classify_entry(int folder_fd, const folder_listing::entry& e, struct stat& info, bool& have_info);

// folder + "/" + name, without doubling a trailing slash.
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace media::cataloging
