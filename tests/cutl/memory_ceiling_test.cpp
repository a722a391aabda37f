// The room the process's memory ceilings leave the images: the arithmetic,
// and the cgroups found and read from a made-up hierarchy.

#include <cutl/memory_ceiling.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

using cutl::unbounded_bytes;

TEST(MemoryCeiling, RoomForPiecesCountsWhatTheyMappedAsTheirs)
{
    struct row {
        const char* what;
        cutl::memory_ceilings now;
        std::uint64_t held, mapped, margin, room;
    };
    const row rows[] = {
        {"no ceiling", {}, 300, 200, 100, unbounded_bytes},
        {"nothing held", {1000, 400, unbounded_bytes}, 0, 0, 100, 500},
        // 200 of the 300 held are mapped: the other 100 are still to come.
        {"held, partly mapped", {1000, 400, unbounded_bytes}, 300, 200, 100, 700},
        // Large blocks beyond the holds (a large call's body) are not theirs.
        {"mapped beyond the holds", {1000, 400, unbounded_bytes}, 100, 300, 100, 600},
        {"mapped past the limit", {1000, 1200, unbounded_bytes}, 0, 0, 100, 0},
        {"less room than the margin", {1000, 950, unbounded_bytes}, 0, 0, 100, 0},
        {"a cgroup", {unbounded_bytes, 400, 500}, 200, 200, 100, 600},
        {"both, the cgroup lower", {2000, 400, 500}, 200, 200, 100, 600},
        {"both, the address space lower", {1000, 400, 5000}, 200, 200, 100, 700},
    };
    for (const row& r : rows)
        EXPECT_EQ(cutl::room_for_pieces(r.now, r.held, r.mapped, r.margin), r.room) << r.what;
}

TEST(MemoryCeiling, ReadsTheAddressLimitAndWhatIsMapped)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    if (saved.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(cutl::read_memory_ceilings().address_limit, unbounded_bytes);
    }
    // A ceiling that bounds nothing, so that nothing fails meanwhile (a
    // sanitizer's shadow memory alone maps terabytes).
    rlimit high = saved;
    high.rlim_cur = saved.rlim_max == RLIM_INFINITY ? RLIM_INFINITY - 1 : saved.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &high), 0);
    const cutl::memory_ceilings now = cutl::read_memory_ceilings();
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(now.address_limit, high.rlim_cur);
    EXPECT_GT(now.address_mapped, 1u << 20);
}

// A cgroup v2 hierarchy mounted in a test folder, as mountinfo and
// /proc/self/cgroup describe it.
struct hierarchy {
    zandor_test::temp_dir dir;
    std::filesystem::path mount = std::filesystem::path(dir.path()) / "cgroup v2";

    // mountinfo's line for the hierarchy, the mount showing `root` of it.
    std::string mountinfo(const std::string& root = "/") const
    {
        std::string escaped;
        for (const char c : mount.string()) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
        return "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
               "35 24 0:30 " + root + " " + escaped + " rw,nosuid,nodev shared:9 - cgroup2 cgroup2 rw\n"
               "36 24 0:31 / /sys/fs/cgroup/memory rw shared:10 - cgroup cgroup rw,memory\n";
    }
    void write(const std::string& folder, const std::string& file, const std::string& text) const
    {
        std::filesystem::create_directories(mount / folder);
        std::ofstream(mount / folder / file) << text;
    }
};

TEST(MemoryCeiling, FindsTheCgroupsWhoseMemoryMaxBoundsTheProcess)
{
    hierarchy h;
    h.write("a", "memory.max", "1073741824\n");
    h.write("a/b", "memory.max", "max\n");
    h.write("a/b/c", "memory.max", "max\n");
    const std::string self = "1:name=systemd:/a/b/c\n0::/a/b/c\n";
    EXPECT_EQ(cutl::limiting_cgroups(h.mountinfo(), self), std::vector<std::filesystem::path>{h.mount / "a"});

    // The process's own and one above: the nearest first.
    h.write("a/b/c", "memory.max", "536870912\n");
    EXPECT_EQ(cutl::limiting_cgroups(h.mountinfo(), self),
              (std::vector<std::filesystem::path>{h.mount / "a/b/c", h.mount / "a"}));

    // A container's mount shows its own cgroup as the root: the folders
    // above it are out of sight, and its own is the mount point.
    h.write("", "memory.max", "1000\n");
    EXPECT_EQ(cutl::limiting_cgroups(h.mountinfo("/a/b/c"), self), std::vector<std::filesystem::path>{h.mount});

    // Only version 1 controllers, or no v2 mount: nothing bounds it here.
    EXPECT_TRUE(cutl::limiting_cgroups(h.mountinfo(), "4:memory:/a/b/c\n").empty());
    EXPECT_TRUE(cutl::limiting_cgroups("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", self).empty());
}

TEST(MemoryCeiling, CgroupRoomIsTheLeastLimitLessTheWorkingSet)
{
    hierarchy h;
    // 1000 used of which 300 are inactive file pages the kernel takes back.
    h.write("a", "memory.max", "2000\n");
    h.write("a", "memory.current", "1000\n");
    h.write("a", "memory.stat", "anon 600\nfile 400\nactive_file 100\ninactive_file 300\nshmem 0\n");
    EXPECT_EQ(cutl::cgroup_room({h.mount / "a"}), 1300u);
    // Without a memory.stat all of it is counted; the lower room bounds.
    h.write("a/b", "memory.max", "1500\n");
    h.write("a/b", "memory.current", "900\n");
    EXPECT_EQ(cutl::cgroup_room({h.mount / "a/b", h.mount / "a"}), 600u);
    // Over its limit (the kernel reclaims): no room.
    h.write("a/b", "memory.current", "1600\n");
    EXPECT_EQ(cutl::cgroup_room({h.mount / "a/b", h.mount / "a"}), 0u);
    // A limit lifted meanwhile bounds nothing.
    h.write("a/b", "memory.max", "max\n");
    h.write("a", "memory.max", "max\n");
    EXPECT_EQ(cutl::cgroup_room({h.mount / "a/b", h.mount / "a"}), unbounded_bytes);
}

}  // namespace
