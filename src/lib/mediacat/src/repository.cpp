/*
 * Holds a catalog's items in memory and, when persistent, keeps them in a SQLite file as well.
 * initialize creates or checks the file and loads its rows; lookups are then answered from the
 * list and the two maps, while commit and remove_items write changes back. One mutex guards this
 * state, and the methods ending in _locked expect it to be held. Files are tied to rows through
 * the pending table: pend records their paths, commit clears those of the items it settles, and
 * the rows left over name files whose items were not saved.
 */
#include <mediacat/repository.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cutl/log_channel.hpp>
#include <cutl/windows_helpers.hpp>
#include <mediacat/catalog_base.hpp>
#include <mediacat/media_exception.hpp>

namespace media::cataloging {

namespace {

// Lengths passed to prepare include the terminating zero.
template <std::size_t N>
constexpr std::uint64_t sql_length(const char (&)[N]) noexcept
{
    return N;
}

// read_item takes the columns by position, counted from 1, so uid is 1 and id is 38.
// inspect_database_file also prepares this statement to recognize a catalog, so a column added
// here makes databases without it count as foreign.
const char read_sql[] =
    "SELECT uid,uri,folder,name,status,commit_time,source_volume,source_path,source_id,source_type,source_size,"
    "source_ftime,source_w,source_h,metadata_size,metadata_ext,thumbnail_size,thumbnail_ext,thumbnail_w,thumbnail_h,"
    "thumbnail_pages,preview_size,preview_ext,preview_w,preview_h,preview_pages,original_size,original_ext,original_w,"
    "original_h,original_pages,tile_size,tile_ext,capture_time,orientation,location,pages,id FROM media";

// Has the same 38 columns in the same order as the SELECT, with id last, so that bind_item can
// serve this statement and the UPDATE alike.
const char insert_sql[] =
    "INSERT INTO media (uid,uri,folder,name,status,commit_time,source_volume,source_path,source_id,source_type,"
    "source_size,source_ftime,source_w,source_h,metadata_size,metadata_ext,thumbnail_size,thumbnail_ext,thumbnail_w,"
    "thumbnail_h,thumbnail_pages,preview_size,preview_ext,preview_w,preview_h,preview_pages,original_size,"
    "original_ext,original_w,original_h,original_pages,tile_size,tile_ext,capture_time,orientation,location,pages,id) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The id in the WHERE clause is parameter 38, just as in the INSERT. A new column must go before
// it in both statements.
const char update_sql[] =
    "UPDATE media SET uid=?,uri=?,folder=?,name=?,status=?,commit_time=?,source_volume=?,source_path=?,source_id=?,"
    "source_type=?,source_size=?,source_ftime=?,source_w=?,source_h=?,metadata_size=?,metadata_ext=?,"
    "thumbnail_size=?,thumbnail_ext=?,thumbnail_w=?,thumbnail_h=?,thumbnail_pages=?,preview_size=?,preview_ext=?,"
    "preview_w=?,preview_h=?,preview_pages=?,original_size=?,original_ext=?,original_w=?,original_h=?,"
    "original_pages=?,tile_size=?,tile_ext=?,capture_time=?,orientation=?,location=?,pages=? WHERE id=?";

// Leaves the item's rows in properties alone, as the schema declares no cascade; whoever removes
// an item must run delete_renders_sql too.
const char delete_sql[] = "DELETE FROM media WHERE id=?";

// An item's renders are "render" rows of the properties table.
const char read_renders_sql[] = "SELECT media_id,value FROM properties WHERE name='render' ORDER BY id";
// Renders are inserted in list order and read back by ascending row id, which preserves their
// order; latest_render depends on that.
const char insert_render_sql[] = "INSERT INTO properties (media_id,name,value) VALUES (?,'render',?)";
const char delete_renders_sql[] = "DELETE FROM properties WHERE media_id=? AND name='render'";

const char version_sql[] = "SELECT value FROM metadata WHERE name=?";

// The files that batches may have written before their commit: made with a
// new database, and added to one of an earlier version when it opens.
const char pending_table_sql[] =
    "CREATE TABLE IF NOT EXISTS pending (id INTEGER PRIMARY KEY,batch INTEGER,media_id INTEGER,path TEXT)";
const char insert_pending_sql[] = "INSERT INTO pending (batch,media_id,path) VALUES (?,?,?)";
// The batch number and the item id together select the rows, so settling one batch leaves files
// that another batch recorded for the same item.
const char settle_pending_sql[] = "DELETE FROM pending WHERE batch=? AND media_id=?";
const char read_pending_sql[] = "SELECT id,media_id,path FROM pending ORDER BY id";
const char forget_pending_sql[] = "DELETE FROM pending WHERE id=?";
// No batch of a run has the number 0.
const char set_aside_pending_sql[] = "UPDATE pending SET batch=0";

// Run one by one, in this order, on a new database.
const char* const schema_sql[] = {
    "PRAGMA encoding = \"UTF-8\";",
    "CREATE TABLE metadata (name TEXT PRIMARY KEY,value TEXT)",
    "CREATE TABLE media (id INTEGER PRIMARY KEY,uid TEXT,uri TEXT,folder TEXT,name TEXT,status TEXT,commit_time TEXT,"
    "source_volume TEXT,source_path TEXT,source_id TEXT,source_type TEXT,source_size INTEGER,source_ftime TEXT,"
    "source_w INTEGER,source_h INTEGER,metadata_size INTEGER,metadata_ext TEXT,thumbnail_size INTEGER,"
    "thumbnail_ext TEXT,thumbnail_w INTEGER,thumbnail_h INTEGER,thumbnail_pages INTEGER,preview_size INTEGER,"
    "preview_ext TEXT,preview_w INTEGER,preview_h INTEGER,preview_pages INTEGER,original_size INTEGER,"
    "original_ext TEXT,original_w INTEGER,original_h INTEGER,original_pages INTEGER,tile_size INTEGER,tile_ext TEXT,"
    "capture_time TEXT,orientation INTEGER,location TEXT,pages INTEGER)",
    "CREATE UNIQUE INDEX media_ix_1 on media (uid)",
    "CREATE TABLE properties (id INTEGER PRIMARY KEY,media_id INTEGER,name TEXT,value NONE)",
    "CREATE INDEX properties_ix_1 on properties (media_id)",
    pending_table_sql,
    "INSERT INTO metadata (name,value) VALUES ('schema.version', '6.0')",
};

// Cuts off fractions, so 1999 microseconds give 1. The start must come from the same local clock.
std::int64_t elapsed_ms(const boost::posix_time::ptime& since)
{
    return (boost::posix_time::microsec_clock::local_time() - since).total_microseconds() / 1000;
}

// The media table has a unique index on uid, so an item with a repeated value could not be
// inserted.
std::string new_uid()
{
    char text[cutl::windows::guid_text_size];
    cutl::windows::format_guid(cutl::windows::new_guid(), cutl::windows::guid_style_digits, text, sizeof text);
    return text;
}

// Ids are bound as unsigned 32-bit values.
std::int64_t id_parameter(const basic_media_item& item)
{
    // Id -1 is stored as 4294967295, and read_item's cast to 32 bits turns it back into -1.
    // Statements that look up an id must bind it in this form, or they find no row.
    return std::int64_t{static_cast<std::uint32_t>(item.id)};
}

// The parameter numbers follow the column lists of insert_sql and update_sql. A number out of step
// raises no error here; it stores a value in the wrong column.
void bind_item(sqlite_command& command, const basic_media_item& item)
{
    command.bind(1, item.uid);
    command.bind(2, item.uri);
    command.bind(3, item.folder.narrow);
    command.bind(4, item.name.narrow);
    command.bind(5, item.status);
    command.bind(6, item.commit_time.text());
    command.bind(7, item.source_volume.narrow);
    command.bind(8, item.source_path.narrow);
    command.bind(9, item.source_id.narrow);
    command.bind(10, item.source_type);
    command.bind(11, item.source_size);
    command.bind(12, item.source_ftime.text());
    command.bind(13, std::int64_t{item.source_w});
    command.bind(14, std::int64_t{item.source_h});
    command.bind(15, item.metadata_size);
    command.bind(16, item.metadata_ext.narrow);
    command.bind(17, item.thumbnail_size);
    command.bind(18, item.thumbnail_ext.narrow);
    command.bind(19, std::int64_t{item.thumbnail_w});
    command.bind(20, std::int64_t{item.thumbnail_h});
    command.bind(21, item.thumbnail_pages);
    command.bind(22, item.preview_size);
    command.bind(23, item.preview_ext.narrow);
    command.bind(24, std::int64_t{item.preview_w});
    command.bind(25, std::int64_t{item.preview_h});
    command.bind(26, item.preview_pages);
    command.bind(27, item.original_size);
    command.bind(28, item.original_ext.narrow);
    command.bind(29, std::int64_t{item.original_w});
    command.bind(30, std::int64_t{item.original_h});
    command.bind(31, item.original_pages);
    command.bind(32, item.tile_size);
    command.bind(33, item.tile_ext.narrow);
    command.bind(34, item.capture_time.text());
    command.bind(35, item.orientation);
    command.bind(36, item.location);
    command.bind(37, item.pages);
    command.bind(38, id_parameter(item));
}

// Reads the current row of a stepped read_sql statement. The lambdas share one column_value, and
// each takes its result out before the next call overwrites it.
media_item_ptr read_item(sqlite_command& command)
{
    column_value value;
    const auto int64_at = [&](int column) {
        command.get_int64(column, value);
        return value.integer;
    };
    const auto int32_at = [&](int column) {  // 64-bit column taken as 32-bit
        return static_cast<std::int32_t>(int64_at(column));
    };
    const auto number_at = [&](int column) {
        command.get_int32(column, value);
        return value.number;
    };
    const auto text_at = [&](int column) {
        std::string text;
        command.get_text(column, text);
        return text;
    };
    const auto dual_at = [&](int column) {
        cutl::dual_string text;
        command.get_text(column, text);
        return text;
    };
    const auto time_at = [&](int column, stored_time& time) {
        command.get_time(column, value);
        time.set(value.time);  // rewrites the text in its normal form
    };

    // The id is the last column but is needed first, because the item's constructor takes it.
    const std::int32_t id = int32_at(38);
    // The item starts as record_stored, so commit does not write it again until something changes
    // its state.
    auto item = std::make_shared<basic_media_item>(id, record_stored, dual_at(7), text_at(2), text_at(1), dual_at(3),
                                                   dual_at(4));
    basic_media_item& it = *item;
    it.status = text_at(5);
    time_at(6, it.commit_time);
    it.source_path = dual_at(8);
    it.source_id = dual_at(9);
    it.source_type = text_at(10);
    it.source_size = int64_at(11);
    time_at(12, it.source_ftime);
    it.source_w = int32_at(13);
    it.source_h = int32_at(14);
    it.metadata_size = int64_at(15);
    it.metadata_ext = dual_at(16);
    it.thumbnail_size = int64_at(17);
    it.thumbnail_ext = dual_at(18);
    it.thumbnail_w = int32_at(19);
    it.thumbnail_h = int32_at(20);
    it.thumbnail_pages = number_at(21);
    it.preview_size = int64_at(22);
    it.preview_ext = dual_at(23);
    it.preview_w = int32_at(24);
    it.preview_h = int32_at(25);
    it.preview_pages = number_at(26);
    it.original_size = int64_at(27);
    it.original_ext = dual_at(28);
    it.original_w = int32_at(29);
    it.original_h = int32_at(30);
    it.original_pages = number_at(31);
    it.tile_size = int64_at(32);
    it.tile_ext = dual_at(33);
    time_at(34, it.capture_time);
    it.orientation = number_at(35);
    it.location = text_at(36);
    it.pages = number_at(37);
    return item;
}

// Every row of the media table as an item, with the renders recorded for it.
std::vector<media_item_ptr> read_items(sqlite_database& connection)
{
    std::vector<media_item_ptr> items;
    // Plain pointers are enough here: the vector owns the items, and when it grows it moves the
    // shared pointers and not the items they point to.
    std::map<std::int32_t, basic_media_item*> by_id;
    sqlite_command command(connection);
    command.prepare_utf8(read_sql, sql_length(read_sql));
    bool row = false;
    // Steps once before the first test, so an empty table gives no items.
    for (command.step(row); row; command.step(row)) {
        items.push_back(read_item(command));
        by_id.emplace(items.back()->id, items.back().get());
    }
    // Needs the map from the first pass, so the media rows must be read before the renders.
    command.prepare_utf8(read_renders_sql, sql_length(read_renders_sql));
    for (command.step(row); row; command.step(row)) {
        std::int64_t id = 0;
        std::string path;
        command.get_int64(1, id);
        command.get_text(2, path);
        // A render whose item has no row, or whose path is empty, is passed over; it does not stop
        // the load.
        if (const auto found = by_id.find(static_cast<std::int32_t>(id)); found != by_id.end() && !path.empty())
            found->second->renders.push_back(std::move(path));
    }
    return items;
}

// True when the file opens as a SQLite database that holds no schema at all:
// what a creation cut short by a crash leaves once its journal is rolled back.
bool holds_no_schema(sqlite3* db)
{
    // A failed prepare or step leaves the answer at false, so a database that cannot be read is
    // not taken for an empty one. Finalizing a null statement does nothing, so no separate case is
    // needed after a failed prepare.
    sqlite3_stmt* statement = nullptr;
    bool empty = false;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        empty = sqlite3_column_int64(statement, 0) == 0;
    sqlite3_finalize(statement);
    return empty;
}

// Preparing makes SQLite look up each table and column that the statement names, without running
// it.
bool prepares(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    sqlite3_finalize(statement);
    // Running out of memory says nothing about the schema. If it were returned as false, a good
    // catalog would be judged foreign.
    throw_if_short_of_memory(result);
    return result == SQLITE_OK;
}

// Every pending file recorded; none when the table is not there (a database
// of an earlier version, read for a drop).
std::vector<pending_file> read_pending(sqlite_database& connection)
{
    std::vector<pending_file> files;
    // Tested first because preparing a statement on a missing table would fail the whole read.
    if (!prepares(connection.handle(), read_pending_sql)) return files;
    sqlite_command command(connection);
    command.prepare_utf8(read_pending_sql, sql_length(read_pending_sql));
    bool row = false;
    for (command.step(row); row; command.step(row)) {
        pending_file file;
        std::int64_t id = 0;
        command.get_int64(1, file.row);
        command.get_int64(2, id);
        // Turns the stored unsigned id back into the signed one that the items use.
        file.item_id = static_cast<std::int32_t>(id);
        command.get_text(3, file.path);
        files.push_back(std::move(file));
    }
    return files;
}

// A file name as a URI path: every byte but the plain ones percent-encoded.
std::string uri_path(const std::string& path)
{
    // In a URI "?" starts the query, "#" the fragment and "%" an escape, so a path with one of
    // them would otherwise name another file. A space, byte 0x20, gives the digits 2 and 0, hence
    // "%20"; slashes stay as separators.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        // The unsigned cast matters for bytes above 127: as a negative char, such a byte would
        // give a negative index into digits.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '/' || b == '-' ||
            b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

// Declared noreturn, so callers need no break or return after it.
[[noreturn]] void refuse_foreign(const std::shared_ptr<cutl::log_channel>& log, const std::string& path)
{
    CUTL_LOG(log, cutl::log_level::error) << "not a catalog database:" << path;
    MEDIA_THROW(media_exception() << error_msg_("not a catalog database") << error_path_(path));
}

}  // namespace

// Sorts the path into one of four cases without changing the file. An unreadable path or a failed
// open throws; a file whose content is not a catalog is reported as foreign, and the caller
// decides what to do.
database_file inspect_database_file(const std::string& path, const std::shared_ptr<cutl::log_channel>& log)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Taken directly after stat, before another call can change the error code. ENOENT is an
        // ordinary answer; other errors are logged and thrown, so that a path that could not be
        // examined is not taken for a missing one.
        cutl::windows::win32_error error;
        if (error.message() == ENOENT) return database_file::missing;
        CUTL_LOG(log, cutl::log_level::error) << "cannot open database:" << error.text();
        MEDIA_THROW(media_exception() << error_msg_("cannot open database") << error_path_(path));
    }
    // Directories, devices and the like are settled here, before SQLite is asked to open them.
    if (!S_ISREG(info.st_mode)) return database_file::foreign;
    if (info.st_size == 0) return database_file::empty;

