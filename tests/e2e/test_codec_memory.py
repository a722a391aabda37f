"""Files whose decode runs out of memory inside the codecs: a page of
9000 x 9000 points and a TIFF of 16-bit samples, each scanned alone by the
release program under an address-space ceiling that lets the item start but
not its decode finish. Each ends with the memory status and keeps its row in
the outputs and the catalog, never passing for a damaged file."""

import os
import resource
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import image_e2e as img  # noqa: E402
import zandor_e2e as z  # noqa: E402

PLAIN_BIN = z.PLAIN_BIN
MiB = 1 << 20
NOT_ENOUGH_MEMORY = "not enough memory"


def big_page(path):
    """A 9000 x 9000 point page, rendered at 9000 x 9000 pixels (324 MB)."""
    img.pdf(path, [(9000, 9000, b"1 0 0 rg 0 0 4500 4500 re f")])


def deep_tiff(path, side=8000):
    """RGB of 16-bit samples in one PackBits strip: libtiff holds the strip
    decoded (384 MB) beside the rows the decoder gives (192 MB) and its RGBA
    raster (256 MB). Six bytes a pixel, in runs of 128 bytes."""
    row = b"\x81\x80" * (side * 6 // 128)
    data = row * side
    entries = [(256, 4, 1, side), (257, 4, 1, side), (258, 3, 3, None), (259, 3, 1, 32773), (262, 3, 1, 2),
               (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, side), (279, 4, 1, len(data)), (284, 3, 1, 1)]
    ifd = 8
    bits = ifd + 2 + 12 * len(entries) + 4
    start = bits + 6
    out = b"II*\0" + struct.pack("<IH", ifd, len(entries))
    for tag, kind, count, value in entries:
        value = {258: bits, 273: start}.get(tag, value)
        if kind == 3 and count == 1:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    img.write(path, out + struct.pack("<I", 0) + struct.pack("<HHH", 16, 16, 16) + data)


# (file, writer, room above the resting service, where the decode runs out)
CASES = [
    ("page.pdf", big_page, 560 * MiB, "the renderer's page"),
    ("page.pdf", big_page, 840 * MiB, "the rendered rows written out"),
    ("deep.tif", deep_tiff, 680 * MiB, "libtiff's strip"),
]


def test_a_decode_that_runs_out_of_memory_in_a_codec_ends_with_the_memory_status():
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-codec-memory-") as work:
        with z.Zandor(binary=PLAIN_BIN) as s:
            pid = s.proc.pid
            _, hard = resource.prlimit(pid, resource.RLIMIT_AS)
            for n, (name, write, room, where) in enumerate(CASES):
                folder = os.path.join(work, "files%d" % n)
                os.makedirs(folder)
                path = os.path.join(folder, name)
                write(path)
                catalog = os.path.join(work, "catalog%d" % n)
                catid = c.ok(s, "open_catalog", {"path": catalog})["catid"]
                resource.prlimit(pid, resource.RLIMIT_AS, (z.status_field(pid, "VmSize") + room, hard))
                try:
                    started = c.ok(s, "scan", {"catid": catid, "source": folder, "depth": 1, "createThumb": True,
                                               "createPreview": True, "createTile": True})
                    rows = c.poll(s, catid, started["procid"], timeout=90)
                finally:
                    resource.prlimit(pid, resource.RLIMIT_AS, (hard, hard))
                assert s.proc.poll() is None, s.stderr_text()[-2000:]
                assert [(r["s_path"], r["status"]) for r in rows] == [(path, NOT_ENOUGH_MEMORY)], (where, rows)
                kept = c.sqlite(os.path.join(catalog, "catalog.db"), "SELECT source_path, status FROM media;")
                assert kept.splitlines() == ["%s|%s" % (path, NOT_ENOUGH_MEMORY)], (where, kept)
                c.ok(s, "close_catalog", {"catid": catid})
            assert s.call("ping", {"data": "alive"})["result"]["data"] == "alive"


if __name__ == "__main__":
    z.main(globals())
