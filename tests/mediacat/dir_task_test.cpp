/*
 * Walks temporary folders with dir_task_impl and checks the entries that reach a sink, the
 * counters in the context and the log. A listing ties one walk together: a collector as the sink,
 * a dir_context made from sink and settings, and the task that works on that context. Its run()
 * returns once the walk is over, and only then are the entries compared. The collector can also
 * throw or set the cancelled flag in mid-walk, to show that walk_finished still comes exactly
 * once. The last test sends the task through a task_manager instead.
 */
#include <mediacat/dir_task.hpp>
#include <mediacat/name_pattern.hpp>
#include <mediacat/task_manager.hpp>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex/pattern_except.hpp>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace mc = media::cataloging;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Writes size bytes of x. An mtime of 0 keeps the time that the file system gave the file.
void write_file(const std::string& path, std::size_t size = 0, std::time_t mtime = 0)
{
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    if (mtime) {
        // The first element is the access time and the second the modification time, which the
        // tests compare.
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        // A failed ASSERT leaves only this function; the calling test goes on with the failure
        // recorded. ASSERT needs a function that returns void, so this one cannot return a value.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

// Keeps the entries in the order they arrive. The walk and the checks run on different threads, so
// a mutex guards the list and the count of finished walks. Two limits turn it into a sink that
// throws or cancels at a chosen entry.
class collector : public mc::dir_output_sink {
public:
    void append_output(const std::shared_ptr<mc::dir_entry>& entry) override
    {
        std::lock_guard<std::mutex> lock(m_);
        // Tested before the entry is stored: with fail_after_ at 1 the first entry is kept and the
        // second call throws, with 0 the very first call throws.
        if (fail_after_ >= 0 && static_cast<int>(entries_.size()) >= fail_after_) throw std::runtime_error("sink full");
        entries_.push_back(entry);
        // Tested after the entry is stored, so with cancel_after_ at 5 the fifth entry is kept and
        // the flag is set for the walk to see. context must point to the walk's context by then.
        if (cancel_after_ >= 0 && static_cast<int>(entries_.size()) >= cancel_after_) context->cancelled = true;
    }
    void walk_finished() override
    {
        std::lock_guard<std::mutex> lock(m_);
        ++finished_;
    }

    // Gives a copy of the list made under the lock, so the caller can go through it without
    // holding the mutex. The entries themselves are shared, not copied.
    std::vector<std::shared_ptr<mc::dir_entry>> entries()
    {
        std::lock_guard<std::mutex> lock(m_);
        return entries_;
    }
    int finished()
    {
        std::lock_guard<std::mutex> lock(m_);
        return finished_;
    }

    // A negative value switches a limit off. Both are read on the thread of the walk, so set them
    // before run().
    int cancel_after_ = -1;
    int fail_after_ = -1;
    // Not an owner: listing holds the context and sets this pointer. It is needed only when
    // cancel_after_ is in use.
    mc::dir_context* context = nullptr;

private:
    std::mutex m_;
    std::vector<std::shared_ptr<mc::dir_entry>> entries_;
    int finished_ = 0;
};

// Keeps all parts of one walk alive together. The members are open so that a test can set the
// sink's limits before run() and read the context's counters after it.
struct listing {
    std::shared_ptr<collector> sink = std::make_shared<collector>();
    std::shared_ptr<mc::dir_context> context;
    std::shared_ptr<mc::dir_task_impl> task;

    listing(const mc::dir_settings& settings, const std::shared_ptr<cutl::log_channel>& log)
    {
        context = mc::make_dir_context(sink, std::make_shared<const mc::dir_settings>(settings), log);
        // The context is made from the sink, and the sink needs the context to cancel it, so this
        // pointer can be set only now, and has to be set before the task runs.
        sink->context = context.get();
        task = std::make_shared<mc::dir_task_impl>(context);
    }

    // Runs on this thread, with a watchdog: a walk that opens a FIFO blocks for ever.
    void run()
    {
        // The async policy is needed: a deferred call would not start by itself, and wait_for
        // would return at once with a status that is not ready.
        auto done = std::async(std::launch::async, [this] { task->run(nullptr); });
        if (done.wait_for(60s) != std::future_status::ready) {
            std::fprintf(stderr, "hang: the walk did not end\n");
            // Ends the whole process, because the destructor of the future waits for its thread: a
            // mere test failure would hang here with the blocked walk.
            std::abort();
        }
    }

    // Each entry as "path relative to root[/name]@depth"; the root is ".".
    std::vector<std::string> listed(const std::string& root)
    {
        std::vector<std::string> out;
        for (const auto& e : sink->entries()) {
            std::string path = e->folder.narrow;
            // Cuts off the root and the slash after it: with the root /tmp/t, /tmp/t/sub1/y.jpg
            // becomes sub1/y.jpg. For a file, folder already holds the full path with the file
            // name, so no name is added.
            path = path == root ? "." : path.substr(root.size() + 1);
            out.push_back(path + "@" + std::to_string(e->depth));
        }
        return out;
    }
};

// With the default folder filter and depth the walk lists the files of the source folder and
// leaves its sub-folders out.
mc::dir_settings settings_for(const std::string& source, const char* file_filter, const char* folder_filter = "",
                              int depth = 0)
{
    mc::dir_settings s;
    s.source = cutl::encoding::to_utf16(source);
    // A fixed marker, which the test of the entries' values expects to find again in each file's
    // entry.
    s.volume = cutl::dual_string("8f1c2d3e-volume");
    s.file_filter = cutl::dual_string(file_filter);
    s.folder_filter = cutl::dual_string(folder_filter);
    s.depth = depth;
    return s;
}

}  // namespace

TEST(NamePattern, WholeNameAnyCase)
{
    struct row {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const row rows[] = {
        {"^catalog\\.db$", "Catalog.DB", true},
        {"^catalog\\.db$", "catalog.db.bak", false},
        {"original", "Original", true},
        {"original", "originals", false},  // no anchors, still the whole name
        {"original", "my_original", false},
        {"^\\w+$", "a", true},
        {"^\\w+$", "notes-1", false},
        {"^\\w+\\.jpg$", "IMG_0001.JPG", true},
        {"^\\w+\\.jpg$", "41.jpeg", false},
        {"straße", "STRASSE", false},  // simple case folding, one character for one
        {"ÄPFEL", "äpfel", true},
        {"^\\w+\\.jpg$", "bad\xff.jpg", false},  // not UTF-8: U+FFFD is no word character
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.pattern << " ~ " << r.name);
        EXPECT_EQ(mc::name_pattern(cutl::dual_string(r.pattern)).matches(cutl::dual_string(r.name)), r.matches);
    }
    // Null is not the same as a filter that matches everything: with an empty file or folder
    // filter the walk lists no entries of that kind, as the filter tests further down show.
    EXPECT_EQ(mc::make_name_filter(cutl::dual_string("")), nullptr);
    EXPECT_THROW(mc::name_pattern(cutl::dual_string("(")), boost::regex_error);
}

TEST(DirTask, EntriesCarryTheirValuesSortedByName)
{
    zandor_test::temp_dir dir;
    zandor_test::log_capture log;
    const std::time_t when = 1577934245;  // 2020-01-02 03:04:05 UTC
    // Sizes and times all differ, so a value that lands on the wrong entry is noticed.
    write_file(dir / "b.txt", 3, when);
    write_file(dir / "a.jpg", 10, when + 1);
    write_file(dir / "A.jpg", 20, when + 2);  // another file: names are case-sensitive
    write_file(dir / "C.png", 0, when + 3);

    listing l(settings_for(dir.path(), ".*"), log.channel());
    l.run();
    EXPECT_EQ(l.sink->finished(), 1);
    const auto entries = l.sink->entries();
    // Four files and the source folder itself, which comes first.
    ASSERT_EQ(entries.size(), 5u);

    const auto& root = *entries[0];
    EXPECT_EQ(root.id, 0);
    EXPECT_EQ(root.folder.narrow, dir.path());
    // An empty name marks the entry of a folder; the tests below tell folders from files by it.
    EXPECT_TRUE(root.name.empty());
    EXPECT_EQ(root.size, 0u);
    // Creating the files changed the folder's own time, so the expected value is read back from
    // disk.
    struct stat info {};
    ASSERT_EQ(::stat(dir.path().c_str(), &info), 0);
    EXPECT_EQ(root.modified, boost::posix_time::from_time_t(info.st_mtime));

    struct expected {
        const char* name;
        std::uint64_t size;
        std::time_t mtime;
    };
    // Names are sorted by their bytes, so capitals come before small letters: C.png stands ahead
    // of a.jpg.
    const expected files[] = {{"A.jpg", 20, when + 2}, {"C.png", 0, when + 3}, {"a.jpg", 10, when + 1}, {"b.txt", 3, when}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(files[i].name);
        // The root holds index 0 and id 0, so row i of the table is entry i + 1 with the same id.
        const auto& e = *entries[i + 1];
        EXPECT_EQ(e.id, static_cast<int>(i + 1));
        EXPECT_EQ(e.parent, 0);
        EXPECT_EQ(e.depth, 0);
        EXPECT_EQ(e.name.narrow, files[i].name);
        EXPECT_EQ(e.name.wide, cutl::encoding::to_utf16(files[i].name));
        EXPECT_EQ(e.folder.narrow, dir / files[i].name);
        EXPECT_EQ(e.volume.narrow, "8f1c2d3e-volume");
        EXPECT_EQ(e.size, files[i].size);
        EXPECT_EQ(e.modified, boost::posix_time::from_time_t(files[i].mtime));
    }
    // The time is kept in UTC, so this text does not depend on the time zone of the machine. Entry
    // 4 is b.txt, written with the time in when.
    EXPECT_EQ(boost::posix_time::to_iso_extended_string(entries[4]->modified), "2020-01-02T03:04:05");

    EXPECT_EQ(log.starting_with("dir start:"), std::vector<std::string>{"dir start:" + dir.path()});
    EXPECT_EQ(log.starting_with("dir:"), std::vector<std::string>{"dir:" + dir.path()});
    const auto end = log.starting_with("dir end ");
    ASSERT_EQ(end.size(), 1u);
    // A walk quicker than a millisecond a file still has its rate.
    EXPECT_TRUE(std::regex_match(end[0], std::regex(R"(dir end 4 files \d+ ms [1-9]\d* files/sec \d+ ms/file)")))
        << end[0];
}

TEST(DirTask, EndLineRatesComeFromTheWholeCountAndTime)
{
    struct row {
        std::int64_t files;
        std::int64_t microseconds;
        const char* text;
    };
    // The rate comes from the microseconds, not from the milliseconds shown, and is cut to a whole
    // number: 100000 files in 976400 microseconds give 102417, where 976 ms would give 102459. The
    // time per file is cut in the same way, 532 ms over 10 files being 53. No files or no time at
    // all give zeros, so neither may be divided by.
    for (const row& r : {
             row{3, 2'000, "dir end 3 files 2 ms 1500 files/sec 0 ms/file"},
             row{100'000, 976'400, "dir end 100000 files 976 ms 102417 files/sec 0 ms/file"},
             row{10, 532'000, "dir end 10 files 532 ms 18 files/sec 53 ms/file"},
             row{7, 999, "dir end 7 files 0 ms 7007 files/sec 0 ms/file"},
             row{0, 5'000, "dir end 0 files 5 ms 0 files/sec 0 ms/file"},
             row{4, 0, "dir end 4 files 0 ms 0 files/sec 0 ms/file"},
         })
        EXPECT_EQ("dir end " + mc::walk_end_text(r.files, r.microseconds), r.text);
}

TEST(DirTask, FileFilterMatchesWholeNamesInAnyCase)
{
    struct row {
        const char* filter;
        std::vector<std::string> listed;
    };
    const row rows[] = {
        {"", {}},  // no filter: no file is listed (but every file is counted)
        {".*", {"IMG_0001.jpg", "IMG_0001.jpg.bak", "photo.jpeg", "äpfel.JPG"}},
        {"IMG_\\d+\\.JPG", {"IMG_0001.jpg"}},      // capitals match small letters; .bak is not a whole match
        {".*\\.jpg", {"IMG_0001.jpg", "äpfel.JPG"}},  // not photo.jpeg
        {"ÄPFEL\\.jpg", {"äpfel.JPG"}},              // letter case beyond ASCII
        {"img", {}},
    };
    zandor_test::temp_dir dir;
    for (const char* name : {"IMG_0001.jpg", "IMG_0001.jpg.bak", "photo.jpeg", "äpfel.JPG"}) write_file(dir / name);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.filter);
        zandor_test::log_capture log;
        listing l(settings_for(dir.path(), r.filter), log.channel());
        l.run();
        std::vector<std::string> names;
        // The entry of the root has no name and is not part of the comparison.
        for (const auto& e : l.sink->entries())
            if (!e->name.empty()) names.push_back(e->name.narrow);
        // The umlaut starts with a byte above ASCII in UTF-8, so äpfel.JPG sorts behind the other
        // names.
        EXPECT_EQ(names, r.listed);
        // A file is counted whether or not the filter lets it through, so the number stays 4 in
        // every row.
        EXPECT_EQ(l.context->files_seen.load(), 4);
    }
}

TEST(DirTask, InvalidFilterFailsWhenTheContextIsMade)
{
    auto sink = std::make_shared<collector>();
    // An open group, an open set, and a star with nothing to repeat, which is what a shell pattern
    // looks like to the regex compiler.
    for (const char* bad : {"(", "[a-", "*.jpg"}) {
        SCOPED_TRACE(bad);
        auto settings = std::make_shared<mc::dir_settings>(settings_for("/tmp", bad));
        EXPECT_THROW(mc::make_dir_context(sink, settings, nullptr), boost::regex_error);
        // The file filter is emptied so that the second exception can come only from the folder
        // filter.
        settings->file_filter.clear();
        settings->folder_filter = cutl::dual_string(bad);
        EXPECT_THROW(mc::make_dir_context(sink, settings, nullptr), boost::regex_error);
    }
}

TEST(DirTask, FolderFilterAndDepth)
{
    zandor_test::temp_dir dir;
    fs::create_directories(dir / "sub1/deep/deeper");
    fs::create_directories(dir / "skip");
    write_file(dir / "x.jpg");
    write_file(dir / "sub1/y.jpg");
    write_file(dir / "sub1/deep/z.jpg");
    write_file(dir / "sub1/deep/deeper/w.jpg");
    write_file(dir / "skip/v.jpg");

    struct row {
        const char* folder_filter;
        int depth;
        std::vector<std::string> listed;
    };
    // A sub-folder at depth d gets an entry if the filter matches, but is entered only while d is
    // below the limit. sub1 is at 1: limits 0 and 1 list it without its contents, and 2 brings
    // y.jpg and deep. A file carries the depth of the folder it stands in, so sub1/y.jpg is at 1
    // like sub1. With the filter for sub1 and deep, deeper does not appear at limit 3, because the
    // match has to cover the whole name.
    const row rows[] = {
        {"", 5, {".@0", "x.jpg@0"}},  // no folder filter: no folder is listed or entered
        {"sub\\d|DEEP", 0, {".@0", "sub1@1", "x.jpg@0"}},
        {"sub\\d|DEEP", 1, {".@0", "sub1@1", "x.jpg@0"}},
        {"sub\\d|DEEP", 2, {".@0", "sub1@1", "sub1/deep@2", "sub1/y.jpg@1", "x.jpg@0"}},
        {"sub\\d|DEEP", 3, {".@0", "sub1@1", "sub1/deep@2", "sub1/deep/z.jpg@2", "sub1/y.jpg@1", "x.jpg@0"}},
        {".*",
         9,
         {".@0", "skip@1", "skip/v.jpg@1", "sub1@1", "sub1/deep@2", "sub1/deep/deeper@3", "sub1/deep/deeper/w.jpg@3",
          "sub1/deep/z.jpg@2", "sub1/y.jpg@1", "x.jpg@0"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.folder_filter << " depth " << r.depth);
        zandor_test::log_capture log;
        listing l(settings_for(dir.path(), ".*", r.folder_filter, r.depth), log.channel());
        l.run();
        // The walk goes depth first: what a folder holds follows directly after the folder's own
        // entry, ahead of its next sibling.
        EXPECT_EQ(l.listed(dir.path()), r.listed);
        // Ids follow the order of the entries; every parent is the root.
        int id = 0;
        for (const auto& e : l.sink->entries()) {
            EXPECT_EQ(e->id, id++);
            EXPECT_EQ(e->parent, 0);
            if (e->name.empty()) {
                EXPECT_EQ(e->size, 0u);
            }
        }
    }
}

TEST(DirTask, HiddenNamesAreLeftOutOnlyWhenAsked)
{
    zandor_test::temp_dir dir;
    fs::create_directories(dir / ".cache");
    write_file(dir / ".cache/inner.jpg");
    write_file(dir / ".hidden.jpg");
    write_file(dir / "shown.jpg");
    for (const bool omit : {false, true}) {
        SCOPED_TRACE(omit);
        zandor_test::log_capture log;
        // Both filters match every name and the depth is ample, so omit_hidden alone makes the
        // difference.
        auto settings = settings_for(dir.path(), ".*", ".*", 3);
        settings.omit_hidden = omit;
        listing l(settings, log.channel());
        l.run();
        if (omit) {
            EXPECT_EQ(l.listed(dir.path()), (std::vector<std::string>{".@0", "shown.jpg@0"}));
            EXPECT_EQ(log.starting_with("hidden directory:"), std::vector<std::string>{"hidden directory:" + (dir / ".cache")});
            EXPECT_EQ(log.starting_with("hidden file:"), std::vector<std::string>{"hidden file:" + (dir / ".hidden.jpg")});
            for (const auto& line : log.lines())
                if (line.message.rfind("hidden", 0) == 0) {
                    EXPECT_EQ(line.severity, "warn");
                }
            // The two are .hidden.jpg and shown.jpg. inner.jpg is not among them, since .cache is
            // dropped without being entered.
            EXPECT_EQ(l.context->files_seen.load(), 2);  // a skipped hidden file still counts
        } else {
            EXPECT_EQ(l.listed(dir.path()),
                      (std::vector<std::string>{".@0", ".cache@1", ".cache/inner.jpg@1", ".hidden.jpg@0", "shown.jpg@0"}));
            EXPECT_TRUE(log.starting_with("hidden").empty());
        }
    }
}

// Links to folders are never entered, only regular files (or links to them)
// are files, and FIFOs, sockets and dangling links are skipped without being
// opened (opening a FIFO would block the walk).
TEST(DirTask, LinksFifosAndSockets)
{
    zandor_test::temp_dir dir, outside;
    // This name would turn up in the list if link_to_dir were entered.
    write_file(outside / "secret.jpg");
    write_file(dir / "real.jpg", 7);
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "real.jpg", dir / "link_to_file.jpg");
    fs::create_directory_symlink(outside.path(), dir / "link_to_dir");
    // Leads back to the folder being walked; if it were followed, the same entries would come
    // again until the depth limit of 10.
    fs::create_directory_symlink(dir.path(), dir / "sub/loop");
    fs::create_symlink(dir / "missing.jpg", dir / "dangling.jpg");
    ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = dir / "sock.jpg";
    // sun_path is a short fixed array, and snprintf would cut a longer path, so that the socket
    // would end up under another name. The strict comparison leaves room for the closing zero.
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sock_path.c_str());
    // bind alone creates the socket file, so nothing has to listen on it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    zandor_test::log_capture log;
    listing l(settings_for(dir.path(), ".*", ".*", 10), log.channel());
    l.run();
    ::close(sock);
    // The filters let every name through, so what is absent here was dropped for its type. sub
    // behind real.jpg shows that files and folders share one order by name.
    EXPECT_EQ(l.listed(dir.path()), (std::vector<std::string>{".@0", "link_to_file.jpg@0", "real.jpg@0", "sub@1"}));
    const auto entries = l.sink->entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1]->size, 7u);  // the size of the file the link leads to
    // The files are real.jpg and the link to it; the folders listed are the root and sub.
    EXPECT_EQ(l.context->files_seen.load(), 2);
    EXPECT_EQ(l.context->folders_listed.load(), 2);
}

