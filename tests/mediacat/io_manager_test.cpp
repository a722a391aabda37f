// Read requests of the workflows and the copier factory.

#include <mediacat/file_copy_manager.hpp>
#include <mediacat/io_manager.hpp>
#include <mediacat/media_exception.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace mc = media::cataloging;
namespace api = media::wpd::api;

namespace {

// Byte i holds the low eight bits of i * 7, a pattern that repeats every 256 bytes; byte 4099, for
// example, is 28693 mod 256 = 21. The unnamed stream closes at the end of its statement, so the
// bytes are in the file before a caller reads it, and an existing file is truncated first.
void write_bytes(const std::string& path, std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary) << content;
}

// Reads the whole stream.
std::string read_all(const std::shared_ptr<mc::io_request>& request)
{
    const auto stream = request->stream();
    // The 16 spare bytes let a stream that holds more than stat reports show up as a longer
    // result, and they keep the buffer non-empty for a file of size 0.
    std::string out(static_cast<std::size_t>(request->stat(false).size) + 16, '\0');
    std::uint64_t done = 0;
    // A single read has to deliver everything, because the result is cut to the count this one
    // call reports.
    EXPECT_TRUE(stream->read(out.data(), out.size(), done).ok());
    out.resize(static_cast<std::size_t>(done));
    return out;
}

// Returns the text of a media_exception, or "no failure" when the action finishes. Exceptions of
// other types pass through and fail the calling test.
std::string message_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const mc::media_exception& e) {
        return mc::media_exception_text(e);
    }
    return "no failure";
}

// A device object's bytes, after some "pending" answers.
class fake_resources : public api::resources {
public:
    class stream : public api::object_stream {
    public:
        explicit stream(std::string data) : data_(std::move(data)) {}
        api::hresult read(void* buffer, std::uint32_t length, std::uint32_t& done) override
        {
            // The length is capped by what is left, so a read past the last byte succeeds with
            // done = 0, and that is how the end shows. With 20 bytes and requests of 5, four reads
            // give 5 bytes each and the fifth gives 0.
            done = static_cast<std::uint32_t>(std::min<std::size_t>(length, data_.size() - position_));
            std::memcpy(buffer, data_.data() + position_, done);
            position_ += done;
            return api::s_ok;
        }

    private:
        std::string data_;
        std::size_t position_ = 0;
    };

    fake_resources(std::string data, int pending) : data_(std::move(data)), pending_(pending) {}

    api::hresult get_stream(const std::u16string& id, std::uint32_t& optimal, std::unique_ptr<api::object_stream>& out) override
    {
        ++calls;
        if (id != u"obj-1") return api::e_not_found;
        // The counter is tested before it drops: starting from 2, the first two calls answer
        // pending and the third goes on. An unknown id returns earlier and uses up no pending
        // answer.
        if (pending_-- > 0) return api::e_pending;
        // Far smaller than the 20 bytes the device test serves, so a copy that follows this size
        // needs several reads.
        optimal = 5;
        // Each success hands out a new stream with its own copy of the data, starting at position
        // 0.
        out = std::make_unique<stream>(data_);
        return api::s_ok;
    }

    // Counts every get_stream call, including those answered with pending or not found.
    int calls = 0;

private:
    std::string data_;
    int pending_;
};

}  // namespace

TEST(IoRequest, FilesAreReadWholeSmallOrLarge)
{
    zandor_test::temp_dir dir;
    const auto manager = std::make_shared<mc::io_manager>(nullptr);
    // The last two sizes sit on either side of memory_limit, so a switch in handling at that limit
    // is covered in both directions.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{mc::fs_io_request::memory_limit},
                                   std::size_t{mc::fs_io_request::memory_limit + 1}}) {
        SCOPED_TRACE(size);
        const std::string path = dir / ("f" + std::to_string(size));
        write_bytes(path, size);
        const auto request = manager->file_request(cutl::dual_string(path));
        EXPECT_EQ(request->kind(), mc::io_request::kind_file);
        EXPECT_TRUE(request->exists());
        // A stream can be had only between open_for_reading and release; the same call throws
        // again after release below.
        EXPECT_THROW(request->stream(), std::runtime_error);
        request->open_for_reading();
        EXPECT_EQ(request->stat(false).size, size);
        const std::string content = read_all(request);
        ASSERT_EQ(content.size(), size);
        // The step of 4099 moves 3 places within the 256-byte pattern each time, so the samples
        // differ and a shifted block would show.
        for (std::size_t i = 0; i < size; i += 4099) EXPECT_EQ(content[i], static_cast<char>(i * 7));
        request->release();
        EXPECT_THROW(request->stream(), std::runtime_error);
    }
}

