/*
 * Drives a repository through catalogs opened on a temporary directory, and checks it both through
 * the items in memory and through SQL run directly on catalog.db. An item gets its id when it is
 * made, is registered with the repository, and reaches the file when a numbered batch holding it
 * is committed. The item's state decides what a commit does: new is inserted, changed is updated,
 * stored is skipped. A fresh catalog numbers its items from 1, so the tests name rows by literal
 * ids. Durability is checked by ending one catalog's scope, or killing its process, and opening
 * another on the same directory.
 */
#include <mediacat/repository.hpp>

#include <atomic>
#include <csignal>
#include <thread>
#include <filesystem>
#include <set>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>
#include <mediacat/media_exception.hpp>

#include "catalog_fixture.hpp"

namespace mc = media::cataloging;
using namespace mediacat_test;
using boost::posix_time::time_from_string;

namespace {

// Every stored field of an item in one text, so that a mismatch shows which.
std::string describe(const mc::basic_media_item& it)
{
    // The record state is not part of this text, so the tests compare it separately.
    std::ostringstream s;
    s << "id=" << it.id << " uid=" << it.uid << " uri=" << it.uri << " folder=" << it.folder.narrow
      << " name=" << it.name.narrow << " status=" << it.status << " commit=" << it.commit_time.text()
      << " volume=" << it.source_volume.narrow << " path=" << it.source_path.narrow
      << " source_id=" << it.source_id.narrow << " type=" << it.source_type << " size=" << it.source_size
      << " ftime=" << it.source_ftime.text() << " w=" << it.source_w << " h=" << it.source_h
      << " meta=" << it.metadata_size << it.metadata_ext.narrow << " thumb=" << it.thumbnail_size
      << it.thumbnail_ext.narrow << ',' << it.thumbnail_w << 'x' << it.thumbnail_h << '/' << it.thumbnail_pages
      << " preview=" << it.preview_size << it.preview_ext.narrow << ',' << it.preview_w << 'x' << it.preview_h
      << '/' << it.preview_pages << " original=" << it.original_size << it.original_ext.narrow << ','
      << it.original_w << 'x' << it.original_h << '/' << it.original_pages << " tile=" << it.tile_size
      << it.tile_ext.narrow << " capture=" << it.capture_time.text() << " orientation=" << it.orientation
      << " location=" << it.location << " pages=" << it.pages;
    return s.str();
}

// Keeps the order of the selection, so comparing the result also checks the order. A null
// selection gives an empty list just as an empty one does; a test that must tell them apart has to
// look at the pointer itself.
std::vector<std::int32_t> ids_of(const mc::item_selection_ptr& selection)
{
    std::vector<std::int32_t> ids;
    if (selection)
        for (const auto& item : selection->items()) ids.push_back(item->id);
    return ids;
}

}  // namespace