    // Immutable: SQLite neither locks the file nor looks at a journal or log
    // beside it, so a file of another program's stays as it is, whatever state
    // that program left it in.
    const std::string uri = "file:" + uri_path(path) + "?immutable=1";
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // sqlite3_open_v2 can return a handle even when it fails, so the handle gets its owner before
    // the result is tested.
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(db, sqlite3_close_v2);
    if (opened != SQLITE_OK) {
        throw_if_short_of_memory(opened);
        // The handle is null when SQLite could not allocate it, and then only the result code has
        // a text.
        const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        CUTL_LOG(log, cutl::log_level::error) << "cannot open database:" << message;
        MEDIA_THROW(media_exception() << error_msg_("cannot open database") << error_sql_(message)
                                      << error_path_(path));
    }
    // Every table and column the repository reads must be there.
    return prepares(db, read_sql) && prepares(db, "SELECT name,value FROM metadata") ? database_file::catalog
                                                                                      : database_file::foreign;
}

// Opens nothing yet; initialize does that. connection_ is built from log_, so log_ must stay
// declared before it, since members are initialized in the order of their declaration.
repository::repository(const std::shared_ptr<catalog_base>& catalog, cutl::dual_string database_path,
                       sqlite_wait_policy policy)
    : catalog_(catalog),
      database_path_(std::move(database_path)),
      log_(catalog ? catalog->log_channel() : nullptr),
      policy_(policy),
      connection_(log_, policy)
{
}

