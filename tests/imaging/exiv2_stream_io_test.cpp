// The Exiv2 adapter over the service's streams, and where Exiv2's messages go.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <exiv2/exiv2.hpp>

#include <cutl/io/file_streams.hpp>
#include <cutl/io/memory_streams.hpp>
#include <cutl/log_channel.hpp>
#include <imaging/exiv2_stream_io.hpp>

#include "temp_dir.hpp"

namespace {

using Exiv2::BasicIo;

// Each digit equals its own offset, so a wrong position shows up as a wrong character: offset 3
// holds '3'.
std::string ten_bytes() { return "0123456789"; }

TEST(Exiv2StreamIo, SeeksLikeAMemoryBlock)
{
    const std::string data = ten_bytes();
    cutl::io::memory_reader stream(data.data(), data.size());
    media::exiv2_stream_io io(&stream);
    // A closed adapter refuses even a seek to the start, so callers have to open it first.
    EXPECT_EQ(io.seek(0, BasicIo::beg), 1) << "seeking before open";
    ASSERT_EQ(io.open(), 0);
    EXPECT_EQ(io.size(), 10u);

    struct step {
        long offset;
        BasicIo::Position from;
        int status;
        long position;  // after the seek
    };
    // Each row starts where the one before it ended: 4, then 4 + 3 = 7, then 10 - 2 = 8, then 10.
    // From there -11 would give -1 and is refused, while -10 lands exactly on 0. The end itself,
    // 10, is a valid position.
    const step steps[] = {
        {4, BasicIo::beg, 0, 4},  {3, BasicIo::cur, 0, 7},   {-2, BasicIo::end, 0, 8},
        {0, BasicIo::end, 0, 10}, {1, BasicIo::end, 1, 10},  // past the end: refused, position kept
        {-11, BasicIo::cur, 1, 10}, {-10, BasicIo::cur, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.offset) + " from " + std::to_string(s.from));
        EXPECT_EQ(io.seek(s.offset, s.from), s.status);
        EXPECT_EQ(io.tell(), s.position);
    }
}

TEST(Exiv2StreamIo, ReadsStopAtTheEndWhateverTheCount)
{
    const std::string data = ten_bytes();
    cutl::io::memory_reader stream(data.data(), data.size());
    media::exiv2_stream_io io(&stream);
    ASSERT_EQ(io.open(), 0);

    Exiv2::byte buf[8] = {};
    EXPECT_EQ(io.read(buf, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "012");
    // Single bytes and blocks share one position: three bytes and this one leave it at 4.
    EXPECT_EQ(io.getb(), '3');
    EXPECT_FALSE(io.eof());

    // A count taken from a hostile file must not become an allocation.
    Exiv2::DataBuf rest = io.read(2000000000L);
    // Of the two billion bytes asked for, only 10 - 4 = 6 remain, and the buffer is sized to
    // those. The assertion protects the next line, which reads six bytes from it.
    ASSERT_EQ(rest.size_, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest.pData_), 6), "456789");
    EXPECT_TRUE(io.eof());
    // At the end each call has its own answer: EOF for a byte, 0 for a block, and an empty buffer
    // for a negative count.
    EXPECT_EQ(io.getb(), EOF);
    EXPECT_EQ(io.read(buf, 8), 0);
    EXPECT_EQ(io.read(-5).size_, 0);

    // Writing is refused: the adapter serves readers only.
    EXPECT_EQ(io.write(buf, 1), 0);
    EXPECT_EQ(io.putb('x'), EOF);
    // The argument true asks for a writable mapping, which is refused with an exception and not a
    // status.
    EXPECT_THROW(io.mmap(true), Exiv2::AnyError);

    // Opening again starts over.
    ASSERT_EQ(io.open(), 0);
    EXPECT_EQ(io.tell(), 0);
    EXPECT_FALSE(io.eof());
    EXPECT_EQ(io.getb(), '0');
}

