"""Portable devices over JSON-RPC: enum_devices and device_content against
zandor with in-memory devices, and the real libmtp build with none attached."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devices_e2e as d  # noqa: E402
import zandor_e2e as z  # noqa: E402

CAMERA = "usb-04a9-3218-CAM0001"
DISK = "usb-0bda-0151-READER1"
HELD = "usb-04e8-6860-R58M123"
BROKEN = "usb-18d1-4ee1-BROKEN1"


def camera_objects(corpus_photo):
    return [
        d.storage("s1", "SD card"),
        d.folder("dcim", "s1", "DCIM"),
        d.folder("100", "dcim", "100CANON"),
        d.photo("p1", "100", "IMG_0001.JPG", corpus_photo, modified="20150602T080000.5"),
        d.photo("p2", "100", "IMG_0002.JPG", corpus_photo, original_name="holiday 2.jpg", created=""),
        {"id": "h1", "parent": "s1", "type": "file", "name": ".thumbs.db", "text": "x", "hidden": True,
         "format": 0x3000},
        {"id": "sys", "parent": "s1", "type": "file", "name": "sys.bin", "text": "y", "hidden": True,
         "system": True},
    ]


def corpus_photo():
    corpus = os.environ.get("ZANDOR_CORPUS_DIR", "")
    folder = os.path.join(corpus, "photos", "gps")
    photos = sorted(f for f in os.listdir(folder) if f.lower().endswith(".jpg"))
    return os.path.join(folder, photos[0])


def test_enum_devices_lists_devices_but_not_those_mounted_as_disks():
    server, devices = d.start()
    with server:
        assert server.call("enum_devices")["result"] == {"available": 0, "count": 0, "items": [], "type": "device"}
        devices.add(d.device(CAMERA, "Camera", camera_objects(corpus_photo())))
        devices.add(d.device(DISK, "Card reader", [d.storage("s1")], disk=True))
        devices.add(d.device(HELD, "Phone", [d.storage("s1")], held_by="held by gvfsd-mtp (pid 7)"))
        result = server.call("enum_devices")["result"]
        assert result["type"] == "device" and result["available"] == 2 and result["count"] == 2, result
        assert result["items"] == [
            {"id": CAMERA, "name": "Camera", "description": "Camera description", "manufacturer": "Maker"},
            {"id": HELD, "name": "Phone", "description": "Phone description", "manufacturer": "Maker"},
        ], result
        assert "wpd device omitted, mounted as disk: " + DISK in server.log_text()

        devices.remove(CAMERA)  # unplugged: the next listing no longer has it
        assert [i["id"] for i in server.call("enum_devices")["result"]["items"]] == [HELD]


def test_device_content_walks_the_whole_tree_with_every_member():
    server, devices = d.start()
    with server:
        devices.add(d.device(CAMERA, "Camera", camera_objects(corpus_photo())))
        result = server.call("device_content", {"id": CAMERA})["result"]
        size = os.path.getsize(corpus_photo())
        assert result["id"] == CAMERA and result["type"] == "devobj", result
        assert result["available"] == result["count"] == 8, result
        items = result["items"]
        assert [i["id"] for i in items] == ["DEVICE", "s1", "dcim", "100", "p1", "p2", "h1", "sys"], items
        assert items[0] == {"id": "DEVICE", "parent": "", "name": "Camera", "folder": True}
        assert items[3] == {"id": "100", "parent": "dcim", "name": "100CANON", "folder": True}
        assert items[4] == {"id": "p1", "parent": "100", "name": "IMG_0001.JPG", "size": size,
                            "created": "2015-06-01T12:00:00", "modified": "2015-06-02T08:00:00.500000",
                            "format": "image/jpeg"}, items[4]
        assert items[5]["oname"] == "holiday 2.jpg" and "created" not in items[5], items[5]
        assert items[6] == {"id": "h1", "parent": "s1", "name": ".thumbs.db", "attrs": "h-", "size": 1}, items[6]
        assert items[7]["attrs"] == "hs", items[7]


def test_device_content_errors_say_what_went_wrong():
    server, devices = d.start()
    with server:
        broken = camera_objects(corpus_photo())
        broken[2]["fail_list_after"] = 1  # 100CANON's listing breaks after its first photo
        devices.add(d.device(BROKEN, "Broken", broken))
        devices.add(d.device(HELD, "Phone", [d.storage("s1")],
                             held_by="held by gvfsd-mtp (pid 7); unmount it in the file manager"))
        assert d.rpc_error(server, "device_content", {"id": BROKEN}) == {
            "code": -32500, "message": "windows portable device walk failed"}
        assert d.rpc_error(server, "device_content", {"id": HELD}) == {
            "code": -32500,
            "message": "windows portable device open failed: held by gvfsd-mtp (pid 7); unmount it in the file manager"}
        assert d.rpc_error(server, "device_content", {"id": "usb-0000-0000-NONE"})["message"] == \
            "windows portable device open failed: The device is not connected."
        assert d.rpc_error(server, "device_content", {}) == {"code": -32602, "message": "invalid argument:id"}


def test_real_backend_without_devices_answers_an_empty_list_and_logs_why():
    with z.Zandor() as server:
        assert server.call("enum_devices")["result"] == {"available": 0, "count": 0, "items": [], "type": "device"}
        log = server.log_text()
        assert "windows portable device manager reported 0 devices" in log, log
        assert "no portable device found: libmtp sees no MTP or PTP device on USB" in log, log


if __name__ == "__main__":
    z.main(globals())