repository::~repository() = default;

bool repository::opened() const
{
    std::lock_guard guard(mutex_);
    return opened_;
}

bool repository::persistent() const
{
    std::lock_guard guard(mutex_);
    return persistent_;
}

std::int32_t repository::last_id() const
{
    std::lock_guard guard(mutex_);
    return last_id_;
}

// Does nothing while the repository is open, even if called with another value of persistent. A
// catalog that is already gone makes make_path_resolver throw before persistent_ changes.
void repository::initialize(bool persistent)
{
    std::lock_guard guard(mutex_);
    if (opened_) return;
    const auto catalog = catalog_.lock();
    make_path_resolver(catalog, resolver_);
    persistent_ = persistent;
    if (persistent) {
        // open settles what is on disk through a connection of its own, and read_all_locked then
        // opens the lasting one. A failure in either closes the connection and drops the resolver,
        // so opened_ stays false and initialize can be called again.
        try {
            open();
            read_all_locked();
        } catch (...) {
            connection_.close();
            resolver_.reset();  // it holds the catalog
            throw;
        }
    }
    // Set last, so that a load that fails never counts as open. Without persistence this is the
    // whole start: no file is read or made.
    opened_ = true;
}

void repository::create_database()
{
    const std::string& path = database_path_.narrow;
    // Made here, exclusively, so that a failure below deletes only a file
    // this call created and never an existing catalog.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        cutl::windows::win32_error error;
        CUTL_LOG(log_, cutl::log_level::error) << "cannot create database:" << error.text();
        MEDIA_THROW(media_exception() << error_msg_("cannot create database") << error_path_(path));
    }
    ::close(fd);
    // True tells write_schema that the file is this call's own and may be deleted if the tables
    // cannot be made.
    write_schema(true);
}

