#include "catalog_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <cutl/io/file_streams.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/repository.hpp>
#include <mediacat/task.hpp>
#include <mediacat/exception_text.hpp>

namespace media::cataloging {

namespace detail {

namespace {

int open_folder(int parent_fd, const std::string& name)
{
    return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A link on the way, or a name that is no folder, means the path is not there.
bool not_there(int code) { return code == ENOENT || code == ENOTDIR || code == ELOOP; }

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

int catalog_folder::open_below(const std::vector<std::string>& names, std::size_t count) const
{
    int fd = ::fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
        const int next = open_folder(fd, names[i]);
        const int code = errno;
        ::close(fd);
        if (next < 0) {
            errno = code;
            return -1;
        }
        fd = next;
    }
    return fd;
}

catalog_folder::outcome catalog_folder::remove(const std::string& path, bool folder)
{
    const std::vector<std::string> names = names_below(path);
    if (names.empty()) return outcome::absent;
    if (!is_open()) return fail(EBADF);

    const int fd = open_below(names, names.size() - 1);
    if (fd < 0) return not_there(errno) ? outcome::absent : fail(errno);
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

bool catalog_folder::walk(const std::string& path, const visitor& visit)
{
    if (!is_open()) {
        fail(EBADF);
        return false;
    }
    const std::vector<std::string> names = names_below(path);
    if (names.empty() && path != root_) return true;
    const int fd = open_below(names, names.size());
    if (fd < 0) {
        if (not_there(errno)) return true;
        fail(errno);
        return false;
    }
    return walk_open(fd, path, visit);
}

bool catalog_folder::walk_open(int fd, const std::string& path, const visitor& visit)
{
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        fail(errno);
        ::close(fd);
        return false;
    }
    // Read whole before anything is visited or entered: a visit may remove
    // entries, which a listing still being read may show or pass over. The
    // listing stays open below, one descriptor per level, to reach children.
    std::vector<std::pair<std::string, bool>> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            folder = ::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        entries.emplace_back(name, folder);
        errno = 0;
    }
    bool listed = errno == 0;
    if (!listed) fail(errno);
    for (const auto& [name, folder] : entries) {
        const std::string child = path + "/" + name;
        visit(child, name, folder);
        if (!folder) continue;
        const int sub = open_folder(::dirfd(dir), name);
        if (sub < 0) {
            if (!not_there(errno)) {
                fail(errno);
                listed = false;
            }
            continue;
        }
        if (!walk_open(sub, child, visit)) listed = false;
    }
    ::closedir(dir);
    return listed;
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

// Counts and logs what became of each file and folder, each once: what a
// deletion removed or failed to remove when it is tried, and whatever is
// still there afterwards as omitted (leftovers), unless it failed already.
// The totals are their sums, set by totals().
class tally {
public:
    tally(const std::shared_ptr<cutl::log_channel>& log, const catalog_folder& folder, cleanup_counts& counts)
        : log_(log), folder_(folder), counts_(counts)
    {
    }

    void file(const std::string& path, catalog_folder::outcome what)
    {
        note(path, what, counts_.files_removed, counts_.files_failed);
    }

    void folder(const std::string& path, catalog_folder::outcome what)
    {
        note(path, what, counts_.folders_removed, counts_.folders_failed);
    }

    // An entry that is still there once everything was tried.
    void leftover(const std::string& path, bool folder)
    {
        if (failed_.count(path) != 0) return;
        ++(folder ? counts_.folders_omitted : counts_.files_omitted);
        CUTL_LOG(log_, folder ? cutl::log_level::info : cutl::log_level::warning) << "omitted:" << quoted(path);
    }

    void totals()
    {
        counts_.files_total = counts_.files_removed + counts_.files_failed + counts_.files_omitted;
        counts_.folders_total = counts_.folders_removed + counts_.folders_failed + counts_.folders_omitted;
    }

private:
    void note(const std::string& path, catalog_folder::outcome what, std::int32_t& removed, std::int32_t& failed)
    {
        switch (what) {
        case catalog_folder::outcome::removed:
            ++removed;
            CUTL_LOG(log_, cutl::log_level::info) << "deleted:" << quoted(path);
            break;
        case catalog_folder::outcome::failed: {
            ++failed;
            failed_.insert(path);
            cutl::windows::win32_error error(folder_.error());
            CUTL_LOG(log_, cutl::log_level::error) << error.text();
            CUTL_LOG(log_, cutl::log_level::error) << "cannot remove:" << quoted(path);
            break;
        }
        case catalog_folder::outcome::kept:  // counted with the leftovers
        case catalog_folder::outcome::absent:
            break;
        }
    }

