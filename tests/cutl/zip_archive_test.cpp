/*
 * Tests zip_archive and zip_reader through round trips, damaged input and failing streams.
 * Archives written here are checked by Python's zipfile and by unzip as well as by the project's
 * own reader; those read here come from Info-ZIP, from zip_archive itself or from files put
 * together byte by byte. The fixture gives each test a temporary folder and helpers that run the
 * outside programs. Writing follows the order create, add, close, and the path may then be opened
 * for reading. Some tests lower a limit of the whole process or measure its peak memory, so they
 * depend on what ran before in the same process.
 */
#include <cutl/io/zip_archive.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/io/zip_reader.hpp>

#include "expect_throw.hpp"
#include "temp_dir.hpp"
#include "zip_maker.hpp"

namespace {

using cutl::dual_string;
using cutl::io::structured::zip_archive;
using zandor_test::expect_throw_text;

constexpr const char* python = "/usr/bin/python3";

// Outside programs that check our archives; make test installs them, so a missing one fails.
#define REQUIRE_TOOL(path) \
    do {                                                                  \
        if (::access(path, X_OK) != 0) {                                  \
            FAIL() << (path) << " is not installed";                \
        }                                                                 \
    } while (false)

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The stream is a temporary, so the data is on its way to the file
// system and the file closed when the call returns.
void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The status is what pclose returns, zero when the command ran and exited with 0. It stays -1 when
// the command could not be started.
struct command_result {
    int status = -1;
    std::string output;
};

// Error output is merged into the output so that a failed check can print the reason. The
// redirection is appended to the end of the line, so after "cd x && zip y" it applies to zip
// alone. The output is read to its end before pclose, which waits for the command and yields its
// status.
command_result run(const std::string& command)
{
    command_result r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, p)) r.output.append(chunk, n);
    r.status = ::pclose(p);
    return r;
}

// Keeps the shell from splitting or expanding a path. The string itself must not hold a single
// quote, which would end the quoting.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Two digits a byte, so "A" gives "41". An empty string gives "-", which keeps its field visible
// when the Python script's lines are split at white space. The bytes are taken as unsigned because
// a negative char would index before the table.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// The number in the lines repeats after 97 of them, so deflate shrinks the text well. The last
// line is cut to reach the exact size, and a shorter text is the beginning of a longer one.
std::string compressible(std::size_t size)
{
    std::string s;
    for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i % 97) + " of some photo names\n";
    s.resize(size);
    return s;
}

// The same seed gives the same bytes on each run, since the standard fixes the engine's sequence.
// Such content does not shrink when deflated.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 engine(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(engine() & 0xff);
    return s;
}

void add_text(zip_archive& zip, const dual_string& name, const std::string& content)
{
    cutl::io::memory_reader data(content.data(), content.size());
    zip.add(name, &data);
}

// A name that is not in the archive gives an empty string, just as an empty entry does, because
// extract throws nothing for it. Tests that must tell the two apart look at the listing as well.
std::string extract_text(zip_archive& zip, const dual_string& name)
{
    cutl::memory_buffer buffer;
    cutl::io::memory_writer out(buffer);
    zip.extract(name, &out);
    return std::string(buffer.view());
}

std::vector<std::string> listed(zip_archive& zip)
{
    std::vector<dual_string> names;
    zip.list(names);
    std::vector<std::string> narrow;
    for (const dual_string& n : names) narrow.push_back(n.narrow);
    return narrow;
}

// A stream whose answers the test decides.
class scripted_stream : public cutl::io::sequential_stream {
public:
    bool caps_fail = false;
    bool has_data = false;
    bool data_fail = false;
    const void* data = nullptr;
    std::uint64_t data_size = 0;
    bool read_fail = false;
    std::uint64_t write_limit = ~0ull;  // bytes accepted before writes come up short
    std::string written;

    void close() override {}
    cutl::status_code is_open(bool& open) override { return open = true, cutl::status_success; }
    cutl::status_code is_bof(bool& bof) override { return bof = false, cutl::status_success; }
    cutl::status_code is_eof(bool& eof) override { return eof = false, cutl::status_success; }
    // The flags are filled in even when the call fails, so a caller that ignored the status would
    // find a stream that looks usable.
    cutl::status_code get_caps(cutl::io::stream_caps& caps) override
    {
        caps = {};
        caps.can_read = caps.can_write = true;
        caps.has_data = has_data;
        return caps_fail ? cutl::status_failure : cutl::status_success;
    }
    cutl::status_code tell(std::uint64_t& position) override { return position = 0, cutl::status_success; }
    // Success with no bytes means the end of the data: an entry read through this stream is empty.
    cutl::status_code read(void*, std::uint64_t, std::uint64_t& done) override
    {
        done = 0;
        return read_fail ? cutl::status_failure : cutl::status_success;
    }
    cutl::status_code write(const void* source, std::uint64_t length, std::uint64_t& done) override
    {
        // Accepts what still fits under write_limit; the inner min keeps the subtraction from
        // wrapping below zero. With a limit of 70000 and 65536 bytes written, a further 65536 are
        // cut to 4464. The call still reports success, so the caller has to compare the count with
        // what it asked for.
        done = std::min(length, write_limit - std::min<std::uint64_t>(write_limit, written.size()));
        written.append(static_cast<const char*>(source), done);
        return cutl::status_success;
    }
    cutl::status_code flush() override { return cutl::status_success; }
    cutl::status_code reserve(std::uint64_t) override { return cutl::status_success; }
    cutl::status_code get_data(const void** d, std::uint64_t& size) override
    {
        *d = data_fail ? nullptr : data;
        size = data_fail ? 0 : data_size;
        return data_fail ? cutl::status_failure : cutl::status_success;
    }
};

// One entry as Python's zipfile module sees it.
struct python_entry {
    std::string name_hex;
    int compress_type = -1;
    int speed_flags = -1;  // general purpose bits 1-2: 2 best, 6 fastest
    std::string data_hex;
};