TEST(IoRequest, WhatIsNoRegularFileDoesNotOpen)
{
    zandor_test::temp_dir dir;
    const auto manager = std::make_shared<mc::io_manager>(nullptr);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    const struct {
        // The folder and the FIFO exist and still refuse to open: exists reports the path's
        // presence, not that it can be read. All three cases end in the same message.
        const char* name;
        bool exists;
    } cases[] = {{"folder", true}, {"fifo", true}, {"missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = manager->file_request(cutl::dual_string(dir / c.name));
        EXPECT_EQ(request->exists(), c.exists);
        // A FIFO is refused without waiting for a writer.
        EXPECT_EQ(message_of([&] { request->open_for_reading(); }), "cannot open file path:" + (dir / c.name));
    }
}

TEST(IoRequest, StatAsksAgainUntilTheFileIsThere)
{
    zandor_test::temp_dir dir;
    const auto manager = std::make_shared<mc::io_manager>(nullptr);
    const auto request = manager->file_request(cutl::dual_string(dir / "later"));
    // For a missing file stat returns a special time instead of failing. Such a time is not kept
    // as an answer, so the next stat(false) looks at the disk again and finds the 12 bytes.
    EXPECT_TRUE(request->stat(false).last_write_time.is_special());
    write_bytes(dir / "later", 12);
    EXPECT_EQ(request->stat(false).size, 12u);
    write_bytes(dir / "later", 20);
    EXPECT_EQ(request->stat(false).size, 12u) << "a known time is kept";
    // Passing true drops the kept answer: the size goes from 12 to 20, though the file had already
    // grown before the previous call.
    EXPECT_EQ(request->stat(true).size, 20u);
}

TEST(IoRequest, DeviceObjectsAreCopiedIntoMemoryAfterTheDeviceIsReady)
{
    const auto manager = std::make_shared<mc::io_manager>(nullptr);
    const std::string data = "0123456789abcdefghij";
    cutl::io::file_info info;
    info.size = 8;  // less than the object holds
    const auto resources = std::make_shared<fake_resources>(data, 2);
    const auto request = manager->device_request(resources, cutl::dual_string("obj-1"), info);
    EXPECT_EQ(request->kind(), mc::io_request::kind_device);
    EXPECT_TRUE(request->exists());
    request->open_for_reading();
    // Two pending answers and the one that succeeds: opening repeats the call until the device is
    // ready.
    EXPECT_EQ(resources->calls, 3);
    // After opening, the size is the 20 bytes actually copied, not the 8 announced in info, even
    // when a fresh stat is asked for.
    EXPECT_EQ(request->stat(true).size, data.size());
    EXPECT_EQ(read_all(request), data);

    const auto missing = manager->device_request(resources, cutl::dual_string("obj-2"), info);
    EXPECT_EQ(message_of([&] { missing->open_for_reading(); }), "cannot open portable device file path:obj-2");
    // Same object and id as the request that exists above; only the default info differs. Without
    // resources, a filled info is not enough either.
    EXPECT_FALSE(manager->device_request(resources, cutl::dual_string("obj-1"), {})->exists());
    EXPECT_FALSE(manager->device_request(nullptr, cutl::dual_string("obj-1"), info)->exists());
}

TEST(FileCopyFactory, OneCopierPerNameAndRun)
{
    // Each factory stands for one run: it keeps the copiers it made, so a repeated name gives the
    // same pointer, while another factory makes its own.
    mc::file_copy_factory first(nullptr);
    mc::file_copy_factory second(nullptr);
    const auto a = first.get_copier("unbuffered");
    ASSERT_TRUE(a);
    EXPECT_EQ(first.get_copier("unbuffered"), a);
    EXPECT_NE(second.get_copier("unbuffered"), a);
    EXPECT_TRUE(std::dynamic_pointer_cast<cutl::windows::wpd_file_copier>(first.get_copier("wpd")));
    // A name without a factory gets a file copier, kept under that name.
    const auto other = first.get_copier("other");
    EXPECT_TRUE(std::dynamic_pointer_cast<cutl::windows::unbuffered_file_copier>(other));
    EXPECT_EQ(first.get_copier("other"), other);
    // The first registration of a name stays.
    first.register_factory("wpd", [](std::shared_ptr<cutl::log_channel>) { return nullptr; });
    // A fresh factory is needed because first already holds a copier for this name and would
    // return that one. The added function returns null, so a non-null copier means it did not
    // replace the existing registration.
    mc::file_copy_factory third(nullptr);
    third.register_factory("unbuffered", [](std::shared_ptr<cutl::log_channel>) { return nullptr; });
    EXPECT_TRUE(third.get_copier("unbuffered"));
}