TEST(DirTask, NameThatIsNotUtf8KeepsItsBytes)
{
    zandor_test::temp_dir dir;
    // The bytes 0xFF and 0xFE do not occur in valid UTF-8.
    const std::string raw = "bad\xff\xfe.jpg";
    write_file(dir / raw, 5);
    zandor_test::log_capture log;
    listing l(settings_for(dir.path(), ".*\\.JPG"), log.channel());
    l.run();
    const auto entries = l.sink->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]->name.narrow, raw);
    // Each bad byte becomes a U+FFFD of its own in the wide form, which therefore cannot be turned
    // back into the real name. To reach the file, use the narrow form.
    EXPECT_EQ(entries[1]->name.wide, u"bad\uFFFD\uFFFD.jpg");
    EXPECT_EQ(entries[1]->folder.narrow, dir / raw);
    EXPECT_NE(entries[1]->folder.wide.find(u'\uFFFD'), std::u16string::npos);
    // The narrow form still opens the file.
    struct stat info {};
    EXPECT_EQ(::stat(entries[1]->folder.narrow.c_str(), &info), 0);
    EXPECT_EQ(entries[1]->size, 5u);
}

TEST(DirTask, CancelStopsTheWalkAndStillFinishes)
{
    zandor_test::temp_dir dir;
    for (int i = 0; i < 50; ++i) write_file(dir / ("f" + std::to_string(100 + i)));
    zandor_test::log_capture log;
    listing l(settings_for(dir.path(), ".*"), log.channel());
    l.sink->cancel_after_ = 5;
    l.run();
    // The root's entry is one of the five, so four of the fifty files get through before the flag
    // is seen.
    EXPECT_EQ(l.sink->entries().size(), 5u);
    EXPECT_EQ(l.sink->finished(), 1);
    EXPECT_EQ(log.starting_with("dir end ").size(), 1u);
}