struct python_view {
    std::string header;  // testzip's answer and whether the end record is classic
    std::vector<python_entry> entries;
};

class ZipArchiveTest : public ::testing::Test {
protected:
    // Must stay before dir, whose initialiser asks it for the path.
    zandor_test::temp_dir temp;
    std::string dir = temp.path();

    std::string at(const std::string& name) const { return dir + "/" + name; }

    // Sorted, because a directory iterator gives names in no particular order.
    std::vector<std::string> folder_names(const std::string& folder) const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The script prints a header line, then for each entry its name, method, flag bits and
    // content; names and contents are in hex so that a field holds no white space. A name without
    // the UTF-8 flag was decoded by zipfile as cp437, and encoding it back restores the stored
    // bytes. "classic" is true when the end record is exactly the last 22 bytes, so without an
    // archive comment, and no ZIP64 locator precedes it. The script stays in the test's folder and
    // would show up in folder_names.
    python_view inspect_with_python(const std::string& zip)
    {
        const std::string script = at("inspect.py");
        write_file(script,
                   "import sys, zipfile\n"
                   "raw = open(sys.argv[1], 'rb').read()\n"
                   "classic = raw[-22:-18] == b'PK\\x05\\x06' and raw[-42:-38] != b'PK\\x06\\x07'\n"
                   "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                   "    print('testzip', z.testzip(), 'classic', classic)\n"
                   "    for i in z.infolist():\n"
                   "        name = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
                   "        data = z.read(i)\n"
                   "        print(name.hex() or '-', i.compress_type, i.flag_bits & 6, data.hex() or '-')\n");
        const command_result r = run(std::string(python) + " " + quoted(script) + " " + quoted(zip));
        python_view view;
        EXPECT_EQ(r.status, 0) << r.output;
        std::istringstream lines(r.output);
        std::getline(lines, view.header);
        // One object takes the fields of each line in turn; the loop ends at the first line that
        // does not give all four.
        python_entry e;
        while (lines >> e.name_hex >> e.compress_type >> e.speed_flags >> e.data_hex) view.entries.push_back(e);
        return view;
    }

    // With -t unzip reads the entries and checks their CRCs without writing files.
    void expect_unzip_accepts(const std::string& zip)
    {
        const command_result r = run("/usr/bin/unzip -t " + quoted(zip));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_THAT(r.output, ::testing::HasSubstr("No errors detected"));
    }
};

TEST_F(ZipArchiveTest, WrittenArchivePassesOtherReadersWithLevelsNamesAndContents)
{
    REQUIRE_TOOL(python);
    REQUIRE_TOOL("/usr/bin/unzip");
    const std::string text = compressible(40000);
    const std::string noise = random_bytes(5000, 7);
    struct Case {
        std::int32_t level;
        dual_string name;
        std::string content;
        int compress_type;
        int speed_flags;
        std::string stored_name;
    };
    // Level 0 stores, 1 deflates with the flag bits for fastest, and 2 and 5 deflate with those
    // for best. Empty content is stored even at level 2, while noise that does not shrink is still
    // marked as deflated. Backslashes become slashes, a UTF-16 name is stored as UTF-8, and bytes
    // that are not valid UTF-8 are kept as they are.
    const Case cases[] = {
        {0, dual_string("stored.txt"), text, 0, 0, "stored.txt"},
        {1, dual_string("fast.txt"), text, 8, 6, "fast.txt"},
        {2, dual_string("best.txt"), text, 8, 2, "best.txt"},
        {5, dual_string("five.txt"), text, 8, 2, "five.txt"},
        {2, dual_string("noise.bin"), noise, 8, 2, "noise.bin"},
        {2, dual_string("empty"), "", 0, 0, "empty"},
        {2, dual_string("folder/"), "", 0, 0, "folder/"},
        {2, dual_string("folder\\in\\side.txt"), "x", 8, 2, "folder/in/side.txt"},
        {1, dual_string(u"caf\u00e9 \U0001F4F7.jpg"), "photo", 8, 6, "caf\xC3\xA9 \xF0\x9F\x93\xB7.jpg"},
        {0, dual_string("raw\xFF\xFEname"), "bytes", 0, 0, "raw\xFF\xFEname"},
    };
    const std::string path = at("out.zip");
    {
        zip_archive zip;
        EXPECT_EQ(zip.get_compression(), 2);
        zip.create(path);
        EXPECT_TRUE(zip.is_open());
        for (const Case& c : cases) {
            // The level can change while the archive is open and holds for the entries added after
            // it.
            zip.set_compression(c.level);
            EXPECT_EQ(zip.get_compression(), c.level);
            add_text(zip, c.name, c.content);
        }
        zip.close();
        EXPECT_FALSE(zip.is_open());
    }

    expect_unzip_accepts(path);
    const python_view view = inspect_with_python(path);
    // None is testzip's answer when it found no entry with a wrong CRC.
    EXPECT_EQ(view.header, "testzip None classic True");
    ASSERT_EQ(view.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.stored_name);
        EXPECT_EQ(view.entries[i].name_hex, hex(c.stored_name));
        EXPECT_EQ(view.entries[i].compress_type, c.compress_type);
        EXPECT_EQ(view.entries[i].speed_flags, c.speed_flags);
        EXPECT_EQ(view.entries[i].data_hex, hex(c.content));
    }

    // And our own reader gives the same back.
    zip_archive zip;
    zip.open(path);
    std::vector<dual_string> names;
    zip.list(names);
    ASSERT_EQ(names.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(names[i].narrow, cases[i].stored_name);
        EXPECT_EQ(names[i].wide, cutl::encoding::to_utf16(cases[i].stored_name));
        EXPECT_EQ(extract_text(zip, names[i]), cases[i].content) << cases[i].stored_name;
    }
}