TEST(Repository, EveryColumnSurvivesCommitAndReopen)
{
    // Declared ahead of the catalogs here and in the other tests, so it is destroyed after them
    // and the directory outlives their open files.
    zandor_test::temp_dir dir;
    std::vector<std::string> before;
    {
        // The inner scope ends this catalog before the second one opens, so what is compared later
        // has been read back from the file.
        open_catalog cat(dir.path(), dir / "log");
        auto full = add_new(cat.repo(), "/photos/\xC3\xA9t\xC3\xA9/IMG_0001.JPG");
        auto& it = *full;
        it.status = "imported";
        it.source_id = cutl::dual_string("o12");
        it.source_type = "image/jpeg";
        // Cut to 32 bits this would come back as 705032704 (5000000000 - 4294967296), and the
        // texts would differ.
        it.source_size = 5'000'000'000LL;  // past 32 bits
        it.source_ftime.set(time_from_string("2023-07-14 10:11:12.345678"));
        it.source_w = 6000;
        it.source_h = 4000;
        it.metadata_size = 1234;
        it.metadata_ext = ".json";
        it.thumbnail_size = 4567;
        it.thumbnail_ext = ".jpg";
        it.thumbnail_w = 256;
        it.thumbnail_h = 171;
        // The page counts run 1, 2, 3 and 4 over thumbnail, preview, original and the item itself,
        // so two columns swapped on writing or reading would show.
        it.thumbnail_pages = 1;
        it.preview_size = 99999;
        it.preview_ext = ".jpg";
        it.preview_w = 1920;
        it.preview_h = 1280;
        it.preview_pages = 2;
        it.original_size = 7777777;
        it.original_ext = ".tif";
        // One more than source_w, as original_h is one more than source_h, to keep the two pairs
        // apart.
        it.original_w = 6001;
        it.original_h = 4001;
        it.original_pages = 3;
        it.tile_size = 88;
        it.tile_ext = ".tfz";
        it.capture_time.set(time_from_string("2023-07-14 10:11:12"));
        it.orientation = 6;
        it.location = "59.3293,18.0686,WGS-84";
        it.pages = 4;
        // A name that is not UTF-8 keeps its bytes.
        auto raw = add_new(cat.repo(), "/photos/caf\xE9.jpg");
        // new_item only hands out the id, here 3; the item is not registered until add_item.
        auto bare = cat.repo().new_item(cutl::dual_string(), "");  // every text empty
        cat.repo().add_item(bare);
        cat.repo().commit(batch_of(1, {full, raw, bare}));
        // Taken after the commit because the commit sets commit_time; a text made earlier would
        // not match the one read back.
        for (const auto& item : {full, raw, bare}) before.push_back(describe(*item));
        EXPECT_EQ(it.state, mc::record_stored);
    }
    const std::string db = dir / "catalog.db";
    // Empty texts and unset times are stored as NULL rather than as empty strings. The query
    // helper joins the columns of a row with a bar, so seven true answers make one string.
    EXPECT_EQ(query(db, "SELECT status IS NULL, uri IS NULL, source_volume IS NULL, source_ftime IS NULL, "
                        "capture_time IS NULL, thumbnail_ext IS NULL, location IS NULL FROM media WHERE id=3"),
              std::vector<std::string>{"1|1|1|1|1|1|1"});
    // Times are stored as ISO text with a T between date and time. The fraction is written only
    // where there is one: the first value keeps its microseconds, the second ends at the seconds.
    EXPECT_EQ(query(db, "SELECT source_ftime, capture_time FROM media WHERE id=1"),
              std::vector<std::string>{"2023-07-14T10:11:12.345678|2023-07-14T10:11:12"});

    open_catalog cat(dir.path(), dir / "log");
    std::vector<std::string> after;
    for (const auto& item : cat.repo().all_items()->items()) {
        after.push_back(describe(*item));
        EXPECT_EQ(item->state, mc::record_stored);
    }
    // Compares position by position, so all_items must also give the items in id order, which is
    // the order they were committed in.
    EXPECT_EQ(after, before);
    mc::media_item_ptr raw;
    ASSERT_TRUE(cat.repo().find_item(2, raw));
    // The byte E9 opens a three-byte sequence in UTF-8, and the dot after it cannot continue one.
    // A conversion on the way in or out would replace or refuse it.
    EXPECT_EQ(raw->source_path.narrow, "/photos/caf\xE9.jpg");
}

