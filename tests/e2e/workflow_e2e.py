"""Helpers of the workflow end-to-end tests: source trees made from the test
images, workflows run to their end, and readers of what they write (JPEG
sizes, decoding through djpeg, tile files, the metadata document, exiftool's
facts)."""

import io
import json
import math
import os
import shutil
import stat
import struct
import subprocess
import zipfile

import catalog_e2e as c

CORPUS = os.environ.get("ZANDOR_CORPUS_DIR", "")
# The server's defaults.
THUMB_SIZE = 200
PREVIEW_SIZE = 1024
TILE_SIZE = 256
TILE_OVERLAP = 1
ALL_OUTPUTS = {"copyFile": True, "createThumb": True, "createPreview": True, "createTile": True,
               "extractMeta": True}


def corpus_file(*parts):
    path = os.path.join(CORPUS, *parts)
    assert os.path.isfile(path), "test image missing: %s (ZANDOR_CORPUS_DIR=%r)" % (path, CORPUS)
    return path


def copy_tree(source, target):
    """A writable copy of a folder of the test images (they are never touched)."""
    assert os.path.isdir(source), "test images missing: %s" % source
    shutil.copytree(source, target)
    for folder, _, files in os.walk(target):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)


def corpus_tree(target, large=True):
    """The photos and, when asked, both large photographs under target."""
    copy_tree(os.path.join(CORPUS, "photos"), target)
    if large:
        copy_tree(os.path.join(CORPUS, "large"), os.path.join(target, "large"))
    return target


def photo_copies(target, copies):
    """The test photos (not the large ones) copies times over in one folder;
    their number."""
    names = []
    for folder, _, files in os.walk(os.path.join(CORPUS, "photos")):
        names += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".jpg")]
    os.makedirs(target)
    for copy in range(copies):
        for path in names:
            name = "%d-%s-%s" % (copy, os.path.basename(os.path.dirname(path)), os.path.basename(path))
            shutil.copy(path, os.path.join(target, name))
    return len(names) * copies


def run(server, method, params, timeout=600):
    """Starts a workflow and pages through its outputs to the end; the rows."""
    started = c.ok(server, method, params)
    return c.poll(server, started["catid"], started["procid"], timeout=timeout)


def get(server, path):
    import zandor_e2e as z
    return server.request(z.get(path, server.port, extra="Connection: close\r\n"))


def item_file(server, catid, kind, item_id, ext):
    response = get(server, "/catalog/%s/%s/%d%s" % (catid, kind, item_id, ext))
    assert response.status == 200, (kind, item_id, ext, response.status)
    return response.body


# -- images --------------------------------------------------------------------

def jpeg_size(data):
    """(width, height) from a JPEG's frame header."""
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    i = 2
    while i + 4 <= len(data):
        assert data[i] == 0xFF, "bad marker at %d" % i
        marker = data[i + 1]
        if marker == 0xFF:
            i += 1
            continue
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    raise AssertionError("no frame header")


def decode(data):
    """Decodes a JPEG with djpeg; (width, height) of the pixels it gave."""
    done = subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True, timeout=120)
    assert done.returncode == 0 and done.stdout[:2] in (b"P5", b"P6"), done.stderr
    fields = done.stdout.split(maxsplit=4)
    return int(fields[1]), int(fields[2])


def fits(size, box):
    width, height = size
    return 0 < width <= box and 0 < height <= box


# -- tile files ----------------------------------------------------------------

def tile_span(index, count, extent):
    """(start, length) of a tile along one side of a level."""
    start = 0 if index == 0 else index * TILE_SIZE - TILE_OVERLAP
    if count == 1:
        return 0, extent
    if index == 0:
        return 0, min(extent, TILE_SIZE + TILE_OVERLAP)
    if index < count - 1:
        return start, TILE_SIZE + 2 * TILE_OVERLAP
    return start, extent - start


