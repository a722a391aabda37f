#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cutl/encoding.hpp>
#include <mediacat/cleanup_counts.hpp>

namespace cutl {
class log_channel;
}

namespace media::cataloging {

struct owned_folder;

// What a caller owns inside one folder: the regular files whose names match
// one of file_patterns, and the sub-folders whose names match one of the
// folder rules, each with what is owned inside it. Patterns are regular
// expressions matched against the whole name, letter case ignored.
struct owned_tree {
    std::vector<cutl::dual_string> file_patterns;
    std::vector<owned_folder> folders;
};

struct owned_folder {
    cutl::dual_string pattern;
    owned_tree contents;
};

// Deletes what owned names under root, then tries to delete root itself.
// Folders that no rule names are neither entered nor touched; files that no
// pattern names stay; symbolic links are never followed nor deleted (so a
// link to a folder elsewhere leaves that folder alone); FIFOs, sockets and
// devices stay. What stays keeps its folders, and the root, from being
// deleted. Every step is logged on channel (may be null).
//
// A root that is missing, not a folder or a link gives all zeros and
// "dir does not exists:". An invalid pattern throws boost::regex_error before
// anything is read or deleted. When an owned folder cannot be listed nothing
// at all is deleted.
cleanup_counts dir_cleaner(const std::shared_ptr<cutl::log_channel>& channel, const std::string& root,
                           const owned_tree& owned);

}  // namespace media::cataloging
