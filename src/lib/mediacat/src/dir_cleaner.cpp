/*
 * Deletes from a root folder the entries that a tree of name patterns claims, and keeps the rest.
 * The work has two passes: collect walks the tree without changing it and fills a found_folder
 * plan, then remove_contents deletes by that plan and remove_root takes the root last. An
 * exception in the first pass ends the run before a single deletion, while in the second a refused
 * deletion is logged and counted and the run goes on. Both passes add to one cleanup_counts object
 * owned by dir_cleaner.
 */
#include <mediacat/dir_cleaner.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <cutl/unique_fd.hpp>
#include <mediacat/name_pattern.hpp>
#include <mediacat/task.hpp>

namespace media::cataloging {

namespace {

// Declared ahead because the two types contain each other: the vector in compiled_tree accepts an
// incomplete element type, but compiled_folder holds its tree by value and so must come second.
struct compiled_folder;

struct compiled_tree {
    std::vector<name_pattern> files;
    std::vector<compiled_folder> folders;
};

struct compiled_folder {
    name_pattern pattern;
    compiled_tree contents;
};

// Recurses through the owned tree so that each name_pattern is built once per run, not once per
// name compared. The order of the folder rules is kept, and collect depends on it.
compiled_tree compile(const owned_tree& owned)
{
    compiled_tree tree;
    tree.folders.reserve(owned.folders.size());
    for (const auto& folder : owned.folders) tree.folders.push_back({name_pattern(folder.pattern), compile(folder.contents)});
    tree.files.reserve(owned.file_patterns.size());
    for (const auto& pattern : owned.file_patterns) tree.files.emplace_back(pattern);
    return tree;
}

// An owned folder as the walk found it: what is to be deleted inside it.
struct found_folder {
    std::string name;
    std::string path;
    std::vector<std::string> files;
    std::vector<found_folder> folders;
};

// A path as a log record shows it: in double quotes, with an ampersand before
// each double quote or ampersand inside.
std::string quoted(const std::string& path)
{
    std::string out;
    out.reserve(path.size() + 2);
    out += '"';
    for (const char c : path) {
        // The ampersand goes in before the character, so a"b&c comes out as "a&"b&&c".
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    out += '"';
    return out;
}

// Adds a slash only where one is needed: "/" and "a" give "/a", "/x" and "a" give "/x/a", and an
// empty folder gives the bare name.
std::string join(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string error_text(int code)
{
    cutl::windows::win32_error error(code);
    const char* text = error.text();
    return text ? text : "";
}

class cleaner {
public:
    cleaner(const std::shared_ptr<cutl::log_channel>& log, cleanup_counts& counts) : log_(log), counts_(counts) {}

    // Lists folder (open as fd) by the rules of tree into found.
    void collect(int fd, const compiled_tree& tree, found_folder& found)
    {
        std::vector<std::string> names = list(fd, found.path);
        for (const std::string& name : names) {
            struct stat info {};
            // A link is examined itself, so a link to a folder lands in the else branch and is
            // neither entered nor claimed.
            if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
            const cutl::dual_string text(name);
            if (S_ISDIR(info.st_mode)) {
                ++counts_.folders_total;
                const compiled_folder* rule = nullptr;
                // The first matching rule decides alone. If a name fits rules 0 and 1, only the
                // contents of rule 0 apply inside it, so reordering the rules can change what is
                // deleted.
                for (const auto& folder : tree.folders)
                    if (folder.pattern.matches(text)) {
                        rule = &folder;
                        break;
                    }
                if (!rule) {
                    // An unclaimed folder is not entered: it adds one to the omitted folders, and
                    // what lies inside it appears in no count.
                    omitted(name);
                    ++counts_.folders_omitted;
                    continue;
                }
                found.folders.push_back({name, join(found.path, name), {}, {}});
                // The reference stays valid through the recursion, because the nested call grows
                // child.folders and not found.folders. The next push_back here may move the
                // elements.
                found_folder& child = found.folders.back();
                const cutl::unique_fd child_fd(open_folder(fd, name));
                if (child_fd.get() < 0)
                    throw std::runtime_error("cannot list folder: " + error_text(errno) + ": " + quoted(child.path));
                collect(child_fd.get(), rule->contents, child);
            } else {
                // Links, FIFOs, sockets and devices are never ours.
                ++counts_.files_total;
                const bool owned = S_ISREG(info.st_mode) &&
                                   std::any_of(tree.files.begin(), tree.files.end(),
                                               [&](const name_pattern& p) { return p.matches(text); });
                if (owned) {
                    found.files.push_back(name);
                } else {
                    omitted(name);
                    ++counts_.files_omitted;
                }
            }
        }
    }

    // Deletes what collect found inside folder (open as fd), deepest first.
    void remove_contents(int fd, const found_folder& folder)
    {
        for (auto file = folder.files.rbegin(); file != folder.files.rend(); ++file) {
            const std::string path = join(folder.path, *file);
            // A file that is already gone counts as removed, since the wanted state is reached.
            // Any other error is recorded and the loop goes on.
            if (::unlinkat(fd, file->c_str(), 0) == 0 || errno == ENOENT)
                removed(path, counts_.files_removed);
            else
                failed(path, errno, counts_.files_failed);
        }
        for (auto child = folder.folders.rbegin(); child != folder.folders.rend(); ++child) {
            {
                // Entered again by name, never through a link put there since the walk.
                const cutl::unique_fd child_fd(open_folder(fd, child->name));
                if (child_fd.get() < 0) {
                    settle_unreachable(*child, errno);
                    continue;
                }
                remove_contents(child_fd.get(), *child);
            }
            // Only an empty folder can go. If it held one claimed and one omitted file, the
            // claimed one is removed, this call fails, and the folder adds one to folders_failed.
            if (::unlinkat(fd, child->name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
                removed(child->path, counts_.folders_removed);
            else
                failed(child->path, errno, counts_.folders_failed);
        }
    }

    void remove_root(const std::string& root)
    {
        // collect does not count the root itself, so a full run over a root with one claimed empty
        // folder adds 1 to folders_total but 2 to folders_removed.
        if (::rmdir(root.c_str()) == 0 || errno == ENOENT)
            removed(root, counts_.folders_removed);
        else
            failed(root, errno, counts_.folders_failed);
    }

    void log(cutl::log_level level, const std::string& text) { CUTL_LOG(log_, level) << text; }

private:
    static int open_folder(int parent_fd, const std::string& name)
    {
        return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

    // Names in the folder, sorted; throws when it cannot be read.
    static std::vector<std::string> list(int fd, const std::string& path)
    {
        // closedir closes the descriptor that fdopendir took over, so the stream gets a duplicate
        // and the caller's fd stays open for its later fstatat and openat calls. The duplicate
        // shares the read position, so a second listing through the same fd would begin where this
        // one ended.
        const int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* const dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
        if (!dir) {
            const int code = errno;
            if (list_fd >= 0) ::close(list_fd);
            throw std::runtime_error("cannot list folder: " + error_text(code) + ": " + quoted(path));
        }
        std::vector<std::string> names;
        for (;;) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it is cleared before each call.
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) break;
            if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
            names.emplace_back(e->d_name);
        }
        const int code = errno;
        ::closedir(dir);
        if (code != 0) throw std::runtime_error("cannot list folder: " + error_text(code) + ": " + quoted(path));
        std::sort(names.begin(), names.end());
        return names;
    }

    // An owned folder that cannot be entered for its deletion: gone (all of
    // it counts as removed) or refused (all of it failed).
    void settle_unreachable(const found_folder& folder, int code)
    {
        for (const auto& file : folder.files) {
            const std::string path = join(folder.path, file);
            if (code == ENOENT)
                removed(path, counts_.files_removed);
            else
                failed(path, code, counts_.files_failed);
        }
        // Passes the code down so that the whole subtree settles the same way: with ENOENT, a
        // folder with two files and one empty sub-folder adds 2 to files_removed and 2 to
        // folders_removed.
        for (const auto& child : folder.folders) settle_unreachable(child, code);
        if (code == ENOENT)
            removed(folder.path, counts_.folders_removed);
        else
            failed(folder.path, code, counts_.folders_failed);
    }

    void omitted(const std::string& name) { CUTL_LOG(log_, cutl::log_level::warning) << "omitted:" << quoted(name); }

    void removed(const std::string& path, std::int32_t& counter)
    {
        ++counter;
        CUTL_LOG(log_, cutl::log_level::info) << "deleted:" << quoted(path);
    }

    void failed(const std::string& path, int code, std::int32_t& counter)
    {
        ++counter;
        const std::string text = error_text(code);
        if (!text.empty()) CUTL_LOG(log_, cutl::log_level::error) << text;
        CUTL_LOG(log_, cutl::log_level::error) << "cannot remove:" << quoted(path);
    }

    const std::shared_ptr<cutl::log_channel>& log_;
    cleanup_counts& counts_;
};

}  // namespace

cleanup_counts dir_cleaner(const std::shared_ptr<cutl::log_channel>& channel, const std::string& root,
                           const owned_tree& owned)
{
    cleanup_counts counts;
    cleaner c(channel, counts);

    // The root itself is not followed either: a link in its place is not the folder the caller owns.
    const cutl::unique_fd root_fd(
        root.empty() ? -1 : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_fd.get() < 0) {
        c.log(cutl::log_level::error, "dir does not exists:" + quoted(root));
        return counts;
    }

    const compiled_tree tree = compile(owned);

    found_folder found{"", root, {}, {}};
    try {
        c.collect(root_fd.get(), tree, found);
    } catch (...) {
        // Without the whole picture nothing is deleted.
        const std::string text = current_exception_text();
        if (!text.empty()) c.log(cutl::log_level::error, text);
        c.log(cutl::log_level::error, "cannot remove:" + quoted(root));
        // Totals and omissions counted up to the exception are returned; the removed and failed
        // counters are untouched.
        return counts;
    }
    c.remove_contents(root_fd.get(), found);
    c.remove_root(root);
    return counts;
}

}  // namespace media::cataloging
