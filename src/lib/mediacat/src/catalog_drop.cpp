#include "catalog_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/repository.hpp>
#include <mediacat/task.hpp>

namespace media::cataloging {

namespace detail {

namespace {

int open_folder(int parent_fd, const std::string& name)
{
    return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

catalog_folder::catalog_folder(const std::string& root)
    : root_(root), root_fd_(root.empty() ? -1 : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
{
}

std::vector<std::string> catalog_folder::names_below(const std::string& path) const
{
    std::vector<std::string> names;
    const std::string prefix = root_.ends_with('/') ? root_ : root_ + "/";
    if (!path.starts_with(prefix)) return names;
    for (std::size_t begin = prefix.size(); begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(begin, end - begin);
        if (name == "." || name == "..") return {};
        if (!name.empty()) names.push_back(std::move(name));
        begin = end + 1;
    }
    return names;
}

catalog_folder::outcome catalog_folder::fail(int code)
{
    error_ = code;
    return outcome::failed;
}

catalog_folder::outcome catalog_folder::remove(const std::string& path, bool folder)
{
    const std::vector<std::string> names = names_below(path);
    if (names.empty()) return outcome::absent;
    if (!is_open()) return fail(EBADF);

    // The parent folder, entered name by name: a link on the way, or a name
    // that is no folder, means the path is not there.
    int fd = ::fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = open_folder(fd, names[i]);
        const int code = errno;
        ::close(fd);
        if (next < 0) return code == ENOENT || code == ENOTDIR || code == ELOOP ? outcome::absent : fail(code);
        fd = next;
    }
    const cutl::unique_fd parent(fd);

    const std::string& name = names.back();
    struct stat info {};
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? outcome::absent : fail(errno);
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return outcome::kept;
    if (::unlinkat(parent.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return outcome::removed;
    const int code = errno;
    if (code == ENOENT) return outcome::absent;
    if (folder && (code == ENOTEMPTY || code == EEXIST)) return outcome::kept;
    return fail(code);
}

catalog_folder::outcome catalog_folder::remove_file(const std::string& path)
{
    return remove(path, false);
}

catalog_folder::outcome catalog_folder::remove_folder(const std::string& path)
{
    return remove(path, true);
}

catalog_folder::outcome catalog_folder::remove_root()
{
    if (::rmdir(root_.c_str()) == 0) return outcome::removed;
    const int code = errno;
    if (code == ENOENT) return outcome::absent;
    if (code == ENOTEMPTY || code == EEXIST) return outcome::kept;
    return fail(code);
}

}  // namespace detail

namespace {

using detail::catalog_folder;

// A path as a log record shows it: in double quotes, with an ampersand before
// each double quote or ampersand inside.
std::string quoted(const std::string& path)
{
    std::string out;
    out.reserve(path.size() + 2);
    out += '"';
    for (const char c : path) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    out += '"';
    return out;
}

// Counts and logs what became of each file and folder.
class tally {
public:
    tally(const std::shared_ptr<cutl::log_channel>& log, const catalog_folder& folder, cleanup_counts& counts)
        : log_(log), folder_(folder), counts_(counts)
    {
    }

    void file(const std::string& path, catalog_folder::outcome what)
    {
        if (what == catalog_folder::outcome::absent) return;
        ++counts_.files_total;
        note(path, what, counts_.files_removed, counts_.files_omitted, counts_.files_failed, cutl::log_level::warning);
    }

    void folder(const std::string& path, catalog_folder::outcome what, bool root = false)
    {
        if (what == catalog_folder::outcome::absent) return;
        if (!root) ++counts_.folders_total;
        note(path, what, counts_.folders_removed, counts_.folders_omitted, counts_.folders_failed,
             cutl::log_level::info);
    }

private:
    void note(const std::string& path, catalog_folder::outcome what, std::int32_t& removed, std::int32_t& omitted,
              std::int32_t& failed, cutl::log_level kept_level)
    {
        switch (what) {
        case catalog_folder::outcome::removed:
            ++removed;
            CUTL_LOG(log_, cutl::log_level::info) << "deleted:" << quoted(path);
            break;
        case catalog_folder::outcome::kept:
            ++omitted;
            CUTL_LOG(log_, kept_level) << "omitted:" << quoted(path);
            break;
        case catalog_folder::outcome::failed: {
            ++failed;
            cutl::windows::win32_error error(folder_.error());
            CUTL_LOG(log_, cutl::log_level::error) << error.text();
            CUTL_LOG(log_, cutl::log_level::error) << "cannot remove:" << quoted(path);
            break;
        }
        case catalog_folder::outcome::absent:
            break;
        }
    }

    const std::shared_ptr<cutl::log_channel>& log_;
    const catalog_folder& folder_;
    cleanup_counts& counts_;
};

// Every folder between root and path, path's own folder included.
void add_folders_above(const std::string& root, const std::string& path, std::set<std::string>& folders)
{
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > root.size();
         slash = path.rfind('/', slash - 1))
        folders.insert(path.substr(0, slash));
}

}  // namespace

cleanup_counts drop_catalog_files(const std::shared_ptr<const catalog_base>& catalog,
                                  const std::shared_ptr<cutl::log_channel>& log)
{
    cleanup_counts counts;
    const std::string& root = catalog->root().narrow;
    catalog_folder folder(root);
    if (!folder.is_open()) {
        CUTL_LOG(log, cutl::log_level::error) << "dir does not exists:" << quoted(root);
        return counts;
    }
    std::unique_ptr<path_resolver> resolver;
    make_path_resolver(catalog, resolver);
    const std::string database = resolver->database_path().narrow;

    // Only a database of this service's says what the catalog made; another
    // program's file there is neither read nor deleted.
    bool own_database = false;
    std::vector<media_item_ptr> items;
    try {
        own_database = inspect_database_file(database, log) == database_file::catalog;
        if (own_database) items = read_recorded_items(database, log);
    } catch (...) {
        // Without its records nothing can be told for the catalog's own.
        CUTL_LOG(log, cutl::log_level::error) << current_exception_text();
        CUTL_LOG(log, cutl::log_level::error) << "cannot remove:" << quoted(root);
        return counts;
    }

    tally record(log, folder, counts);
    std::set<std::string> folders;
    for (const auto& item : items) {
        for (const auto& output : recorded_outputs(*resolver, *item)) {
            record.file(output.path.narrow, folder.remove_file(output.path.narrow));
            add_folders_above(root, output.path.narrow, folders);
        }
    }
    // The database last: until it goes, a drop cut short can be run again.
    if (own_database) {
        for (const char* suffix : {"-journal", "-wal", "-shm", ""})
            record.file(database + suffix, folder.remove_file(database + suffix));
    }

    // The layout's kind folders with, in the default layout, their item
    // folders; then the root. Each goes only when nothing is left in it.
    const auto& names = resolver->folder_names();
    for (std::size_t kind = folder_original; kind <= folder_tile; ++kind) {
        const std::string kind_folder = root + "/" + names[kind].narrow;
        folders.insert(kind_folder);
        for (std::uint32_t n = 1; n <= 24; ++n) {
            const std::string& sub = resolver->subfolder(n).narrow;
            if (!sub.empty()) folders.insert(kind_folder + "/" + sub);
        }
    }
    std::vector<std::string> deepest_first(folders.begin(), folders.end());
    std::stable_sort(deepest_first.begin(), deepest_first.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const auto& path : deepest_first) record.folder(path, folder.remove_folder(path));
    record.folder(root, folder.remove_root(), true);
    return counts;
}

}  // namespace media::cataloging
