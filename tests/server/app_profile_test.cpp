#include <server/app_profile.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "test_support.hpp"

namespace {

using media::remoting::app_profile_manager;
using nlohmann::json;
using qel::configuration::Settings;
using qel::configuration::SharedSettings;

// The block's object name: per user, like the lock's folder.
std::string block_object(const std::string& name)
{
    return "/" + name + "." + std::to_string(::geteuid()) + ".data";
}

// Another program's view of a block: raw bytes written with no lock.
class shared_block {
public:
    explicit shared_block(const std::string& name) : name_(block_object(name))
    {
        fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd_ >= 0 && ::ftruncate(fd_, 4096) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~shared_block()
    {
        if (fd_ >= 0) ::close(fd_);
        ::shm_unlink(name_.c_str());
    }
    void write(const std::string& text)
    {
        std::string block(4096, '\0');
        block.replace(0, text.size(), text);
        ASSERT_EQ(::pwrite(fd_, block.data(), block.size(), 0), 4096);
    }
    std::string read(std::size_t size)
    {
        std::string block(size, '\0');
        EXPECT_EQ(::pread(fd_, block.data(), size, 0), static_cast<ssize_t>(size));
        return block;
    }
    int fd() const { return fd_; }

private:
    std::string name_;
    int fd_ = -1;
};

// Another program holding the profile lock, through an open file of its own.
class held_lock {
public:
    explicit held_lock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    }
    ~held_lock()
    {
        release();
        if (fd_ >= 0) ::close(fd_);
    }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    bool locked() const { return locked_; }
    void release()
    {
        if (locked_) ::flock(fd_, LOCK_UN);
        locked_ = false;
    }

private:
    int fd_;
    bool locked_ = false;
};

// Only to keep a failing test from hanging; never what makes a test pass.
constexpr auto hang_guard = std::chrono::seconds(60);

class profile : public testing::Test {
protected:
    void SetUp() override { ::chmod(dir.path().c_str(), 0700); }

    std::string lock_path() const { return dir / (name() + ".mutex"); }

    std::string name() const { return unique_name; }
    std::u16string wide_name() const { return std::u16string(unique_name.begin(), unique_name.end()); }