    const std::shared_ptr<cutl::log_channel>& log_;
    const catalog_folder& folder_;
    cleanup_counts& counts_;
    std::set<std::string> failed_;
};

// Every folder between root and path, path's own folder included.
void add_folders_above(const std::string& root, const std::string& path, std::set<std::string>& folders)
{
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > root.size();
         slash = path.rfind('/', slash - 1))
        folders.insert(path.substr(0, slash));
}

// The files below the layout's kind folders whose names have the form of the
// service's temporary files: what a process killed while it wrote left there.
std::set<std::string> find_temporaries(catalog_folder& folder, path_resolver& resolver,
                                       const std::shared_ptr<cutl::log_channel>& log)
{
    std::set<std::string> found;
    const std::string& root = resolver.catalog()->root().narrow;
    const auto& names = resolver.folder_names();
    for (std::size_t kind = folder_original; kind <= folder_tile; ++kind) {
        const std::string kind_folder = root + "/" + names[kind].narrow;
        const bool listed =
            folder.walk(kind_folder, [&](const std::string& path, const std::string& name, bool is_folder) {
                if (!is_folder && cutl::io::windows::unbuffered::is_temporary_name(name)) found.insert(path);
            });
        if (!listed) {
            cutl::windows::win32_error error(folder.error());
            CUTL_LOG(log, cutl::log_level::error) << error.text();
            CUTL_LOG(log, cutl::log_level::error) << "cannot list:" << quoted(kind_folder);
        }
    }
    return found;
}

// The full path of a pending file that lies below one of the layout's kind
// folders, each name a plain one (empty names between slashes dropped);
// empty otherwise: the database, a folder or a path leading out is never a
// batch's file.
std::string pending_path(path_resolver& resolver, const std::string& below)
{
    std::vector<std::string> names;
    for (std::size_t begin = 0; begin <= below.size();) {
        std::size_t end = below.find('/', begin);
        if (end == std::string::npos) end = below.size();
        std::string name = below.substr(begin, end - begin);
        if (name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
        if (!name.empty()) names.push_back(std::move(name));
        begin = end + 1;
    }
    const auto& kinds = resolver.folder_names();
    const auto kind_folder = [&](const std::string& name) {
        for (std::size_t kind = folder_original; kind <= folder_tile; ++kind)
            if (kinds[kind].narrow == name) return true;
        return false;
    };
    if (names.size() < 2 || !kind_folder(names.front())) return {};
    // Joined as the resolver joins, so that it compares with the recorded outputs.
    cutl::dual_string path = resolver.catalog()->root();
    for (const auto& name : names) append_path_element(path, cutl::dual_string(name));
    return path.narrow;
}

}  // namespace

void remove_unfinished_files(const std::shared_ptr<const catalog_base>& catalog, repository& repo,
                             const std::shared_ptr<cutl::log_channel>& log)
{
    try {
        catalog_folder folder(catalog->root().narrow);
        if (!folder.is_open()) return;
        std::unique_ptr<path_resolver> resolver;
        make_path_resolver(catalog, resolver);
        cleanup_counts untold;
        tally record(log, folder, untold);
        for (const auto& path : find_temporaries(folder, *resolver, log)) record.file(path, folder.remove_file(path));

        const std::vector<pending_file> files = repo.pending_files();
        if (files.empty()) return;
        std::vector<std::int64_t> handled;
        for (const auto& file : files) {
            const std::string path = pending_path(*resolver, file.path);
            bool recorded = false;
            media_item_ptr item;
            if (!path.empty() && repo.find_item(file.item_id, item)) {
                const auto outputs = recorded_outputs(*resolver, *item);
                recorded = std::any_of(outputs.begin(), outputs.end(),
                                       [&](const item_output& output) { return output.path.narrow == path; });
            }
            if (!path.empty() && !recorded) {
                const auto outcome = folder.remove_file(path);
                record.file(path, outcome);
                if (outcome == catalog_folder::outcome::failed) continue;
            }
            handled.push_back(file.row);
        }
        repo.forget_pending(handled);
    } catch (...) {
        CUTL_LOG(log, cutl::log_level::error) << current_exception_text();
    }
}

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
    std::vector<pending_file> pending;
    try {
        own_database = inspect_database_file(database, log) == database_file::catalog;
        if (own_database) {
            items = read_recorded_items(database, log);
            pending = read_pending_files(database, log);
        }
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
    // So are the files of batches whose commit never came.
    for (const auto& file : pending) {
        const std::string path = pending_path(*resolver, file.path);
        if (path.empty()) continue;
        record.file(path, folder.remove_file(path));
        add_folders_above(root, path, folders);
    }
    // A temporary file is the service's own, and so are the folders it was
    // made in once nothing else is left there.
    for (const auto& path : find_temporaries(folder, *resolver, log)) {
        record.file(path, folder.remove_file(path));
        add_folders_above(root, path, folders);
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
    record.folder(root, folder.remove_root());

    // Whatever is still there is counted, once, as left in place: the
    // user's files and folders, and the folders that hold them.
    struct stat info {};
    if (::lstat(root.c_str(), &info) == 0) {
        record.leftover(root, true);
        const bool listed = folder.walk(root, [&](const std::string& path, const std::string&, bool is_folder) {
            record.leftover(path, is_folder);
        });
        if (!listed) {
            cutl::windows::win32_error error(folder.error());
            CUTL_LOG(log, cutl::log_level::error) << error.text();
            CUTL_LOG(log, cutl::log_level::error) << "cannot list:" << quoted(root);
        }
    }
    record.totals();
    return counts;
}

}  // namespace media::cataloging