void repository::write_schema(bool created)
{
    const std::string& path = database_path_.narrow;
    try {
        // Lives inside the try block, so on a failure it is destroyed before the handler unlinks
        // the file.
        sqlite_database database(log_, policy_);
        database.create_utf8(path);
        // The tables go in one transaction so that a crash part-way leaves an
        // empty database (recreated at the next open), never half a schema.
        database.execute_utf8(schema_sql[0], std::strlen(schema_sql[0]));
        database.begin_transaction();
        for (std::size_t i = 1; i < std::size(schema_sql); ++i)
            database.execute_utf8(schema_sql[i], std::strlen(schema_sql[i]));
        database.commit_transaction();
        database.close();
    } catch (...) {
        // A file found empty stays: the failed transaction left it empty.
        if (created) (void)::unlink(path.c_str());
        throw;
    }
}

// Makes sure that a usable catalog file is there but leaves no connection open: the database
// objects are local, and open_connection opens the lasting one afterwards.
void repository::open()
{
    const std::string& path = database_path_.narrow;
    switch (inspect_database_file(path, log_)) {
    case database_file::missing:
        create_database();
        return;
    case database_file::empty:
        // The file was there before, so false keeps it in place if writing the schema fails.
        write_schema(false);
        return;
    case database_file::foreign:
        refuse_foreign(log_, path);
    case database_file::catalog:
        break;
    }
    sqlite_database database(log_, policy_);
    database.open_utf8(path);  // rolls back what a crash left half-written
    // The inspection did not look at the journal, so tables that were written but not committed
    // could pass for a catalog. They are gone once the rollback is done, which is why the schema
    // is tested again here.
    if (holds_no_schema(database.handle())) {
        // Our own creation, cut short by a crash, rolls back to an empty file.
        database.close();
        // A file of some size but without a schema is a valid database that did not come from a
        // cut-short creation, so it is refused and not overwritten.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || info.st_size != 0) refuse_foreign(log_, path);
        CUTL_LOG(log_, cutl::log_level::warning) << "empty catalog database recreated:" << path;
        write_schema(false);
        return;
    }
    // No migration: any version opens.
    sqlite_command command(database);
    // Prepared but never stepped: this shows that the version can be queried, while its value is
    // not looked at.
    command.prepare_utf8(version_sql, sql_length(version_sql));
    command.finalize();
    // A database of an earlier version gains the table of pending files. One
    // that cannot be written still opens: its batches then write no file.
    try {
        // IF NOT EXISTS makes this a no-op on a database that already has the table. After a
        // failure pend throws when it prepares its INSERT, so the files are not silently left
        // unrecorded.
        database.execute_utf8(pending_table_sql, sql_length(pending_table_sql));
    } catch (const media_exception&) {
        CUTL_LOG(log_, cutl::log_level::warning) << "no pending files can be recorded:" << path;
    }
}

