"""Scans of portable devices through zandor with in-memory devices: photos
imported with their outputs, a second scan finding the same items, a cancel,
a device that answers "busy", the walk's exclusions, and device calls from
several clients at once without a deadlock."""

import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import devices_e2e as d  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

CAMERA = "usb-04a9-3218-CAM0001"
WORK = tempfile.mkdtemp(prefix="zandor-device-scan-")
GPS = sorted(os.path.join(w.CORPUS, "photos", "gps", f) for f in os.listdir(os.path.join(w.CORPUS, "photos", "gps"))
             if f.lower().endswith(".jpg"))
_state = {}


def big_photo():
    """A photo of more than 10 MiB (a JPEG followed by padding that decoders
    ignore): the service copies it off the device before it reads it."""
    path = os.path.join(WORK, "big.jpg")
    if not os.path.exists(path):
        with open(w.corpus_file("large", "safelanding-5120x2880.jpg"), "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data + b"\0" * (11 * 1024 * 1024 - len(data)))
    return path


def camera_objects():
    objects = [d.storage("s1", "SD card"), d.folder("dcim", "s1", "DCIM"), d.folder("100", "dcim", "100CANON")]
    for i, path in enumerate(GPS[:6]):
        objects.append(d.photo("p%d" % i, "100", "IMG_%04d.JPG" % i, path))
    objects[4]["busy"] = 3  # answers "busy" three times before it streams
    objects.append(d.photo("big", "100", "BIG.JPG", big_photo()))
    objects += [
        {"id": "h", "parent": "100", "type": "file", "name": ".hidden.jpg", "file": GPS[0], "format": d.JPEG},
        d.folder("cache", "s1", "cache"),
        d.photo("c1", "cache", "cached.jpg", GPS[0]),
        d.folder("android", "s1", "Android"),
        d.photo("a1", "android", "a.jpg", GPS[0]),
        {"id": "nm", "parent": "android", "type": "file", "name": ".nomedia", "text": ""},
        d.folder("evil", "s1", ".."),
        d.photo("e1", "evil", "a/../../escape.jpg", GPS[1]),
    ]
    return objects


def server():
    if not _state:
        s, devices = d.start()
        devices.add(d.device(CAMERA, "Camera", camera_objects()))
        _state.update(server=s, devices=devices)
    return _state["server"]


def first_scan():
    if "rows" not in _state:
        catid = c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "catalog")})["catid"]
        rows = w.run(server(), "scan", dict(w.ALL_OUTPUTS, catid=catid, scheme="wpd:", source=CAMERA, depth=4))
        _state.update(catid=catid, rows=rows)
    return _state["catid"], _state["rows"]


def test_scan_imports_the_photos_with_every_output():
    catid, rows = first_scan()
    paths = sorted(r["s_path"] for r in rows)
    expected = sorted(["/DEVICE/SD card/DCIM/100CANON/IMG_%04d.JPG" % i for i in range(6)] +
                      ["/DEVICE/SD card/DCIM/100CANON/BIG.JPG", "/DEVICE/SD card/~~/a~..~..~escape.jpg"])
    assert paths == expected, paths
    for row in rows:
        where = row["s_path"]
        assert row["status"] == "ok", (where, row["status"])
        assert row["s_sch"] == "wpd:" and row["s_type"] == "image/jpeg", row
        for kind, box, prefix in (("thumbnail", w.THUMB_SIZE, "t"), ("preview", w.PREVIEW_SIZE, "p")):
            size = (row[prefix + "_w"], row[prefix + "_h"])
            assert w.fits(size, box), (where, kind, size)
            data = w.item_file(server(), catid, kind, row["id"], row[prefix + "_ext"])
            assert w.decode(data) == size, (where, kind)
        tiles = w.item_file(server(), catid, "tile", row["id"], ".tfz")
        w.check_tile_file(tiles, row["s_w"], row["s_h"])
        source = big_photo() if where.endswith("BIG.JPG") else \
            GPS[1] if "escape" in where else GPS[int(where[-8:-4])]
        with open(source, "rb") as f:
            assert w.item_file(server(), catid, "original", row["id"], ".jpg") == f.read(), where
    # Every file the scan wrote lies inside the catalog folder.
    catalog = os.path.realpath(os.path.join(WORK, "catalog"))
    for folder, _, names in os.walk(WORK):
        for name in names:
            if name.endswith((".jpg", ".tfz", ".json")) and "catalog" in folder:
                assert os.path.realpath(os.path.join(folder, name)).startswith(catalog + os.sep)
    assert not os.path.exists(os.path.join(WORK, "escape.jpg"))
    log = server().log_text("catalog_" + catid)
    assert "nomedia file:.nomedia" in log and "omitted dir:/DEVICE/SD card/Android" in log, log
    assert "hidden dir:/DEVICE/SD card/cache" in log and "hidden file:/DEVICE/SD card/DCIM/100CANON/.hidden.jpg" in log
    # The device answered "busy" three times for IMG_0001 (the fake logs each
    # answer), and its row is "ok": the service asked again until it came.
    busy = server().log_text().count("fake device busy:p1")
    assert busy == 3, busy