TEST_F(ZipArchiveTest, ReadsInfoZipArchivesByteForByte)
{
    REQUIRE_TOOL("/usr/bin/zip");
    REQUIRE_TOOL(python);
    const std::string src = at("src");
    std::filesystem::create_directories(src + "/sub/deeper");
    const std::map<std::string, std::string> files = {
        {"sub/text.txt", compressible(30000)},
        {"sub/noise.bin", random_bytes(20000, 3)},
        {"sub/deeper/empty.txt", ""},
        {"top.txt", "top level\n"},
    };
    for (const auto& [name, content] : files) write_file(src + "/" + name, content);
    const std::string path = at("info.zip");
    // With -n zip stores files of that suffix instead of deflating them, -X leaves out extra file
    // attributes, and -r walks into sub and adds entries for the folders themselves.
    const command_result made = run("cd " + quoted(src) + " && /usr/bin/zip -q -X -r -n .bin " + quoted(path) + " sub top.txt");
    ASSERT_EQ(made.status, 0) << made.output;

    // The archive must hold a stored entry, a deflated one and a folder for this test to mean anything.
    const python_view view = inspect_with_python(path);
    std::map<std::string, int> methods;
    for (const python_entry& e : view.entries) methods[e.name_hex] = e.compress_type;
    EXPECT_EQ(methods[hex("sub/noise.bin")], 0);
    EXPECT_EQ(methods[hex("sub/text.txt")], 8);
    EXPECT_TRUE(methods.count(hex("sub/")));

    zip_archive zip;
    zip.open(path);
    std::vector<std::string> names = listed(zip);
    ASSERT_EQ(names.size(), view.entries.size());
    // The listing must keep the order of the archive's directory, the same order zipfile reports.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(hex(names[i]), view.entries[i].name_hex);
    for (const auto& [name, content] : files) EXPECT_EQ(extract_text(zip, name), content) << name;
    EXPECT_EQ(extract_text(zip, "sub/"), "");
    // A lookup takes backslashes for slashes, as adding does.
    EXPECT_EQ(extract_text(zip, "sub\\text.txt"), files.at("sub/text.txt"));
}

