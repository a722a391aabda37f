"""Helpers of the Deep Zoom end-to-end tests: catalogs of photos scanned with
their tile files, JPEG pixels through djpeg, and the Morton places of the
canvas."""

import glob
import os
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

import catalog_e2e as c
import workflow_e2e as w
from zandor_e2e import Watch, get
from workflow_e2e import corpus_file as corpus  # noqa: F401


def run_workflow(server, catid, method, **params):
    """Runs a workflow that makes tile files (unless told otherwise) to its
    end; its rows."""
    rows = w.run(server, method, dict({"catid": catid, "createTile": True}, **params), timeout=300)
    for row in rows:
        assert row["status"] == "ok", row
    return rows


def items_of(rows):
    """The rows as dicts with id, name, width, height, in id order, the
    order of the items on the canvas."""
    items = [{"id": r["id"], "name": os.path.basename(r["s_path"]), "width": r["s_w"], "height": r["s_h"]}
             for r in rows]
    return sorted(items, key=lambda item: item["id"])


def trip_folder(server, photos, names=None):
    """A folder .../photos/2018/Trip holding copies of the photos, under
    the names given or their own."""
    root = tempfile.mkdtemp(prefix="deepzoom-", dir=server.root)
    trip = os.path.join(root, "photos", "2018", "Trip")
    os.makedirs(trip)
    for index, photo in enumerate(photos):
        shutil.copyfile(photo, os.path.join(trip, names[index] if names else os.path.basename(photo)))
    return root, trip


def scanned_catalog(server, photos, names=None, **params):
    """A new catalog of the photos, imported by a scan of their folder that
    makes their tile files (and what params ask for besides). Returns
    (catid, folder of the photos, items)."""
    root, trip = trip_folder(server, photos, names)
    catid = c.ok(server, "open_catalog", {"path": os.path.join(root, "catalog")})["catid"]
    items = items_of(run_workflow(server, catid, "scan", source=trip, **params))
    assert len(items) == len(photos), items
    for item in items:
        assert item["width"] > 0 and item["height"] > 0, item
    return catid, trip, items


def ppm_pixels(jpeg_bytes):
    """(width, height, rgb bytes) of a JPEG, decoded by djpeg."""
    done = subprocess.run(["djpeg", "-pnm"], input=jpeg_bytes, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    data = done.stdout
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), data[at + 1:]


def mean_difference(a, ax, ay, b, bx, by, width, height):
    """Mean absolute difference per channel between two blocks of decoded images."""
    (aw, _, ap), (bw, _, bp) = a, b
    total = 0
    for y in range(height):
        ra = ((ay + y) * aw + ax) * 3
        rb = ((by + y) * bw + bx) * 3
        total += sum(abs(p - q) for p, q in zip(ap[ra:ra + width * 3], bp[rb:rb + width * 3]))
    return total / (3.0 * width * height)


def mean_level(image, x, y, width, height):
    """Mean channel value of a block."""
    w, _, pixels = image
    total = 0
    for row in range(y, y + height):
        start = (row * w + x) * 3
        total += sum(pixels[start:start + width * 3])
    return total / (3.0 * width * height)


def morton_place(number, bits=8):
    """(column, row) of the canvas tile at the deepest level that shows the item."""
    column = row = 0
    for k in range(bits):
        column |= ((number >> (2 * k)) & 1) << k
        row |= ((number >> (2 * k + 1)) & 1) << k
    return column, row


def level_size(width, height, level):
    """The size of the item's pyramid level: halved, rounding up, from the top."""
    top = (max(width, height) - 1).bit_length()
    for _ in range(top - min(level, top)):
        width, height = (width + 1) // 2, (height + 1) // 2
    return width, height


def raw_zip(entries):
    """A classic zip file of (name, data as it lies in the file, method,
    size, crc) entries, its headers saying what they are given."""
    body, directory, offset = [], [], 0
    for name, data, method, size, crc in entries:
        name = name.encode()
        common = struct.pack("<HHHIIIIHH", 20, 0, method, 0, crc, len(data), size, len(name), 0)
        directory.append(struct.pack("<IH", 0x02014b50, 20) + common + struct.pack("<HHHII", 0, 0, 0, 0, offset) + name)
        body.append(struct.pack("<I", 0x04034b50) + common + name + data)
        offset += len(body[-1])
    directory = b"".join(directory)
    return b"".join(body) + directory + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries),
                                                    len(directory), offset, 0)


