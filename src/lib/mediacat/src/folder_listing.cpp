/*
 * Lists a folder in name order and sorts its entries into files, folders and others. read_folder
 * leaves the folder's descriptor open in the listing, so that classify_entry can look names up
 * relative to that very folder even if its path changes in between.
 */
#include <mediacat/folder_listing.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace media::cataloging {

std::string join_path(const std::string& folder, const std::string& name)
{
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path = folder;
    // An empty folder counts as the root: "" and "a" give "/a", while "/m/" and "a" give "/m/a"
    // with no second slash.
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

listing_result read_folder(const std::string& folder, bool no_follow, const std::function<bool()>& cancelled,
                           folder_listing& out)
{
    out.entries.clear();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) return listing_result::failed;
    out.folder.reset(fd);
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // the one in out.folder stays open.
    const int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* const dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (!dir) {
        // close may overwrite errno, which the caller can read for the cause.
        const int error = errno;
        if (list_fd >= 0) ::close(list_fd);
        errno = error;
        return listing_result::failed;
    }
    bool stopped = false;
    while (!(stopped = cancelled && cancelled())) {
        const dirent* e = ::readdir(dir);
        if (!e) break;
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        out.entries.push_back(folder_listing::entry{n, e->d_type});
    }
    ::closedir(dir);
    // The entries read before the stop stay in the list, unsorted.
    if (stopped) return listing_result::cancelled;
    std::sort(out.entries.begin(), out.entries.end(),
              [](const folder_listing::entry& a, const folder_listing::entry& b) { return a.name < b.name; });
    return listing_result::listed;
}

entry_kind classify_entry(int folder_fd, const folder_listing::entry& e, struct stat& info, bool& have_info)
{
    have_info = false;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
        if (::fstatat(folder_fd, e.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return entry_kind::other;
        type = IFTODT(info.st_mode);
        have_info = true;
    }
    // For a link, info describes the target and not the link. A link to a folder, or one that
    // leads nowhere, is classed as other.
    if (type == DT_LNK) {
        if (::fstatat(folder_fd, e.name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return entry_kind::other;
        have_info = true;
        return entry_kind::file;
    }
    if (type == DT_DIR) return entry_kind::folder;
    if (type == DT_REG) return entry_kind::file;
    return entry_kind::other;
}

}  // namespace media::cataloging