TEST_F(ZipArchiveTest, CreateAndOpenFailures)
{
    write_file(at("text.txt"), "not a zip at all, just some words\n");
    write_file(at("empty.zip"), "");
    std::filesystem::create_directory(at("folder"));
    write_file(at("file"), "x");
    ::mkfifo(at("fifo").c_str(), 0600);
    struct Case {
        bool create;
        std::string path;
        std::string message;
    };
    // Opening a fifo for reading normally blocks until something opens it for writing, so this
    // case would hang if open waited instead of refusing. In "file/inside.zip" the parent is a
    // regular file, so no folder can be made there.
    const Case cases[] = {
        {false, at("missing.zip"), "File does not exists."},
        {false, "", "File does not exists."},
        {false, at("text.txt"), "Cannot open file."},
        {false, at("empty.zip"), "Cannot open file."},
        {false, at("folder"), "Cannot open file."},
        {false, at("fifo"), "Cannot open file."},
        {true, "", "Cannot create file."},
        {true, at("folder"), "Cannot create file."},
        {true, at("file/inside.zip"), "Cannot create file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        zip_archive zip;
        expect_throw_text([&] { c.create ? zip.create(c.path) : zip.open(c.path); }, c.message);
        EXPECT_FALSE(zip.is_open());
        // A failed create or open leaves the archive closed, so remove has nothing to delete. The
        // checks after the loop show that the text file and the folder survived.
        expect_throw_text([&] { zip.remove(); }, "Archive is closed.");
    }
    EXPECT_EQ(read_file(at("text.txt")), "not a zip at all, just some words\n");
    EXPECT_TRUE(std::filesystem::is_empty(at("folder")));
}

TEST_F(ZipArchiveTest, CreateMakesMissingParentFoldersAndTakesUtf16Paths)
{
    // Neither "new" nor the folder below it exists yet. The expected path further down is the same
    // one in UTF-8.
    const std::u16string path = cutl::encoding::to_utf16(dir) + u"/new/\u00e9t\u00e9/photos.zip";
    zip_archive zip;
    zip.create(path);
    add_text(zip, "a.txt", "alpha");
    zip.close();
    const std::string narrow = dir + "/new/\xC3\xA9t\xC3\xA9/photos.zip";
    ASSERT_TRUE(exists(narrow));
    zip.open(path);
    EXPECT_EQ(listed(zip), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(extract_text(zip, "a.txt"), "alpha");
}

TEST_F(ZipArchiveTest, ClosedArchiveAndArgumentErrors)
{
    zip_archive zip;
    cutl::io::memory_reader data("x", 1);
    // Starts with an entry to show that list empties the vector even when it then throws.
    std::vector<dual_string> names{dual_string("stale")};
    expect_throw_text([&] { zip.list(names); }, "Archive is closed.");
    EXPECT_TRUE(names.empty());
    expect_throw_text([&] { zip.add("a", &data); }, "Archive is closed.");
    expect_throw_text([&] { zip.extract("a", &data); }, "Archive is closed.");
    expect_throw_text([&] { zip.remove(); }, "Archive is closed.");
    // The answer is the same for a closed archive here and for an open one at the end of the test.
    expect_throw_text([&] { zip.remove_entry("a"); }, "Not implemented.");
    // Closing a closed archive does nothing and does not throw.
    zip.close();

    // Arguments are checked before the state.
    expect_throw_text<std::invalid_argument>([&] { zip.add(dual_string(), &data); }, "name");
    expect_throw_text<std::invalid_argument>([&] { zip.add("a", nullptr); }, "data");
    expect_throw_text<std::invalid_argument>([&] { zip.extract(dual_string(), &data); }, "name");
    expect_throw_text<std::invalid_argument>([&] { zip.extract("a", nullptr); }, "data");

    zip.create(at("open.zip"));
    expect_throw_text([&] { zip.remove_entry("a"); }, "Not implemented.");
}

TEST_F(ZipArchiveTest, NamesAreLookedUpExactlyAndListedCut)
{
    // 400 characters: 300, a slash and 99. The listing cuts the name to 358, which leaves the
    // slash and 57 of the last 99.
    const std::string long_name = std::string(300, 'd') + "/" + std::string(99, 'f');
    {
        zip_archive zip;
        zip.create(at("names.zip"));
        add_text(zip, "a\\b.txt", "first");
        add_text(zip, long_name, "long");
        add_text(zip, "a/b.txt", "second");
        // Refused names leave the archive usable.
        for (const std::string& bad : std::vector<std::string>{"/abs.txt", "c:drive.txt", "folder/", std::string("nul\0in", 6)}) {
            SCOPED_TRACE(bad);
            // Refused are an absolute path, a drive letter, a folder name that comes with content,
            // and a name with a zero byte. A folder name without content is accepted, as the first
            // test shows.
            expect_throw_text([&] { add_text(zip, dual_string(bad), "data"); }, "Archive operation failed.");
        }
        // The format keeps a name's length in 16 bits, so 65535 bytes is the upper bound and 70000
        // cannot be written.
        expect_throw_text([&] { add_text(zip, std::string(70000, 'n'), "data"); }, "Archive operation failed.");
        EXPECT_TRUE(listed(zip).empty());  // nothing to list while writing
        add_text(zip, "last", "ok");
        zip.close();
    }
    zip_archive zip;
    zip.open(at("names.zip"));
    // "a\b.txt" was stored as "a/b.txt", so two entries share that name. Adding does not refuse
    // duplicates, and both are listed.
    EXPECT_EQ(listed(zip), (std::vector<std::string>{"a/b.txt", long_name.substr(0, 358), "a/b.txt", "last"}));
    EXPECT_EQ(extract_text(zip, "a\\b.txt"), "first");
    // Of two entries with one name the first is found. The lookups below show that case matters,
    // that the folder part is needed, and that the full long name is matched rather than the cut
    // one from the listing.
    EXPECT_EQ(extract_text(zip, "a/b.txt"), "first");
    EXPECT_EQ(extract_text(zip, "A/B.TXT"), "");
    EXPECT_EQ(extract_text(zip, "b.txt"), "");
    EXPECT_EQ(extract_text(zip, long_name), "long");
    EXPECT_EQ(extract_text(zip, long_name.substr(0, 358)), "");

    // Adding while reading does nothing.
    add_text(zip, "more", "ignored");
    // The add above neither threw nor changed the count of four.
    EXPECT_EQ(listed(zip).size(), 4u);
}

TEST_F(ZipArchiveTest, ContentComesFromDataViewOrStreamReads)
{
    const std::string content = compressible(200000);
    zip_archive zip;
    zip.create(at("streams.zip"));

    // A file being written has no data view: it is read from its current position.
    cutl::io::windows::unbuffered::file_writer file;
    ASSERT_TRUE(file.open(at("source.bin")).ok());
    std::uint64_t done = 0;
    ASSERT_TRUE(file.write(content.data(), content.size(), done).ok());
    // The entry starts here: the first 100 bytes are left out, as the comparison at the end
    // checks.
    ASSERT_TRUE(file.seek(std::uint64_t{100}).ok());
    zip.add("from-file", &file);

    scripted_stream s;
    s.caps_fail = true;
    expect_throw_text([&] { zip.add("x", &s); }, "Archive operation failed.");
    // Assigning a fresh value resets each setting, so that one case does not leak into the next.
    s = {};
    s.read_fail = true;
    // The stream offers no data view, so add has to read from it and meets the failure.
    expect_throw_text([&] { zip.add("x", &s); }, "Archive operation failed.");
    s = {};
    s.has_data = true;
    s.data_fail = true;
    zip.add("read-instead", &s);  // no view to be had: the stream is read through
    s.data_fail = false;
    s.data = nullptr;
    zip.add("null-view", &s);  // a view of nothing adds nothing
    zip.close();

    zip.open(at("streams.zip"));
    // The two failed adds and the null view left no entry behind. The stream that was read through
    // gave no bytes yet has its entry, so empty content and a null view are different things.
    EXPECT_EQ(listed(zip), (std::vector<std::string>{"from-file", "read-instead"}));
    EXPECT_EQ(extract_text(zip, "from-file"), content.substr(100));
}

TEST_F(ZipArchiveTest, ExtractFailuresKeepWhatWasWritten)
{
    const std::string content = compressible(150000);
    zip_archive zip;
    zip.create(at("x.zip"));
    zip.set_compression(0);
    add_text(zip, "stored", content);
    zip.set_compression(2);
    add_text(zip, "deflated", content);
    zip.close();

    zip.open(at("x.zip"));
    scripted_stream out;
    out.write_limit = 70000;
    expect_throw_text([&] { zip.extract("deflated", &out); }, "Archive operation failed.");
    // What went out before the failure stays with the caller; nothing is taken back.
    EXPECT_EQ(out.written, content.substr(0, 70000));
    EXPECT_TRUE(zip.is_open());
    EXPECT_EQ(extract_text(zip, "deflated"), content);
    // An entry larger than the caller allows is refused before it is read.
    for (const char* name : {"stored", "deflated"}) {
        scripted_stream bounded;
        // The third argument is the largest size the caller accepts. One byte less than the entry
        // is refused with nothing written, and the exact size passes.
        expect_throw_text([&] { zip.extract(name, &bounded, content.size() - 1); }, "Archive operation failed.");
        EXPECT_EQ(bounded.written, "") << name;
        zip.extract(name, &bounded, content.size());
        EXPECT_EQ(bounded.written, content) << name;
    }
    zip.close();

    // A flipped byte in the stored data shows as a CRC failure at the end.
    std::string bytes = read_file(at("x.zip"));
    // Only stored content appears in the file as it is, so the search lands in the first entry and
    // the byte changed below belongs to its data.
    const std::size_t at_data = bytes.find(content.substr(0, 64));
    ASSERT_NE(at_data, std::string::npos);
    bytes[at_data + 1000] ^= 0x20;
    write_file(at("x.zip"), bytes);
    zip.open(at("x.zip"));
    cutl::memory_buffer buffer;
    cutl::io::memory_writer sink(buffer);
    expect_throw_text([&] { zip.extract("stored", &sink); }, "Archive operation failed.");
    // The CRC can be compared only after the last byte, so the damaged content has been handed
    // over in full when extract throws. A caller must not use the output of a failed extract.
    EXPECT_EQ(buffer.size, content.size());
    EXPECT_EQ(extract_text(zip, "deflated"), content);
}

// Archives made byte by byte, each of one entry, that the reader takes as
// the other readers do, or refuses when it reads the entry.
TEST_F(ZipArchiveTest, ChecksEachEntryAgainstItsLocalHeaderAndContent)
{
    using zandor_test::zip_file;
    using zandor_test::zip_part;
    const std::string text = "some words of a photo's caption";
    const std::string deflatable = compressible(20000);
    const zip_part stored = zandor_test::stored_part("entry", text);
    const zip_part deflated = zandor_test::deflated_part("entry", deflatable);
    // Takes the part by value, so the change stays out of the originals that the other cases
    // share.
    const auto with = [](zip_part p, const std::function<void(zip_part&)>& change) {
        change(p);
        return p;
    };
    // The file with the local header's 16 bits at `at` set to `value`.
    const auto local16 = [](std::string file, std::size_t at, std::uint16_t value) {
        file[at] = static_cast<char>(value & 0xff);
        file[at + 1] = static_cast<char>(value >> 8);
        return file;
    };
    const std::string stub = "#!/bin/sh\nexec unpack \"$0\"\n" + random_bytes(3000, 5);
    // The end record is looked for in the last 22 + 65535 bytes; a comment
    // of this length puts the directory's first byte first among them.
    const std::size_t directory_size = 46 + 5;
    const std::string tail_comment(65535 - directory_size, 'c');
    struct Case {
        const char* what;
        std::string file;
        std::string content;  // empty when the entry is refused
    };
    // The two stub cases differ in where offsets are counted from, and the reader must find the
    // entry under both conventions. In the local header, the change at 8 claims deflate where the
    // directory says stored, and the one at 26 gives a name of 4 bytes for "entry". That would
    // start the content at the name's last letter, also a "y", so even the CRC would match.
    const Case cases[] = {
        {"behind a stub, offsets from the archive", stub + zip_file({stored}), text},
        {"behind a stub, offsets from the file", zip_file({stored}, stub), text},
        {"directory first in the tail", zip_file({stored}, "", tail_comment), text},
        {"directory one byte before the tail", zip_file({stored}, "", tail_comment + "c"), text},
        {"deflated", zip_file({deflated}), deflatable},
        {"stored, sizes in a descriptor", zip_file({with(stored, [](zip_part& p) { p.flags = 8; })}), text},
        {"deflated, sizes in a descriptor", zip_file({with(deflated, [](zip_part& p) { p.flags = 8; })}),
         deflatable},
        {"local header of another method", local16(zip_file({stored}), 8, 8), ""},
        // Read one byte early, this content is the same: only the check of the name tells.
        {"local header of another name length",
         local16(zip_file({zandor_test::stored_part("entry", std::string(40, 'y'))}), 26, 4), ""},
        {"encrypted", zip_file({with(stored, [](zip_part& p) { p.flags = 1; })}), ""},
        {"unknown method", zip_file({with(stored, [](zip_part& p) { p.method = 12; })}), ""},
        {"stored, CRC wrong", zip_file({with(stored, [](zip_part& p) { p.crc ^= 1; })}), ""},
        {"deflated, CRC wrong", zip_file({with(deflated, [](zip_part& p) { p.crc ^= 1; })}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(at("made.zip"), c.file);
        zip_archive zip;
        zip.open(at("made.zip"));
        // Opening and listing succeed in the refused cases too: the entry is judged when it is
        // extracted.
        EXPECT_EQ(listed(zip), std::vector<std::string>{"entry"});
        if (c.content.empty())
            expect_throw_text([&] { extract_text(zip, "entry"); }, "Archive operation failed.");
        else
            EXPECT_EQ(extract_text(zip, "entry"), c.content);
    }
}

namespace {

// Low byte first, as the zip format has its numbers: 0x1234 gives 34 12. Bits above the low 16 are
// dropped.
void put16(std::string& out, std::uint32_t v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

// The low half goes first, so one call can also fill two neighbouring 16-bit fields: the value's
// low half is the first field, its high half the second.
void put32(std::string& out, std::uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Makes 22 bytes, with no comment after them. The count stands twice, for this disk and for the
// whole archive, and has 16 bits, so 65535 is the largest it can say.
std::string end_record(std::uint32_t entries, std::uint32_t directory_size, std::uint32_t directory_offset)
{
    std::string end;
    put32(end, 0x06054b50);
    put32(end, 0);  // disks
    put16(end, entries);
    put16(end, entries);
    put32(end, directory_size);
    put32(end, directory_offset);
    put16(end, 0);  // comment
    return end;
}

// A zip file of one stored entry "e" whose directory names it `count` times,
// each record `record` bytes long (an extra field fills what the header and
// name leave), and then holds `trailing` bytes of zeros. Written a record at
// a time, so that making it takes no memory that its reading could hide in.
void write_directory_file(const std::string& path, std::uint32_t count, std::uint32_t record, std::uint32_t trailing)
{
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t crc = zandor_test::crc_of("x");
    std::string local;
    put32(local, 0x04034b50);
    put32(local, 20);  // version, flags
    put32(local, 0);   // method, time
    put16(local, 0);   // date
    put32(local, crc);
    put32(local, 1);
    put32(local, 1);
    put32(local, 1);  // name and extra lengths
    // The name "e" with the content "x" right behind it.
    local += "ex";
    out << local;
    std::string entry;
    put32(entry, 0x02014b50);
    put32(entry, 20 | 20 << 16);  // made by, version
    put32(entry, 0);              // flags, method
    put32(entry, 0);              // time, date
    put32(entry, crc);
    put32(entry, 1);
    put32(entry, 1);
    put16(entry, 1);
    // 46 bytes of header and one of name come before the extra field, so a record must have at
    // least 47 bytes. At 47 the extra field is empty.
    put16(entry, record - 47);  // extra field
    entry.append(10, '\0');     // comment, disk, attributes
    // The offset of the local header. It is 0 in each record, so all of them lead to the one entry
    // at the start of the file.
    put32(entry, 0);
    entry += "e";
    // Fills the extra field with zeros up to the record's length.
    entry.resize(record, '\0');
    for (std::uint32_t i = 0; i < count; ++i) out << entry;
    // The padding goes out in pieces no longer than a record, for the same reason of memory.
    for (std::uint32_t left = trailing; left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(left, record);
        out.write(std::string(n, '\0').data(), n);
        left -= n;
    }
    // The claimed size includes the trailing zeros, so a reader that trusts it has to take them
    // for part of the directory. The directory begins right after the local header, name and
    // content.
    out << end_record(count, count * record + trailing, static_cast<std::uint32_t>(local.size()));
}

// Linux reports ru_maxrss in KiB. The value is a high-water mark that does not fall, so the
// difference of two readings shows only growth beyond the earlier peak, not memory that was used
// and freed below it.
std::uint64_t peak_memory()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

// A directory is read only as large as its entries can need (a header and
// three lengths of 16 bits each) and up to a fixed cap, and in steps.
TEST_F(ZipArchiveTest, ReadsADirectoryOnlyWithinWhatItsEntriesCanTake)
{
    using cutl::io::structured::zip_reader;
    // A directory record has 46 fixed bytes, then a name, an extra field and a comment of up to
    // 65535 bytes each: 196651 in all.
    constexpr std::uint32_t most_of_one = 46 + 3 * 0xFFFF;
    constexpr auto cap = static_cast<std::uint32_t>(zip_reader::max_directory_size);
    struct directory_case {
        const char* what;
        std::uint32_t count;
        std::uint32_t record;
        std::uint32_t trailing;
        bool read;
    };
    // The cases come in pairs, one exactly at a bound and one a byte beyond it. The trailing
    // length is unsigned, so the last two need a cap of at least 65535 * 256 = 16776960 bytes.
    const directory_case cases[] = {
        {"one entry, as much as one can take", 1, 47, most_of_one - 47, true},
        {"one entry, a byte more", 1, 47, most_of_one - 46, false},
        {"every entry there can be, up to the cap", 65535, 256, cap - 65535 * 256, true},
        {"every entry there can be, a byte beyond the cap", 65535, 256, cap - 65535 * 256 + 1, false},
    };
    for (const directory_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = at("directory.zip");
        write_directory_file(path, c.count, c.record, c.trailing);
        const std::uint64_t before = peak_memory();
        std::uint32_t visited = 0;
        const bool read = zip_reader(path).read_directory([&](std::string_view name, const auto&) {
            // Adds one for each record whose name came through whole.
            visited += name == "e";
        });
        EXPECT_EQ(read, c.read);
        // When the directory is refused the callback has not run at all, so no caller sees half a
        // directory.
        EXPECT_EQ(visited, c.read ? c.count : 0);
        // The two large directories take about 16 MiB and more, so holding one in memory as a
        // whole would push the peak past these 4 MiB.
        EXPECT_LT(peak_memory() - before, std::uint64_t{4} << 20) << "not read whole";
        zip_archive zip;
        if (c.read) {
            zip.open(path);
            EXPECT_EQ(extract_text(zip, "e"), "x");
        } else {
            expect_throw_text([&] { zip.open(path); }, "Cannot open file.");
        }
    }
}

// End records that claim a directory of zeros: one of 2 GiB in a sparse
// file, and one of just the cap. Neither is read beyond its first step.
TEST_F(ZipArchiveTest, AClaimedDirectoryIsNotReadBeyondItsFirstStep)
{
    using cutl::io::structured::zip_reader;
    // The larger size is 22 below 2 GiB, so that the file with its end record comes to exactly 2
    // GiB.
    for (const std::uint64_t claimed : {zip_reader::max_directory_size, (std::uint64_t{1} << 31) - 22}) {
        SCOPED_TRACE(claimed);
        const std::string path = at("sparse.zip");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // Writing after a seek past the end leaves a hole that reads as zeros and takes no
            // room on disk.
            out.seekp(static_cast<std::streamoff>(claimed));
            out << end_record(65535, static_cast<std::uint32_t>(claimed), 0);
        }
        ASSERT_EQ(std::filesystem::file_size(path), claimed + 22);
        const std::uint64_t before = peak_memory();
        // The end record itself is sound and lies where it says, so the refusal comes from the
        // directory's zeros, which hold no record.
        EXPECT_FALSE(zip_reader(path).read_directory([](std::string_view, const auto&) {}));
        expect_throw_text([&] { zip_archive().open(path); }, "Cannot open file.");
        EXPECT_LT(peak_memory() - before, std::uint64_t{4} << 20);
        std::filesystem::remove(path);
    }
}

TEST_F(ZipArchiveTest, ModesDoNotMix)
{
    zip_archive zip;
    zip.create(at("m.zip"));
    add_text(zip, "a", "alpha");
    scripted_stream out;
    // Extracting from an archive that is being written gives nothing and does not throw, just as
    // adding to one being read is ignored.
    zip.extract("a", &out);
    EXPECT_EQ(out.written, "");
    EXPECT_TRUE(listed(zip).empty());

    // create and open close what was open first.
    zip.open(at("m.zip"));
    // m.zip was still being written when open was called. That it now lists its entry shows that
    // open finished it first, as close would.
    EXPECT_EQ(listed(zip), std::vector<std::string>{"a"});
    zip.create(at("n.zip"));
    EXPECT_TRUE(listed(zip).empty());
    zip.close();
    // The second close finds nothing open and does nothing.
    zip.close();
    EXPECT_TRUE(exists(at("n.zip")));
}

TEST_F(ZipArchiveTest, WritingGoesThroughATemporaryFileRenamedWhenClosed)
{
    REQUIRE_TOOL(python);
    const std::string path = at("tiles.zip");
    {
        zip_archive old;
        old.create(path);
        add_text(old, "old", "old content");
        old.close();
    }
    // Kept to compare byte for byte while the new archive is being written to the same path.
    const std::string old_bytes = read_file(path);

    zip_archive writer;
    writer.create(path);
    add_text(writer, "new", compressible(50000));
    // Meanwhile the path still holds the earlier complete file.
    EXPECT_EQ(read_file(path), old_bytes);
    {
        zip_archive reader;
        reader.open(path);
        EXPECT_EQ(listed(reader), std::vector<std::string>{"old"});
    }
    // The new file has no name of its own until it is complete.
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"tiles.zip"});
    writer.close();

    // Still one file: the new archive took the old one's name and left nothing else behind.
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"tiles.zip"});
    zip_archive reader;
    reader.open(path);
    EXPECT_EQ(listed(reader), std::vector<std::string>{"new"});
    reader.close();

}

TEST_F(ZipArchiveTest, OnlyCloseFinishesAWrittenArchive)
{
    // Dropped without close (an exception on its way, say): the write did not
    // finish, so the earlier file stays and no temporary file is left.
    const std::string path = at("dropped.zip");
    // Not a zip file, which does not matter to create: it neither reads nor checks what is at the
    // path.
    write_file(path, "earlier file");
    {
        zip_archive dropped;
        dropped.create(path);
        add_text(dropped, "d", "dropped content");
    }
    EXPECT_EQ(read_file(path), "earlier file");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"dropped.zip"});
    {
        // The same without an earlier file: the path must not come into being.
        zip_archive dropped;
        dropped.create(at("new.zip"));
        add_text(dropped, "d", "dropped content");
    }
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"dropped.zip"});
}

