/*
 * Exercises byte streams over memory and files, and the text writer and COM-style wrapper that sit
 * on top of them. Calls return a status and hand counts or positions back through output
 * parameters, and the tests check both. A memory writer fills a buffer that the test owns, so the
 * content can be inspected while the stream is still in use. File results are read back through
 * standard streams, independent of the code under test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <cutl/io/com_stream.hpp>
#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/io/text_writer.hpp>

#include "temp_dir.hpp"

namespace {

using namespace cutl::io;
using cutl::io::windows::unbuffered::file_reader;
using cutl::io::windows::unbuffered::file_writer;

// The stream is a temporary that dies at the end of the statement, so the bytes are flushed and
// the file is closed before the caller opens it.
void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The buffer iterators copy raw bytes, white space included. A file that cannot be opened reads as
// an empty string.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records the lengths asked of each read, to check chunking.
class recording_reader : public memory_reader {
public:
    using memory_reader::memory_reader;
    // Holds the lengths requested, not the lengths delivered, in call order.
    std::vector<std::uint64_t> asked;
    // The length is noted before the call is forwarded, so reads that come up short or find the
    // end are recorded too.
    cutl::status_code read(void* target, std::uint64_t length, std::uint64_t& done) override
    {
        asked.push_back(length);
        return memory_reader::read(target, length, done);
    }
};

TEST(MemoryReader, SeekClampsToContent)
{
    const char data[10] = {};
    struct row {
        std::int64_t start, offset;
        std::int32_t origin;
        bool ok;
        std::uint64_t position;
    };
    // A target past the end is pulled back to 10, while one before the start fails and leaves the
    // position alone: from the end, -10 lands on 0 but -11 is refused and the reader stays at 3.
    // The last row uses an origin that is none of the three known ones.
    const row rows[] = {
        {0, 20, seek_begin, true, 10},   {3, -1, seek_begin, false, 3}, {3, 4, seek_current, true, 7},
        {3, 40, seek_current, true, 10}, {3, -3, seek_current, true, 0}, {3, -4, seek_current, false, 3},
        {3, 5, seek_end, true, 10},      {3, -10, seek_end, true, 0},   {3, -11, seek_end, false, 3},
        {3, 0, 7, false, 3},
    };
    for (const auto& r : rows) {
        memory_reader m(data, 10);
        std::uint64_t p = 99;
        ASSERT_TRUE(m.seek(r.start, seek_begin, p).ok());
        EXPECT_EQ(m.seek(r.offset, r.origin, p).ok(), r.ok) << r.offset << " from " << r.origin;
        if (!r.ok) {
            // A failed seek reports position 0 although the stream has not moved; only tell gives
            // the real place.
            EXPECT_EQ(p, 0u);
        }
        std::uint64_t now = 0;
        ASSERT_TRUE(m.tell(now).ok());
        EXPECT_EQ(now, r.position) << r.offset << " from " << r.origin;
    }
}

TEST(MemoryReader, ReadsAndEnds)
{
    memory_reader m("abcdef", 6);
    char buf[8] = {};
    std::uint64_t done = 1;
    ASSERT_TRUE(m.read(buf, 4, done).ok());
    EXPECT_EQ(done, 4u);
    // Only two of the eight bytes asked for are left; a short read is a success, and the count
    // tells how much arrived.
    ASSERT_TRUE(m.read(buf, 8, done).ok());
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(std::string(buf, 2), "ef");
    // Reaching the end is no failure either: the read succeeds with a count of 0, which is what a
    // copying loop has to test for.
    ASSERT_TRUE(m.read(buf, 8, done).ok());
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(m.read(nullptr, 1, done).failed());
    EXPECT_TRUE(m.write("x", 1, done).failed());
    bool eof = false;
    ASSERT_TRUE(m.is_eof(eof).ok());
    EXPECT_TRUE(eof);

    memory_reader closed;
    EXPECT_TRUE(closed.read(buf, 0, done).ok());  // length 0 succeeds even when closed
    EXPECT_TRUE(closed.read(buf, 1, done).failed());
    EXPECT_TRUE(closed.is_eof(eof).failed());
}

TEST(Helpers, ReadAllChunksAndLimit)
{
    std::string content(300000, 'q');
    recording_reader r(content.data(), content.size());
    cutl::memory_buffer b;
    ASSERT_TRUE(r.read_all(b, 100000).ok());
    EXPECT_EQ(b.size, 100000u);
    // The limit trims the last request: 100000 - 2 * 49152 = 1696, so no byte beyond the limit is
    // taken from the stream.
    EXPECT_EQ(r.asked, (std::vector<std::uint64_t>{49152, 49152, 1696}));

    recording_reader all(content.data(), content.size());
    // With no limit in the way, each request from the third on doubles the one before. The fourth
    // asks for 196608 and gets the remaining 103392; the fifth gets nothing and ends the loop.
    ASSERT_TRUE(all.read_all(b, UINT64_MAX).ok());
    EXPECT_EQ(b.view(), content);
    // The last read finds the end.
    EXPECT_EQ(all.asked, (std::vector<std::uint64_t>{49152, 49152, 98304, 196608, 393216}));

    // A limit of 0 still resets the buffer, which held 300000 bytes until now.
    ASSERT_TRUE(all.read_all(b, 0).ok());
    EXPECT_EQ(b.size, 0u);
}

TEST(Helpers, CopyToUsesScratchCapacityAsChunk)
{
    std::string content(200000, 'z');
    recording_reader r(content.data(), content.size());
    cutl::memory_buffer target, scratch;
    scratch.allocate(65536);
    memory_writer w(target);
    std::uint64_t copied = 0;
    ASSERT_TRUE(r.copy_to(&w, scratch, copied).ok());
    EXPECT_EQ(copied, content.size());
    EXPECT_EQ(target.view(), content);
    // Each request is for the full scratch size, even where fewer bytes remain: after three
    // chunks, 196608 bytes, only 3392 are left.
    for (auto n : r.asked) EXPECT_EQ(n, 65536u);

    cutl::memory_buffer small;
    recording_reader r2(content.data(), 10);
    ASSERT_TRUE(r2.copy_to(&w, small, copied).ok());
    // A scratch buffer without a block is given one of the default chunk size, however short the
    // stream is.
    EXPECT_EQ(small.capacity, 49152u);
    EXPECT_TRUE(r2.copy_to(nullptr, small, copied).failed());
}

TEST(MemoryWriter, WriteSeekAndSize)
{
    cutl::memory_buffer b;
    memory_writer w(b);
    std::uint64_t p = 0, done = 0;
    EXPECT_TRUE(w.seek(0, seek_begin, p).failed());  // no block yet
    ASSERT_TRUE(w.write("0123456789", 10, done).ok());
    EXPECT_EQ(done, 10u);
    ASSERT_TRUE(w.seek(10, seek_begin, p).ok());
    EXPECT_EQ(p, 10u);
    std::uint64_t size = 0;
    ASSERT_TRUE(w.size(size).ok());
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(b.size, 10u);

    // Overwrite in the middle, then read back through the same stream.
    ASSERT_TRUE(w.seek(2, seek_begin, p).ok());
    // The write starts at the position the seek set and replaces two bytes in place; the content
    // stays ten bytes long.
    ASSERT_TRUE(w.write("ab", 2, done).ok());
    ASSERT_TRUE(w.rewind().ok());
    char buf[16] = {};
    // Reading and writing share one position, hence the rewind before this. Sixteen bytes are
    // asked for and ten come, so done sets the length of the string.
    ASSERT_TRUE(w.read(buf, 16, done).ok());
    EXPECT_EQ(std::string(buf, done), "01ab456789");

    // Past the end the gap is zero-filled and the next write lands there.
    ASSERT_TRUE(w.seek(4, seek_end, p).ok());
    EXPECT_EQ(p, 14u);
    ASSERT_TRUE(w.write("X", 1, done).ok());
    // The gap covers offsets 10 to 13 and X lands at 14, which makes 15 bytes. The length is
    // passed explicitly because the literal holds zero bytes that would otherwise end the string.
    EXPECT_EQ(b.view(), std::string("01ab456789\0\0\0\0X", 15));

    ASSERT_TRUE(w.set_size(0).ok());
    EXPECT_EQ(b.size, 0u);
    ASSERT_TRUE(w.set_size(100).ok());
    EXPECT_EQ(b.size, 100u);
    ASSERT_TRUE(w.truncate().ok());
    EXPECT_EQ(b.size, 0u);
}

TEST(MemoryWriter, ReserveHintNeverCutsContent)
{
    cutl::memory_buffer b;
    memory_writer w(b);
    std::uint64_t done = 0;
    std::string text(5000, 'k');
    ASSERT_TRUE(w.write(text.data(), text.size(), done).ok());
    // A hint below the 5000 bytes already held must not shrink the content.
    ASSERT_TRUE(w.reserve(10).ok());
    EXPECT_EQ(b.view(), text);
    // Growing the block to 1 MiB may move it, so the content is compared again afterwards.
    ASSERT_TRUE(w.reserve(1 << 20).ok());
    EXPECT_GE(b.capacity, 1u << 20);
    EXPECT_EQ(b.view(), text);
}

TEST(FileStreams, ReaderWriterBasics)
{
    zandor_test::temp_dir dir;
    const std::string path = dir / "f.bin";
    file_writer w;
    ASSERT_TRUE(w.open(path).ok());
    std::uint64_t done = 0, p = 0;
    ASSERT_TRUE(w.write("hello world", 11, done).ok());
    // Five back from the end of eleven bytes is 6, the start of "world".
    ASSERT_TRUE(w.seek(-5, seek_end, p).ok());
    EXPECT_EQ(p, 6u);
    ASSERT_TRUE(w.write("WORLD", 5, done).ok());
    // Twelve back would be offset -1, so the seek fails.
    EXPECT_TRUE(w.seek(-12, seek_end, p).failed());
    ASSERT_TRUE(w.set_size(5).ok());
    // The file is closed before it is read back, so that the check sees the finished content.
    w.close();
    EXPECT_EQ(read_file(path), "hello");

    file_reader r;
    ASSERT_TRUE(r.open(path).ok());
    const void* data = nullptr;
    std::uint64_t size = 0;
    ASSERT_TRUE(r.get_data(&data, size).ok());
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "hello");
    ASSERT_TRUE(r.size(size).ok());
    EXPECT_EQ(size, 5u);

    write_file(dir / "empty", "");
    file_reader e;
    ASSERT_TRUE(e.open(dir / "empty").ok());
    // An empty file opens here but has no data to point at. The mapped reader below refuses it at
    // open, as a mapping cannot have length zero.
    EXPECT_TRUE(e.get_data(&data, size).failed());
    windows::mapped::file_reader m;
    EXPECT_TRUE(m.open(dir / "empty").failed());
    ASSERT_TRUE(m.open(path).ok());
    ASSERT_TRUE(m.get_data(&data, size).ok());
    EXPECT_EQ(size, 5u);

    EXPECT_TRUE(r.open(std::string()).failed());
    EXPECT_TRUE(r.open(dir / "missing").failed());
}

TEST(FileStreams, ReaderRefusesFoldersAndFifosWithoutBlocking)
{
    zandor_test::temp_dir dir;
    const std::string fifo = dir / "pipe";
    // A plain read-only open of a FIFO waits until a writer appears. No writer ever comes here, so
    // a reader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    file_reader r;
    EXPECT_TRUE(r.open(fifo).failed());
    // The system lets a folder be opened read-only, so the refusal has to come from a check of the
    // file's type.
    EXPECT_TRUE(r.open(dir.path()).failed());
}

TEST(FileStreams, ReplacementKeepsOldFileUntilCommit)
{
    zandor_test::temp_dir dir;
    const std::string path = dir / "photo.jpg";
    write_file(path, "old");
    std::uint64_t done = 0;
    {
        file_writer w;
        ASSERT_TRUE(w.open_replace(path).ok());
        ASSERT_TRUE(w.write("new content", 11, done).ok());
        // Until the commit the new bytes live in the temporary file, and anyone opening the target
        // still gets the old content.
        EXPECT_EQ(read_file(path), "old");
        const std::string temp = w.temporary_path();
        EXPECT_EQ(temp.rfind(dir / ".photo.jpg.", 0), 0u) << temp;  // hidden, beside the target
        w.close();  // not committed: discarded
    }
    EXPECT_EQ(read_file(path), "old");
    // A single entry proves that the temporary file was removed along with the uncommitted
    // content.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"photo.jpg"}));
    {
        file_writer w;
        ASSERT_TRUE(w.open_replace(path).ok());
        ASSERT_TRUE(w.write("new", 3, done).ok());
    }  // destroyed without commit
    // Destroying the writer discards the replacement just as close does, so an early return or an
    // exception cannot leave a half-written target.
    EXPECT_EQ(read_file(path), "old");
    {
        file_writer w;
        ASSERT_TRUE(w.open_replace(path).ok());
        ASSERT_TRUE(w.write("new", 3, done).ok());
        ASSERT_TRUE(w.commit().ok());
    }
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"photo.jpg"}));
    file_writer nowhere;
    // The temporary file belongs beside the target, so a missing folder already fails the open.
    EXPECT_TRUE(nowhere.open_replace(dir / "no/such/x").failed());
}

TEST(FileStreams, LengthsAndPositionsPast4GiB)
{
    // The buffer for the whole file takes over 4 GiB, so the test runs only where twice 4 GiB is
    // free.
    long pages = ::sysconf(_SC_AVPHYS_PAGES);
    if (pages * ::sysconf(_SC_PAGESIZE) < (8ll << 30)) GTEST_SKIP() << "needs 8 GiB of free memory";
    zandor_test::temp_dir dir;
    const std::string path = dir / "sparse";
    // This is 4294967301; a length squeezed into 32 bits would come out as 5.
    const std::uint64_t big = (4ull << 30) + 5;
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Only the size is set, which leaves a hole that reads as zeros; the three bytes at the
        // very end are the only data written.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big)), 0);
        ASSERT_EQ(::pwrite(fd, "END", 3, static_cast<off_t>(big - 3)), 3);
        ::close(fd);
    }
    file_reader r;
    ASSERT_TRUE(r.open(path).ok());
    std::uint64_t size = 0, p = 0, done = 0;
    // The target is 6442450944, which also lies beyond the end of the file: unlike the memory
    // reader, this one keeps such a position instead of pulling it back.
    ASSERT_TRUE(r.seek(std::uint64_t{3} << 31).ok());  // past 2^31
    ASSERT_TRUE(r.size(size).ok());
    EXPECT_EQ(size, big);
    ASSERT_TRUE(r.tell(p).ok());
    EXPECT_EQ(p, std::uint64_t{3} << 31);  // size() kept the position

    cutl::memory_buffer b;
    ASSERT_TRUE(r.rewind().ok());
    b.allocate(big);
    ASSERT_TRUE(r.read(b.data, big, done).ok());
    EXPECT_EQ(done, big);  // not big mod 2^32
    EXPECT_EQ(std::string(b.chars() + big - 3, 3), "END");
}

TEST(StreamWriter, WritesNarrowAndConvertsWide)
{
    cutl::memory_buffer out;
    memory_writer w(out);
    cutl::string_builder sb(1252);
    stream_writer sw(sb, w);
    ASSERT_TRUE(sw.write("abc", 3).ok());
    // Code page 1252 holds this character as the single byte 0xE9; UTF-8 would have given two
    // bytes.
    ASSERT_TRUE(sw.write_wide(u"\u00e9", 1).ok());
    ASSERT_TRUE(sw.write_wide(nullptr, 0).ok());
    EXPECT_EQ(out.view(), "abc\xE9");
}

TEST(ComStream, ForwardsToStream)
{
    using namespace cutl::io::windows;
    cutl::memory_buffer b;
    memory_writer w(b);
    // The wrapper gets a pointer to a stream on the test's stack, which has to outlive it.
    com_stream cs(&w);
    std::uint32_t n = 7;
    // A null buffer is accepted as long as the length is 0, and the count is still set; the 7
    // above shows that it was written.
    EXPECT_EQ(cs.write(nullptr, 0, &n), s_ok);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(cs.write(nullptr, 1, &n), e_pointer);
    ASSERT_EQ(cs.write("0123456789", 10, &n), s_ok);
    std::uint64_t pos = 0;
    ASSERT_EQ(cs.seek(-4, stream_seek_end, &pos), s_ok);
    EXPECT_EQ(pos, 6u);
    // 9 is not a known origin. The read below starts at 6, so the failed seek did not move the
    // stream.
    EXPECT_EQ(cs.seek(0, 9, &pos), e_fail);
    char buf[8] = {};
    // Four of the eight bytes asked for exist; a short read is reported as s_ok and only n tells.
    ASSERT_EQ(cs.read(buf, 8, &n), s_ok);
    EXPECT_EQ(std::string(buf, n), "6789");
    stream_stat st;
    ASSERT_EQ(cs.stat(&st, 0), s_ok);
    EXPECT_EQ(st.name, "random_stream");
    EXPECT_EQ(st.size, 10u);
    // The same structure is used again, so the flag has to clear the name that the first call
    // filled in.
    ASSERT_EQ(cs.stat(&st, statflag_noname), s_ok);
    EXPECT_TRUE(st.name.empty());
    EXPECT_EQ(cs.stat(nullptr, 0), stg_e_invalidpointer);
    EXPECT_EQ(cs.clone(nullptr), e_notimpl);
    void* itf = nullptr;
    EXPECT_EQ(cs.query_interface(interface_id::stream, &itf), s_ok);
    EXPECT_EQ(itf, &cs);
    EXPECT_EQ(cs.query_interface(interface_id::other, &itf), e_nointerface);
    // The pointer still held the wrapper from the successful query; a refusal must set it to null.
    EXPECT_EQ(itf, nullptr);

    memory_reader ro("abc", 3);
    com_stream readonly(&ro);
    // The reader's own refusal to write reaches the caller as a storage error code.
    EXPECT_EQ(readonly.write("x", 1, &n), stg_e_writefault);
}

TEST(FileInfo, MissingAndPresent)
{
    zandor_test::temp_dir dir;
    boost::system::error_code ec;
    file_info missing = query_file_info(dir / "nope", ec);
    // A missing file gives a zero size and no date, and does not throw; the size alone could not
    // tell it from an empty file.
    EXPECT_EQ(missing.size, 0u);
    EXPECT_TRUE(missing.last_write_time.is_not_a_date_time());
    write_file(dir / "x", "12345");
    file_info x = query_file_info(dir / "x", ec);
    // The error code is shared with the query before, so a success has to leave it clear.
    EXPECT_FALSE(ec);
    EXPECT_EQ(x.size, 5u);
    EXPECT_FALSE(x.last_write_time.is_not_a_date_time());
}

}  // namespace
