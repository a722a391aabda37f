/*
 * Writes through log channels into a temporary folder, reads the files back and takes each line
 * apart with one strict pattern, so a broken line fails whichever test meets it. The tests cover
 * the line format, file names, the daily change of files, channels that share a name, batches,
 * threads and crashes. Day changes are driven by a fake clock that reads one atomic time, and a
 * counter kept for each thread records the destructors registered with the C library. Many checks
 * read a file while its channel is still open, because a line outside a batch must be there when
 * its statement ends.
 */
#include <cutl/log_channel.hpp>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

// The C library's registration of a thread_local's destructor, counted for
// each thread: the library allocates for it, and ends the process when that
// finds no memory.
thread_local int tls_destructors_registered = 0;

// Stands in front of the C library's function of the same name, counts the call for the calling
// thread and passes it on. Without the forwarding, destructors of thread_local objects would not
// run.
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso)
{
    using impl = int (*)(void (*)(void*), void*, void*);
    // RTLD_NEXT looks for the next definition after this one; an ordinary lookup could find this
    // function again and never end.
    static const auto next = reinterpret_cast<impl>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
    ++tls_destructors_registered;
    return next(destructor, object, dso);
}

namespace {

namespace fs = std::filesystem;
using cutl::log_channel;
using cutl::log_channel_impl;
using cutl::log_level;

// One whole line as written: id, pid, date, time, severity, message, CR.
const std::regex line_pattern(
    R"(^(\d+)\t(\d+)\t(\d{4}-\d{2}-\d{2})\t(\d{2}:\d{2}:\d{2}\.\d{6})\t([^\t]*)\t(.*)\r$)");

struct line {
    unsigned long id = 0;
    unsigned long pid = 0;
    std::string date;
    std::string time;
    std::string severity;
    std::string message;
};

// Binary, so the CR before each line feed stays visible to the pattern. A file that is missing
// reads as empty.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every line must match the format; a line that does not fails the test.
std::vector<line> read_lines(const fs::path& path)
{
    const std::string text = read_file(path);
    std::vector<line> lines;
    // A record cut off in the middle leaves no line feed at the end. An empty file is allowed.
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << path;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Leaves out the line feed but keeps the CR, which the pattern demands.
        const std::string raw = text.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        if (!std::regex_match(raw, m, line_pattern)) {
            ADD_FAILURE() << "malformed line in " << path << ": " << raw;
            // The bad line is left out of the result, so a count checked by the caller comes out
            // short as well.
            continue;
        }
        lines.push_back({std::stoul(m[1]), std::stoul(m[2]), m[3], m[4], m[5], m[6]});
    }
    return lines;
}

std::string local_date_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &t);
    return text;
}

// Stream concatenation; `"a" + std::to_string(n)` trips a false -Wrestrict in g++ 12 at -O3.
template <class... Parts>
std::string concat(const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

// The directory iterator's own descriptor is in the count. It is there on each call, so compare
// two results and do not read one as an absolute number.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Counts how often the log statement formats it.
struct counted {
    // A pointer, because the log statement gets a temporary, const object and the count has to
    // outlast it.
    int* formatted;
};

std::ostream& operator<<(std::ostream& out, const counted& c)
{
    ++*c.formatted;
    return out << "counted";
}

class LogChannel : public ::testing::Test {
protected:
    // Channels take Boost paths, while the tests look at the files through std::filesystem.
    boost::filesystem::path bdir() const { return boost::filesystem::path(dir_.string()); }

    // Must come before dir_, which is initialized from its path.
    zandor_test::temp_dir temp_;
    fs::path dir_{temp_.path()};
};

TEST_F(LogChannel, LinesHaveTheDocumentedColumns)
{
    const std::string before = local_date_now();
    {
        auto ch = log_channel::create(bdir(), "app", "fmt");
        CUTL_LOG(ch, log_level::info) << "text " << 42;
        CUTL_LOG(ch, log_level::warning) << "warned " << -7 << ' ' << 3u;
        CUTL_LOG(*ch, log_level::error) << "failed";
        // A level without a name of its own is written as its number, negative ones included.
        CUTL_LOG(ch, static_cast<log_level>(7)) << "odd level";
        CUTL_LOG(ch, static_cast<log_level>(-3)) << "negative level";
        ch->write(log_level::info, "tab\tinside");
    }
    const std::string after = local_date_now();

    const auto text = read_file(dir_ / "app_fmt.log");
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    const auto lines = read_lines(dir_ / "app_fmt.log");
    ASSERT_EQ(lines.size(), 6u);

    const struct {
        const char* severity;
        const char* message;
    } expected[] = {
        {"  log  ", "text 42"},  {"! warn ", "warned -7 3"},   {"* error", "failed"},
        {"7", "odd level"},      {"-3", "negative level"}, {"  log  ", "tab%09inside"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].severity, expected[i].severity);
        EXPECT_EQ(lines[i].message, expected[i].message);
        EXPECT_EQ(lines[i].pid, static_cast<unsigned long>(::getpid()));
        // The test may run across midnight, so the date from before the writing and the one from
        // after it are both right.
        EXPECT_TRUE(lines[i].date == before || lines[i].date == after) << lines[i].date;
        if (i > 0) {
            // Numbers belong to the process and not to the channel, so this holds because nothing
            // else logs between these statements.
            EXPECT_EQ(lines[i].id, lines[i - 1].id + 1);
        }
    }
}