TEST_F(ZipArchiveTest, RemoveWhileWritingLeavesTheEarlierFile)
{
    const std::string path = at("keep.zip");
    write_file(path, "earlier file, whatever it holds");
    zip_archive zip;
    zip.create(path);
    add_text(zip, "partial", compressible(10000));
    // While writing, remove drops the unfinished archive and leaves the path alone. While reading,
    // it deletes the file that was opened.
    zip.remove();
    EXPECT_FALSE(zip.is_open());
    EXPECT_EQ(read_file(path), "earlier file, whatever it holds");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"keep.zip"});
    expect_throw_text([&] { zip.remove(); }, "Archive is closed.");

    // Without an earlier file nothing is left at all.
    zip.create(at("none.zip"));
    zip.remove();
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"keep.zip"});
}

TEST_F(ZipArchiveTest, FailedWriteLeavesTheEarlierFileAndNoTemporary)
{
    const std::string path = at("big.zip");
    write_file(path, "earlier");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write past the file size limit raises this signal, which would end the process by default.
    // Ignored, it lets the write fail with an error that the archive can report.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, so it can be raised again without privileges. Limit and
    // signal handling belong to the whole process and are restored before the final checks.
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    zip_archive zip;
    zip.create(path);
    zip.set_compression(0);
    // With level 0 the 300000 bytes go out as they are, far more than the 65536 allowed.
    const std::string content = random_bytes(300000, 11);
    expect_throw_text([&] { add_text(zip, "too-big", content); }, "Archive operation failed.");
    // A failed add does not close the archive. close reports the failure again instead of renaming
    // an incomplete file over the earlier one, and the archive is closed afterwards all the same.
    expect_throw_text([&] { zip.close(); }, "Archive operation failed.");

    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(zip.is_open());
    EXPECT_EQ(read_file(path), "earlier");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"big.zip"});
}

