"""optimize through the real service: scanned items fitted by each method
into the render folder, files copied when nothing has to change, PNG and TIFF
targets, metadata kept or stripped, one record per item through get_output,
the items that fail, and the renders that a drop takes away."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import image_e2e as img  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

WORK = tempfile.mkdtemp(prefix="zandor-optimize-")
TREE = os.path.join(WORK, "tree")
CATALOG = os.path.join(WORK, "catalog")
PHOTO = "DSCN0010.jpg"  # 640 x 480 with an Exif date and a GPS position
_scan = {}


def server():
    return z.shared_server()


def make_tree():
    os.makedirs(TREE)
    shutil.copy(w.corpus_file("photos", "gps", PHOTO), TREE)
    os.chmod(os.path.join(TREE, PHOTO), 0o644)
    picture = img.gradient(80, 60)
    img.write(os.path.join(TREE, "gradient.png"), img.png_bytes(picture))
    img.write(os.path.join(TREE, "gradient.tif"), img.tiff_bytes(picture))
    img.write(os.path.join(TREE, "gradient.bmp"), img.bmp_bytes(picture))
    img.pdf(os.path.join(TREE, "page.pdf"), [(200, 100, b"0 0 1 rg 0 0 100 100 re f")])
    # Not an image, whatever its name says.
    img.write(os.path.join(TREE, "notes.jpg"), b"a text file that is no picture")
    # A few hundred bytes that claim 60000 x 60000 pixels.
    header = struct.pack(">IIBBBBB", 60000, 60000, 8, 2, 0, 0, 0)
    img.write(os.path.join(TREE, "claims.png"),
              b"\x89PNG\r\n\x1a\n" + img.png_chunk(b"IHDR", header) +
              img.png_chunk(b"IDAT", zlib.compress(b"\0" * 256)) + img.png_chunk(b"IEND", b""))


def scanned():
    """The catalog and its item ids by file name, after a scan that only registers the files."""
    if not _scan:
        if not os.path.isdir(TREE):
            make_tree()
        catid = c.ok(server(), "open_catalog", {"path": CATALOG})["catid"]
        rows = w.run(server(), "scan", {"catid": catid, "source": TREE})
        _scan.update(catid=catid, ids={os.path.basename(r["s_path"]): r["id"] for r in rows})
    return _scan["catid"], _scan["ids"]


def optimize(names, **settings):
    """The records of one optimize run over the named items, in order."""
    catid, ids = scanned()
    started = c.ok(server(), "optimize", dict(settings, catid=catid, range=",".join(str(ids[n]) for n in names)))
    records = []
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        page = c.ok(server(), "get_output", {"catid": catid, "procid": started["procid"], "first": len(records),
                                              "count": 100})
        assert page["type"] == "optimize" or (page["complete"] and not page["items"]), page
        records += page["items"]
        if page["complete"] and not page["items"]:
            return records
        if not page["items"]:
            time.sleep(0.01)
    raise AssertionError("optimize did not end")


def written(record):
    path = os.path.join(CATALOG, record["path"])
    assert os.path.isfile(path), record
    assert record["size"] == os.path.getsize(path), record
    return path


def exif(path):
    done = subprocess.run(["exiftool", "-j", "-n", "-G1", "-DateTimeOriginal", "-GPSLatitude", "-GPSLongitude",
                           "-ExifImageWidth", "-ExifImageHeight", path], capture_output=True, timeout=60, check=True)
    row = json.loads(done.stdout)[0]
    return {key.split(":")[-1]: value for key, value in row.items() if key != "SourceFile"}


def test_fit_methods_give_the_size_and_the_render_path():
    catid, ids = scanned()
    cases = [("major", (320, 240)), ("minor", (426, 320)), ("area", (369, 277))]
    for method, size in cases:
        records = optimize([PHOTO], method=method, width=320, height=320, quality=85)
        assert len(records) == 1, records
        record = records[0]
        assert record["status"] == "ok" and record["id"] == ids[PHOTO], record
        assert record["format"] == "image/jpeg" and (record["width"], record["height"]) == size, (method, record)
        folder, name = record["path"].rsplit("/", 1)
        assert folder.startswith("render/%s/320x320" % method) and name.endswith(".jpg"), record
        picture = img.read_image(written(record))
        assert picture.size() == size, (method, picture.size())
        assert set(record) == {"format", "height", "id", "path", "size", "status", "uid", "width"}, record
        assert len(record["uid"]) == 32, record


def test_an_image_that_fits_is_copied_as_it_is():
    records = optimize([PHOTO], width=4000, height=4000, method="major")
    path = written(records[0])
    with open(path, "rb") as copy, open(os.path.join(TREE, PHOTO), "rb") as source:
        assert copy.read() == source.read()
    assert (records[0]["width"], records[0]["height"]) == (640, 480) and records[0]["format"] == "image/jpeg"


def test_png_and_tiff_targets_are_named_by_their_type():
    for mime, extension, magic in (("image/png", ".png", b"\x89PNG"), ("image/tiff", ".tif", b"II*\0")):
        # Smaller, and of the same size: a type change alone also re-encodes.
        for box in (320, 4000):
            record = optimize([PHOTO], format=mime, width=box, height=box, method="major")[0]
            path = written(record)
            assert record["format"] == mime and path.endswith(extension), record
            with open(path, "rb") as f:
                assert f.read(4) == magic, record
            expected = (320, 240) if box == 320 else (640, 480)
            assert (record["width"], record["height"]) == expected, record
            assert img.read_image(path).size() == expected


def test_other_source_types_are_reencoded_to_the_size():
    for name in ("gradient.png", "gradient.tif", "gradient.bmp"):
        record = optimize([name], width=40, height=40, method="major")[0]
        assert record["status"] == "ok" and (record["width"], record["height"]) == (40, 30), record
        path = written(record)
        assert path.endswith(os.path.splitext(name)[1]), record
        picture = img.read_image(path)
        mean, _ = img.differences(picture, img.block_means(img.gradient(80, 60), 2))
        assert mean <= 1.0, (name, mean)


def test_copy_meta_keeps_the_date_and_position_and_updates_the_size():
    source = exif(os.path.join(TREE, PHOTO))
    assert source.get("GPSLatitude") and source.get("DateTimeOriginal"), source
    path = written(optimize([PHOTO], width=320, height=320, method="major", copyMeta=True)[0])
    kept = exif(path)
    for key in ("DateTimeOriginal", "GPSLatitude", "GPSLongitude"):
        assert kept.get(key) == source[key], (key, kept, source)
    assert (kept.get("ExifImageWidth"), kept.get("ExifImageHeight")) == (320, 240), kept


def test_without_copy_meta_the_date_and_position_are_gone_also_from_a_file_that_fits():
    for box in (320, 4000):
        record = optimize([PHOTO], width=box, height=box, method="major", copyMeta=False)[0]
        stripped = exif(written(record))
        for key in ("DateTimeOriginal", "GPSLatitude", "GPSLongitude"):
            assert key not in stripped, (box, key, stripped)
    # The one that fits keeps its pixels: only its metadata segments went.
    with open(written(record), "rb") as f:
        same_size = f.read()
    with open(os.path.join(TREE, PHOTO), "rb") as f:
        original = f.read()
    assert img.read_jpeg(same_size).pixels == img.read_jpeg(original).pixels
    assert len(same_size) < len(original)


def test_one_record_per_item_and_failures_in_their_record():
    catid, ids = scanned()
    names = [PHOTO, "notes.jpg", "claims.png", "gradient.png"]
    records = optimize(names, width=320, height=320, method="major")
    # The file that is no image gets no record; the others one each. A
    # failure's record holds its status alone.
    assert len(records) == 3, records
    assert sorted(r["id"] for r in records if "id" in r) == sorted([ids[PHOTO], ids["gradient.png"]]), records
    assert [r for r in records if "id" not in r] == [{"status": "image area exceeds 100000000 pix"}], records
    listed = [os.path.join(root, f) for root, _, files in os.walk(os.path.join(CATALOG, "render")) for f in files]
    assert not [p for p in listed if "claims" in p or str(ids["claims.png"]) == os.path.splitext(
        os.path.basename(p))[0]], listed
    # An empty range is refused; a range of ids without items ends with nothing.
    assert c.error(server(), "optimize", {"catid": catid, "range": "0"}) == (-32602, "invalid argument:range")
    assert optimize_range("900-910") == []


def optimize_range(text):
    catid, _ = scanned()
    started = c.ok(server(), "optimize", {"catid": catid, "range": text})
    return c.poll(server(), catid, started["procid"])


def test_a_target_that_cannot_be_written_leaves_no_file():
    catid, ids = scanned()
    # A file where the render folder of this size would go.
    blocked = os.path.join(CATALOG, "render", "major", "77x77")
    os.makedirs(os.path.dirname(blocked), exist_ok=True)
    img.write(blocked, b"in the way")
    record = optimize([PHOTO], width=77, height=77, method="major")[0]
    assert record["status"].startswith("cannot create file:"), record
    with open(blocked, "rb") as f:
        assert f.read() == b"in the way"


def test_a_type_no_optimizer_serves_is_copied_with_its_metadata_or_fails_without():
    record = optimize(["page.pdf"], width=50, height=50, method="major")[0]
    assert record["format"] == "application/pdf" and record["path"].endswith(".pdf"), record
    with open(written(record), "rb") as copy, open(os.path.join(TREE, "page.pdf"), "rb") as source:
        assert copy.read() == source.read()
    os.remove(written(record))
    record = optimize(["page.pdf"], width=50, height=50, method="major", copyMeta=False)[0]
    assert record == {"status": "no optimizer available:application/pdf"}, record
    leftovers = [f for _, _, files in os.walk(os.path.join(CATALOG, "render")) for f in files if "pdf" in f]
    assert not leftovers, leftovers


def test_quality_reaches_the_encoder_as_the_whole_number():
    record = optimize([PHOTO], width=320, height=320, method="major", quality=29)[0]
    with open(written(record), "rb") as f:
        ours = img.jpeg_quant_tables(f.read())
    reference = img.jpeg_quant_tables(img.cjpeg(img.Picture(8, 8, 3, bytes(192)), 29))
    assert ours == reference


def fetch_render(catid, item, extension):
    s = server()
    return s.request(z.get("/catalog/%s/render/%d%s" % (catid, item, extension), s.port, extra="Connection: close\r\n"))


def test_the_render_url_serves_the_latest_copy_of_its_type():
    catid, ids = scanned()
    item = ids[PHOTO]

    def served(record, extension):
        response = fetch_render(catid, item, extension)
        with open(written(record), "rb") as f:
            assert response.status == 200 and response.body == f.read(), (record, response)
        return response

    big = optimize([PHOTO], width=320, height=320, method="major")[0]
    assert served(big, ".jpg").header("content-type") == "image/jpeg"
    small = optimize([PHOTO], width=100, height=100, method="major")[0]
    served(small, ".JPG")
    png = optimize([PHOTO], width=64, height=64, method="major", format="image/png")[0]
    assert served(png, ".png").header("content-type") == "image/png"
    served(small, ".jpg")  # each type has its own latest copy
    # Made again, an earlier copy is the latest once more.
    again = optimize([PHOTO], width=320, height=320, method="major")[0]
    assert again["path"] == big["path"], (again, big)
    served(again, ".jpg")
    # No copy of that type, an item that is no picture, a type that is not an image.
    for other, extension in ((item, ".bmp"), (ids["notes.jpg"], ".jpg"), (item, ".xmp")):
        assert fetch_render(catid, other, extension).status == 404, (other, extension)


def test_a_drop_removes_the_renders_and_nothing_else():
    catid, _ = scanned()
    record = optimize([PHOTO], width=100, height=100, method="major")[0]
    render = written(record)
    user_file = os.path.join(os.path.dirname(render), "mine.jpg")
    img.write(user_file, b"the user's")
    c.ok(server(), "drop_catalog", {"catid": catid})
    _scan.clear()
    assert not os.path.exists(render)
    assert os.path.exists(user_file)


if __name__ == "__main__":
    try:
        z.main(globals())
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
