#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cutl/unique_fd.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging::detail {

// Deletes files and folders below a catalog folder. Each is reached one name
// at a time from the folder itself and never through a link, so that a link
// put among the catalog's folders leads nowhere, and a path that is not below
// the folder is never touched.
class catalog_folder {
public:
    enum class outcome {
        absent,   // nothing there, or only behind a link
        removed,
        kept,     // a file: not a regular file; a folder: it holds something, or is no folder
        failed,   // error() tells why
    };

    // Opens root itself, not a link in its place.
    explicit catalog_folder(const std::string& root);

    bool is_open() const noexcept { return root_fd_.get() >= 0; }
    // The errno of the last failed outcome.
    int error() const noexcept { return error_; }

    // path: a full path below the root, as a path resolver gives it.
    outcome remove_file(const std::string& path);
    // Removes the folder when it is empty.
    outcome remove_folder(const std::string& path);
    // Removes the root when it is empty.
    outcome remove_root();

    // Calls visit for every entry below path (the root, or a full path below
    // it), a folder before what it holds, never through a link: a link is an
    // entry like a file. Nothing is called for a path that is not there.
    // False when a folder could not be listed (error() tells why); the walk
    // goes on with the others.
    using visitor = std::function<void(const std::string& path, const std::string& name, bool folder)>;
    bool walk(const std::string& path, const visitor& visit);

private:
    // The names of path below the root; empty when it does not lie below it.
    std::vector<std::string> names_below(const std::string& path) const;
    // A descriptor of the folder of the first count names, entered name by
    // name from the root; -1 with errno set when one is missing or no folder.
    int open_below(const std::vector<std::string>& names, std::size_t count) const;
    bool walk_open(int fd, const std::string& path, const visitor& visit);
    outcome remove(const std::string& path, bool folder);
    outcome fail(int code);

    std::string root_;
    cutl::unique_fd root_fd_;
    int error_ = 0;
};

}  // namespace media::cataloging::detail

namespace media::cataloging {

class catalog_base;
class repository;

// At the open, before any batch runs, deletes what a process killed while
// it wrote left among the catalog's files, never through a link:
// - the temporary files of the service's own form (the hidden names a file
//   has between its writing and its rename) below the kind folders;
// - the files that batches recorded as pending and no commit settled (the
//   repository's pending files), unless the item's record names the file
//   now: a recorded item that such a batch processed again keeps the files
//   its record names. A record whose path does not lie in one of the
//   layout's kind folders deletes nothing. The records of the files handled
//   are forgotten, those of files that could not be deleted kept for the
//   next open.
// Logged on log; never throws.
void remove_unfinished_files(const std::shared_ptr<const catalog_base>& catalog, repository& repo,
                             const std::shared_ptr<cutl::log_channel>& log);

}  // namespace media::cataloging