// Paths from the disk and texts from clients reach messages unchecked; a
// control byte in them must neither split a record nor forge a field.
TEST_F(LogChannel, ControlBytesInMessagesAreWrittenVisibly)
{
    // Bytes below 0x20 and 0x7F become a percent sign and two hex digits: a line feed turns into
    // %0A, a tab into %09. Bytes from 0x80 up stay as they are, even a lone 0xFF that is not valid
    // UTF-8. The string with a zero byte needs its length given, or it would end at that byte.
    const struct {
        std::string message;
        std::string written;
    } cases[] = {
        {"plain text", "plain text"},
        {"/photos/a\nb.jpg", "/photos/a%0Ab.jpg"},
        {"line\r\n2\tforged\t* error\tfake", "line%0D%0A2%09forged%09* error%09fake"},
        {std::string("nul\0byte", 8), "nul%00byte"},
        {"esc\x1B[31mred del\x7F", "esc%1B[31mred del%7F"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
    };
    {
        auto ch = log_channel::create(bdir(), "app", "ctl");
        // The angle brackets show that nothing is lost at either end of the message.
        for (const auto& c : cases) CUTL_LOG(ch, log_level::info) << "<" << c.message << ">";
        CUTL_LOG(ch, log_level::info) << std::u16string(u"wide\n");
    }
    const auto lines = read_lines(dir_ / "app_ctl.log");
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i].message, "<" + cases[i].written + ">");
    EXPECT_EQ(lines.back().message, "wide%0A");
}