// Reads through a connection of its own, so no repository has to be open for it.
std::vector<media_item_ptr> read_recorded_items(const std::string& path, const std::shared_ptr<cutl::log_channel>& log)
{
    sqlite_database database(log);
    database.open_utf8(path);
    return read_items(database);
}

// Does not add the pending table to an earlier database, as open does; such a database gives an
// empty list.
std::vector<pending_file> read_pending_files(const std::string& path, const std::shared_ptr<cutl::log_channel>& log)
{
    sqlite_database database(log);
    database.open_utf8(path);
    return read_pending(database);
}

// Must be called with mutex_ held. The methods that use connection_ call it first, so it does not
// matter to them whether it is open yet.
void repository::open_connection()
{
    if (!connection_.is_open()) connection_.open_utf8(database_path_.narrow);
}

// Rebuilds the list and the maps from the file, so items that were in memory but never committed
// are dropped.
void repository::read_all_locked()
{
    all_items_.reset();
    items_.clear();
    by_uri_.clear();
    by_id_.clear();
    if (items_.capacity() < 320) items_.reserve(320);
    const auto t0 = boost::posix_time::microsec_clock::local_time();

    open_connection();
    for (auto& item : read_items(connection_)) {
        // New ids continue after the highest one seen: rows 3, 9 and 5 leave 9 here, and the next
        // item gets 10.
        if (item->id > last_id_) last_id_ = item->id;
        add_item_locked(item);
    }
    CUTL_LOG(log_, cutl::log_level::info)
        << "read all:" << items_.size() << " records " << elapsed_ms(t0) << " ms";
}

media_item_ptr repository::new_item(const cutl::dual_string& volume, const std::string& uri)
{
    std::lock_guard guard(mutex_);
    return new_item_locked(volume, uri);
}

