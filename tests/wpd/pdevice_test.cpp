/*
 * Runs the portable device layer against an in-memory universe instead of hardware: a test adds
 * device setups, lets the manager list or open them, and reads the object tree through a device's
 * content. Content is read in two ways: begin_walk and rewind return one level as a list, while
 * storages followed by repeated next_object calls goes through the tree depth-first. The universe
 * also counts calls and can fail or delay them, which is how the tests observe batching, reopening
 * and overlapping calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <wpd/pdevice.hpp>

#include "fake_universe.hpp"
#include "log_capture.hpp"

namespace {

using namespace media::wpd;
using namespace zandor_test;
using t = fake_node::type;
using boost::posix_time::time_from_string;

class PortableDevices : public ::testing::Test {
protected:
    // Shared with the manager, so devices added and switches set during a test take effect on a
    // manager that already exists.
    std::shared_ptr<fake::fake_universe> universe = std::make_shared<fake::fake_universe>();
    log_capture log;
    // Must stay below universe and log: members are initialized in declaration order, and this one
    // uses both.
    pdevice_manager manager{log.channel(), universe};

    std::shared_ptr<pdevice_content> content_of(const std::u16string& id)
    {
        // The device pointer is dropped on return, so the content has to keep working without the
        // caller holding the device. A device that did not open gives null.
        const auto device = manager.open(cutl::dual_string(id));
        return device ? device->content() : nullptr;
    }

    // Ids of a depth-first walk from the storages, and its last status.
    static cutl::status_code walk(pdevice_content& content, std::vector<std::string>& ids,
                                  const cutl::dual_string& start = cutl::dual_string(""))
    {
        (void)content.storages(start);
        // The end of the tree is a good status with a null object, while a failure ends the loop
        // with a bad one. The caller must check the status to know whether ids is complete; ids
        // found before a failure stay in the list.
        for (;;) {
            pdevice_object_ptr object;
            const auto status = content.next_object(object);
            if (status.failed() || !object) return status;
            ids.push_back(object->object_id.narrow);
        }
    }

    static std::vector<std::string> ids_of(const std::vector<pdevice_object_ptr>& objects)
    {
        std::vector<std::string> ids;
        for (const auto& o : objects) ids.push_back(o->object_id.narrow);
        return ids;
    }
};

TEST_F(PortableDevices, ListsDevicesAndMarksThoseMountedAsDisks)
{
    // Having no devices is a success with an empty list, unlike the failed listing at the end of
    // this test.
    std::vector<device_entry> entries;
    ASSERT_TRUE(manager.enumerate(true, entries).ok());
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(log.starting_with("windows portable device manager reported"),
              std::vector<std::string>{"windows portable device manager reported 0 devices"});

    universe->add_device(camera());
    auto reader = camera(u"usb-0bda-0151-CARD");
    reader.mounted_as_disk = true;
    reader.friendly_name = u"Card reader";
    universe->add_device(reader);
    ASSERT_TRUE(manager.enumerate(true, entries).ok());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id.narrow, "usb-04a9-3218-CAM1");
    EXPECT_EQ(entries[0].friendly_name.narrow, "Camera");
    EXPECT_EQ(entries[0].description.narrow, "EOS");
    EXPECT_EQ(entries[0].manufacturer.narrow, "Maker");
    EXPECT_FALSE(entries[0].disk);
    ASSERT_TRUE(entries[1].disk);
    EXPECT_EQ(entries[1].disk->device_id.narrow, "/dev/sdb");

    EXPECT_TRUE(manager.find(cutl::dual_string("usb-04a9-3218-CAM1"), true));
    // The lookup is case-sensitive: the same id in capitals finds nothing, and neither does an
    // empty one.
    EXPECT_FALSE(manager.find(cutl::dual_string("USB-04A9-3218-CAM1"), true));
    EXPECT_FALSE(manager.find(cutl::dual_string(""), true));

    // entries still holds two devices from the call before, so this also checks that a failed
    // listing empties it rather than leaving old results.
    universe->set_fail_listing(true);
    EXPECT_TRUE(manager.enumerate(true, entries).failed());
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(manager.find(cutl::dual_string("usb-04a9-3218-CAM1"), true));
}

TEST_F(PortableDevices, OneOpenDeviceIsSharedAndOpenedForReadingOnly)
{
    universe->add_device(camera());
    auto held = camera(u"usb-04e8-6860-PHONE");
    // The text naming the holder must reach the caller of open unchanged, as it tells the user
    // what to do.
    held.held_by = "held by gvfsd-mtp (pid 42); unmount it in the file manager";
    universe->add_device(held);

    std::string failure;
    EXPECT_FALSE(manager.open(cutl::dual_string("usb-04e8-6860-PHONE"), failure));
    EXPECT_EQ(failure, "held by gvfsd-mtp (pid 42); unmount it in the file manager");
    EXPECT_FALSE(manager.open(cutl::dual_string("usb-1111-2222-GONE"), failure));
    EXPECT_EQ(failure, "The device is not connected.");

    auto a = manager.open(cutl::dual_string("usb-04a9-3218-CAM1"), failure);
    auto b = manager.open(cutl::dual_string("usb-04a9-3218-CAM1"), failure);
    ASSERT_TRUE(a && b);
    // failure still held the "not connected" text from the call above, so a successful open has to
    // clear it.
    EXPECT_TRUE(failure.empty());
    // Taken while a and b are both held. Had the manager kept the device alive by itself after the
    // two resets, the next open would reuse it and the count would not rise.
    const int opens = universe->counters.opens;  // the fake refuses anything but read access
    a.reset();
    b.reset();
    EXPECT_TRUE(manager.open(cutl::dual_string("usb-04a9-3218-CAM1")));
    EXPECT_EQ(universe->counters.opens, opens + 1);  // opened again once all were let go
}

TEST_F(PortableDevices, LevelsByFolderText)
{
    universe->add_device(camera());
    auto content = content_of(u"usb-04a9-3218-CAM1");
    ASSERT_TRUE(content);
    // An empty text and "STORAGE" both stand for the level of the storages; other texts are object
    // ids. An empty folder such as misc is a success without objects, whereas an unknown id is a
    // failure.
    const struct {
        const char* folder;
        std::vector<std::string> ids;
    } cases[] = {
        {"", {"s1"}},
        {"STORAGE", {"s1"}},
        {"s1", {"dcim", "dot", "misc"}},
        {"dcim", {"100"}},
        {"misc", {}},
    };
    for (const auto& c : cases) {
        std::vector<pdevice_object_ptr> objects;
        EXPECT_TRUE(content->begin_walk(cutl::dual_string(c.folder), objects).ok()) << c.folder;
        EXPECT_EQ(ids_of(objects), c.ids) << c.folder;
    }
    std::vector<pdevice_object_ptr> objects;
    EXPECT_TRUE(content->begin_walk(cutl::dual_string("storage"), objects).failed());  // an object id, and none
    EXPECT_TRUE(objects.empty());
}

TEST_F(PortableDevices, DeviceWithoutStoragesListsTheChildrenOfTheDevice)
{
    fake_device_setup d;
    d.id = u"usb-0001-0002-X";
    // No node is a storage, so the top level falls back to the direct children of DEVICE. That
    // gives f but not a, which lies one level deeper.
    d.nodes = {node(u"f", u"DEVICE", u"Photos", t::folder), node(u"a", u"f", u"a.jpg")};
    universe->add_device(d);
    auto content = content_of(d.id);
    std::vector<pdevice_object_ptr> objects;
    ASSERT_TRUE(content->rewind(objects).ok());
    EXPECT_EQ(ids_of(objects), std::vector<std::string>{"f"});
}

TEST_F(PortableDevices, ChildrenComeInBatchesOf48InDeviceOrder)
{
    fake_device_setup d;
    d.id = u"usb-0001-0002-X";
    d.nodes.push_back(node(u"s", u"DEVICE", u"S", t::storage));
    std::vector<std::string> expected;
    // Counting down from f99 to f0 makes the device's order differ from a sorted one, so sorting
    // by id or name would fail the comparison.
    for (int i = 99; i >= 0; --i) {
        const std::string id = "f" + std::to_string(i);
        d.nodes.push_back(node(cutl::dual_string(id).wide, u"s", cutl::dual_string(id + ".jpg").wide));
        expected.push_back(id);
    }
    universe->add_device(d);
    auto content = content_of(d.id);
    std::vector<pdevice_object_ptr> objects;
    const int before = universe->counters.next_calls;
    ASSERT_TRUE(content->begin_walk(cutl::dual_string("s"), objects).ok());
    // The short third batch must be taken as the end of the list: 48 + 48 + 4 = 100, and a further
    // call just to find nothing would make the difference 4.
    EXPECT_EQ(universe->counters.next_calls - before, 3);  // 48, 48, 4
    EXPECT_EQ(ids_of(objects), expected);
}

TEST_F(PortableDevices, WalkIsDepthFirstWithEveryProperty)
{
    universe->add_device(camera());
    auto content = content_of(u"usb-04a9-3218-CAM1");
    std::vector<std::string> ids;
    ASSERT_TRUE(walk(*content, ids).ok());
    // An empty start puts the device itself first. Each folder is followed by its whole subtree
    // before its next sibling, so misc comes after everything below dcim.
    EXPECT_EQ(ids, (std::vector<std::string>{"DEVICE", "s1", "dcim", "100", "p1", "p2", "dot", "misc"}));

    (void)content->storages(cutl::dual_string("100"));
    // A walk begun at an object returns that object first and then its children, so the three
    // calls give 100, p1 and p2. Calling storages again starts afresh on content whose earlier
    // walk has ended.
    pdevice_object_ptr folder, photo, second;
    ASSERT_TRUE(content->next_object(folder).ok());
    ASSERT_TRUE(content->next_object(photo).ok());
    ASSERT_TRUE(content->next_object(second).ok());
    EXPECT_EQ(folder->kind, kind_container);
    EXPECT_EQ(folder->parent_id.narrow, "dcim");
    EXPECT_EQ(photo->kind, kind_content);
    EXPECT_EQ(photo->name.narrow, "IMG_0001.JPG");
    EXPECT_EQ(photo->size, 5000u);
    EXPECT_EQ(photo->date_created, time_from_string("2015-06-01 12:00:00"));
    EXPECT_EQ(photo->date_modified, time_from_string("2015-06-02 08:00:00.5"));
    EXPECT_EQ(photo->mime_type, "image/jpeg");
    EXPECT_EQ(photo->attributes, "--");
    EXPECT_TRUE(photo->original_file_name.narrow.empty());  // the same as the name
    EXPECT_EQ(second->original_file_name.narrow, "img 2.jpg");
    // p2 was set up without a creation date, which must show as not_a_date_time and not fail the
    // object.
    EXPECT_TRUE(second->date_created.is_not_a_date_time());
    EXPECT_EQ(second->file_name(), u"img 2.jpg");

    std::vector<pdevice_object_ptr> top;
    ASSERT_TRUE(content->begin_walk(cutl::dual_string("s1"), top).ok());
    // The level is dcim, dot, misc in device order, so index 1 is the hidden .thumbs; the h in
    // first place marks it.
    EXPECT_EQ(top[1]->attributes, "h-");
}

TEST_F(PortableDevices, WalkThatBreaksPartWayIsAFailure)
{
    const struct {
        const char* what;
        void (*spoil)(fake_device_setup&);
    } cases[] = {
        {"listing breaks", [](fake_device_setup& d) { d.nodes[2].fail_list_after = 1; }},
        {"listing refused", [](fake_device_setup& d) { d.nodes[2].fail_list_after = 0; }},
        {"object unreadable", [](fake_device_setup& d) { d.nodes[4].fail_values = true; }},
    };
    for (const auto& c : cases) {
        auto d = camera(u"usb-0001-0002-" + cutl::dual_string(std::string(c.what).substr(0, 4)).wide);
        d.nodes[3].bytes.clear();
        // Has to come before spoil: the insertion moves p1 at index 3 nowhere but makes p0 index
        // 4, the node the third case spoils. Index 2 remains the folder 100.
        d.nodes.insert(d.nodes.begin() + 4, node(u"p0", u"100", u"IMG_0000.JPG"));  // 100CANON holds three
        c.spoil(d);
        universe->add_device(d);
        auto content = content_of(d.id);
        std::vector<std::string> ids;
        EXPECT_TRUE(walk(*content, ids).failed()) << c.what;
        // misc comes after the broken folder in depth-first order, so finding it would mean the
        // walk had skipped the error and gone on.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "misc"), 0) << c.what;  // it stopped there

        std::vector<pdevice_object_ptr> objects;
        // Reading the single level must fail as well, so a partial list is not taken for the whole
        // folder.
        EXPECT_TRUE(content->begin_walk(cutl::dual_string("100"), objects).failed()) << c.what;
    }
}

TEST_F(PortableDevices, TreeThatLoopsIsWalkedOnceAndTooDeepATreeFails)
{
    fake_device_setup d;
    d.id = u"usb-0001-0002-LOOP";
    d.nodes = {node(u"s", u"DEVICE", u"S", t::storage), node(u"a", u"s", u"a", t::folder),
               node(u"b", u"a", u"b", t::folder), node(u"x", u"b", u"x.jpg")};
    // Going down into a or s again would never end. The walk has to leave out objects it has
    // already met and still finish with a good status.
    d.nodes[2].children = {u"x", u"a", u"s"};  // b lists its ancestors again
    universe->add_device(d);
    std::vector<std::string> ids;
    ASSERT_TRUE(walk(*content_of(d.id), ids, cutl::dual_string("STORAGE")).ok());
    EXPECT_EQ(ids, (std::vector<std::string>{"s", "a", "b", "x"}));
    // One line for each repeated object, here a and s.
    EXPECT_EQ(log.starting_with("windows portable device object met twice").size(), 2u);

    fake_device_setup deep;
    deep.id = u"usb-0001-0002-DEEP";
    deep.nodes = {node(u"n0", u"DEVICE", u"S", t::storage)};
    // Builds a single chain from n0 to n79, each node the only child of the one before. It needs
    // at least max_depth nodes to reach the bound, so it must grow if max_depth is raised above
    // 80.
    for (int i = 1; i < 80; ++i)
        deep.nodes.push_back(node(u"n" + cutl::dual_string(std::to_string(i)).wide,
                                  u"n" + cutl::dual_string(std::to_string(i - 1)).wide, u"d", t::folder));
    universe->add_device(deep);
    ids.clear();
    EXPECT_TRUE(walk(*content_of(deep.id), ids, cutl::dual_string("STORAGE")).failed());
    EXPECT_EQ(ids.size(), pdevice_content::max_depth - 1);  // the object at the bound fails the walk
}

TEST_F(PortableDevices, EachDeviceTakesOneCallAtATime)
{
    universe->add_device(camera());
    // Makes each call last long enough that threads calling without a lock would meet. The delay
    // stays on for the second half of the test, which relies on it.
    universe->set_call_delay_us(200);
    // One device is shared by the four threads below, each mixing tree walks with stream reads, so
    // both kinds of call must take turns with each other.
    const auto device = manager.open(cutl::dual_string("usb-04a9-3218-CAM1"));
    ASSERT_TRUE(device);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                std::vector<std::string> ids;
                EXPECT_TRUE(walk(*device->content(), ids).ok());
                std::shared_ptr<api::resources> resources;
                // An ASSERT inside the lambda returns from the lambda only: it ends this thread's
                // rounds, while the other threads and the test go on.
                ASSERT_TRUE(device->transfer(resources).ok());
                std::uint32_t optimal = 0;
                std::unique_ptr<api::object_stream> stream;
                ASSERT_FALSE(api::failed(resources->get_stream(u"p1", optimal, stream)));
                char buffer[1000];
                std::uint32_t done = 0;
                // The end of the stream is a successful read of zero bytes. With 5000 bytes and a
                // buffer of 1000, p1 takes several reads, each one more chance to overlap.
                while (!api::failed(stream->read(buffer, sizeof buffer, done)) && done > 0) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Must be checked before the part below, which sets the same flag on purpose.
    EXPECT_FALSE(universe->counters.overlapped);

    // The detector itself: calls made around the layer do overlap.
    std::shared_ptr<api::device> raw;
    std::string failure;
    // Opens the device on the universe itself and not through the manager, so nothing makes the
    // calls on raw take turns.
    ASSERT_FALSE(api::failed(universe->open_device(u"usb-04a9-3218-CAM1",
                                                   {u"t", 1, 0, 0, 0, api::generic_read}, raw, failure)));
    std::vector<std::thread> bare;
    for (int i = 0; i < 4; ++i)
        bare.emplace_back([&] {
            api::property_values values;
            for (int round = 0; round < 20; ++round) (void)raw->get_values(u"p1", {api::property::name}, values);
        });
    for (auto& t : bare) t.join();
    // Were this false, the detector could not see overlaps and the earlier check would prove
    // nothing.
    EXPECT_TRUE(universe->counters.overlapped);
}

}  // namespace