TEST_F(LogChannel, FileNameRules)
{
    struct row {
        std::string base, channel, expected;
    };
    // A base that contains a dot anywhere, even at the front, is the whole file name and the
    // channel is dropped. Otherwise the name is base, underscore, channel and ".log".
    const std::vector<row> rows = {
        {"app", "x", "app_x.log"},
        {"app.log", "x", "app.log"},
        {"a.b.c", "x", "a.b.c"},
        {".hidden", "x", ".hidden"},
        {"20240131_235959_4242", "main", "20240131_235959_4242_main.log"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(log_channel_impl::make_file_name(r.base, r.channel), r.expected) << r.base;

    const struct {
        int year, month, day, hour, minute, second;
        std::uint32_t pid;
        const char* expected;
    } times[] = {
        {2024, 1, 31, 23, 59, 59, 4242, "20240131_235959_4242"},
        {987, 2, 3, 4, 5, 6, 7, "09870203_040506_7"},
    };
    for (const auto& c : times) {
        std::tm t{};
        // tm counts years from 1900 and months from 0. The year 987 becomes -913 here and must
        // still come out with four digits, as 0987.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(log_channel_impl::make_base_name(c.pid, t), c.expected);
    }
}

TEST_F(LogChannel, ChannelsWriteWhereTheirNameSays)
{
    const struct {
        const char* file_name;
        const char* channel;
        const char* written;
    } rows[] = {
        {"app", "x", "app_x.log"},
        {"app.log", "y", "app.log"},
        {".hidden", "z", ".hidden"},
    };
    for (const auto& r : rows) {
        auto ch = log_channel::create(bdir(), r.file_name, r.channel);
        // file_name gives back the name as it was passed in; path shows what the naming rules made
        // of it.
        EXPECT_EQ(ch->file_name(), r.file_name);
        EXPECT_EQ(ch->path(), bdir() / r.written);
        CUTL_LOG(ch, log_level::info) << r.channel;
        const auto lines = read_lines(dir_ / r.written);
        ASSERT_EQ(lines.size(), 1u) << r.written;
        EXPECT_EQ(lines[0].message, r.channel);
    }

    // Generated names: start time and pid, then the channel.
    const std::regex generated(concat("\\d{8}_\\d{6}_", ::getpid(), "_main\\.log"));
    // Leaving the name out and passing an empty one must mean the same. Both channels are called
    // "main" and live together, so one may receive the other's record; that is why the files are
    // only checked for not being empty.
    for (const auto& ch : {log_channel::create(bdir(), "main"), log_channel::create(bdir(), "", "main")}) {
        EXPECT_EQ(ch->file_name(), "");
        EXPECT_EQ(ch->path().parent_path(), bdir());
        EXPECT_TRUE(std::regex_match(ch->path().filename().string(), generated)) << ch->path();
        CUTL_LOG(ch, log_level::info) << "generated";
        EXPECT_FALSE(read_lines(ch->path().string()).empty());
    }
}

// The test's own clock: the time it says, in seconds of local time.
std::atomic<std::time_t> fake_now{0};

timespec fake_clock() { return timespec{fake_now.load(), 0}; }

// Built from local time, so the dates in the expected names hold in any time zone. The -1 lets
// mktime find out whether daylight saving applies.
std::time_t local_time_of(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Ties the fake clock to a scope, so a test that returns early does not leave it to the tests
// after it.
struct fake_log_clock {
    fake_log_clock() { cutl::set_log_clock(&fake_clock); }
    ~fake_log_clock() { cutl::set_log_clock(nullptr); }
};

// A service runs for weeks: each day its channels write new files, all of
// that day's files with one base, so that the old ones can be purged. Named
// files stay one file.
TEST_F(LogChannel, GeneratedFilesStartAnewEachDay)
{
    const fake_log_clock clock;
    fake_now = local_time_of(2024, 1, 15, 23, 59, 58);
    auto main = log_channel::create(bdir(), "main");
    auto named = log_channel::create(bdir(), "app", "named");
    const std::string pid = std::to_string(::getpid());
    const std::string first_day = "20240115_235958_" + pid;
    EXPECT_EQ(main->path(), bdir() / (first_day + "_main.log"));
    // The clock now says 23:59:59, yet the catalog's file must carry 235958, the time at which the
    // day's base was made.
    fake_now += 1;
    auto catalog = log_channel::create(bdir(), "catalog_1");
    EXPECT_EQ(catalog->path(), bdir() / (first_day + "_catalog_1.log")) << "one base for the day's files";
    CUTL_LOG(main, log_level::info) << "before midnight";
    CUTL_LOG(named, log_level::info) << "before midnight";

    // The catalog is the first to write on the new day, at 00:00:05, and so its record fixes the
    // base for that day.
    fake_now = local_time_of(2024, 1, 16, 0, 0, 5);
    const std::string second_day = "20240116_000005_" + pid;
    CUTL_LOG(catalog, log_level::info) << "after midnight";
    // At 00:00:07 main follows, and must join the base 000005 and not start one of its own. Its
    // record goes through a batch, so the change of file has to work there too.
    fake_now += 2;
    {
        const cutl::log_batch batch;
        CUTL_LOG(main, log_level::info) << "after midnight";
    }
    CUTL_LOG(named, log_level::info) << "after midnight";
    // A channel created later in the day takes the day's existing base as well.
    auto database = log_channel::create(bdir(), "database_1");
    CUTL_LOG(database, log_level::info) << "opened";

    EXPECT_EQ(main->path(), bdir() / (second_day + "_main.log"));
    EXPECT_EQ(named->path(), bdir() / "app_named.log");
    // The catalog's first file exists without a line, since creating the channel makes the file.
    // The named file covers both days, so no date is given for it.
    const struct {
        std::string file;
        std::vector<std::string> messages;
        const char* date;
    } files[] = {
        {first_day + "_main.log", {"before midnight"}, "2024-01-15"},
        {first_day + "_catalog_1.log", {}, ""},
        {second_day + "_main.log", {"after midnight"}, "2024-01-16"},
        {second_day + "_catalog_1.log", {"after midnight"}, "2024-01-16"},
        {second_day + "_database_1.log", {"opened"}, "2024-01-16"},
        {"app_named.log", {"before midnight", "after midnight"}, ""},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        ASSERT_TRUE(fs::exists(dir_ / f.file));
        std::vector<std::string> messages;
        for (const auto& l : read_lines(dir_ / f.file)) {
            messages.push_back(l.message);
            if (*f.date) {
                EXPECT_EQ(l.date, f.date);
            }
        }
        EXPECT_EQ(messages, f.messages);
    }
    // No files beyond the six listed, so a move to a new day that made an extra file would show.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), std::ssize(files));

    // A record stamped before another thread moved the file on stays in the new file.
    fake_now = local_time_of(2024, 1, 15, 12, 0, 0);
    CUTL_LOG(main, log_level::info) << "late";
    EXPECT_EQ(main->path(), bdir() / (second_day + "_main.log"));
}

TEST_F(LogChannel, LineNumbersAreOneSequenceForAllChannels)
{
    auto a = log_channel::create(bdir(), "ids", "a");
    auto b = log_channel::create(bdir(), "ids", "b");
    CUTL_LOG(a, log_level::info) << "1";
    CUTL_LOG(b, log_level::info) << "2";
    CUTL_LOG(a, log_level::info) << "3";

    const auto in_a = read_lines(dir_ / "ids_a.log");
    const auto in_b = read_lines(dir_ / "ids_b.log");
    ASSERT_EQ(in_a.size(), 2u);
    ASSERT_EQ(in_b.size(), 1u);
    EXPECT_GE(in_a[0].id, 1u);
    // The record of b takes the number between the two records of a.
    EXPECT_EQ(in_b[0].id, in_a[0].id + 1);
    EXPECT_EQ(in_a[1].id, in_a[0].id + 2);
}

TEST_F(LogChannel, MissingDirectoriesAreCreated)
{
    const auto nested = bdir() / "one" / "two" / "three";
    auto ch = log_channel::create(nested, "app.log", "x");
    EXPECT_TRUE(boost::filesystem::is_directory(nested));
    CUTL_LOG(ch, log_level::info) << "here";
    EXPECT_EQ(read_lines((nested / "app.log").string()).size(), 1u);
}

TEST_F(LogChannel, DirectoryThatCannotBeMadeThrows)
{
    // An ordinary file stands where a folder would be needed, so the path below it cannot be
    // created.
    std::ofstream(dir_ / "plain") << "x";
    EXPECT_THROW(log_channel::create(bdir() / "plain" / "sub", "app.log", "x"),
                 boost::filesystem::filesystem_error);
}

TEST_F(LogChannel, UnopenableFileGivesASilentChannel)
{
    // The file name names a directory.
    fs::create_directory(dir_ / "app.log");
    std::shared_ptr<log_channel> ch;
    ASSERT_NO_THROW(ch = log_channel::create(bdir(), "app.log", "silent"));
    int formatted = 0;
    CUTL_LOG(ch, log_level::error) << counted{&formatted};
    EXPECT_NO_THROW(ch->write(log_level::info, "dropped"));
    // A channel whose file did not open must skip the formatting and not only the writing.
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(fs::is_directory(dir_ / "app.log"));
    EXPECT_TRUE(fs::is_empty(dir_ / "app.log"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

std::shared_ptr<log_channel> channel_by_value(const boost::filesystem::path& dir)
{
    return log_channel::create(dir, "temp", "t");
}

TEST_F(LogChannel, LogStatementFormatsOnlyWhatIsWritten)
{
    auto ch = log_channel::create(bdir(), "api", "x");
    int formatted = 0;
    CUTL_LOG(ch, log_level::info) << counted{&formatted};
    EXPECT_EQ(formatted, 1);

    // Null channels of every kind write no line and format nothing.
    boost::shared_ptr<log_channel> null_boost;
    std::shared_ptr<log_channel> null_std;
    log_channel* null_raw = nullptr;
    CUTL_LOG(null_boost, log_level::error) << counted{&formatted};
    CUTL_LOG(null_std, log_level::error) << counted{&formatted};
    CUTL_LOG(null_raw, log_level::error) << counted{&formatted};
    EXPECT_EQ(formatted, 1);

    // The macro is one statement: a caller's else stays the caller's.
    bool else_taken = false;
    // formatted is 1, so the condition is false. A macro that left an if of its own open would
    // take the else below for itself; nothing would run, and else_taken would stay false.
    if (formatted == 0)
        CUTL_LOG(ch, log_level::info) << "not written";
    else
        else_taken = true;
    EXPECT_TRUE(else_taken);

    // A channel returned by value lives until the statement ends.
    CUTL_LOG(channel_by_value(bdir()), log_level::info) << "from a temporary";
    const auto lines = read_lines(dir_ / "temp_t.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "from a temporary");
    // The null channels and the untaken branch added nothing to the one line from the start.
    EXPECT_EQ(read_lines(dir_ / "api_x.log").size(), 1u);
}

TEST_F(LogChannel, ChannelsOfOneNameBothReceiveEveryRecord)
{
    {
        // Different files but one channel name: a record sent to either reaches both, once each.
        auto a = log_channel::create(bdir(), "first", "twin");
        auto b = log_channel::create(bdir(), "second", "twin");
        CUTL_LOG(a, log_level::info) << "once";
        EXPECT_EQ(read_lines(dir_ / "first_twin.log").size(), 1u);
        EXPECT_EQ(read_lines(dir_ / "second_twin.log").size(), 1u);
    }
    {
        auto a = log_channel::create(bdir(), "shared.log", "pair");
        auto b = log_channel::create(bdir(), "shared.log", "pair");
        CUTL_LOG(b, log_level::info) << "twice";
        const auto lines = read_lines(dir_ / "shared.log");
        ASSERT_EQ(lines.size(), 2u);
        // The two lines are one record written by two channels. The number is given to the record,
        // so both lines carry the same one.
        EXPECT_EQ(lines[0].id, lines[1].id);
        EXPECT_EQ(lines[0].message, "twice");
        EXPECT_EQ(lines[1].message, "twice");
    }
}

TEST_F(LogChannel, DestroyedChannelClosesItsFileAndStopsWriting)
{
    // Warm-up: anything the library opens once for the process.
    log_channel::create(bdir(), "warm", "w")->write(log_level::info, "warm");

    const std::size_t before = open_descriptors();
    for (int i = 0; i < 300; ++i) {
        auto ch = log_channel::create(bdir(), "cycle", concat("c", i % 10));
        CUTL_LOG(ch, log_level::info) << "cycle " << i;
    }
    EXPECT_EQ(open_descriptors(), before);
    // Ten names share 300 rounds, so each is opened 30 times. Finding 30 lines shows that opening
    // an existing file adds to it and does not empty it.
    EXPECT_EQ(read_lines(dir_ / "cycle_c0.log").size(), 30u);

    // A later channel of the same name must not reach the old file.
    log_channel::create(bdir(), "old", "reused")->write(log_level::info, "old");
    log_channel::create(bdir(), "new", "reused")->write(log_level::info, "new");
    EXPECT_EQ(read_lines(dir_ / "old_reused.log").size(), 1u);
    EXPECT_EQ(read_lines(dir_ / "new_reused.log").size(), 1u);
}

TEST_F(LogChannel, ThreadsWriteWholeLines)
{
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    // Long lines make it more likely that a record written in pieces would be caught with another
    // thread's text inside it.
    const std::string padding(300, 'p');
    {
        auto ch = log_channel::create(bdir(), "mt.log", "mt");
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    CUTL_LOG(ch, log_level::info) << "t" << t << " i" << i << ' ' << padding;
            });
        // The workers hold the channel by reference, so they must end before it goes out of scope.
        for (auto& w : workers)
            w.join();
    }

    const auto lines = read_lines(dir_ / "mt.log");
    ASSERT_EQ(lines.size(), std::size_t{threads * per_thread});
    std::set<unsigned long> ids;
    std::set<std::string> messages;
    for (const auto& l : lines) {
        ids.insert(l.id);
        messages.insert(l.message);
    }
    // A number given out twice would make the set smaller than the list of lines.
    EXPECT_EQ(ids.size(), lines.size());
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i)
            EXPECT_TRUE(messages.count(concat("t", t, " i", i, ' ', padding)))
                << t << ' ' << i;
}

TEST_F(LogChannel, ChannelsComeAndGoWhileOthersWrite)
{
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    {
        auto steady = log_channel::create(bdir(), "steady.log", "busy");
        std::thread writer([&] {
            while (!stop.load()) {
                CUTL_LOG(steady, log_level::info) << "steady " << written.load();
                // Raised after the statement has returned, so once the thread is joined the count
                // equals the lines written.
                ++written;
            }
        });
        // Same-named channels receive the writer's records while they live.
        for (int i = 0; i < 100; ++i)
            log_channel::create(bdir(), "brief.log", "busy");
        stop = true;
        // Joined inside the block, because the thread uses the steady channel by reference.
        writer.join();
    }
    EXPECT_EQ(read_lines(dir_ / "steady.log").size(), static_cast<std::size_t>(written.load()));
    // Whatever reached the brief channels' shared file is whole lines.
    if (fs::exists(dir_ / "brief.log"))
        (void)read_lines(dir_ / "brief.log");
}

TEST_F(LogChannel, BatchWritesItsLinesAtTheEndOfTheOutermostBatch)
{
    auto main = log_channel::create(bdir(), "batch", "main");
    auto twin_a = log_channel::create(bdir(), "twin_a", "twin");
    auto twin_b = log_channel::create(bdir(), "twin_b", "twin");
    // Taken with the three channels open and no batch begun, so a file that a batch kept open
    // would show as a difference at the end.
    const auto before = open_descriptors();
    {
        cutl::log_batch outer;
        CUTL_LOG(main, log_level::info) << "first";
        {
            cutl::log_batch inner;
            CUTL_LOG(main, log_level::warning) << "second";
            CUTL_LOG(twin_a, log_level::info) << "to both twins";
        }
        // The inner batch ending writes nothing yet.
        EXPECT_TRUE(read_file(dir_ / "batch_main.log").empty());
        EXPECT_TRUE(read_file(dir_ / "twin_a_twin.log").empty());
        // A channel that goes in the middle of a batch still gets its line.
        auto brief = log_channel::create(bdir(), "brief", "brief");
        // The channel is declared after the outer batch and so is destroyed before it. Its line is
        // written when the channel itself no longer exists.
        CUTL_LOG(brief, log_level::error) << "gone before the end";
    }
    const auto lines = read_lines(dir_ / "batch_main.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "first");
    EXPECT_EQ(lines[1].message, "second");
    EXPECT_EQ(lines[1].severity, "! warn ");
    EXPECT_EQ(lines[0].id + 1, lines[1].id);
    EXPECT_EQ(read_lines(dir_ / "twin_a_twin.log").size(), 1u);
    EXPECT_EQ(read_lines(dir_ / "twin_b_twin.log").size(), 1u);
    ASSERT_EQ(read_lines(dir_ / "brief_brief.log").size(), 1u);
    // The batch keeps no file open once it is over.
    EXPECT_EQ(open_descriptors(), before);

    // Without a batch the line is there when the statement returns.
    CUTL_LOG(main, log_level::info) << "third";
    EXPECT_EQ(read_lines(dir_ / "batch_main.log").size(), 3u);
}

TEST_F(LogChannel, AThreadsFirstRecordsAskTheCLibraryForNothing)
{
    // A thread's first record may come as memory runs out: were its state
    // a thread_local with a destructor, the C library would allocate for it
    // then, and end the process when that failed.
    auto main = log_channel::create(bdir(), "first", "main");
    // Starts at -1, so the check cannot pass unless the thread really stored its count.
    int registered = -1;
    // A new thread is needed: the test's own thread has logged before, and its counter may not be
    // zero.
    std::thread([&] {
        {
            cutl::log_batch batch;
            CUTL_LOG(main, log_level::info) << "in a batch";
        }
        CUTL_LOG(main, log_level::info) << "alone";
        // Copied inside the thread, since the counter is separate for each thread and the test
        // would otherwise read its own.
        registered = tls_destructors_registered;
    }).join();
    EXPECT_EQ(registered, 0);
    const auto lines = read_lines(dir_ / "first_main.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "in a batch");
    EXPECT_EQ(lines[1].message, "alone");
}

TEST_F(LogChannel, BatchWritesALargeCollectionBeforeItEnds)
{
    auto ch = log_channel::create(bdir(), "large", "large");
    const std::string text(1000, 'x');
    cutl::log_batch batch;
    for (int i = 0; i < 100; ++i) CUTL_LOG(ch, log_level::info) << text;
    // 100 KB collected: the first 64 KB worth went out already.
    const auto written = read_file(dir_ / "large_large.log").size();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 100u * text.size());
}

TEST_F(LogChannel, CrashInTheMiddleOfABatchStillWritesItsLines)
{
    // Called before the fork, so the child starts with the crash handling in place.
    cutl::log_batch::write_on_crash();
    const auto path = dir_ / "crash_crash.log";
    for (const int signal_number : {SIGSEGV, SIGABRT}) {
        std::error_code ignored;
        // Files are added to and not emptied, so the line from the first round would make two in
        // the second. The error code keeps a failed removal from throwing.
        fs::remove(path, ignored);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto ch = log_channel::create(bdir(), "crash", "crash");
            cutl::log_batch batch;
            CUTL_LOG(ch, log_level::error) << "last words";
            if (signal_number == SIGSEGV) {
                // A page that may not be written: a real fault.
                void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile int*>(page) = 1;
            }
            // Ends the child without running destructors, so the batch never reaches its normal
            // end and the line can only come from the crash handling. In the SIGSEGV round the
            // write to the read-only page comes first.
            std::abort();
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child may die by the signal or leave with an error status; only a clean exit would
        // mean that the crash was swallowed.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signal_number;
        const auto lines = read_lines(path);
        ASSERT_EQ(lines.size(), 1u) << signal_number;
        EXPECT_EQ(lines[0].message, "last words");
    }
}

TEST_F(LogChannel, ConcurrentBatchesLandWholeAndTogether)
{
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    {
        auto ch = log_channel::create(bdir(), "busy.log", "busy");
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    cutl::log_batch batch;
                    CUTL_LOG(ch, log_level::info) << "t" << t << " i" << i;
                    CUTL_LOG(ch, log_level::info) << "t" << t << " i" << i << " again";
                }
            });
        for (auto& w : workers) w.join();
    }
    const auto lines = read_lines(dir_ / "busy.log");
    ASSERT_EQ(lines.size(), std::size_t{threads * per_thread * 2});
    std::set<std::string> messages;
    // A batch's lines are one write: no other thread's line comes between them.
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        messages.insert(lines[i].message);
        EXPECT_EQ(lines[i + 1].message, lines[i].message + " again") << i;
    }
    // Only the first line of each pair is in the set, so 1600 different texts mean that no batch
    // was lost or written twice.
    EXPECT_EQ(messages.size(), lines.size() / 2);
}

TEST(PrintableText, ControlBytesEscapedAndUtf8Kept)
{
    // Tests the escaping by itself: CR and line feed become two separate escapes, and the two
    // bytes of the accented letter pass unchanged.
    EXPECT_EQ(cutl::printable_text("/a\r\n2024\tx\x7F\xC3\xA9"), "/a%0D%0A2024%09x%7F\xC3\xA9");
}

}  // namespace