// Numbers and names an item but does not enter it in the repository; that is left to
// add_item_locked. The id is used up even if the item is never added, so gaps in the ids are
// normal.
media_item_ptr repository::new_item_locked(const cutl::dual_string& volume, const std::string& uri)
{
    const std::int32_t id = ++last_id_;
    cutl::dual_string folder;
    cutl::dual_string name;
    // Without a resolver, before initialize or after close, folder and name stay empty. In the
    // default layout id 26 gives folder "b" and name "26".
    if (resolver_) {
        // The resolver returns a reference to a buffer that name_for_id reuses, so the folder must
        // be copied before the next line runs.
        folder = resolver_->subfolder(static_cast<std::uint32_t>(id));
        name = resolver_->name_for_id(id);
    }
    return std::make_shared<basic_media_item>(id, volume, uri, new_uid(), std::move(folder), std::move(name));
}

void repository::add_item(const media_item_ptr& item)
{
    std::lock_guard guard(mutex_);
    add_item_locked(item);
}

// Lookup and insertion happen under one lock, so two threads that bring the same uri get the same
// item, and added is true for one of them. The volume and source path of an item already present
// are left as they are.
media_item_ptr repository::find_or_add_item(const cutl::dual_string& volume, const std::string& uri,
                                            const cutl::dual_string& source_path, bool& added)
{
    added = false;
    std::lock_guard guard(mutex_);
    // Closed: the resolver goes with the items, and nothing may enter again.
    if (!resolver_) return nullptr;
    if (const auto found = by_uri_.find(uri); found != by_uri_.end()) return found->second;
    auto item = new_item_locked(volume, uri);
    // Set before the item is entered, so no other thread can find it without its source path.
    item->source_path = source_path;
    add_item_locked(item);
    added = true;
    return item;
}

// Null is ignored. emplace keeps an entry that is already there, so of two items with the same uri
// both are in items_ but the lookup finds the first; erase_locked allows for this.
void repository::add_item_locked(const media_item_ptr& item)
{
    if (!item) return;
    items_.push_back(item);
    by_uri_.emplace(item->uri, item);
    by_id_.emplace(item->id, item);
    // The cached selection is dropped and not extended, because callers may still hold it as a
    // snapshot.
    all_items_.reset();
}

// item is set to null when nothing is found, so an earlier value in it does not survive the call.
bool repository::find_item(std::int32_t id, media_item_ptr& item)
{
    std::lock_guard guard(mutex_);
    const auto found = by_id_.find(id);
    item = found == by_id_.end() ? nullptr : found->second;
    return item != nullptr;
}

// True means that the lock was obtained, not that the item exists: an unknown id gives true and a
// null item. On false the repository was busy, and item is left as it was.
bool repository::try_find_item(std::int32_t id, media_item_ptr& item)
{
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (!guard) return false;
    const auto found = by_id_.find(id);
    item = found == by_id_.end() ? nullptr : found->second;
    return true;
}

bool repository::find_item_by_uri(const std::string& uri, media_item_ptr& item)
{
    std::lock_guard guard(mutex_);
    const auto found = by_uri_.find(uri);
    item = found == by_uri_.end() ? nullptr : found->second;
    return item != nullptr;
}

item_selection_ptr repository::all_items()
{
    std::lock_guard guard(mutex_);
    // Built on first demand and shared until the next add, erase or reload resets it. An empty
    // repository returns null and not an empty selection, so callers must test for that.
    if (!all_items_ && !items_.empty()) all_items_ = std::make_shared<item_selection>(items_, false);
    return all_items_;
}

std::uint64_t repository::item_count()
{
    std::lock_guard guard(mutex_);
    return items_.size();
}

item_selection_ptr repository::select(const item_range_list& ranges)
{
    std::lock_guard guard(mutex_);
    return select_ranges(by_id_, ranges);
}

// Returns the removed items, which the selection keeps alive after the repository has let them go.
// Their pending rows are not touched.
item_selection_ptr repository::remove_items(const item_range_list& ranges)
{
    std::lock_guard guard(mutex_);
    auto removed = select_ranges(by_id_, ranges);
    if (removed->empty()) return removed;

    if (persistent_ && opened_) {
        // The rows go first: when the database refuses, nothing changes.
        open_connection();
        try {
            connection_.begin_transaction();
            sqlite_command command(connection_);
            sqlite_command renders(connection_);
            command.prepare_utf8(delete_sql, sql_length(delete_sql));
            renders.prepare_utf8(delete_renders_sql, sql_length(delete_renders_sql));
            // An item that was never committed has no row; its DELETE then affects nothing, which
            // SQLite does not treat as an error.
            for (const auto& item : removed->items()) {
                // Both statements take the item's id as their single parameter, so one loop covers
                // the media row and the render rows.
                for (sqlite_command* statement : {&command, &renders}) {
                    statement->bind(1, id_parameter(*item));
                    statement->run();
                    statement->reset();
                }
            }
            command.finalize();
            renders.finalize();
            connection_.commit_transaction();
        } catch (...) {
            // Restores the rows deleted so far. The maps and the list are still complete, because
            // erase_locked runs after the commit has succeeded.
            connection_.rollback_transaction();
            throw;
        }
    }

    erase_locked(*removed);
    return removed;
}