def test_a_second_scan_finds_the_same_items_and_rewrites_nothing():
    catid, rows = first_scan()
    before = w.snapshot(os.path.join(WORK, "catalog"))
    again = w.run(server(), "scan", dict(w.ALL_OUTPUTS, catid=catid, scheme="wpd:", source=CAMERA, depth=4))
    assert sorted(r["id"] for r in again) == sorted(r["id"] for r in rows)
    assert all(r["status"] == "ok" for r in again), again
    assert w.snapshot(os.path.join(WORK, "catalog")) == before


def depth_objects():
    """Two storages with a photo at each level: the storage, a folder in it,
    a camera folder below DCIM and one folder deeper."""
    objects = []
    for storage, name in (("s1", "Phone"), ("s2", "Card")):
        objects += [
            d.storage(storage, name),
            d.photo(storage + "top", storage, "top.jpg", GPS[0]),
            d.folder(storage + "dcim", storage, "DCIM"),
            d.photo(storage + "d", storage + "dcim", "d.jpg", GPS[0]),
            d.folder(storage + "100", storage + "dcim", "100CAM"),
            d.photo(storage + "c", storage + "100", "c.jpg", GPS[0]),
            d.folder(storage + "deep", storage + "100", "deep"),
            d.photo(storage + "x", storage + "deep", "x.jpg", GPS[0]),
            d.folder(storage + "music", storage, "Music"),
            d.photo(storage + "m", storage + "music", "m.jpg", GPS[0]),
        ]
    return objects


def test_depth_counts_the_storages_as_level_one():
    device = "usb-04a9-3218-DEPTH"
    server()
    _state["devices"].add(d.device(device, "Depth", depth_objects()))
    top = ["top.jpg"]
    inside = top + ["DCIM/d.jpg", "Music/m.jpg"]
    camera = inside + ["DCIM/100CAM/c.jpg"]
    cases = [
        # depth, rootFilter, the files of each storage
        (0, None, []),
        (1, None, []),
        (2, None, top),
        (3, None, inside),
        (4, None, camera),
        (5, None, camera + ["DCIM/100CAM/deep/x.jpg"]),
        (4, "DCIM", ["top.jpg", "DCIM/d.jpg", "DCIM/100CAM/c.jpg"]),
        (3, "dcim", ["top.jpg", "DCIM/d.jpg"]),
    ]
    for n, (depth, root_filter, files) in enumerate(cases):
        catid = c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "depth-%d" % n)})["catid"]
        params = {"catid": catid, "scheme": "wpd:", "source": device, "depth": depth}
        if root_filter:
            params["rootFilter"] = root_filter
        rows = w.run(server(), "scan", params)
        expected = sorted("/DEVICE/%s/%s" % (storage, f) for storage in ("Phone", "Card") for f in files)
        assert sorted(r["s_path"] for r in rows) == expected, (depth, root_filter, sorted(r["s_path"] for r in rows))
        log = server().log_text("catalog_" + catid)
        assert ("retrying ignoring filters" in log) == (not files), (depth, root_filter, log)
        if root_filter:
            assert "omitted dir:/DEVICE/Phone/Music" in log and "omitted dir:/DEVICE/Card/Music" in log, log
        c.ok(server(), "close_catalog", {"catid": catid})


