#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cutl/log_channel.hpp>
#include <mediacat/catalog_base.hpp>
#include <mediacat/media_exception.hpp>
#include <mediacat/repository.hpp>
#include <sqlite3.h>
#include <temp_dir.hpp>

namespace mediacat_test {

namespace mc = media::cataloging;

// A catalog with only the members the repository and item users need; the
// set-up and teardown here stand in for the full catalog's.
class test_catalog : public mc::catalog_base {
public:
    test_catalog(const std::string& root, const std::string& log_dir, std::int32_t layout = mc::layout_default,
                 const std::string& catid = "1")
        : catalog_base(catid, root, log_dir, "test.log", layout)
    {
    }

    void open(bool persist, mc::sqlite_wait_policy policy = {})
    {
        set_log_channel(cutl::log_channel::create(log_path().narrow, log_file_name(), "catalog_" + catid()));
        set_lock_table(std::make_shared<mc::lock_table>());
        std::unique_ptr<mc::path_resolver> resolver;
        mc::make_path_resolver(shared_from_this(), resolver);
        auto repo = std::make_shared<mc::repository>(shared_from_this(), resolver->database_path(), policy);
        set_repository(repo);
        repo->initialize(persist);
    }

    void close()
    {
        if (const auto repo = get_repository()) repo->close();
        set_repository(nullptr);
        set_lock_table(nullptr);
        set_log_channel(nullptr);
        clear_selection();
    }

    mc::repository& repo() { return *get_repository(); }
};

// Opens a catalog for the length of a scope and closes it afterwards (the
// repository's resolver holds the catalog until then).
class open_catalog {
public:
    open_catalog(const std::string& root, const std::string& log_dir, bool persist = true,
                 std::int32_t layout = mc::layout_default)
        : catalog(std::make_shared<test_catalog>(root, log_dir, layout))
    {
        catalog->open(persist);
    }
    ~open_catalog() { catalog->close(); }
    open_catalog(const open_catalog&) = delete;
    open_catalog& operator=(const open_catalog&) = delete;

    test_catalog* operator->() const { return catalog.get(); }
    mc::repository& repo() const { return catalog->repo(); }

    std::shared_ptr<test_catalog> catalog;
};

// The text of the media_exception that the action throws.
inline std::string exception_text(const std::function<void()>& action)
{
    try {
        action();
    } catch (const mc::media_exception& e) {
        return mc::media_exception_text(e);
    }
    return "no media exception";
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Rows of a query as text, columns joined by "|", NULL written as "<null>";
// opened read-only beside the repository's own connection.
inline std::vector<std::string> query(const std::string& db_path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + db_path);
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            if (i) row += '|';
            const auto* text = sqlite3_column_text(statement, i);
            row += text ? reinterpret_cast<const char*>(text) : "<null>";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// A new item of the source path, entered into the repository.
inline mc::media_item_ptr add_new(mc::repository& repo, const std::string& path)
{
    auto item = repo.new_item(cutl::dual_string("3f9c-uuid"), "file://3f9c-uuid" + path);
    item->source_path = cutl::dual_string(path);
    repo.add_item(item);
    return item;
}

inline std::shared_ptr<mc::item_batch> batch_of(std::uint32_t number, std::vector<mc::media_item_ptr> items)
{
    auto batch = std::make_shared<mc::item_batch>(number, items.size());
    batch->items = std::move(items);
    return batch;
}

// Runs SQL on a connection of its own, as another process would.
inline void execute(const std::string& db_path, const std::string& sql)
{
    sqlite3* db = nullptr;
    const bool opened = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    char* error = nullptr;
    const bool ran = opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    const std::string message = error ? error : opened ? "" : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    if (!ran) throw std::runtime_error(message.empty() ? "cannot run " + sql : message);
}

}  // namespace mediacat_test