// Changes memory only; callers deal with the database first where rows exist.
void repository::erase_locked(const item_selection& items)
{
    all_items_.reset();
    std::unordered_set<const basic_media_item*> gone;
    for (const auto& item : items.items()) {
        gone.insert(item.get());
        // An entry goes only if it holds this very item, since a different item may be registered
        // under the same id or uri.
        if (auto it = by_id_.find(item->id); it != by_id_.end() && it->second == item) by_id_.erase(it);
        if (auto it = by_uri_.find(item->uri); it != by_uri_.end() && it->second == item) by_uri_.erase(it);
    }
    // One pass over the list with a set of addresses avoids a search for each item, and keeps the
    // order of the rest.
    std::erase_if(items_, [&](const media_item_ptr& item) { return gone.count(item.get()) != 0; });
}

// Drops the batch's unsaved items from memory and returns them. No statement is needed, because an
// item in state record_new has no row yet.
item_selection_ptr repository::forget_unsaved(const item_batch& batch)
{
    std::lock_guard guard(mutex_);
    auto unsaved = std::make_shared<item_selection>();
    for (const auto& item : batch.items) {
        // Another commit may have saved it meanwhile.
        if (!item || item->state != record_new) continue;
        // The address is compared as well as the id, so an item that was removed or replaced since
        // the batch was made is not reported.
        if (const auto current = by_id_.find(item->id); current != by_id_.end() && current->second == item)
            unsaved->add(item);
    }
    if (!unsaved->empty()) erase_locked(*unsaved);
    return unsaved;
}

// True also covers the cases with nothing to write, an empty batch or a repository without
// persistence. False means a persistent repository that is not open, and a database error is
// thrown after memory has been put back. If a batch holds a new item, a stored one and a removed
// one, the first two have their pending rows cleared, only the new one is written, and the removed
// one is skipped.
bool repository::commit(const std::shared_ptr<item_batch>& batch)
{
    if (!batch || batch->items.empty()) return true;
    std::lock_guard guard(mutex_);
    // Only a persistent repository has a database to write.
    if (!persistent_) return true;
    if (!opened_) return false;
    const auto now = boost::posix_time::microsec_clock::local_time();

    open_connection();
    std::shared_ptr<locked_record_list> locks;
    // The records are locked so that their fields hold still while they are bound, and until their
    // states are updated. locks stays null when the catalog is already gone.
    if (const auto catalog = catalog_.lock()) locks = catalog->lock_items(batch.get(), true);

    // Commit times given in this transaction, with the ones they replaced.
    std::vector<std::pair<basic_media_item*, stored_time>> written;
    written.reserve(batch->items.size());
    try {
        connection_.begin_transaction();
        sqlite_command insert(connection_);
        sqlite_command update(connection_);
        sqlite_command forget_renders(connection_);
        sqlite_command insert_render(connection_);
        sqlite_command settle(connection_);
        insert.prepare_utf8(insert_sql, sql_length(insert_sql));
        update.prepare_utf8(update_sql, sql_length(update_sql));
        forget_renders.prepare_utf8(delete_renders_sql, sql_length(delete_renders_sql));
        insert_render.prepare_utf8(insert_render_sql, sql_length(insert_render_sql));
        settle.prepare_utf8(settle_pending_sql, sql_length(settle_pending_sql));
        for (const auto& item : batch->items) {
            if (!item) continue;
            // An item removed since the batch was made must not come back;
            // its files stay pending, for the next open to delete.
            const auto current = by_id_.find(item->id);
            if (current == by_id_.end() || current->second != item) continue;
            const std::int64_t id = id_parameter(*item);
            // Settling comes before the test for record_stored, because a stored item can still
            // have pending files from this batch. It shares the transaction with the item's row,
            // so a crash cannot leave the one done without the other.
            settle.bind(1, std::int64_t{batch->number});
            settle.bind(2, id);
            settle.run();
            settle.reset();
            if (item->state == record_stored) continue;
            // The old time is noted before it is replaced, so the handler can restore it whichever
            // later statement throws.
            written.emplace_back(item.get(), item->commit_time);
            item->set_commit_time(now);
            // bind_item fits either statement. It must run after the new commit time is set, since
            // that time is one of the values it binds.
            sqlite_command& command = item->state == record_new ? insert : update;
            bind_item(command, *item);
            command.run();
            command.reset();
            // The item's renders as it holds them now.
            if (item->state != record_new) {
                // The old rows are deleted and the list is written anew, so no comparison is
                // needed to find what changed. A new item has no such rows, which is why it skips
                // this step.
                forget_renders.bind(1, id);
                forget_renders.run();
                forget_renders.reset();
            }
            for (const std::string& render : item->renders) {
                insert_render.bind(1, id);
                insert_render.bind(2, render);
                insert_render.run();
                insert_render.reset();
            }
        }
        insert.finalize();
        update.finalize();
        forget_renders.finalize();
        insert_render.finalize();
        settle.finalize();
        connection_.commit_transaction();
    } catch (...) {
        connection_.rollback_transaction();
        // Only the times need restoring, because no item's state has changed at this point.
        for (auto& [item, previous] : written) item->commit_time = previous;
        throw;
    }
    // Done after the commit: an item marked as stored too early would be skipped by the next
    // attempt and its data never written.
    for (const auto& [item, previous] : written) item->state = record_stored;
    locks.reset();
    // The count is the size of the batch, including entries that were skipped.
    CUTL_LOG(log_, cutl::log_level::info) << "commit batch (" << batch->number << "):" << batch->items.size()
                                          << " records " << elapsed_ms(now) << " ms";
    return true;
}

