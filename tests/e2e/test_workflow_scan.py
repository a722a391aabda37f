"""The import pipeline through the real service: a scan of the test photos
and both large photographs with every output, what it writes and serves, a
second scan that rewrites nothing, a review, an import of a range, and a
cancel in the middle of a run."""

import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

WORK = tempfile.mkdtemp(prefix="zandor-scan-")
TREE = w.corpus_tree(os.path.join(WORK, "tree"))
CATALOG = os.path.join(WORK, "catalog")
_scan = {}


def server():
    return z.shared_server()


def first_scan():
    """The catalog and rows of one scan of the tree with every output."""
    if not _scan:
        catid = c.ok(server(), "open_catalog", {"path": CATALOG})["catid"]
        rows = w.run(server(), "scan", dict(w.ALL_OUTPUTS, catid=catid, source=TREE, depth=10))
        _scan.update(catid=catid, rows=rows)
    return _scan["catid"], _scan["rows"]


def jpeg_rows(rows):
    return [r for r in rows if r["s_type"] == "image/jpeg"]


def test_scan_makes_every_output_of_every_photo():
    catid, rows = first_scan()
    files = sorted(os.path.join(folder, name) for folder, _, names in os.walk(TREE) for name in names)
    assert sorted(r["s_path"] for r in rows) == files
    photos = jpeg_rows(rows)
    assert len(photos) >= 30 and any(r["s_w"] == 5120 for r in photos)
    for row in photos:
        where = row["s_path"]
        assert row["status"] == "ok", (where, row["status"])
        for kind, box, prefix in (("thumbnail", w.THUMB_SIZE, "t"), ("preview", w.PREVIEW_SIZE, "p")):
            size = (row[prefix + "_w"], row[prefix + "_h"])
            assert w.fits(size, box), (where, kind, size)
            data = w.item_file(server(), catid, kind, row["id"], row[prefix + "_ext"])
            assert len(data) == row[prefix + "_size"], (where, kind)
            assert w.decode(data) == size, (where, kind)
        # The preview is the photo itself when it fits the box.
        if max(row["s_w"], row["s_h"]) <= w.PREVIEW_SIZE:
            assert (row["p_w"], row["p_h"]) == (row["s_w"], row["s_h"]), where
        with open(where, "rb") as f:
            assert w.item_file(server(), catid, "original", row["id"], ".jpg") == f.read(), where
        tiles = w.item_file(server(), catid, "tile", row["id"], ".tfz")
        assert len(tiles) == row["z_size"] and row["z_ext"] == ".tfz", where
        w.check_tile_file(tiles, row["s_w"], row["s_h"])
    # The TIFF photos get their thumbnails and previews too.
    tiffs = [r for r in rows if r["s_type"] == "image/tiff"]
    assert tiffs
    for row in tiffs:
        assert row["status"] == "ok" and row["o_ext"] == ".tif", row
        assert w.fits((row["t_w"], row["t_h"]), w.THUMB_SIZE) and w.fits((row["p_w"], row["p_h"]), w.PREVIEW_SIZE), row


def test_the_metadata_file_agrees_with_exiftool():
    catid, rows = first_scan()
    facts = w.exiftool_facts(TREE)
    checked = 0
    for row in jpeg_rows(rows):
        where = row["s_path"]
        fact = facts[os.path.realpath(where)]
        assert (row["s_w"], row["s_h"]) == (fact["File:ImageWidth"], fact["File:ImageHeight"]), row["s_path"]
        assert row["m_ext"] == ".json"
        # The service serves no .json type: the file is read where the catalog keeps it.
        path = os.path.join(CATALOG, "metadata", row["folder"], row["name"] + row["m_ext"])
        with open(path, "rb") as f:
            document = json.loads(f.read())
        assert os.path.getsize(path) == row["m_size"], where
        datums = w.exif_values(document)
        for key, tag in (("Exif.Image.Make", "IFD0:Make"), ("Exif.Image.Model", "IFD0:Model"),
                         ("Exif.Photo.DateTimeOriginal", "ExifIFD:DateTimeOriginal")):
            if tag in fact:
                assert w.raw(datums, key) == str(fact[tag]).strip(), (where, key, w.raw(datums, key), fact[tag])
        if "IFD0:Orientation" in fact:
            assert w.raw(datums, "Exif.Image.Orientation") == str(fact["IFD0:Orientation"]), where
            assert row["orient"] == fact["IFD0:Orientation"], where
        for axis, tag in (("Latitude", "Composite:GPSLatitude"), ("Longitude", "Composite:GPSLongitude")):
            if tag in fact:
                assert abs(w.gps(datums, axis) - fact[tag]) < 1e-6, (where, axis, w.gps(datums, axis), fact[tag])
                checked += 1
        if "ExifIFD:DateTimeOriginal" in fact:
            assert row["capture"] == fact["ExifIFD:DateTimeOriginal"].replace(":", "-", 2).replace(" ", "T"), where
    assert checked >= 18, "the GPS photos were not compared"


def test_a_second_scan_finds_the_same_items_and_rewrites_nothing():
    catid, rows = first_scan()
    before = w.snapshot(CATALOG)
    again = w.run(server(), "scan", dict(w.ALL_OUTPUTS, catid=catid, source=TREE, depth=10))
    assert sorted(r["id"] for r in again) == sorted(r["id"] for r in rows)
    assert w.snapshot(CATALOG) == before
    stats = c.ok(server(), "get_stats", {"catid": catid, "first": 0, "count": 1000})
    assert stats["count"] == len(rows)