TEST_F(ZipArchiveTest, RemoveDeletesOnlyTheFileItOpened)
{
    const auto make = [&](const std::string& path) {
        zip_archive zip;
        zip.create(path);
        add_text(zip, "a", "alpha");
        zip.close();
    };

    // The zip file that was read goes.
    make(at("read.zip"));
    zip_archive zip;
    zip.open(at("read.zip"));
    zip.remove();
    EXPECT_FALSE(zip.is_open());
    EXPECT_FALSE(exists(at("read.zip")));

    // A folder or another file that took the path meanwhile stays.
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        const std::string path = at("swapped.zip");
        make(path);
        zip.open(path);
        // The archive still has the moved file open, while its path is free for something else to
        // take.
        ASSERT_EQ(::rename(path.c_str(), at("moved.zip").c_str()), 0);
        if (folder) {
            std::filesystem::create_directory(path);
            write_file(path + "/precious.jpg", "jpeg");
        } else {
            // The newcomer is a valid archive with the same content, so only the file's identity
            // can tell it from the one that was opened.
            make(path);
        }
        expect_throw_text([&] { zip.remove(); }, "Archive operation failed.");
        // The archive closes even though remove threw, so the same object can be opened again.
        EXPECT_FALSE(zip.is_open());
        EXPECT_TRUE(exists(at("moved.zip")));
        if (folder) {
            EXPECT_EQ(read_file(path + "/precious.jpg"), "jpeg");
            std::filesystem::remove_all(path);
        } else {
            zip.open(path);
            EXPECT_EQ(listed(zip), std::vector<std::string>{"a"});
            zip.close();
            std::filesystem::remove(path);
        }
        // Frees the name for the rename in the next round.
        std::filesystem::remove(at("moved.zip"));
    }

    // A folder made at the path while an archive is written there stays too.
    zip.create(at("later.zip"));
    std::filesystem::create_directory(at("later.zip"));
    write_file(at("later.zip/precious.jpg"), "jpeg");
    // Does not throw here, unlike above: the archive being written was not yet at the path, so
    // dropping it does not touch the folder.
    zip.remove();
    EXPECT_EQ(read_file(at("later.zip/precious.jpg")), "jpeg");
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"later.zip"});
}

