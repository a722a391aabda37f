/*
 * Feeds a fixed mountinfo text to the parser and checks what the other volume functions make of
 * the entries: finding the mount of a path and telling two mount lists apart. The UUID lookup runs
 * against a folder of symbolic links made by the test, so it needs no real device. The watcher is
 * driven by hand with changes and events, and its log lines are compared. The last test asks the
 * running machine through the device_manager instance, which it creates first and destroys at the
 * end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <mediacat/devices.hpp>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace {

using namespace media::cataloging;

// Root on an ext4 disk, a card with a blank, a tab and a backslash in its
// mount point, a bind mount of a folder of the card, tmpfs (no UUID), and a
// second mount on /media/usb that hides the first.
constexpr const char* mountinfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "30 22 0:25 / /tmp rw,nosuid shared:12 - tmpfs tmpfs rw,size=800k\n"
    "41 22 8:17 / /media/my\\040card\\011x\\134y rw,nosuid,nodev shared:40 master:3 - vfat /dev/sdb1 rw,uid=1000\n"
    "42 22 8:17 /DCIM /mnt/photos rw - vfat /dev/sdb1 rw\n"
    "43 22 8:33 / /media/usb rw - vfat /dev/sdc1 rw\n"
    "44 22 8:49 / /media/usb rw - exfat /dev/sdd1 rw\n"
    "not a mountinfo line\n"
    "45 22 8:50 / /broken rw no-separator\n";

TEST(Volumes, MountinfoFieldsAreUnescapedAndOptionalFieldsSkipped)
{
    const auto mounts = parse_mountinfo(mountinfo);
    // Eight lines go in and six entries come out: the plain words and the line without the " - "
    // separator are dropped without failing the rest.
    ASSERT_EQ(mounts.size(), 6u);
    EXPECT_EQ(mounts[0], (mount_entry{22, 1, 8, 2, "/", "/", "ext4", "/dev/sda2"}));
    EXPECT_EQ(mounts[2].mount_point, "/media/my card\tx\\y");
    // Entry 2 has two optional fields before the separator, shared:40 and master:3, and entry 3
    // has none, so the type has to be found from the separator and not from a fixed column.
    EXPECT_EQ(mounts[2].fs_type, "vfat");
    EXPECT_EQ(mounts[2].source, "/dev/sdb1");
    EXPECT_EQ(mounts[3].root, "/DCIM");
    EXPECT_EQ(mounts[1].source, "tmpfs");
}

TEST(Volumes, PathsFindTheMountThatHoldsThem)
{
    const auto mounts = parse_mountinfo(mountinfo);
    const struct {
        const char* path;
        const char* source;
        const char* mount_point;
    } cases[] = {
        {"/home/u/a.jpg", "/dev/sda2", "/"},
        {"/", "/dev/sda2", "/"},
        {"/media/my card\tx\\y/DCIM/a.jpg", "/dev/sdb1", "/media/my card\tx\\y"},
        {"/media/my card", "/dev/sda2", "/"},  // a prefix of a mount point is not inside it
        {"/mnt/photos/100CANON", "/dev/sdb1", "/mnt/photos"},
        {"/media/usb/x", "/dev/sdd1", "/media/usb"},  // the later mount hides the earlier
        {"/tmpx/a", "/dev/sda2", "/"},
        {"/tmp/a", "tmpfs", "/tmp"},
    };
    for (const auto& c : cases) {
        const mount_entry* m = mount_of(mounts, c.path);
        // A miss is a null pointer, so the test has to stop here before m is read.
        ASSERT_TRUE(m) << c.path;
        EXPECT_EQ(m->source, c.source) << c.path;
        EXPECT_EQ(m->mount_point, c.mount_point) << c.path;
    }
    // A path that does not start at the root and an empty mount list both give null.
    EXPECT_FALSE(mount_of(mounts, "relative/path"));
    EXPECT_FALSE(mount_of({}, "/a"));
}

TEST(Volumes, UuidsComeFromTheLinksThatLeadToTheDevice)
{
    zandor_test::temp_dir dir;
    const std::string by_uuid = dir / "by-uuid";
    ASSERT_EQ(::mkdir(by_uuid.c_str(), 0700), 0);
    // The test creates none of the targets, so the lookup has to work with links that lead
    // nowhere. With the fixture at /tmp/t, ../../sda2 seen from /tmp/t/by-uuid is /tmp/sda2, the
    // path asked for below.
    ASSERT_EQ(::symlink("../../sda2", (by_uuid + "/5c6b0d2e-1f3a-4f55-9a1b-2f1c0e7d9a11").c_str()), 0);
    ASSERT_EQ(::symlink("../../sdb1", (by_uuid + "/1234-ABCD").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "mapper-target").c_str(), (by_uuid + "/abs").c_str()), 0);
    // Links are relative to the by-uuid folder; a fixture folder stands at dir/by-uuid.
    EXPECT_EQ(uuid_of_device(by_uuid, dir.path().substr(0, dir.path().rfind('/')) + "/sda2"),
              "5c6b0d2e-1f3a-4f55-9a1b-2f1c0e7d9a11");
    EXPECT_EQ(uuid_of_device(by_uuid, dir.path().substr(0, dir.path().rfind('/')) + "/sdb1"), "1234-ABCD");
    EXPECT_EQ(uuid_of_device(by_uuid, dir / "mapper-target"), "abs");
    // No link leads to tmpfs, and in the next check the folder itself is absent; both give an
    // empty string.
    EXPECT_EQ(uuid_of_device(by_uuid, "tmpfs"), "");
    EXPECT_EQ(uuid_of_device(dir / "missing", "/dev/sda2"), "");
}

TEST(Volumes, MountChangesAreLoggedAndForgetTheVolumes)
{
    const auto before = parse_mountinfo(mountinfo);
    auto after = before;
    // The bind mount of the same device stays in the list, so a removal is reported by mount point
    // and not by device.
    after.erase(after.begin() + 2);  // the card is removed
    after.push_back({50, 22, 8, 65, "/", "/media/new", "vfat", "/dev/sde1"});
    const auto changes = diff_mounts(before, after);
    EXPECT_EQ(changes.mounted, std::vector<std::string>{"/media/new"});
    EXPECT_EQ(changes.removed, std::vector<std::string>{"/media/my card\tx\\y"});
    EXPECT_TRUE(diff_mounts(before, before).mounted.empty());

    zandor_test::log_capture log;
    device_watcher watcher(log.channel());
    watcher.on_mounts_change(changes);
    // The five calls give four lines: two from the changes, one each for arrival and removal, none
    // for the empty change or code::other.
    watcher.on_mounts_change({});
    watcher.on_device_change({device_event::code::arrival, "usb", "/dev/bus/usb/001/007"});
    watcher.on_device_change({device_event::code::removal, "block", "/dev/sdb"});
    watcher.on_device_change({device_event::code::other, "usb", "/dev/bus/usb/001/007"});
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"volume mounted: /media/new",
                                                        "volume removed: /media/my card%09x\\y",
                                                        "device connected: usb /dev/bus/usb/001/007",
                                                        "device removed: block /dev/sdb"}));
}

TEST(Volumes, ThisMachinesRootHasAVolumeOrNone)
{
    // Whatever the machine: a folder under /proc is on a mount without a UUID.
    device_manager::create_instance();
    const auto manager = device_manager::instance();
    EXPECT_TRUE(manager->volume_name("/proc/self").narrow.empty());
    EXPECT_TRUE(manager->volume_name("").narrow.empty());
    manager->invalidate();
    EXPECT_TRUE(manager->volume_name("/proc").narrow.empty());
    device_manager::destroy_instance();
}

}  // namespace
