// The key-value stores while allocations fail (ceiling.hpp), leveldb's own
// among them: every call is answered or refused, the process goes on, and
// the store takes calls, closes and opens again after it. A close makes no
// allocation of its own: every run closes the store after the failure.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <cutl/heap.hpp>
#include <medialdb/medialdb.hpp>

#include "ceiling.hpp"
#include "temp_dir.hpp"

namespace {

using media::ldb::database;
using media::ldb::op_result;
using zandor_test::ceiling;

// Large enough that its block is read apart from leveldb's cache, through
// the read's check; small enough to stay unsettled.
const std::string large(database::large_value * 2, 'L');

// What the store holds, key by key; nullopt for a key that is absent.
using contents = std::map<std::string, std::optional<std::string>>;

// The rows that every run finds in the store's tables as it opens.
contents stored_before()
{
    contents rows;
    for (const char digit : std::string_view("0123456789")) rows[std::string("k") + digit] = std::string("value ") + digit;
    rows["large0"] = large;
    rows["large1"] = large;
    rows["new"] = std::nullopt;
    return rows;
}

// A caller that makes room for every block, as the calls do.
database::value_check any_value()
{
    database::value_check check;
    check.blocks = [](std::uint64_t) { return true; };
    return check;
}

database::row_check any_rows()
{
    database::row_check check;
    check.blocks = [](std::uint64_t) { return true; };
    check.measure = [](std::string_view key, std::string_view value) { return key.size() + value.size(); };
    check.admit = [](std::uint64_t) {};
    return check;
}

// leveldb syncs its files at every open, which each run makes twice: in
// memory where the system has a file system there.
std::filesystem::path fast_folder()
{
    std::error_code error;
    return std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
               ? std::filesystem::path("/dev/shm")
               : std::filesystem::temp_directory_path();
}

struct step {
    const char* name;
    // The call, on the store open unless it is the open.
    std::function<void(const std::function<void()>& open, const std::shared_ptr<database>& db)> call;
    // What the store holds once the call is answered.
    std::function<void(contents&)> answered;
};

// Named as the test is.
void PrintTo(const step& s, std::ostream* out) { *out << s.name; }

void get(const std::shared_ptr<database>& db, const std::string& key)
{
    op_result outcome;
    std::string value;
    db->get(key, value, outcome, any_value());
}

const step steps[] = {
    {"open", [](const auto& open, const std::shared_ptr<database>&) { open(); }, [](contents&) {}},
    {"get", [](const auto&, const std::shared_ptr<database>& db) { get(db, "k3"); }, [](contents&) {}},
    {"get_of_a_large_value", [](const auto&, const std::shared_ptr<database>& db) { get(db, "large1"); }, [](contents&) {}},
    {"query",
     [](const auto&, const std::shared_ptr<database>& db) {
         media::ldb::db_row_list rows;
         db->query({}, rows, any_rows());
     },
     [](contents&) {}},
    {"put",
     [](const auto&, const std::shared_ptr<database>& db) {
         op_result outcome;
         db->put("new", "put", media::ldb::sync_on, outcome);
     },
     [](contents& rows) { rows["new"] = "put"; }},
    {"put_of_a_large_value",
     [](const auto&, const std::shared_ptr<database>& db) {
         op_result outcome;
         db->put("new", large, media::ldb::sync_off, outcome);
     },
     [](contents& rows) { rows["new"] = large; }},
    {"batch",
     [](const auto&, const std::shared_ptr<database>& db) {
         media::ldb::db_row_list rows;
         rows.append(media::ldb::row_insert, "new", "inserted");
         rows.append(media::ldb::row_put, "k1", "put");
         rows.append(media::ldb::row_delete, "large0");
         op_result outcome;
         db->write_batch(rows, media::ldb::sync_off, outcome);
     },
     [](contents& rows) {
         rows["new"] = "inserted";
         rows["k1"] = "put";
         rows["large0"] = std::nullopt;
     }},
};

class store_alloc_failure : public testing::TestWithParam<step> {
protected:
    void SetUp() override
    {
        // Written, then closed: the rows lie in tables when a run opens.
        open();
        for (const auto& [key, value] : stored_before()) {
            op_result done;
            if (value) db_->put(key, *value, media::ldb::sync_off, done);
        }
        close();
        std::filesystem::rename(dir_ / "run", dir_ / "written");
    }