// To be called before the batch's files are written, so that a crash in between leaves a record of
// them. It throws on a closed repository, where commit returns false, so that the caller does not
// go on to write files that nothing records.
void repository::pend(std::uint32_t batch, const std::vector<pending_file>& files)
{
    std::lock_guard guard(mutex_);
    if (!persistent_) return;
    if (!opened_) MEDIA_THROW(media_exception() << error_msg_("catalog is closed"));
    const auto catalog = catalog_.lock();
    if (!catalog || files.empty()) return;
    const std::string& folder = catalog->root().narrow;
    // The final slash makes the prefix test respect folder borders: with root "/data/cat" the path
    // "/data/cat2/x" must not count as inside.
    const std::string root = folder.ends_with('/') ? folder : folder + "/";

    open_connection();
    try {
        connection_.begin_transaction();
        sqlite_command insert(connection_);
        insert.prepare_utf8(insert_pending_sql, sql_length(insert_pending_sql));
        for (const auto& file : files) {
            // Paths outside the catalog, and the root itself, are passed over without an error.
            if (!file.path.starts_with(root) || file.path.size() == root.size()) continue;
            // Stored relative to the root, so the record still fits when the catalog folder is
            // moved: "/data/cat/preview/c/27.jpg" becomes "preview/c/27.jpg".
            const std::string below = file.path.substr(root.size());
            insert.bind(1, std::int64_t{batch});
            // Must have the same unsigned form as id_parameter, or the settling DELETE in commit
            // would not find the row.
            insert.bind(2, std::int64_t{static_cast<std::uint32_t>(file.item_id)});
            insert.bind(3, below);
            insert.run();
            insert.reset();
        }
        insert.finalize();
        connection_.commit_transaction();
    } catch (...) {
        // The files of one call are recorded together or not at all.
        connection_.rollback_transaction();
        throw;
    }
}

std::vector<pending_file> repository::pending_files()
{
    std::lock_guard guard(mutex_);
    if (!persistent_ || !opened_) return {};
    open_connection();
    return read_pending(connection_);
}

// Deletes the given rows and then gives the remaining ones batch number 0, even when rows is
// empty. It has to run before this run's batches call pend: their rows would get the 0 as well,
// and commit could no longer settle them.
void repository::forget_pending(const std::vector<std::int64_t>& rows)
{
    std::lock_guard guard(mutex_);
    if (!persistent_ || !opened_) return;
    open_connection();
    try {
        connection_.begin_transaction();
        sqlite_command command(connection_);
        command.prepare_utf8(forget_pending_sql, sql_length(forget_pending_sql));
        for (const std::int64_t row : rows) {
            command.bind(1, row);
            command.run();
            command.reset();
        }
        // Without this, a batch that happens to have the number of an earlier run's batch could
        // settle that batch's leftovers for the same item, and their files would be forgotten.
        command.prepare_utf8(set_aside_pending_sql, sql_length(set_aside_pending_sql));
        command.run();
        command.finalize();
        connection_.commit_transaction();
    } catch (...) {
        connection_.rollback_transaction();
        throw;
    }
}

void repository::close()
{
    std::lock_guard guard(mutex_);
    // persistent_ and last_id_ keep their values, so a commit after closing returns false and does
    // not pass for a repository without a database.
    if (opened_) {
        all_items_.reset();
        items_.clear();
        by_uri_.clear();
        by_id_.clear();
        connection_.close();
        opened_ = false;
    }
    // Outside the test, so that the catalog it holds is released in any case. A null resolver is
    // also what makes find_or_add_item refuse new items from here on.
    resolver_.reset();
}

// ---- folder_manager ----

void folder_manager::ensure(const cutl::dual_string& folder)
{
    {
        // The usual case, a folder already known, needs just a shared lock, so threads asking for
        // known folders do not wait for each other.
        boost::shared_lock<boost::shared_mutex> guard(mutex_);
        if (known_.count(folder.narrow) != 0) return;
    }
    // Runs without the lock, so slow disk work does not hold up other folders. Two threads can
    // arrive here for the same folder, and the second insert then changes nothing. If this throws,
    // the folder is not remembered and the next call tries again.
    cutl::ensure_directory(folder.narrow);
    boost::unique_lock<boost::shared_mutex> guard(mutex_);
    known_.insert(folder.narrow);
}

}  // namespace media::cataloging