TEST(Repository, NewItemsContinueAfterTheLargestStoredId)
{
    zandor_test::temp_dir dir;
    {
        open_catalog cat(dir.path(), dir / "log");
        std::vector<mc::media_item_ptr> items;
        for (int i = 1; i <= 5; ++i) items.push_back(add_new(cat.repo(), "/p/" + std::to_string(i)));
        cat.repo().commit(batch_of(1, items));
    }
    open_catalog cat(dir.path(), dir / "log");
    // Ids 1 to 5 are in the file, so the counter is recovered on opening and the next item gets 6.
    // Starting again at 1 would collide with stored rows.
    EXPECT_EQ(cat.repo().last_id(), 5);
    // Neither item is added to the repository: id, uid, folder and name are already settled by
    // new_item.
    const auto a = cat.repo().new_item({}, "file://v/a");
    const auto b = cat.repo().new_item({}, "file://v/b");
    EXPECT_EQ(a->id, 6);
    EXPECT_EQ(a->folder.narrow, "f");
    EXPECT_EQ(a->name.narrow, "6");
    EXPECT_EQ(a->state, mc::record_new);
    EXPECT_NE(a->uid, b->uid);
    // The uid is 32 upper-case hex digits, which is 128 bits.
    ASSERT_EQ(a->uid.size(), 32u);
    EXPECT_EQ(a->uid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << a->uid;
}

TEST(Repository, CommitInsertsNewUpdatesChangedSkipsStored)
{
    zandor_test::temp_dir dir;
    open_catalog cat(dir.path(), dir / "log");
    auto& repo = cat.repo();
    auto changed = add_new(repo, "/p/changed");
    auto stored = add_new(repo, "/p/stored");
    changed->status = "first";
    stored->status = "first";
    repo.commit(batch_of(1, {changed, stored}));
    const std::string stored_commit = stored->commit_time.text();

    auto fresh = add_new(repo, "/p/new");
    changed->status = "second";
    // Setting a field does not mark the item. Without this line the commit would take it for
    // stored and leave "first" in its row.
    changed->state = mc::record_changed;
    stored->status = "not written";  // still marked stored
    repo.commit(batch_of(7, {fresh, changed, stored}));

    // The ids follow the order of creation: changed is 1, stored is 2, fresh is 3. The row of the
    // stored item keeps "first" although the object in memory says otherwise, and the empty status
    // of the fresh one is NULL.
    EXPECT_EQ(query(dir / "catalog.db", "SELECT id, status FROM media ORDER BY id"),
              (std::vector<std::string>{"1|second", "2|first", "3|<null>"}));
    for (const auto& item : {fresh, changed, stored}) EXPECT_EQ(item->state, mc::record_stored);
    EXPECT_EQ(stored->commit_time.text(), stored_commit);
    EXPECT_TRUE(fresh->commit_time.is_set());
    // The log counts the records handed over, 3, including the stored one that was skipped. The
    // number in brackets is that of the batch.
    EXPECT_NE(read_file(cat->log_channel()->path().string()).find("commit batch (7):3 records "),
              std::string::npos);
}

TEST(Repository, FailedCommitRollsBackAndLaterCommitsGoOn)
{
    zandor_test::temp_dir dir;
    open_catalog cat(dir.path(), dir / "log");
    auto& repo = cat.repo();
    auto first = add_new(repo, "/p/1");
    repo.commit(batch_of(1, {first}));

    auto good = add_new(repo, "/p/2");
    first->status = "changed";
    first->state = mc::record_changed;
    // Read before the failing commit, to show that a rollback leaves the object's commit time
    // alone as well as the row.
    const std::string first_commit = first->commit_time.text();
    // Same uid as the stored item: the unique index refuses the insert.
    auto clash = std::make_shared<mc::basic_media_item>(3, cutl::dual_string(), "file://v/3", first->uid,
                                                        cutl::dual_string(), cutl::dual_string());
    // Registering a duplicate uid succeeds; it is the database that refuses it, at the commit.
    repo.add_item(clash);
    const std::string text = exception_text([&] { repo.commit(batch_of(2, {first, good, clash})); });
    // A search from the end limited to position 0 is a prefix test, so whatever follows the
    // constraint message may vary.
    EXPECT_EQ(text.rfind("sql step failed sql:UNIQUE constraint failed", 0), 0u) << text;

    // Nothing of the failed batch reached the file, and its items wait as they were.
    EXPECT_EQ(query(dir / "catalog.db", "SELECT id, status FROM media"), std::vector<std::string>{"1|<null>"});
    // The states must survive the failure. Had they become stored, the next commit would skip both
    // items and their data would never be written.
    EXPECT_EQ(first->state, mc::record_changed);
    EXPECT_EQ(good->state, mc::record_new);
    EXPECT_EQ(first->commit_time.text(), first_commit);
    EXPECT_FALSE(good->commit_time.is_set());

    // The same objects go in again without the clashing one. This works only if the failed
    // transaction was really ended.
    repo.commit(batch_of(3, {first, good}));
    EXPECT_EQ(query(dir / "catalog.db", "SELECT id, status FROM media ORDER BY id"),
              (std::vector<std::string>{"1|changed", "2|<null>"}));
}

TEST(Repository, ACommitAfterTheCloseSaysItWroteNothing)
{
    zandor_test::temp_dir dir;
    open_catalog cat(dir.path(), dir / "log");
    auto& repo = cat.repo();
    auto item = add_new(repo, "/p/1");
    repo.close();
    // A closed repository reports false instead of throwing, and the item stays new, so a caller
    // can tell that nothing was saved.
    EXPECT_FALSE(repo.commit(batch_of(1, {item})));
    EXPECT_EQ(item->state, mc::record_new);
    // The table is there with no rows, so the schema is created without waiting for a first
    // commit.
    EXPECT_EQ(query(dir / "catalog.db", "SELECT COUNT(*) FROM media"), std::vector<std::string>{"0"});
}

TEST(Repository, CommitWaitsForAnItemHeldExclusively)
{
    zandor_test::temp_dir dir;
    open_catalog cat(dir.path(), dir / "log");
    auto item = add_new(cat.repo(), "/p/1");
    // The false argument asks for the exclusive lock, which the commit has to wait for before it
    // may read the item.
    auto batch_lock = cat->lock_item(item, false);  // a workflow batch at work on it
    std::atomic<bool> done{false};
    std::thread commit([&] {
        cat.repo().commit(batch_of(1, {item}));
        done = true;
    });
    // Gives the thread time to reach the lock. If it starts late, done is still false, so a slow
    // machine cannot fail the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // An expectation rather than an assertion: returning here would destroy a thread not yet
    // joined, which ends the whole program.
    EXPECT_FALSE(done);
    // Must come before the join, or both threads would wait for each other forever.
    batch_lock.reset();
    commit.join();
    EXPECT_EQ(query(dir / "catalog.db", "SELECT count(*) FROM media"), std::vector<std::string>{"1"});
}

TEST(Repository, RemovedItemsStayRemovedAfterReopen)
{
    zandor_test::temp_dir dir;
    {
        open_catalog cat(dir.path(), dir / "log");
        auto& repo = cat.repo();
        std::vector<mc::media_item_ptr> items;
        for (int i = 1; i <= 5; ++i) items.push_back(add_new(repo, "/p/" + std::to_string(i)));
        repo.commit(batch_of(1, items));
        // Item 6 waits in a batch not yet committed when it is removed.
        auto pending = add_new(repo, "/p/6");
        auto other = add_new(repo, "/p/7");

        // Ranges include both ends, so {2, 3} names two items and {6, 6} one. The removed items
        // are returned, whether they were committed or not.
        EXPECT_EQ(ids_of(repo.remove_items({{2, 3}, {6, 6}})), (std::vector<std::int32_t>{2, 3, 6}));
        mc::media_item_ptr found;
        EXPECT_FALSE(repo.find_item(2, found));
        // Index 2 holds id 3. The lookup by uri has to forget a removed item just as the lookup by
        // id does.
        EXPECT_FALSE(repo.find_item_by_uri(items[2]->uri, found));
        EXPECT_EQ(ids_of(repo.select({{1, 5}})), (std::vector<std::int32_t>{1, 4, 5}));
        EXPECT_EQ(ids_of(repo.all_items()), (std::vector<std::int32_t>{1, 4, 5, 7}));

        // A batch may still hold an item that was removed meanwhile. The commit passes it by and
        // leaves it new, while its neighbour, id 7, is written.
        repo.commit(batch_of(2, {pending, other}));
        EXPECT_EQ(pending->state, mc::record_new);
        // Removing ids already gone gives an empty selection, not a null one.
        EXPECT_TRUE(repo.remove_items({{2, 3}})->empty());
    }
    open_catalog cat(dir.path(), dir / "log");
    // Id 6 missing here proves that the late commit did not bring the removed item back.
    EXPECT_EQ(ids_of(cat.repo().all_items()), (std::vector<std::int32_t>{1, 4, 5, 7}));
    EXPECT_EQ(ids_of(cat.repo().select({{1, 5}})), (std::vector<std::int32_t>{1, 4, 5}));
}

TEST(Repository, CatalogThatDoesNotPersistTouchesNoDatabase)
{
    zandor_test::temp_dir dir;
    {
        // The last argument turns persistence off. Items can still be added and removed in memory,
        // but a commit leaves them new.
        open_catalog cat(dir.path(), dir / "log", false);
        auto item = add_new(cat.repo(), "/p/1");
        cat.repo().commit(batch_of(1, {item}));
        EXPECT_EQ(item->state, mc::record_new);
        EXPECT_EQ(cat.repo().remove_items({{1, 1}})->size(), 1u);
        EXPECT_EQ(cat->item_count(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "catalog.db"));
}

TEST(Repository, ClosedCatalogAnswersEmpty)
{
    zandor_test::temp_dir dir;
    open_catalog cat(dir.path(), dir / "log");
    auto item = add_new(cat.repo(), "/p/1");
    cat->close();
    mc::media_item_ptr found;
    EXPECT_FALSE(cat->find_item(1, found));
    // A closed catalog returns null here, unlike the empty selection that an open one gives when
    // nothing matches.
    EXPECT_EQ(cat->all_items(), nullptr);
    EXPECT_EQ(cat->item_count(), 0u);
    EXPECT_EQ(cat->lock_item(item, true), nullptr);
    EXPECT_EQ(cat->set_selection({{1, 1}}), 0u);
}

TEST(Repository, FolderManagerCreatesOnceAndRemembers)
{
    zandor_test::temp_dir dir;
    mc::folder_manager folders(nullptr);
    const std::string deep = dir / "thumbnail/a/b";
    // Creates every missing level of the path, here thumbnail, a and b.
    folders.ensure(cutl::dual_string(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // Removed behind the manager's back, so that a second look at the disk would be seen to create
    // it again.
    std::filesystem::remove(deep);
    folders.ensure(cutl::dual_string(deep));  // known: not looked at again
    EXPECT_FALSE(std::filesystem::exists(deep));
    std::ofstream(dir / "file").close();
    // A folder cannot be made below a regular file. The failure reaches the caller as the Boost
    // exception, not the standard library's.
    EXPECT_THROW(folders.ensure(cutl::dual_string(dir / "file/sub")), boost::filesystem::filesystem_error);
}

// A process that commits batch after batch is killed outright; every batch it
// saw committed must be in the file, and the file must be sound.
TEST(Repository, RecordedRendersAreStoredWithTheirItem)
{
    zandor_test::temp_dir dir;
    const std::string db = dir / "catalog.db";
    const std::vector<std::string> renders = {"render/minor/1920x1080/a/1.jpg", "render/area/64x64/a/1.png"};
    {
        open_catalog cat(dir.path(), dir / "log");
        const auto one = add_new(cat.repo(), "/p/1.jpg");
        const auto two = add_new(cat.repo(), "/p/2.jpg");
        one->record_render(renders[0]);
        cat.repo().commit(batch_of(1, {one, two}));
        EXPECT_EQ(one->state, mc::record_stored);

        // A render of a stored item changes it; the latest one made again
        // is no change, and an earlier one made again is the latest.
        one->record_render(renders[1]);
        // Recording the latest render again adds no second entry, so the list still has two.
        one->record_render(renders[1]);
        EXPECT_EQ(one->state, mc::record_changed);
        EXPECT_EQ(one->renders, renders);
        cat.repo().commit(batch_of(2, {one, two}));
        one->record_render(renders[1]);
        EXPECT_EQ(one->state, mc::record_stored);
        // An earlier render moves to the end instead of being repeated: the list goes from {0, 1}
        // to {1, 0}, and that order has to be saved.
        one->record_render(renders[0]);
        EXPECT_EQ(one->state, mc::record_changed);
        two->record_render("render/major/8x8/b/2.jpg");
        cat.repo().commit(batch_of(3, {one, two}));
        // Row order carries the list order: the moved render now has the higher id in the table,
        // and loading relies on that to restore the list.
        EXPECT_EQ(query(db, "SELECT media_id, name, value FROM properties ORDER BY id"),
                  (std::vector<std::string>{"1|render|" + renders[1], "1|render|" + renders[0],
                                            "2|render|render/major/8x8/b/2.jpg"}));
    }
    {
        open_catalog cat(dir.path(), dir / "log");
        mc::media_item_ptr one;
        ASSERT_TRUE(cat.repo().find_item(1, one));
        EXPECT_EQ(one->renders, (std::vector<std::string>{renders[1], renders[0]}));
        cat.repo().remove_items({{2, 2}});
        // The properties go with their item, so no rows are left pointing at a removed id.
        EXPECT_EQ(query(db, "SELECT count(*) FROM properties WHERE media_id=2"), std::vector<std::string>{"0"});
    }
}

TEST(Repository, CommittedBatchesSurviveSigkill)
{
    zandor_test::temp_dir dir;
    constexpr int per_batch = 5;
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // Forked before a catalog is open in this process. An SQLite connection must not be carried
    // across a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        open_catalog cat(dir.path(), dir / "log");
        for (std::uint32_t number = 1; number < 1'000'000; ++number) {
            std::vector<mc::media_item_ptr> items;
            for (int i = 0; i < per_batch; ++i) {
                auto item = add_new(cat.repo(), "/b" + std::to_string(number) + "/" + std::to_string(i));
                // The status names the batch, so that its rows can be counted after the kill.
                item->status = "batch " + std::to_string(number);
                items.push_back(item);
            }
            cat.repo().commit(batch_of(number, items));
            // Reported only after the commit has returned, so a number in the pipe is a promise
            // that the batch is in the file. So small a pipe write is atomic, and the reader never
            // gets part of a number.
            if (::write(channel[1], &number, sizeof number) != sizeof number) ::_exit(2);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::vector<std::uint32_t> reported;
    std::uint32_t number = 0;
    // The parent has closed its own write end, so the read returns 0 if the child dies early
    // instead of blocking forever.
    while (reported.size() < 40 && ::read(channel[0], &number, sizeof number) == sizeof number)
        reported.push_back(number);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Fails if the child ended by itself, in which case nothing was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status));
    while (::read(channel[0], &number, sizeof number) == sizeof number) reported.push_back(number);
    ::close(channel[0]);
    // Numbers still in the pipe at the kill were read as well, since those batches had also been
    // committed.
    ASSERT_GE(reported.size(), 40u);

    const std::string db = dir / "catalog.db";
    open_catalog cat(dir.path(), dir / "log2");  // rolls back a transaction cut short
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    std::map<std::string, int> rows_per_batch;
    for (const auto& item : cat.repo().all_items()->items()) ++rows_per_batch[item->status];
    // A reported batch with no rows is looked up as 0 and fails with its number.
    for (const auto n : reported) EXPECT_EQ(rows_per_batch["batch " + std::to_string(n)], per_batch) << n;
    // Also covers a batch that was committed but not yet reported when the kill came: it may be
    // present, but only with all 5 rows.
    for (const auto& [batch, rows] : rows_per_batch) EXPECT_EQ(rows, per_batch) << batch;  // never half a batch
}