TEST(DirTask, UnreadableFoldersAreLoggedAndTheRunStillEnds)
{
    struct row {
        const char* name;
        bool source_missing;
    };
    // Two ways for the source folder to fail: it does not exist, or the sink throws while the
    // folder is being listed. The walk has to end in order in both.
    for (const row r : {row{"source missing", true}, row{"sink throws", false}}) {
        SCOPED_TRACE(r.name);
        zandor_test::temp_dir dir;
        write_file(dir / "a.jpg");
        const std::string source = r.source_missing ? dir / "gone" : dir.path();
        zandor_test::log_capture log;
        listing l(settings_for(source, ".*"), log.channel());
        // Lets the root's entry in and makes the sink throw at a.jpg.
        if (!r.source_missing) l.sink->fail_after_ = 1;
        l.run();
        EXPECT_EQ(l.sink->finished(), 1);
        const auto entries = l.sink->entries();
        // The source gets its entry even when it does not exist; its time is then not_a_date_time.
        ASSERT_EQ(entries.size(), 1u);
        if (r.source_missing) {
            EXPECT_TRUE(entries[0]->modified.is_not_a_date_time());
            const auto messages = log.messages();
            const auto at = std::find(messages.begin(), messages.end(), "cannot access path:" + source);
            ASSERT_NE(at, messages.end());
            // The system's reason is a log line of its own directly after the path, so there must
            // be a next line before it is read.
            ASSERT_NE(at + 1, messages.end());
            EXPECT_EQ(*(at + 1), std::string(std::strerror(ENOENT)));
            EXPECT_EQ(log.starting_with("dir end ").size(), 1u);
        } else {
            // The listing's own catch logs the folder; the run ends normally.
            EXPECT_EQ(log.starting_with("sink full:" + source).size(), 1u);
            EXPECT_TRUE(log.starting_with("task error:").empty());
        }
    }
}