def test_review_of_one_file():
    catid, rows = first_scan()
    shutil.copy(w.corpus_file("photos", "gps", "DSCN0010.jpg"), os.path.join(TREE, "reviewed.jpg"))
    reviewed = w.run(server(), "review", dict(w.ALL_OUTPUTS, catid=catid, source=os.path.join(TREE, "reviewed.jpg")))
    assert len(reviewed) == 1 and reviewed[0]["status"] == "ok" and reviewed[0]["t_w"] > 0
    assert reviewed[0]["id"] not in {r["id"] for r in rows}
    # A file the catalog has already is the same item.
    known = next(r for r in rows if r["s_path"].endswith("DSCN0012.jpg"))
    again = w.run(server(), "review", {"catid": catid, "source": known["s_path"]})
    assert [r["id"] for r in again] == [known["id"]]
    os.remove(os.path.join(TREE, "reviewed.jpg"))


def test_import_of_a_range_makes_the_outputs_a_scan_left_out():
    folder = os.path.join(WORK, "registered")
    catid = c.ok(server(), "open_catalog", {"path": folder})["catid"]
    registered = w.run(server(), "scan", {"catid": catid, "source": os.path.join(TREE, "gps"), "depth": 1})
    assert registered and all(r["t_w"] == 0 for r in registered)
    ids = sorted(r["id"] for r in registered)[:3]
    imported = w.run(server(), "import", {"catid": catid, "range": "%d-%d" % (ids[0], ids[-1]), "createThumb": True})
    assert sorted(r["id"] for r in imported) == ids
    for row in imported:
        assert row["t_w"] > 0 and w.decode(w.item_file(server(), catid, "thumbnail", row["id"], ".jpg"))
    code, message = c.error(server(), "import", {"catid": catid, "range": "0"})
    assert (code, message) == (-32602, "invalid argument:range")
    code, message = c.error(server(), "review", {"catid": catid, "source": os.path.join(TREE, "gps")})
    assert (code, message) == (-32602, "invalid argument:source path is not a file")
    c.ok(server(), "close_catalog", {"catid": catid})


def test_cancel_in_the_middle_of_a_run():
    source = os.path.join(WORK, "many")
    os.makedirs(source)
    for copy in range(4):
        for name in sorted(os.listdir(os.path.join(TREE, "orientation"))):
            shutil.copy(os.path.join(TREE, "orientation", name), os.path.join(source, "%d-%s" % (copy, name)))
    folder = os.path.join(WORK, "cancelled")
    catid = c.ok(server(), "open_catalog", {"path": folder})["catid"]
    started = c.ok(server(), "scan", dict(w.ALL_OUTPUTS, catid=catid, source=source))
    procid = started["procid"]
    deadline = time.monotonic() + 120
    while c.ok(server(), "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 0})["available"] < 1:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert c.ok(server(), "cancel_proc", {"catid": catid, "procid": procid}) == {"catid": catid, "procid": procid}
    while True:
        page = c.ok(server(), "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 1000})
        if page["cancelled"]:
            break
        assert not page["complete"] and time.monotonic() < deadline, page
        time.sleep(0.05)
    assert page["complete"] and page["type"] == "" and page["items"] == []
    gone = c.ok(server(), "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 1000})
    assert gone["complete"] and not gone["cancelled"] and gone["type"] == ""
    c.ok(server(), "close_catalog", {"catid": catid})
    # What was committed is whole: every processed item's outputs are there.
    db = os.path.join(folder, "catalog.db")
    processed = c.sqlite(db, "SELECT folder, name, thumbnail_size FROM media WHERE status = 'ok';").split()
    assert 0 < len(processed) < 64, len(processed)
    for line in processed:
        sub, name, size = line.split("|")
        assert os.path.getsize(os.path.join(folder, "thumbnail", sub, name + ".jpg")) == int(size)


def test_then_a_drop_removes_what_the_scans_made_and_no_source():
    catid, rows = first_scan()
    sources = w.snapshot(TREE)
    made = w.snapshot(CATALOG)
    assert len(made) > 4 * len(jpeg_rows(rows))
    # The user's own files beside every kind of output the scans wrote, named
    # as the catalog names its own; none of them is recorded, so all stay.
    mine = {os.path.join(CATALOG, "Catalog.DB"): b"named like the database"}
    for path in made:
        folder, name = os.path.split(path)
        mine[os.path.join(folder, "99999" + os.path.splitext(name)[1])] = b"user file among outputs"
        if name.upper() != name:
            mine[os.path.join(folder, name.upper())] = b"an output's name in capitals"
    for path, data in mine.items():
        with open(path, "wb") as f:
            f.write(data)
    result = c.ok(server(), "drop_catalog", {"catid": catid})
    assert result["files"]["failed"] == 0, result
    assert w.snapshot(TREE) == sources
    left = w.snapshot(CATALOG) if os.path.exists(CATALOG) else {}
    assert sorted(left) == sorted(mine), sorted(set(left) ^ set(mine))[:5]
    for path, data in mine.items():
        with open(path, "rb") as f:
            assert f.read() == data, path
    _scan.clear()


if __name__ == "__main__":
    try:
        z.main(globals())
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