def check_tile_file(data, width, height):
    """Checks the layout of a tile file and that every level's tiles put
    together are exactly ceil(width / 2^k) x ceil(height / 2^k)."""
    # The first entry is "mimetype", stored: its name at byte 30.
    assert data[:4] == b"PK\x03\x04" and struct.unpack("<H", data[26:28])[0] == 8, data[:40]
    assert data[30:38] == b"mimetype" and data[38:64] == b"application/x-tilefile+zip"
    archive = zipfile.ZipFile(io.BytesIO(data))
    names = archive.namelist()
    assert names[:2] == ["mimetype", "metadata.json"], names[:3]
    levels = max(0, math.ceil(math.log2(max(width, height)))) + 1
    expected_meta = ('{"tileFile":{\r\n  "version":"1.0",\r\n  "imageWidth":%d,\r\n  "imageHeight":%d,\r\n'
                     '  "format":"image/jpeg",\r\n  "tileSize":%d,\r\n  "tileOverlap":%d,\r\n  "levels":%d\r\n'
                     '  }\r\n}' % (width, height, TILE_SIZE, TILE_OVERLAP, levels))
    assert archive.read("metadata.json").decode() == expected_meta, archive.read("metadata.json")
    for info in archive.infolist():
        assert info.compress_type == zipfile.ZIP_STORED, info.filename
    tiles = set(names[2:])
    seen = set()
    w, h = width, height
    for level in range(levels - 1, -1, -1):
        columns, rows = math.ceil(w / TILE_SIZE), math.ceil(h / TILE_SIZE)
        for row in range(rows):
            y, th = tile_span(row, rows, h)
            for column in range(columns):
                x, tw = tile_span(column, columns, w)
                name = "%d/%d_%d.jpg" % (level, column, row)
                assert name in tiles, "missing tile %s of a %dx%d level" % (name, w, h)
                assert jpeg_size(archive.read(name)) == (tw, th), (name, jpeg_size(archive.read(name)), tw, th)
                seen.add(name)
            # The row's tiles end exactly at the level's right edge...
            assert x + tw == w, (level, row, x, tw, w)
        # ... and the last row at its bottom edge.
        assert y + th == h, (level, y, th, h)
        w, h = (w + 1) // 2, (h + 1) // 2
    assert tiles == seen, sorted(tiles - seen)[:5]
    return levels


# -- metadata ------------------------------------------------------------------

def exiftool_facts(folder):
    """exiftool's values (numeric) of the photos below the folder, by real path."""
    tags = ["-IFD0:Make", "-IFD0:Model", "-IFD0:Orientation", "-ExifIFD:DateTimeOriginal",
            "-Composite:GPSLatitude", "-Composite:GPSLongitude", "-File:ImageWidth", "-File:ImageHeight"]
    done = subprocess.run(["exiftool", "-j", "-n", "-G1", "-r", "-q", "-q", "-ext", "jpg"] + tags + [folder],
                          capture_output=True, timeout=300)
    assert done.returncode in (0, 1), done.stderr
    return {os.path.realpath(row["SourceFile"]): row for row in json.loads(done.stdout or b"[]")}


def exif_values(document):
    """The Exif datums of a metadata document, by key."""
    return {d["key"]: d for d in document.get("Exif", [])}


def rational_degrees(text):
    """Degrees from three rationals ("43/1 28/1 281400/10000")."""
    total = 0.0
    for scale, part in zip((1, 60, 3600), text.split()):
        numerator, denominator = part.split("/")
        total += int(numerator) / int(denominator) / scale
    return total


def gps(datums, axis):
    value = datums.get("Exif.GPSInfo.GPS%s" % axis)
    reference = datums.get("Exif.GPSInfo.GPS%sRef" % axis)
    if not value:
        return None
    degrees = rational_degrees(value.get("raw", value["value"]))
    sign = -1 if reference and reference.get("raw", reference["value"]).strip()[:1] in ("S", "W") else 1
    return sign * degrees


def raw(datums, key):
    datum = datums.get(key)
    return None if datum is None else datum.get("raw", datum["value"]).strip()


# -- files on disk -------------------------------------------------------------

def snapshot(folder):
    """Every file below the folder but the database's, with size and mtime."""
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            if name.startswith("catalog.db"):
                continue
            path = os.path.join(root, name)
            st = os.stat(path)
            out[path] = (st.st_size, st.st_mtime_ns)
    return out


def make_fifo(path):
    os.mkfifo(path, 0o600)
    assert stat.S_ISFIFO(os.stat(path).st_mode)