TEST_F(ZipArchiveTest, RefusesWhatWouldNeedZip64)
{
    zip_archive zip;
    zip.create(at("limits.zip"));
    // Sizes are judged before any byte is read, so the view may be short.
    const char small[16] = {};
    scripted_stream huge;
    huge.has_data = true;
    huge.data = small;
    // 1 << 32 does not fit the format's 32-bit sizes. 0xFFFFFFF0 does, being 15 below the largest
    // such number, and is refused as well, so the bound lies lower than the field's own.
    for (const std::uint64_t size : {std::uint64_t{1} << 32, std::uint64_t{0xFFFFFFF0}}) {
        huge.data_size = size;
        expect_throw_text([&] { zip.add("huge", &huge); }, "Archive operation failed.");
    }

    const std::string empty;
    // 65535 is the largest number of entries that the end record's 16 bits can count. The names
    // run from "0" to "65534".
    for (int i = 0; i < 65535; ++i) add_text(zip, std::to_string(i), empty);
    // Refusing one more entry does not spoil the archive: it still closes and reads back with the
    // 65535 it had.
    expect_throw_text([&] { add_text(zip, "one-too-many", empty); }, "Archive operation failed.");
    zip.close();

    zip.open(at("limits.zip"));
    const std::vector<std::string> names = listed(zip);
    ASSERT_EQ(names.size(), 65535u);
    EXPECT_EQ(names.back(), "65534");
    // An extra check, left out when Python is missing; the test does not depend on it.
    if (::access(python, X_OK) == 0) {
        EXPECT_EQ(inspect_with_python(at("limits.zip")).header, "testzip None classic True");
    }
}

}  // namespace