def stored(name, data):
    return name, data, 0, len(data), zlib.crc32(data)


def write_self_bounding_tile_file(path):
    """The description of a tile size of two billion on an image as large,
    which gave its own tiles their bound, and a tile of a gibibyte of zeros
    deflated into about a mebibyte: blocks of a mebibyte each, flushed with
    no history, repeated."""
    block_size, blocks = 1 << 20, 1024
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    zeros = bytes(block_size)
    block = deflater.compress(zeros) + deflater.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(blocks):
        crc = zlib.crc32(zeros, crc)
    description = ('{"tileFile":{"version":"1.0","imageWidth":2000000000,"imageHeight":2000000000,'
                   '"format":"image/jpeg","tileSize":2000000000,"tileOverlap":1,"levels":32}}').encode()
    with open(path, "wb") as f:
        f.write(raw_zip([stored("mimetype", b"application/x-tilefile+zip"), stored("metadata.json", description),
                         ("0/0_0.jpg", block * blocks + b"\x03\x00", 8, block_size * blocks, crc)]))


def write_inflating_tile_file(path, tiles=13):
    """A tile file within the reader's bounds (tile size 2048, overlap 64)
    whose tiles each inflate to the most a tile may hold, 16 MiB of zeros,
    from some 16 KB on disk. Returns the tiles' names."""
    size = 16 << 20
    deflater = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = deflater.compress(bytes(size)) + deflater.flush()
    crc = zlib.crc32(bytes(size))
    names = ["15/%d_0.jpg" % column for column in range(tiles)]
    description = ('{"tileFile":{"version":"1.0","imageWidth":%d,"imageHeight":2048,"format":"image/jpeg",'
                   '"tileSize":2048,"tileOverlap":64,"levels":16}}' % (2048 * tiles)).encode()
    with open(path, "wb") as f:
        f.write(raw_zip([stored("mimetype", b"application/x-tilefile+zip"), stored("metadata.json", description)] +
                        [(name, data, 8, size, crc) for name in names]))
    return names


def write_sparse_directory_file(path):
    """A sparse file of 2 GiB, a few KB on disk, whose end record claims a
    central directory of all the bytes before it."""
    size = 1 << 31
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size - 22)
        f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 65535, 65535, size - 22, 0, 0))


def one_tiled_photo(server):
    """A new catalog of one photo scanned with its tile file: (catid, the
    item, the path of its tile file)."""
    catid, trip, items = scanned_catalog(server, [corpus("photos/gps/DSCN0010.jpg")])
    root = os.path.dirname(os.path.dirname(os.path.dirname(trip)))
    tiles = glob.glob(os.path.join(root, "catalog", "**", "*.tfz"), recursive=True)
    assert len(tiles) == 1, tiles
    return catid, items[0], tiles[0]


def refused_tile_file_requests(catid, item_id):
    """(url, status) of what a tile file that is no tile file refuses: the
    item's descriptor and tiles (500, as for any such file) and the canvas
    tiles that show it (404); the collection lists it at its source's size."""
    base = "/catalog/%s/_tile/" % catid
    item = "%s%d" % (base, item_id)
    return [(item + ".dzi", 500), (item + "_files/0/0_0.jpg", 500), (item + "_files/30/0_0.jpg", 500),
            (base + "all_files/0/0_0.jpg", 404), (base + "all_files/8/0_0.jpg", 404), (base + "all.dzc", 200)]


def timed_get(server, path):
    """(status, seconds) of a GET on a connection of its own."""
    started = time.monotonic()
    response = server.request(get(path, server.port))
    return response.status, time.monotonic() - started


def hostile_tile_file_rounds(server, path, urls):
    """Each hostile tile file in turn renamed over path, as the service puts
    its own, and the urls asked twice (a file found bad is not read again)
    while a Watch runs. Yields the writer's name, the (url, status, seconds)
    of each request, and the Watch."""
    for write in (write_self_bounding_tile_file, write_sparse_directory_file):
        write(path + ".new")
        os.replace(path + ".new", path)
        with Watch(server) as watch:
            answers = [(url,) + timed_get(server, url) for url in urls + urls]
        yield write.__name__, answers, watch
