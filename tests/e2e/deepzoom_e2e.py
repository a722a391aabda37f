"""Helpers of the Deep Zoom end-to-end tests: catalogs whose items have tile
files, JPEG pixels through djpeg, and the Morton places of the canvas."""

import os
import subprocess
import tempfile

import catalog_e2e as c

MAKE_TILE_FILE = os.environ.get("ZANDOR_MAKE_TILE_FILE", "")
CORPUS = os.environ.get("ZANDOR_CORPUS_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "data")


def corpus(relative):
    path = os.path.join(CORPUS, relative)
    assert os.path.isfile(path), "corpus file missing: " + path
    return path


def tile_file(source, target, tile_size=256, overlap=1):
    """Cuts the JPEG into a tile file as an import does; its (width, height)."""
    assert MAKE_TILE_FILE, "ZANDOR_MAKE_TILE_FILE must name the make_tile_file program"
    os.makedirs(os.path.dirname(target), exist_ok=True)
    done = subprocess.run([MAKE_TILE_FILE, source, target, str(tile_size), str(overlap)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    width, height = done.stdout.split()
    return int(width), int(height)


def tiled_catalog(server, photos, names=None):
    """A new catalog whose items are the photos, each recorded as a scan and
    import leave it and with its tile file. Returns (catid, folder, items),
    items being dicts with id, name, width, height (of the pyramid)."""
    folder = tempfile.mkdtemp(prefix="deepzoom-", dir=server.root)
    rows, items = [], []
    for index, photo in enumerate(photos):
        item_id = index + 1
        name = names[index] if names else os.path.basename(photo)
        row = c.default_row(item_id, source_path="/photos/2018/Trip/" + name, tile_ext=".tfz")
        target = os.path.join(folder, "tile", row["folder"], "%d.tfz" % item_id)
        width, height = tile_file(photo, target)
        row.update(source_w=width, source_h=height, source_size=os.path.getsize(photo),
                   tile_size=os.path.getsize(target))
        rows.append(row)
        items.append({"id": item_id, "name": name, "width": width, "height": height})
    catid = c.new_catalog(server, folder, rows)["catid"]
    return catid, folder, items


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
