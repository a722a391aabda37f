"""Helpers of the Deep Zoom end-to-end tests: catalogs of photos scanned with
their tile files, JPEG pixels through djpeg, and the Morton places of the
canvas."""

import os
import shutil
import subprocess
import tempfile

import catalog_e2e as c
import workflow_e2e as w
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
