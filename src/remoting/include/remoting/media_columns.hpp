#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <mediacat/catalog.hpp>
#include <mediacat/media_item.hpp>

namespace media::remoting {

// The column names of an item row, in table order.
#define ZANDOR_MEDIA_COLUMNS(X)                                                                                 \
    X(id, "id") X(uid, "uid") X(uri, "uri") X(folder, "folder") X(name, "name") X(status, "status")           \
    X(s_sch, "s_sch") X(s_vol, "s_vol") X(s_id, "s_id") X(s_path, "s_path") X(s_type, "s_type")               \
    X(s_size, "s_size") X(s_time, "s_time") X(s_w, "s_w") X(s_h, "s_h") X(t_size, "t_size") X(t_ext, "t_ext") \
    X(t_w, "t_w") X(t_h, "t_h") X(t_pgs, "t_pgs") X(m_size, "m_size") X(m_ext, "m_ext") X(capture, "capture") \
    X(orient, "orient") X(o_size, "o_size") X(o_ext, "o_ext") X(o_w, "o_w") X(o_h, "o_h") X(o_pgs, "o_pgs")    \
    X(p_size, "p_size") X(p_ext, "p_ext") X(p_w, "p_w") X(p_h, "p_h") X(p_pgs, "p_pgs") X(z_size, "z_size")    \
    X(z_ext, "z_ext") X(loc, "loc") X(pages, "pages")

// The column names of an item statistics row, in table order.
#define ZANDOR_STATS_COLUMNS(X)                                                                                 \
    X(id, "id") X(uid, "uid") X(scan_t, "scan_t") X(import_t, "import_t") X(meta_t, "meta_t")                  \
    X(thumb_t, "thumb_t") X(copy_t, "copy_t") X(decode_t, "decode_t") X(preview_t, "preview_t")                \
    X(proc_t, "proc_t")

class row_converter;

// The item row vocabulary; one process-wide table, read-only once made.
class media_columns {
public:
#define ZANDOR_COLUMN_MEMBER(member, text) const std::string member = text;
    ZANDOR_MEDIA_COLUMNS(ZANDOR_COLUMN_MEMBER)
#undef ZANDOR_COLUMN_MEMBER

    // Every column but "uri" (37 members), read under the item's shared lock.
    static void item_to_properties(const row_converter& converter, const media::cataloging::media_item_ptr& item,
                                   nlohmann::json& row);
};

// The statistics row vocabulary; one process-wide table, read-only once made.
class stats_columns {
public:
#define ZANDOR_COLUMN_MEMBER(member, text) const std::string member = text;
    ZANDOR_STATS_COLUMNS(ZANDOR_COLUMN_MEMBER)
#undef ZANDOR_COLUMN_MEMBER

    // The id, the uid and the eight step durations in whole milliseconds;
    // no item lock is taken.
    static void stats_to_properties(const row_converter& converter, const media::cataloging::media_item_ptr& item,
                                    nlohmann::json& row);
};

// Makes both tables (replacing earlier ones); the start-up's call.
void create_column_tables();
// Drops both tables; the shutdown's call.
void release_column_tables();
std::shared_ptr<const media_columns> media_columns_instance();
std::shared_ptr<const stats_columns> stats_columns_instance();

// What the row writers need for one command call: the catalog whose items
// they write (its item locks) and the two tables, made when missing so that a
// row never loses its names.
class row_converter {
public:
    explicit row_converter(media::cataloging::catalog_ptr catalog);

    const media::cataloging::catalog_ptr& catalog() const noexcept { return catalog_; }
    const media_columns& media() const noexcept { return *media_; }
    const stats_columns& stats() const noexcept { return *stats_; }

private:
    media::cataloging::catalog_ptr catalog_;
    std::shared_ptr<const media_columns> media_;
    std::shared_ptr<const stats_columns> stats_;
};

// A row writer: converter, item, the empty object to fill.
using row_function = void (*)(const row_converter&, const media::cataloging::media_item_ptr&, nlohmann::json&);

// The scheme text of an item row: "file:" for 1 and so on; empty for any
// other number.
const char* scheme_text(std::int32_t scheme) noexcept;

}  // namespace media::remoting
