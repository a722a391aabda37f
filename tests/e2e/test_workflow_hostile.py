"""Hostile input for the import pipeline: files that are not what they claim
to be, things that are no files, files whose decoding would cost minutes or
gigabytes, and a catalog database written elsewhere. Each is an item error
or is passed by; the rest is processed and nothing hangs or escapes the
catalog folder."""

import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import image_e2e as img  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

WORK = tempfile.mkdtemp(prefix="zandor-hostile-")


def server():
    return z.shared_server()


def png_header(width, height):
    """A PNG whose header claims the size, with one tiny data chunk."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) +
            chunk(b"IEND", b""))


def jpeg_of_scans(progressive, scans):
    """The progressive JPEG with its last scan (and the tables before it)
    repeated until it has that many scans: each costs a pass over the image."""
    units = []  # (start, end) of each scan with the segments before it
    i = start = 2
    while progressive[i + 1] != 0xD9:
        assert progressive[i] == 0xFF, i
        end = i + 2 + struct.unpack(">H", progressive[i + 2:i + 4])[0]
        if progressive[i + 1] == 0xDA:
            while not (progressive[end] == 0xFF and progressive[end + 1] not in (0, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4,
                                                                                  0xD5, 0xD6, 0xD7)):
                end += 1
            units.append((start, end))
            start = end
        i = end
    assert 2 < len(units) <= scans, len(units)
    last = progressive[units[-1][0]:units[-1][1]]
    return progressive[:units[-1][1]] + last * (scans - len(units)) + b"\xff\xd9"


def zlib_inflating_to(prefix, fill, megabytes, suffix):
    """zlib data of about a kilobyte a MiB that inflates to the prefix,
    megabytes MiB of the fill byte and the suffix: one flushed block of a MiB
    refers to nothing before it and is repeated."""
    chunk = fill * (1 << 20)
    packer = zlib.compressobj(9)
    head = packer.compress(prefix) + packer.flush(zlib.Z_FULL_FLUSH)
    block = packer.compress(chunk) + packer.flush(zlib.Z_FULL_FLUSH)
    tail = packer.compress(suffix) + packer.flush()
    checksum = zlib.adler32(prefix)
    for _ in range(megabytes):
        checksum = zlib.adler32(chunk, checksum)
    checksum = zlib.adler32(suffix, checksum)
    return head + block * megabytes + tail[:-4] + struct.pack(">I", checksum)


def pdf_of_inflating_content(megabytes):
    """A one-page PDF of a few kilobytes whose content stream, deflated twice,
    shows one string of that many MiB: the reader gathers the string whole."""
    data = zlib.compress(zlib_inflating_to(b"BT /F1 12 Tf (", b"A", megabytes, b") Tj ET"), 9)
    return img.pdf_bytes([(300, 200, data)], b"/Filter [/FlateDecode /FlateDecode] ")


def test_files_that_cost_far_more_than_their_size_are_refused_with_the_limit_they_exceed():
    tree = os.path.join(WORK, "costly")
    os.makedirs(tree)
    ppm = b"P6 64 48 255\n" + bytes((x * 4 + y * 3 + c * 40) % 256
                                     for y in range(48) for x in range(64) for c in range(3))
    done = subprocess.run(["cjpeg", "-progressive"], input=ppm, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    files = {"scans.jpg": (jpeg_of_scans(done.stdout, 1000), r"jpeg scans exceed 500$"),
             "inflating.pdf": (pdf_of_inflating_content(1024), r"pdf memory exceeds \d+ mb$"),
             "nested.pdf": (img.nested_forms(50000), r"pdf forms nested deeper than 500$")}
    catid = c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "costly-catalog")})["catid"]
    for name, (data, refusal) in sorted(files.items()):
        source = os.path.join(tree, name)
        with open(source, "wb") as f:
            f.write(data)
        rows = w.run(server(), "review", {"catid": catid, "source": source, "createThumb": True,
                                          "createPreview": True, "createTile": True, "ignoreExifThumb": True})
        assert len(rows) == 1 and re.match("^" + refusal, rows[0]["status"]), (name, rows)
        reply = server().call("encode", {"source": {"path": source}, "target": {"path": source + ".png"}})
        assert "error" in reply and re.search(refusal, reply["error"]["message"]), (name, reply)
    c.ok(server(), "close_catalog", {"catid": catid})


def test_hostile_files_are_item_errors_or_passed_by():
    tree = os.path.join(WORK, "tree")
    os.makedirs(os.path.join(tree, "sub"))
    photo = w.corpus_file("photos", "gps", "DSCN0010.jpg")
    with open(photo, "rb") as f:
        jpeg = f.read()
    shutil.copy(photo, os.path.join(tree, "good.jpg"))
    shutil.copy(w.corpus_file("photos", "gps", "DSCN0012.jpg"), os.path.join(tree, "sub", "good2.jpg"))
    with open(os.path.join(tree, "truncated.jpg"), "wb") as f:
        f.write(jpeg[:len(jpeg) // 2])
    open(os.path.join(tree, "empty.jpg"), "wb").close()
    with open(os.path.join(tree, "random.jpg"), "wb") as f:
        f.write(random.Random(7).randbytes(20000))
    with open(os.path.join(tree, "huge.png"), "wb") as f:
        f.write(png_header(100000, 100000))
    w.make_fifo(os.path.join(tree, "fifo.jpg"))
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listening.bind(os.path.join(tree, "socket.jpg"))
    os.symlink(tree, os.path.join(tree, "sub", "loop"))
    odd_name = os.path.join(os.fsencode(tree), b"\xff\xfe-not-utf8.jpg")
    shutil.copy(photo, odd_name)
    shutil.copy(photo, os.path.join(tree, "line\nbreak\t.jpg"))

    catid = c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "catalog")})["catid"]
    rows = w.run(server(), "scan", dict(w.ALL_OUTPUTS, catid=catid, source=tree, depth=10), timeout=300)
    listening.close()
    by_name = {os.path.basename(r["s_path"]): r for r in rows}
    # The FIFO, the socket and everything behind the loop are no items.
    assert sorted(by_name) == sorted(["good.jpg", "good2.jpg", "truncated.jpg", "empty.jpg", "random.jpg",
                                      "huge.png", "\ufffd\ufffd-not-utf8.jpg", "line\nbreak\t.jpg"]), sorted(by_name)
    for name in ("good.jpg", "good2.jpg", "\ufffd\ufffd-not-utf8.jpg", "line\nbreak\t.jpg"):
        row = by_name[name]
        assert row["status"] == "ok" and row["t_w"] > 0 and row["p_w"] > 0 and row["z_ext"] == ".tfz", row
        assert w.decode(w.item_file(server(), catid, "thumbnail", row["id"], row["t_ext"]))
    # Not images at all: left as they are, without outputs.
    for name in ("empty.jpg", "random.jpg"):
        row = by_name[name]
        assert row["status"] == "ok" and row["s_type"] == "" and row["t_w"] == 0 and row["z_ext"] == "", row
    # Images that cannot be made into pixels fail on their own.
    assert by_name["truncated.jpg"]["status"] == "cannot decode image", by_name["truncated.jpg"]
    assert by_name["huge.png"]["status"] in ("image area exceeds 100000000 pix", "cannot decode image"), \
        by_name["huge.png"]
    # (The truncated photo's own embedded thumbnail is whole and is kept.)
    for name in ("truncated.jpg", "huge.png"):
        assert by_name[name]["p_w"] == 0 and by_name[name]["z_ext"] == "", by_name[name]
    assert c.ok(server(), "ping") is not None
    # A name's control bytes reach the log escaped, once.
    log = server().log_text("catalog_" + catid)
    assert "line%0Abreak%09.jpg" in log and "%250A" not in log and "line\nbreak" not in log


def test_a_catalog_database_from_elsewhere_writes_nothing_outside_the_catalog():
    parent = os.path.join(WORK, "parent")
    folder = os.path.join(parent, "catalog")
    os.makedirs(folder)
    source = os.path.join(WORK, "source.jpg")
    shutil.copy(w.corpus_file("photos", "gps", "DSCN0021.jpg"), source)
    rows = [c.default_row(1, source, folder="../../x", name="evil", uri="file://" + source),
            c.default_row(2, source, folder="b", name="../../../y", uri="file://x" + source),
            c.default_row(3, source, folder="c", name="n3", uri="file://y" + source, thumbnail_w=9, thumbnail_h=9,
                          thumbnail_size=10, thumbnail_ext="/../../../../z")]
    catid = c.new_catalog(server(), folder, rows)["catid"]
    before = sorted(os.listdir(WORK)), sorted(os.listdir(parent))
    imported = w.run(server(), "import", dict(w.ALL_OUTPUTS, catid=catid, range="1-3"))
    assert sorted(r["id"] for r in imported) == [1, 2, 3]
    assert (sorted(os.listdir(WORK)), sorted(os.listdir(parent))) == before
    # The deepest escape the rows try ends in WORK's parent; other tests' folders there are not ours to walk.
    outside = os.path.realpath(os.path.dirname(WORK))
    assert not {"evil.jpg", "y.jpg", "z"} & set(os.listdir(outside)), outside
    for root, _, files in os.walk(os.path.realpath(WORK)):
        for name in files:
            assert name not in ("evil.jpg", "y.jpg", "z") or root.startswith(os.path.realpath(folder)), root
    # The outputs are made in the layout's own folders and served from there.
    for row in imported:
        assert row["status"] == "ok" and row["t_w"] > 0, row
        assert w.decode(w.item_file(server(), catid, "thumbnail", row["id"], ".jpg"))
    assert os.path.isfile(os.path.join(folder, "thumbnail", "a", "evil.jpg"))
    assert os.path.isfile(os.path.join(folder, "thumbnail", "b", "2.jpg"))
    log = server().log_text("catalog_" + catid)
    assert "invalid item folder in the catalog, its own is used:../../x" in log
    c.ok(server(), "close_catalog", {"catid": catid})


if __name__ == "__main__":
    try:
        z.main(globals())
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