namespace {

TEST_F(ZipArchiveTest, AddsFilesReadFromDiskIncludingEmptyOnes)
{
    write_file(at("empty.txt"), "");
    write_file(at("full.txt"), "content");
    {
        cutl::io::structured::zip_archive zip;
        zip.create(at("files.zip"));
        for (const char* name : {"empty.txt", "full.txt"}) {
            cutl::io::windows::unbuffered::file_reader reader;
            ASSERT_TRUE(reader.open(at(name)).ok());
            zip.add(cutl::dual_string(name), &reader);
        }
        zip.close();
    }
    cutl::io::structured::zip_archive zip;
    zip.open(at("files.zip"));
    EXPECT_EQ(extract_text(zip, "empty.txt"), "");
    EXPECT_EQ(extract_text(zip, "full.txt"), "content");
    std::vector<cutl::dual_string> names;
    zip.list(names);
    // The count matters because extract_text gives an empty string for a missing entry too. It
    // shows that the empty file got an entry of its own.
    EXPECT_EQ(names.size(), 2u);
}

}  // namespace

TEST_F(ZipArchiveTest, ReadsLargeEntriesLargeDirectoriesAndArchiveComments)
{
    // Entries larger than one read of their content (64 KiB) and one of just
    // that size, a central directory too large for the tail that is read to
    // find the end record, and that record behind a comment of most of the tail.
    REQUIRE_TOOL(python);
    std::map<std::string, std::string> contents;
    const std::string path = at("big.zip");
    {
        zip_archive zip;
        zip.create(path);
        zip.set_compression(0);
        // The names have 45 characters, so these records take 1500 * (46 + 45) = 136500 bytes,
        // about twice the searched tail of 65557.
        for (int i = 0; i < 1500; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "folder/entry_%04d_with_a_rather_long_name.txt", i);
            // Sizes run from 0 to 96 * 13 = 1248 bytes, so some entries are empty.
            contents[name] = random_bytes(static_cast<std::size_t>(i % 97) * 13, static_cast<unsigned>(i));
        }
        contents["large.bin"] = random_bytes(300000, 11);
        contents["chunk.bin"] = random_bytes(64 * 1024, 12);
        for (const auto& [name, content] : contents) add_text(zip, dual_string(name), content);
        zip.set_compression(2);
        // Added to the map after the loop that writes it, so that this entry is written once,
        // deflated, and comes last in the file.
        contents["deflated.txt"] = compressible(150000);
        add_text(zip, dual_string("deflated.txt"), contents["deflated.txt"]);
        zip.close();
    }
    // The plain archive has to come first, as the second round adds the comment to the same file.
    for (const bool commented : {false, true}) {
        SCOPED_TRACE(commented ? "with a comment" : "without a comment");
        if (commented) {
            // Python's append mode keeps the entries and writes the directory and end record anew.
            // The comment of 60000 bytes leaves 65557 - 60022 = 5535 bytes of the tail for the
            // directory.
            const command_result added = run(std::string(python) +
                                             " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \"a\"); "
                                             "z.comment = b\"c\" * 60000; z.close()' " +
                                             quoted(path));
            ASSERT_EQ(added.status, 0) << added.output;
        }
        zip_archive zip;
        zip.open(path);
        const std::vector<std::string> names = listed(zip);
        ASSERT_EQ(names.size(), contents.size());
        // Asserts rather than expects, so that one fault does not print some 1500 failures. The
        // map's order is not the file's: deflated.txt was written last but is read second.
        for (const auto& [name, content] : contents) ASSERT_EQ(extract_text(zip, name), content) << name;
        // In reverse order too: every entry read after one further on.
        for (auto it = contents.rbegin(); it != contents.rend(); ++it)
            ASSERT_EQ(extract_text(zip, it->first), it->second) << it->first;
    }
}
