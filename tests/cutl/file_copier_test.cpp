/*
 * Runs the unbuffered and the portable-device copiers on real files in a temporary folder, then
 * checks the copied bytes, the logged messages and the folder's entries. The fixture owns the
 * folder and a log channel inside it; each test makes a copier on that log and hands it a context
 * that carries the cancel predicate, the times and, for device copies, the fake device. Several
 * predicates count the questions they are asked and act at a chosen one, which lets a test step in
 * between two chunks of a running copy.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <cutl/file_copier.hpp>
#include <cutl/log_channel.hpp>
#include <fake_device.hpp>

#include "temp_dir.hpp"

namespace {

using cutl::filecopy_context;

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixed seed gives the same bytes in every run and on every call, so a shorter result is the
// beginning of a longer one.
std::string random_bytes(std::size_t n)
{
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class FileCopier : public ::testing::Test {
protected:
    // Must stay above the log: the log's initializer needs this path, and members go in reverse
    // order, so the fixture lets go of the channel before the folder.
    zandor_test::temp_dir dir;
    std::shared_ptr<cutl::log_channel> log = cutl::log_channel::create(dir.path() + "/log", "copy.log", "copy");

    // Message columns of the log, one per line.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        std::ifstream in(log->path().string());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The message is the last column. In a line without a tab, rfind gives npos, and npos
            // + 1 wraps to 0, so the whole line is returned.
            out.push_back(line.substr(line.rfind('\t') + 1));
        }
        return out;
    }
};

TEST_F(FileCopier, CopiesWholeFilesChunkByChunk)
{
    struct row {
        std::size_t size;
        int chunks;  // cancel tests ask once before each chunk
    };
    // The counts follow from chunks of 65536 bytes: 70000 needs a second chunk for its last 4464
    // bytes, 131072 is two chunks with no empty third, and 1000003 is 15 full chunks plus 16963
    // bytes.
    const row rows[] = {{0, 0}, {100, 1}, {65536, 1}, {70000, 2}, {131072, 2}, {1000003, 16}};
    auto copier = cutl::windows::make_unbuffered_file_copier(log);
    for (const auto& r : rows) {
        const std::string src = dir / "src.bin", dst = dir / "dst.bin";
        const std::string content = random_bytes(r.size);
        write_file(src, content);
        auto ctx = std::make_shared<filecopy_context>();
        int asked = 0;
        // Counts the question and still answers false, because the count starts at zero and only
        // grows.
        ctx->cancel_predicate = [&](filecopy_context&) { return ++asked < 0; };
        ASSERT_TRUE(copier->run(ctx, src, dst).ok()) << r.size;
        EXPECT_EQ(read_file(dst), content) << r.size;
        EXPECT_EQ(asked, r.chunks) << r.size;
        EXPECT_FALSE(ctx->start_time.is_not_a_date_time());
        EXPECT_EQ(ctx->elapsed, ctx->end_time - ctx->start_time);
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(copier->run(nullptr, dir / "src.bin", dir / "x").failed());
}

TEST_F(FileCopier, FailuresAreLoggedAndLeaveNoPartialFile)
{
    auto copier = cutl::windows::make_unbuffered_file_copier(log);
    auto ctx = std::make_shared<filecopy_context>();
    EXPECT_TRUE(copier->run(ctx, dir / "missing", dir / "out").failed());
    EXPECT_TRUE(copier->run(ctx, dir.path(), dir / "out").failed());  // a folder is no source

    write_file(dir / "src", random_bytes(300000));
    EXPECT_TRUE(copier->run(ctx, dir / "src", dir / "no/such/folder/out").failed());

    // A re-copy that is cancelled keeps the earlier good copy, and no temporary file.
    write_file(dir / "out", "earlier good copy");
    int asked = 0;
    // 300000 bytes are five chunks. Answering true at the second question stops the copy when it
    // is already under way, which is when a half-written target could appear.
    ctx->cancel_predicate = [&](filecopy_context&) { return ++asked == 2; };
    EXPECT_TRUE(copier->run(ctx, dir / "src", dir / "out").failed());
    EXPECT_EQ(read_file(dir / "out"), "earlier good copy");
    ctx->cancel_predicate = nullptr;
    // With the predicate removed, the flag alone has to stop the run.
    ctx->cancelled = true;
    EXPECT_TRUE(copier->run(ctx, dir / "src", dir / "new").failed());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"log", "out", "src"}));

    // One line for each failed run above, in the order of the runs. A cancelled copy has no system
    // error to name, so its parentheses are empty.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "cannot open source file (No such file or directory)",
                              "cannot open source file (Is a directory)",
                              "cannot open dest file (No such file or directory)",
                              "file copy cancelled ()",
                              "file copy cancelled ()",
                          }));
}

TEST_F(FileCopier, SourceThatShrinksEndsAtItsNewEnd)
{
    auto copier = cutl::windows::make_unbuffered_file_copier(log);
    const std::string content = random_bytes(200000);
    write_file(dir / "src", content);
    auto ctx = std::make_shared<filecopy_context>();
    int asked = 0;
    // The file is cut before the second chunk, when 65536 bytes are already past. The second chunk
    // then finds 4464 bytes, and the copy ends at 70000 with success.
    ctx->cancel_predicate = [&](filecopy_context&) {
        if (++asked == 2) {
            EXPECT_EQ(::truncate((dir / "src").c_str(), 70000), 0);
        }
        return false;
    };
    ASSERT_TRUE(copier->run(ctx, dir / "src", dir / "dst").ok());
    EXPECT_EQ(read_file(dir / "dst"), content.substr(0, 70000));
}

TEST_F(FileCopier, RunHoldsTheGivenMutex)
{
    auto copier = cutl::windows::make_unbuffered_file_copier(log);
    write_file(dir / "src", "abc");
    std::mutex m;
    auto ctx = std::make_shared<filecopy_context>();
    ctx->cancel_predicate = [&](filecopy_context&) {
        EXPECT_FALSE(m.try_lock());
        return false;
    };
    ASSERT_TRUE(copier->run(m, ctx, dir / "src", dir / "dst").ok());
    // The lock must be free again once run returns. This try_lock takes it, so it has to be
    // released before the mutex is destroyed.
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST_F(FileCopier, DeviceObjectsCopyWithRetriesWhileBusy)
{
    using media::wpd::fake::fake_object;
    auto device = std::make_shared<media::wpd::fake::fake_resources>();
    device->optimal_size = 1000;  // below 4096: the copier uses 4096
    const std::string photo = random_bytes(50000);
    // The second number is how often an open is refused as busy before it works; the third, where
    // it is not the maximum, keeps the object from being read to its end.
    device->add(u"o1", fake_object{photo, 0, UINT64_MAX});
    device->add(u"busy", fake_object{photo, 2, UINT64_MAX});
    device->add(u"broken", fake_object{photo, 0, 20000});

    auto copier = cutl::windows::make_wpd_file_copier(log);
    auto ctx = std::make_shared<filecopy_context>();
    EXPECT_TRUE(copier->run(ctx, "o1", dir / "a.jpg").failed());  // no device in the context
    ctx->resources = device;
    ASSERT_TRUE(copier->run(ctx, "o1", dir / "a.jpg").ok());
    EXPECT_EQ(read_file(dir / "a.jpg"), photo);

    ASSERT_TRUE(copier->run(ctx, "busy", dir / "b.jpg").ok());
    EXPECT_EQ(device->open_calls(u"busy"), 3);
    EXPECT_EQ(read_file(dir / "b.jpg"), photo);

    write_file(dir / "c.jpg", "earlier");
    EXPECT_TRUE(copier->run(ctx, "broken", dir / "c.jpg").failed());
    EXPECT_EQ(read_file(dir / "c.jpg"), "earlier");
    EXPECT_TRUE(copier->run(ctx, "absent", dir / "d.jpg").failed());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "log"}));

    // Two refusals of "busy", then the read error of "broken", then the missing "absent". The run
    // without a device failed too but has no line here.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "cannot open source file on portable device (-2147023899) ()",
                              "cannot open source file on portable device (-2147023899) ()",
                              "cannot read source file on portable device (-2147467259) ()",
                              "cannot open source file on portable device (-2147024894) ()",
                          }));
}

TEST_F(FileCopier, DeviceThatStaysBusyIsTriedSixTimes)
{
    auto device = std::make_shared<media::wpd::fake::fake_resources>();
    // A thousand refusals are far more than the copier's attempts, so only its own limit can end
    // the loop.
    device->add(u"stuck", media::wpd::fake::fake_object{"x", 1000, UINT64_MAX});
    auto copier = cutl::windows::make_wpd_file_copier(log);
    auto ctx = std::make_shared<filecopy_context>();
    ctx->resources = device;
    EXPECT_TRUE(copier->run(ctx, "stuck", dir / "s").failed());
    EXPECT_EQ(device->open_calls(u"stuck"), 6);
    EXPECT_EQ(messages().size(), 7u);  // one per attempt and the final failure
}

// One copier serves every job, and device copies run side by side: each
// copy reads through a block of its own.
TEST_F(FileCopier, DeviceCopiesSideBySideEachKeepTheirOwnBytes)
{
    using media::wpd::fake::fake_object;
    auto device = std::make_shared<media::wpd::fake::fake_resources>();
    device->optimal_size = 4096;
    const std::string first = random_bytes(300000);
    // The reversed bytes have the same length as the first object, so a mix-up between the two
    // copies shows in the content and not in the size.
    const std::string second(first.rbegin(), first.rend());
    device->add(u"first", fake_object{first, 0, UINT64_MAX});
    device->add(u"second", fake_object{second, 0, UINT64_MAX});
    auto copier = cutl::windows::make_wpd_file_copier(log);
    const auto copies = [&](const std::string& object, const std::string& content) {
        int wrong = 0;
        for (int i = 0; i < 20; ++i) {
            auto ctx = std::make_shared<filecopy_context>();
            ctx->resources = device;
            const std::string target = dir / (object + ".jpg");
            if (copier->run(ctx, object, target).failed() || read_file(target) != content) ++wrong;
        }
        return wrong;
    };
    int wrong_first = 0;
    // Only this thread writes wrong_first, and it is read after the join, so the counter needs no
    // lock.
    std::thread beside([&] { wrong_first = copies("first", first); });
    const int wrong_second = copies("second", second);
    beside.join();
    EXPECT_EQ(wrong_first, 0);
    EXPECT_EQ(wrong_second, 0);
}

}  // namespace