TEST(DirTask, ErrorLeavingTheRunStillEndsTheProcedure)
{
    zandor_test::temp_dir dir;
    zandor_test::log_capture log;
    listing l(settings_for(dir.path(), ".*"), log.channel());
    l.sink->fail_after_ = 0;  // even the root entry is refused
    l.run();
    // The exception now comes at the root's entry and, unlike in the test above, is logged as a
    // task error. The sink still has to hear that the walk is over, or whoever waits for that call
    // would wait for ever.
    EXPECT_EQ(l.sink->finished(), 1);
    EXPECT_EQ(log.starting_with("task error:"), std::vector<std::string>{"task error:sink full"});
}

// Makes file permissions bind this thread, and the threads it starts, even
// as root: the capabilities that pass them by leave the effective set while
// the scope lasts. Capabilities are per thread on Linux.
class permissions_bind {
public:
    permissions_bind()
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget");
        // Version 3 of the interface spreads the capabilities over two structs of 32 bits, so cap
        // / 32 picks the struct and cap % 32 the bit. CAP_DAC_OVERRIDE is number 1, which gives
        // struct 0 and the mask 2.
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved_, sizeof lowered);
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) lowered[cap / 32].effective &= ~(1u << (cap % 32));
        // Only the effective bits were cleared. The permitted set still holds both capabilities,
        // and that is what allows the destructor to raise them again.
        if (::syscall(SYS_capset, &header_, lowered) != 0) throw std::runtime_error("capset");
    }
    // Has to run on the thread that ran the constructor, since capset changes the calling thread.
    ~permissions_bind() { ::syscall(SYS_capset, &header_, saved_); }
    // A copy would restore the capabilities when it is destroyed, possibly while the first
    // object's scope still lasts.
    permissions_bind(const permissions_bind&) = delete;
    permissions_bind& operator=(const permissions_bind&) = delete;