def test_scan_of_a_device_that_is_not_there_is_refused():
    catid, _ = first_scan()
    assert c.error(server(), "scan", {"catid": catid, "scheme": "wpd:", "source": "usb-0000-0000-NONE"}) == \
        (-32602, "invalid argument:windows portable device not found")


def test_cancel_stops_a_device_scan():
    many = [d.storage("s1"), d.folder("f", "s1", "DCIM")]
    many += [d.photo("m%d" % i, "f", "P%04d.JPG" % i, GPS[i % len(GPS)]) for i in range(300)]
    device = "usb-04a9-3218-MANY"
    _state["devices"].add(d.device(device, "Many", many))
    catid = c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "cancel")})["catid"]
    started = c.ok(server(), "scan", dict(w.ALL_OUTPUTS, catid=catid, scheme="wpd:", source=device, depth=3))
    procid = started["procid"]
    deadline = time.monotonic() + 120
    while c.ok(server(), "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 0})["available"] < 1:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    c.ok(server(), "cancel_proc", {"catid": catid, "procid": procid})
    while True:
        page = c.ok(server(), "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 0})
        if page["cancelled"]:
            break
        assert time.monotonic() < deadline, page
        time.sleep(0.05)
    c.ok(server(), "close_catalog", {"catid": catid})
    db = os.path.join(WORK, "cancel", "catalog.db")
    assert 0 < int(c.sqlite(db, "SELECT count(*) FROM media WHERE status = 'ok';")) < 300


def test_device_calls_from_several_clients_at_once_never_deadlock():
    objects = [d.storage("s1"), d.folder("f", "s1", "DCIM")]
    objects += [d.photo("q%d" % i, "f", "Q%d.JPG" % i, GPS[i]) for i in range(2)]
    device = "usb-04a9-3218-STRESS"
    _state["devices"].add(d.device(device, "Stress", objects))
    catid = c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "stress")})["catid"]
    rounds = 100
    bound = 180  # seconds; the rounds take a few seconds when nothing waits on a lock
    deadline = time.monotonic() + bound
    w.run(server(), "scan", {"catid": catid, "scheme": "wpd:", "source": device, "depth": 3}, timeout=bound)
    failures = []
    heavy_done = threading.Event()

    def scan(n):
        # Every other round walks the items that the imports hold while they
        # read the device; the others scan a fresh catalog, so that each
        # photo is copied off the device again.
        target = catid if n % 2 == 0 else \
            c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "stress-scan-%d" % n)})["catid"]
        w.run(server(), "scan", {"catid": target, "scheme": "wpd:", "source": device, "depth": 3,
                                 "copyFile": n % 2 == 1}, timeout=bound)
        if target != catid:
            c.ok(server(), "close_catalog", {"catid": target})

    def imports(n):
        # No original was kept: each import reads the photos off the device.
        w.run(server(), "import", {"catid": catid, "range": "1-2", "createThumb": True, "copyFile": False},
              timeout=bound)

    def enum(n):
        assert device in [i["id"] for i in c.ok(server(), "enum_devices")["items"]]

    def content(n):
        assert c.ok(server(), "device_content", {"id": device})["count"] == 5

    def loop(body, until_heavy_done):
        try:
            n = 0
            # The quick calls go on while the scans and imports run.
            while n < rounds or (until_heavy_done and not heavy_done.is_set()):
                assert time.monotonic() < deadline, "round %d not reached within %d seconds" % (n, bound)
                body(n)
                n += 1
        except Exception as e:  # reported below, with the thread's work
            failures.append("%s: %r" % (body.__name__, e))

    heavy = [threading.Thread(target=loop, args=(f, False), daemon=True) for f in (scan, imports)]
    quick = [threading.Thread(target=loop, args=(f, True), daemon=True) for f in (enum, content)]
    for t in heavy + quick:
        t.start()
    for t in heavy:
        t.join(timeout=max(1, deadline - time.monotonic()))
    heavy_done.set()
    for t in quick:
        t.join(timeout=max(1, deadline - time.monotonic()))
    stuck = [t for t in heavy + quick if t.is_alive()]
    assert not stuck, "device calls did not finish within %d seconds: a deadlock" % bound
    assert failures == [], failures


if __name__ == "__main__":
    try:
        z.run_tests(globals())
    finally:
        if _state:
            _state["server"].stop()