    std::shared_ptr<database> open() { return db_ = engine_->open(dir_ / "run", dir_ / "logs", "t"); }

    void close()
    {
        bool pending = false;
        db_->close(std::chrono::seconds(10), pending);
        EXPECT_FALSE(pending);
        db_.reset();
    }

    // What the store holds of the keys; "<failed: ...>" for a read refused.
    contents read_back(const contents& keys)
    {
        contents found;
        for (const auto& [key, value] : keys) {
            op_result outcome;
            std::string text;
            try {
                db_->get(key, text, outcome);
                found[key] = outcome.status == 404 ? std::nullopt : std::optional(text);
            } catch (const std::exception& e) {
                found[key] = std::string("<failed: ") + e.what() + ">";
            }
        }
        return found;
    }

    // The call made on a copy of the store as written, `failing`
    // allocations of this thread failed from the nth on (0: counting only);
    // false when a check failed.
    bool run(std::uint64_t nth, std::uint64_t failing)
    {
        const step& s = GetParam();
        const std::string at = std::string(s.name) + ", " + std::to_string(failing) + " failed from allocation " +
                               std::to_string(nth);
        std::filesystem::remove_all(dir_ / "run");
        std::filesystem::copy(dir_ / "written", dir_ / "run");
        const bool opens = std::string_view(s.name) == "open";
        if (!opens) open();

        bool answered = false;
        ceiling::fail_at(nth, failing);
        try {
            s.call([this] { open(); }, db_);
            answered = true;
        } catch (const std::exception& e) {
            ceiling::disarm();
            EXPECT_TRUE(cutl::out_of_memory(e)) << at << ": " << e.what();
        }
        ceiling::disarm();
        made_ = ceiling::made;
        if (nth == 0 && !answered) {
            ADD_FAILURE() << at << ": refused with nothing failed";
            return false;
        }

        contents expected = stored_before();
        if (answered) s.answered(expected);
        if (opens && !answered) {
            try {
                open();
            } catch (const std::exception& e) {
                ADD_FAILURE() << at << ": the store does not open after it: " << e.what();
                return false;
            }
        }
        EXPECT_EQ(read_back(expected), expected) << at;
        op_result probe;
        db_->put("probe", "after", media::ldb::sync_off, probe);
        expected["probe"] = "after";
        media::ldb::db_row_list rows;
        db_->query({}, rows);
        std::uint64_t present = 0;
        for (const auto& [key, value] : expected) present += value ? 1 : 0;
        EXPECT_EQ(rows.count, present) << at;
        close();
        open();
        EXPECT_EQ(read_back(expected), expected) << at << ", opened again";
        close();
        return !HasFailure();
    }

    zandor_test::temp_dir dir_{fast_folder()};
    std::shared_ptr<media::ldb::engine> engine_ = std::make_shared<media::ldb::engine>();
    std::shared_ptr<database> db_;
    std::uint64_t made_ = 0;
};

// Each allocation of the call failed in turn, alone and in bursts.
TEST_P(store_alloc_failure, every_call_is_answered_or_refused_and_the_store_goes_on)
{
    ASSERT_TRUE(run(0, 1));
    const std::uint64_t made = made_;
    ASSERT_GT(made, 0u);
    for (const std::uint64_t failing : {1, 25}) {
        for (std::uint64_t nth = 1; nth <= made; ++nth) ASSERT_TRUE(run(nth, failing));
    }
}

INSTANTIATE_TEST_SUITE_P(calls, store_alloc_failure, testing::ValuesIn(steps),
                         [](const testing::TestParamInfo<step>& info) { return std::string(info.param.name); });

}  // namespace