private:
    // The 0 is the thread id and stands for the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

TEST(DirTask, UnreadableSubFolderIsSkipped)
{
    zandor_test::temp_dir dir;
    fs::create_directories(dir / "locked");
    fs::create_directories(dir / "open");
    write_file(dir / "open/b.jpg");
    ::chmod((dir / "locked").c_str(), 0);
    zandor_test::log_capture log;
    listing l(settings_for(dir.path(), ".*", ".*", 3), log.channel());
    {
        // run() starts its helper thread inside this scope, so that thread inherits the lowered
        // set. The scope closes before the mode is put back.
        const permissions_bind as_a_user;
        l.run();
    }
    ::chmod((dir / "locked").c_str(), 0700);
    // locked still has its entry, because that takes rights on the parent only. Its contents
    // cannot be read, and the walk goes on with its sibling open.
    EXPECT_EQ(l.listed(dir.path()), (std::vector<std::string>{".@0", "locked@1", "open@1", "open/b.jpg@1"}));
    EXPECT_EQ(log.starting_with("cannot access path:"), std::vector<std::string>{"cannot access path:" + (dir / "locked")});
}

TEST(DirTask, RunsAsARootTaskOfTheTaskManager)
{
    zandor_test::temp_dir dir;
    write_file(dir / "one.jpg");
    auto manager = std::make_shared<mc::task_manager>();
    manager->start();
    // submit_root_task is given no manager, so the current one has to be set before the call.
    mc::task_manager::set_current(manager);
    zandor_test::log_capture log;
    listing l(settings_for(dir.path(), ".*"), log.channel());
    ASSERT_TRUE(mc::submit_root_task(l.task, 50));
    // The entries are complete only after this, and the manager has to stay current and running
    // until then.
    l.task->wait();
    mc::task_manager::set_current(nullptr);
    manager->stop();
    EXPECT_EQ(l.listed(dir.path()), (std::vector<std::string>{".@0", "one.jpg@0"}));
    EXPECT_EQ(log.starting_with("run task (").size(), 1u);
}
