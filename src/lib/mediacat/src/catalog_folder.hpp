#pragma once

#include <string>
#include <vector>

#include <cutl/unique_fd.hpp>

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

private:
    // The names of path below the root; empty when it does not lie below it.
    std::vector<std::string> names_below(const std::string& path) const;
    outcome remove(const std::string& path, bool folder);
    outcome fail(int code);

    std::string root_;
    cutl::unique_fd root_fd_;
    int error_ = 0;
};

}  // namespace media::cataloging::detail
