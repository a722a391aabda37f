#include <medialdb/engine.hpp>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem.hpp>
#include <leveldb/db.h>
#include <leveldb/options.h>

#include <cutl/log_channel.hpp>

#include "background_work.hpp"

namespace media::ldb {

namespace {

namespace fs = boost::filesystem;
using cutl::log_level;

// A decimal number that fits in 64 bits, as leveldb writes its file numbers.
bool is_file_number(std::string_view digits)
{
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    return true;
}

// The names leveldb gives its own files; only these are deleted on a drop.
bool is_leveldb_file(std::string_view name)
{
    if (name == "CURRENT" || name == "LOCK" || name == "LOG" || name == "LOG.old") return true;
    constexpr std::string_view manifest = "MANIFEST-";
    if (name.starts_with(manifest)) return is_file_number(name.substr(manifest.size()));
    for (const std::string_view suffix : {".log", ".sst", ".ldb", ".dbtmp"}) {
        if (name.size() > suffix.size() && name.ends_with(suffix))
            return is_file_number(name.substr(0, name.size() - suffix.size()));
    }
    return false;
}

bool still_there(const fs::path& path)
{
    boost::system::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_not_found;
}

// Deletes leveldb's files in folder through leveldb itself and counts what
// happened to everything found below it. Subfolders are never entered for
// deletion: leveldb keeps nothing in them.
cataloging::cleanup_counts destroy_folder(const std::string& folder, const std::shared_ptr<cutl::log_channel>& log)
{
    cataloging::cleanup_counts counts;
    const fs::path root(folder);
    boost::system::error_code ec;
    if (!fs::is_directory(fs::status(root, ec))) {
        CUTL_LOG(log, log_level::error) << "dir does not exists:" << root;
        return counts;
    }

    std::vector<fs::path> own_files;
    try {
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            const fs::path& path = it->path();
            const fs::file_status status = fs::status(path, ec);
            if (fs::is_regular_file(status)) {
                ++counts.files_total;
                if (it.depth() == 0 && is_leveldb_file(path.filename().string())) {
                    own_files.push_back(path);
                } else {
                    CUTL_LOG(log, log_level::warning) << "omitted:" << path.filename();
                    ++counts.files_omitted;
                }
            } else if (fs::is_directory(status)) {
                ++counts.folders_total;
                ++counts.folders_omitted;
                CUTL_LOG(log, log_level::warning) << "omitted:" << path.filename();
            }
        }
    } catch (const std::exception& e) {
        CUTL_LOG(log, log_level::error) << e.what();
        CUTL_LOG(log, log_level::error) << "cannot remove:" << root;
        return counts;
    }

    const leveldb::Status status =
        detail::call_storage([&folder] { return leveldb::DestroyDB(folder, leveldb::Options()); });
    if (!status.ok()) CUTL_LOG(log, log_level::error) << "leveldb destroy failed " << status.ToString();

    for (const auto& path : own_files) {
        if (still_there(path)) {
            ++counts.files_failed;
            CUTL_LOG(log, log_level::error) << "cannot remove:" << path;
        } else {
            ++counts.files_removed;
            CUTL_LOG(log, log_level::info) << "deleted:" << path;
        }
    }

    // leveldb removes the folder when it is empty and is silent otherwise;
    // one more try tells why it stays. Counted like every other entry: a
    // folder that still holds what was left is left in place, not failed.
    ++counts.folders_total;
    boost::system::error_code why;
    const bool stays = still_there(root) && !fs::remove(root, why) && still_there(root);
    // A folder that cannot be listed is not known to hold anything: failed.
    boost::system::error_code unread;
    const bool holds_entries = stays && !fs::is_empty(root, unread) && !unread;
    if (holds_entries) {
        ++counts.folders_omitted;
        CUTL_LOG(log, log_level::warning) << "omitted:" << root;
    } else if (stays) {
        ++counts.folders_failed;
        if (why) CUTL_LOG(log, log_level::error) << why.message();
        CUTL_LOG(log, log_level::error) << "cannot remove:" << root;
    } else {
        ++counts.folders_removed;
        CUTL_LOG(log, log_level::info) << "deleted:" << root;
    }
    return counts;
}

}  // namespace

cataloging::cleanup_counts engine::drop(const std::string& dbid)
{
    const auto db = find(dbid);
    if (!db) throw std::invalid_argument("dbid");
    // Kept past the close so that the deletion is logged on the database's
    // channel; it goes when the drop ends.
    const std::shared_ptr<cutl::log_channel> log = db->log();
    bool pending = false;
    db->close(std::chrono::seconds(20), pending);
    return destroy_folder(db->folder(), log);
}

}  // namespace media::ldb
