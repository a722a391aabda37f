/*
 * Turns media items into JSON rows, one kind with the stored fields and one with the processing
 * times. The member names come from two shared tables that create_column_tables publishes and
 * release_column_tables withdraws. A row_converter takes both tables when it is built and keeps
 * them, so a release during its life does not affect it. The two conversion methods read the names
 * through the converter and add members to a row that the caller owns.
 */
#include <remoting/media_columns.hpp>

#include <server/global_ptr.hpp>

namespace media::remoting {

namespace mc = media::cataloging;
using nlohmann::json;

namespace {

global_ptr<const media_columns>& the_media_columns()
{
    // The holder is allocated and not destroyed at exit, so a call made while static objects are
    // being torn down still finds it.
    static auto* holder = new global_ptr<const media_columns>;
    return *holder;
}

global_ptr<const stats_columns>& the_stats_columns()
{
    static auto* holder = new global_ptr<const stats_columns>;
    return *holder;
}

// An unset time becomes a JSON null rather than an empty string, and its member is still present
// in the row.
json time_or_null(const mc::stored_time& time)
{
    return time.is_set() ? json(time.text()) : json(nullptr);
}

// Sizes are kept signed and written unsigned.
json as_unsigned(std::int64_t value)
{
    return json(static_cast<std::uint64_t>(value));
}

// The division drops the remainder: 1999 microseconds give 1 and 999 give 0.
json whole_milliseconds(std::int64_t microseconds)
{
    return json(static_cast<std::uint64_t>(microseconds / 1000));
}

}  // namespace

// The text includes the colon. An unknown scheme gives an empty string and not a null pointer, so
// a caller can build a JSON string from the result unchecked.
const char* scheme_text(std::int32_t scheme) noexcept
{
    switch (scheme) {
    case mc::scheme_file: return "file:";
    case mc::scheme_http: return "http:";
    case mc::scheme_https: return "https:";
    case mc::scheme_ftp: return "ftp:";
    case mc::scheme_sftp: return "sftp:";
    case mc::scheme_wpd: return "wpd:";
    default: return "";
    }
}

void create_column_tables()
{
    the_media_columns().set(std::make_shared<const media_columns>());
    the_stats_columns().set(std::make_shared<const stats_columns>());
}

// Only the global references go. A converter built earlier still holds its tables, and one built
// later makes its own.
void release_column_tables()
{
    the_media_columns().set(nullptr);
    the_stats_columns().set(nullptr);
}

std::shared_ptr<const media_columns> media_columns_instance()
{
    return the_media_columns().get();
}

std::shared_ptr<const stats_columns> stats_columns_instance()
{
    return the_stats_columns().get();
}

row_converter::row_converter(mc::catalog_ptr catalog)
    : catalog_(std::move(catalog)), media_(media_columns_instance()), stats_(stats_columns_instance())
{
    // Outside start-up and shutdown (tests, a late call) the names are the
    // same fixed texts.
    if (!media_) media_ = std::make_shared<const media_columns>();
    // From here on neither pointer is null, which the conversions rely on when they take
    // references to the tables.
    if (!stats_) stats_ = std::make_shared<const stats_columns>();
}

void media_columns::item_to_properties(const row_converter& converter, const mc::media_item_ptr& item, json& row)
{
    if (!item) return;
    mc::locked_record_ptr lock;
    // The lock is held until the function returns, so that the many fields below are read under
    // one lock. A converter without a catalog reads them with no lock.
    if (converter.catalog()) lock = converter.catalog()->lock_item(item, true);
    const mc::basic_media_item& it = *item;
    const media_columns& c = converter.media();

    // emplace keeps a member that is already present, as the object's insert does.
    row.emplace(c.id, static_cast<std::uint64_t>(static_cast<std::uint32_t>(it.id)));
    row.emplace(c.uid, it.uid);
    row.emplace(c.folder, it.folder.narrow);
    row.emplace(c.name, it.name.narrow);
    row.emplace(c.status, it.status);
    row.emplace(c.s_sch, scheme_text(it.scheme));
    row.emplace(c.s_vol, it.source_volume.narrow);
    row.emplace(c.s_id, it.source_id.narrow);
    row.emplace(c.s_path, it.source_path.narrow);
    row.emplace(c.s_type, it.source_type);
    row.emplace(c.s_size, as_unsigned(it.source_size));
    row.emplace(c.s_time, time_or_null(it.source_ftime));
    row.emplace(c.s_w, it.source_w);
    row.emplace(c.s_h, it.source_h);
    row.emplace(c.m_size, as_unsigned(it.metadata_size));
    row.emplace(c.m_ext, it.metadata_ext.narrow);
    row.emplace(c.t_size, as_unsigned(it.thumbnail_size));
    row.emplace(c.t_ext, it.thumbnail_ext.narrow);
    row.emplace(c.t_w, it.thumbnail_w);
    row.emplace(c.t_h, it.thumbnail_h);
    row.emplace(c.t_pgs, it.thumbnail_pages);
    row.emplace(c.p_size, as_unsigned(it.preview_size));
    row.emplace(c.p_ext, it.preview_ext.narrow);
    row.emplace(c.p_w, it.preview_w);
    row.emplace(c.p_h, it.preview_h);
    row.emplace(c.p_pgs, it.preview_pages);
    row.emplace(c.o_size, as_unsigned(it.original_size));
    row.emplace(c.o_ext, it.original_ext.narrow);
    row.emplace(c.o_w, it.original_w);
    row.emplace(c.o_h, it.original_h);
    row.emplace(c.o_pgs, it.original_pages);
    row.emplace(c.z_size, as_unsigned(it.tile_size));
    row.emplace(c.z_ext, it.tile_ext.narrow);
    row.emplace(c.capture, time_or_null(it.capture_time));
    row.emplace(c.orient, it.orientation);
    row.emplace(c.loc, it.location);
    row.emplace(c.pages, it.pages);
}

// The run values are kept in microseconds, indexed by the run constants, and written as whole
// milliseconds. A null item leaves the row as it was.
void stats_columns::stats_to_properties(const row_converter& converter, const mc::media_item_ptr& item, json& row)
{
    if (!item) return;
    const mc::basic_media_item& it = *item;
    const stats_columns& c = converter.stats();
    // Going through 32 bits first keeps a negative id within the unsigned 32-bit range: -1 is
    // written as 4294967295, not as a 64-bit value.
    row.emplace(c.id, static_cast<std::uint64_t>(static_cast<std::uint32_t>(it.id)));
    row.emplace(c.uid, it.uid);
    row.emplace(c.scan_t, whole_milliseconds(it.run_values[mc::run_scan]));
    row.emplace(c.import_t, whole_milliseconds(it.run_values[mc::run_import]));
    row.emplace(c.meta_t, whole_milliseconds(it.run_values[mc::run_metadata]));
    row.emplace(c.thumb_t, whole_milliseconds(it.run_values[mc::run_thumbnail]));
    row.emplace(c.copy_t, whole_milliseconds(it.run_values[mc::run_copy]));
    row.emplace(c.decode_t, whole_milliseconds(it.run_values[mc::run_decode]));
    row.emplace(c.preview_t, whole_milliseconds(it.run_values[mc::run_preview]));
    row.emplace(c.proc_t, whole_milliseconds(it.run_values[mc::run_processing]));
}

}  // namespace media::remoting