    zandor_test::temp_dir dir;
    zandor_test::scoped_env runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
    std::string unique_name = "zandor_profile_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    shared_block block{unique_name};
    static inline std::atomic<int> counter{0};
};

TEST(profile_name, digest_is_base64url_sha1_over_utf16le)
{
    using qel::configuration::make_shared_object_name;
    EXPECT_EQ(make_shared_object_name("abc", 3), "qZk-NkcGgWq6PiVxeFDCbJzQ2J0");
    EXPECT_THROW(make_shared_object_name(nullptr, 0), std::invalid_argument);
    const std::u16string prefix = u"tolvan_qel_profile_";
    const auto wide = make_shared_object_name(prefix);
    EXPECT_EQ(wide.size(), 27u);
    EXPECT_NE(wide, cutl::encoding::to_utf16(make_shared_object_name("tolvan_qel_profile_", 19)))
        << "the UTF-8 bytes give another name";
    const char16_t units[] = u"tolvan_qel_profile_";
    EXPECT_EQ(cutl::encoding::to_utf8(wide), make_shared_object_name(units, 19 * 2));
    EXPECT_EQ(make_shared_object_name(u""), u"");
    EXPECT_EQ(app_profile_manager::default_name().size(), 19u + 27u);
}

TEST(profile_settings, merge_adds_merges_objects_and_replaces_the_rest)
{
    Settings settings;
    settings.parse_fragment(R"({"x":1,"y":{"p":1},"z":[1,2],"w":3})");
    settings.parse_fragment(R"({"y":{"q":2},"z":[3],"x":"one","v":null})");
    // A replaced member moves to the end and the last member fills its place:
    // z replaces x,y,z,w by x,y,w,z; then x gives z,y,w,x.
    EXPECT_EQ(settings.serialize(), R"({"z":[3],"y":{"p":1,"q":2},"w":3,"x":"one","v":null})");
    EXPECT_THROW(settings.parse_fragment(""), std::invalid_argument);
    for (const char* bad : {"[1]", "{\"a\":", "{} x", "{\"a\":\"\xff\"}", "{\"a\":\"\xed\xa0\x80\"}"})
        EXPECT_THROW(settings.parse_fragment(bad), std::runtime_error) << bad;
    EXPECT_EQ(settings.serialize(), R"({"z":[3],"y":{"p":1,"q":2},"w":3,"x":"one","v":null})");
}

TEST_F(profile, first_program_publishes_an_empty_object)
{
    app_profile_manager manager(wide_name());
    const std::string start = block.read(11);
    EXPECT_EQ(start, std::string("{}") + std::string(9, '\0'));
    json out;
    manager.get_profile(out);
    EXPECT_EQ(out, json::object());
    EXPECT_TRUE(std::filesystem::exists(dir / (name() + ".mutex")));
}

TEST_F(profile, published_members_are_merged_and_never_removed)
{
    block.write(R"({"a":1,"b":{"c":true}})");
    app_profile_manager manager(wide_name());
    EXPECT_EQ(block.read(23).substr(0, 22), R"({"a":1,"b":{"c":true}})") << "a filled block is only read";
    json out;
    manager.get_profile(out);
    EXPECT_EQ(out, json::parse(R"({"a":1,"b":{"c":true}})"));

    block.write(R"({"b":{"d":2},"e":[1]})");
    manager.get_profile(out);
    EXPECT_EQ(out, json::parse(R"({"a":1,"b":{"c":true,"d":2},"e":[1]})"));

    block.write(R"({"e":[2,3]})");
    manager.get_profile(out);
    EXPECT_EQ(out["e"], json::parse("[2,3]"));
}

// One program writing bad text must not break the profile for the others.
TEST_F(profile, bad_block_text_leaves_the_previous_profile)
{
    block.write(R"({"a":1})");
    app_profile_manager manager(wide_name());
    json out;
    manager.get_profile(out);
    const json before = out;
    for (const std::string& bad : {std::string("not json"), std::string("[1,2]"), std::string("{\"k\":\"\xc3\x28\"}"),
                                  std::string(4096, 'x')}) {
        block.write(bad.substr(0, 4096));
        manager.get_profile(out);
        EXPECT_EQ(out, before) << bad.substr(0, 20);
        EXPECT_EQ(out.dump(), before.dump());
    }
}

TEST_F(profile, store_refuses_documents_that_do_not_fit)
{
    SharedSettings settings(wide_name());
    ASSERT_TRUE(settings.usable());
    settings.parse_fragment("{\"k\":\"" + std::string(4080 - 8, 'v') + "\"}");  // 4080 bytes of text
    EXPECT_TRUE(settings.store());
    settings.parse_fragment("{\"k\":\"" + std::string(4081 - 8, 'v') + "\"}");
    EXPECT_FALSE(settings.store());
    EXPECT_FALSE(settings.publish_if_empty()) << "the block holds text already";
}

TEST_F(profile, a_shrunk_block_gives_failed_loads_not_a_crash)
{
    SharedSettings settings(wide_name());
    ASSERT_EQ(::ftruncate(block.fd(), 0), 0);
    EXPECT_FALSE(settings.load());
    EXPECT_FALSE(settings.publish_if_empty());
}

// An object that another user made under our name could feed us a profile
// or read ours: neither the block nor the lock file of another user is used.
TEST_F(profile, objects_of_another_user_are_refused)
{
    block.write(R"({"planted":1})");
    const int lock_fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    struct owner_case {
        const char* object;
        int fd;
    };
    for (const auto& c : {owner_case{"block", block.fd()}, owner_case{"lock file", lock_fd}}) {
        SCOPED_TRACE(c.object);
        if (::fchown(c.fd, 65534, 65534) != 0) {
            ::close(lock_fd);
            GTEST_SKIP() << "changing an owner needs root";
        }
        SharedSettings settings(wide_name());
        EXPECT_FALSE(settings.usable());
        app_profile_manager manager(wide_name());
        json out;
        manager.get_profile(out);
        EXPECT_EQ(out, json::object());
        ASSERT_EQ(::fchown(c.fd, ::geteuid(), ::getegid()), 0);
    }
    ::close(lock_fd);
    SharedSettings ours(wide_name());
    EXPECT_TRUE(ours.usable()) << "the same objects are used once they are ours";
}

// A program that keeps the lock delays start-up and a call by the bound at
// most: the constructor publishes nothing and the call answers what it has.
TEST_F(profile, a_held_lock_bounds_the_wait)
{
    block.write(R"({"a":1})");
    std::future<json> outcome;  // declared first: a hung call ends once the lock goes
    held_lock other(lock_path());
    ASSERT_TRUE(other.locked());
    outcome = std::async(std::launch::async, [this] {
        app_profile_manager manager(wide_name(), std::chrono::milliseconds(20));
        json out;
        manager.get_profile(out);
        return out;
    });
    ASSERT_EQ(outcome.wait_for(hang_guard), std::future_status::ready) << "the wait for the lock has no bound";
    EXPECT_EQ(outcome.get(), json::object());
    other.release();
}

// While one call waits for a program that holds the lock, the other calls
// answer with the profile as it stands instead of queueing behind it.
TEST_F(profile, a_held_lock_delays_one_call_only)
{
    block.write(R"({"a":1})");
    app_profile_manager manager(wide_name(), std::chrono::hours(1));
    json first;
    manager.get_profile(first);
    ASSERT_EQ(first, json::parse(R"({"a":1})"));
    block.write(R"({"b":2})");

    constexpr int calls = 4;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> answers;
    std::vector<std::thread> callers;
    {
        held_lock other(lock_path());
        ASSERT_TRUE(other.locked());
        for (int i = 0; i < calls; ++i) {
            callers.emplace_back([&] {
                json out;
                manager.get_profile(out);
                std::lock_guard lock(mutex);
                answers.push_back(out);
                changed.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        const bool others_answered =
            changed.wait_for(lock, hang_guard, [&] { return answers.size() >= calls - 1; });
        EXPECT_TRUE(others_answered) << answers.size() << " calls answered while the lock was held";
        for (const auto& answer : answers) EXPECT_EQ(answer, first);
    }  // the program lets go: the waiting call goes on
    for (auto& caller : callers) caller.join();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(calls));
    EXPECT_EQ(answers.back(), json::parse(R"({"a":1,"b":2})")) << "the waiting call read the block";
}

TEST(profile_settings, empty_name_is_refused)
{
    EXPECT_THROW(SharedSettings(u""), std::invalid_argument);
}

}  // namespace