TEST(Exiv2StreamIo, MapCopiesAFileAndFailsCleanlyWhenItShrinks)
{
    zandor_test::temp_dir dir;
    const std::string path = dir / "source.bin";
    std::string content;
    // The low byte of i * 7 runs through all 256 values before it repeats, so zeros and bytes
    // above 127 are covered. Byte 500 is 3500 mod 256 = 172, negative where char is signed, hence
    // the cast to unsigned char in the getb check.
    for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 7);
    {
        // The unnamed stream closes at the end of this statement, so the whole content is on disk
        // before the reader opens it.
        std::ofstream(path, std::ios::binary) << content;
    }
    cutl::io::windows::unbuffered::file_reader file;
    ASSERT_TRUE(file.open(path).ok());
    media::exiv2_stream_io io(&file, path);
    EXPECT_EQ(io.path(), path);
    ASSERT_EQ(io.open(), 0);
    // A position other than 0 is needed to notice a mapping that leaves the position at the start
    // or the end.
    ASSERT_EQ(io.seek(500, BasicIo::beg), 0);
    const Exiv2::byte* block = io.mmap();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), content.size()), content);
    EXPECT_EQ(io.tell(), 500) << "mapping keeps the read position";
    EXPECT_EQ(io.getb(), static_cast<unsigned char>(content[500]));
    EXPECT_EQ(io.munmap(), 0);

    // Another program truncates the file: reads come up short and mapping
    // raises Exiv2's error; nothing faults.
    std::filesystem::resize_file(path, 1000);
    // 990 lies within both the old length of 100000 and the new one of 1000, so the seek succeeds
    // and the read finds the last 10 bytes.
    ASSERT_EQ(io.seek(990, BasicIo::beg), 0);
    Exiv2::byte buf[64];
    EXPECT_EQ(io.read(buf, 64), 10);
    EXPECT_TRUE(io.eof());
    EXPECT_THROW(io.mmap(), Exiv2::AnyError);
}

// Equal addresses mean that nothing is copied, so the block is valid only as long as the memory
// under the stream.
TEST(Exiv2StreamIo, MemoryStreamsLendTheirBlock)
{
    const std::string data = ten_bytes();
    cutl::io::memory_reader stream(data.data(), data.size());
    media::exiv2_stream_io io(&stream);
    ASSERT_EQ(io.open(), 0);
    EXPECT_EQ(static_cast<const void*>(io.mmap()), static_cast<const void*>(data.data()));
}

// The constructor accepts a null stream; the failure appears in open, and later calls still answer
// with an error or no data.
TEST(Exiv2StreamIo, MissingStreamDoesNotOpen)
{
    media::exiv2_stream_io io(nullptr);
    EXPECT_NE(io.open(), 0);
    EXPECT_FALSE(io.isopen());
    EXPECT_NE(io.error(), 0);
    Exiv2::byte b = 0;
    EXPECT_EQ(io.read(&b, 1), 0);
    EXPECT_THROW(io.mmap(), Exiv2::AnyError);
}

// A file that cannot be opened gives an empty string, which then fails the searches for expected
// messages.
std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Exiv2Messages, GoToTheLogNeverToStandardError)
{
    media::exiv2_initialize();
    zandor_test::temp_dir dir;
    auto channel = cutl::log_channel::create(dir.path(), "exiv2.log", "imaging");
    // Capturing has to begin before the first message and ends with the GetCapturedStderr call
    // below.
    testing::internal::CaptureStderr();
    {
        media::exiv2_log_scope scope(channel.get());
        // An Exiv2::LogMsg hands over its text when it is destroyed. As an unnamed temporary that
        // happens at the end of the statement, while the scope is still in force.
        Exiv2::LogMsg(Exiv2::LogMsg::warn).os() << "first probe message";
        {
            // Nested scopes restore the outer channel; a null one drops.
            media::exiv2_log_scope quiet(nullptr);
            Exiv2::LogMsg(Exiv2::LogMsg::error).os() << "dropped probe message";
        }
        Exiv2::LogMsg(Exiv2::LogMsg::error).os() << "second probe message";
    }
    // Outside any scope and without a process channel: dropped as well.
    Exiv2::LogMsg(Exiv2::LogMsg::error).os() << "unscoped probe message";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::string log = read_text(channel->path().string());
    // The channel is still open here, so its messages must have reached the file without waiting
    // for it to close.
    EXPECT_NE(log.find("exiv2: first probe message"), std::string::npos) << log;
    EXPECT_NE(log.find("exiv2: second probe message"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropped probe message"), std::string::npos) << log;
    EXPECT_EQ(log.find("unscoped probe message"), std::string::npos) << log;
}

}  // namespace
