#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <cutl/encoding.hpp>

namespace media::cataloging {

// Source scheme numbers shared by items, workflow settings and item columns.
enum source_scheme : std::int32_t {
    scheme_none = 0,
    scheme_file = 1,
    scheme_http = 2,
    scheme_https = 3,
    scheme_ftp = 4,
    scheme_sftp = 5,
    scheme_wpd = 6,
};

// The scheme that begins the uri (case-sensitive); 0 for anything else.
std::int32_t classify_source_scheme(std::string_view uri) noexcept;

// How an item relates to its database row.
enum record_state : std::int32_t {
    record_new = 0,      // no row yet: a commit inserts it
    record_changed = 1,  // row exists, item changed since: a commit updates it
    record_stored = 2,   // the row holds the item: a commit skips it
};

// A time kept together with its stored text, so that the two never disagree:
// the text is the ISO extended form ("2024-01-31T23:59:59", six fraction
// digits only when there are microseconds), empty for not-a-date-time.
class stored_time {
public:
    void set(const boost::posix_time::ptime& time);
    void clear() { set(boost::posix_time::ptime(boost::posix_time::not_a_date_time)); }
    const boost::posix_time::ptime& time() const noexcept { return time_; }
    const std::string& text() const noexcept { return text_; }
    bool is_set() const noexcept { return !text_.empty(); }

private:
    boost::posix_time::ptime time_{boost::posix_time::not_a_date_time};
    std::string text_;
};

// The ISO extended text of a time as the catalog stores it.
std::string stored_time_text(const boost::posix_time::ptime& time);

// Indexes of the run values: per-step durations in microseconds that the
// workflows record during a run; never stored.
enum run_value : std::size_t {
    run_scan = 0,
    run_import,
    run_metadata,
    run_thumbnail,
    run_copy,
    run_decode,
    run_preview,
    run_processing,
    run_value_count,
};

// One catalog item: a source file and what the workflows made of it. Every
// field but the scheme, the record state and the run values is a column of
// the "media" table. Change an item only while holding its exclusive lock.
class basic_media_item {
public:
    // A new item (record state 0).
    basic_media_item(std::int32_t id, cutl::dual_string source_volume, std::string uri, std::string uid,
                     cutl::dual_string folder, cutl::dual_string name);
    // An item read from a row with the given state.
    basic_media_item(std::int32_t id, std::int32_t state, cutl::dual_string source_volume, std::string uri,
                     std::string uid, cutl::dual_string folder, cutl::dual_string name);

    void set_commit_time(const boost::posix_time::ptime& time) { commit_time.set(time); }

    const std::int32_t id;
    const std::string uid;  // 32 upper-case hexadecimal digits
    std::int32_t scheme;    // from the uri
    cutl::dual_string source_volume;
    std::string uri;
    cutl::dual_string folder;  // sub-folder in the catalog layout
    cutl::dual_string name;    // base name of the item's files
    std::int32_t state;
    stored_time commit_time;
    std::string status;
    cutl::dual_string source_path;
    cutl::dual_string source_id;
    std::string source_type;
    stored_time source_ftime;
    std::int64_t source_size = 0;
    std::int32_t source_w = 0;
    std::int32_t source_h = 0;

    std::int64_t metadata_size = 0;
    cutl::dual_string metadata_ext;

    std::int64_t thumbnail_size = 0;
    std::int32_t thumbnail_w = 0;
    std::int32_t thumbnail_h = 0;
    cutl::dual_string thumbnail_ext;
    std::int32_t thumbnail_pages = 0;

    std::int64_t preview_size = 0;
    std::int32_t preview_w = 0;
    std::int32_t preview_h = 0;
    cutl::dual_string preview_ext;
    std::int32_t preview_pages = 0;

    std::int64_t original_size = 0;
    std::int32_t original_w = 0;
    std::int32_t original_h = 0;
    cutl::dual_string original_ext;
    std::int32_t original_pages = 0;

    std::int64_t tile_size = 0;
    cutl::dual_string tile_ext;

    stored_time capture_time;
    std::int32_t orientation = 0;
    std::string location;
    std::int32_t pages = 0;

    std::array<std::int64_t, run_value_count> run_values{};

    // The optimized renders made for the item, each as its path relative to
    // the catalog folder ("render/minor/1920x1080/a/7.jpg", as the optimize
    // output reports it), the one made last at the end. Kept as "render" rows
    // of the "properties" table, so that a drop knows them for the catalog's
    // own files.
    std::vector<std::string> renders;

    // Records a render once it is written (a path recorded already moves to
    // the end, not added twice); an item whose renders change becomes
    // changed, so that its next commit writes it.
    void record_render(const std::string& relative_path);
};

using media_item_ptr = std::shared_ptr<basic_media_item>;

// A numbered group of items that one workflow batch processes and one commit
// writes in one transaction.
struct item_batch {
    item_batch(std::uint32_t number, std::uint64_t capacity) : number(number), capacity(capacity)
    {
        items.reserve(static_cast<std::size_t>(capacity));
    }
    bool full() const noexcept { return items.size() >= capacity; }
    // Tells on_saved, once, how the batch's commit ended.
    void saved(const std::string& error)
    {
        if (const auto told = std::exchange(on_saved, nullptr)) told(error);
    }

    std::uint32_t number;
    std::uint64_t capacity;
    std::vector<media_item_ptr> items;
    // Called by whoever writes the batch once its commit has ended, with an
    // empty text when its items are kept (in the database, or in memory for a
    // catalog that keeps none), else why they are not. Not under any lock of
    // the catalog's.
    std::function<void(const std::string& error)> on_saved;
};

}  // namespace media::cataloging
