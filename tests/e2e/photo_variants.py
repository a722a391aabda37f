"""Distinct photographs made from the test photographs, for scans that need
many different files: each is a crop of one (a part of its own size and
place), turned by a quarter, a half or three quarters or not at all, and
written again as a JPEG of its own quality, now and then as a PNG or a TIFF,
some fitted into a smaller box. The pixels go through the service's own
`encode` method (decoded to raw rows, cut and turned here, encoded again),
so nothing beyond the standard library and a running zandor is needed. The
test photographs are only read."""

import concurrent.futures
import os
import random

CORPUS = os.environ.get("ZANDOR_CORPUS_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "data")
RAW = "application/octet-stream"
CHANNELS = {"rgb24": 3, "rgba32": 4, "gray8": 1}


def sources(large=True):
    """The JPEG and TIFF photographs of tests/data/photos, then (with large)
    the two 5120x2880 ones, in a fixed order."""
    found = []
    for folder, _, files in os.walk(os.path.join(CORPUS, "photos")):
        found += [os.path.join(folder, f) for f in files if f.lower().endswith((".jpg", ".jpeg", ".tif", ".tiff"))]
    found.sort()
    if large:
        found += [os.path.join(CORPUS, "large", n)
                  for n in ("safelanding-5120x2880.jpg", "volna-5120x2880-progressive.jpg")]
    for path in found:
        assert os.path.isfile(path), "test photograph missing: %s" % path
    return found


def decode(call, path, scratch):
    """(width, height, rgb24 bytes) of a photograph."""
    raw = os.path.join(scratch, "decoded.raw")
    result = call("encode", {"source": {"path": path}, "target": {"path": raw, "type": RAW}})
    with open(raw, "rb") as f:
        data = f.read()
    os.unlink(raw)
    width, height = result["width"], result["height"]
    channels = CHANNELS[result["pixel"]]
    # Rows may be padded to whole words.
    stride = len(data) // height
    assert stride >= width * channels and len(data) == stride * height, (path, result)
    if stride == width * channels:
        packed = data
    else:
        packed = b"".join(data[y * stride:y * stride + width * channels] for y in range(height))
    if channels == 3:
        return width, height, packed
    rgb = bytearray(width * height * 3)
    for c in range(3):
        rgb[c::3] = packed[min(c, channels - 1)::channels]
    return width, height, bytes(rgb)


def cut(width, height, data, left, top, w, h, quarters):
    """The w x h part at (left, top) of the rgb24 image, turned clockwise by
    quarters of a full turn: (width, height, stride, rows). The rows may
    carry pixels of the whole image beyond the part, which a stride skips."""
    stride = width * 3
    start = (top * width + left) * 3
    quarters %= 4
    if quarters == 0:
        # The image's own rows from the part's first pixel, the last one
        # filled out to a whole stride.
        rows = data[start:start + h * stride]
        return w, h, stride, rows + bytes(h * stride - len(rows))
    if quarters == 2:
        part = b"".join(data[start + y * stride:start + y * stride + w * 3] for y in range(h))
        # Reversed bytes are the pixels in reverse order with their channels
        # reversed: put back in order pixel by pixel.
        turned = bytearray(part[::-1])
        turned[0::3], turned[2::3] = turned[2::3], turned[0::3]
        return w, h, w * 3, bytes(turned)
    # Each column of the part becomes a row, read upwards for a clockwise turn.
    turned = bytearray(w * h * 3)
    for i in range(w):
        x = i if quarters == 1 else w - 1 - i
        for c in range(3):
            first = start + x * 3 + c
            column = data[first:first + h * stride:stride]
            turned[i * h * 3 + c:(i + 1) * h * 3:3] = column[::-1] if quarters == 1 else column
    return h, w, h * 3, bytes(turned)


def make(call, folder, count, scratch, photos=None, seed=1):
    """count distinct photographs in folder (made if missing): the
    photographs (sources() by default) take turns in the names' order, so a
    scan meets the large ones spread among the rest; scratch holds the raw
    rows meanwhile. call(method, params) calls the service, from several
    threads at once. The paths, in the names' order."""
    photos = photos or sources()
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    # A photograph named more than once in photos makes as many more.
    turns = {}
    for i in range(count):
        turns.setdefault(photos[i % len(photos)], []).append(i)
    made = {}
    # The service encodes on several threads while the next part is cut here.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for source, indexes in turns.items():
            width, height, data = decode(call, source, scratch)
            futures = {i: pool.submit(variant, call, folder, scratch, random.Random(rng.random()), i, source, width,
                                      height, data) for i in indexes}
            made.update((i, f.result()) for i, f in futures.items())
    return [made[i] for i in sorted(made)]


def variant(call, folder, scratch, rng, index, source, width, height, data):
    """One part of the decoded photograph, turned and encoded; its path."""
    w = max(16, int(width * rng.uniform(0.6, 1.0)))
    h = max(16, int(height * rng.uniform(0.6, 1.0)))
    left, top = rng.randrange(width - w + 1), rng.randrange(height - h + 1)
    w, h, stride, rows = cut(width, height, data, left, top, w, h, rng.randrange(4))
    raw = os.path.join(scratch, "%d.raw" % index)
    with open(raw, "wb") as f:
        f.write(rows)
    kind = rng.random()
    extension = ".png" if kind < 0.05 else ".tif" if kind < 0.1 else ".jpg"
    name = "%03d-%s%s" % (index, os.path.splitext(os.path.basename(source))[0], extension)
    target = {"path": os.path.join(folder, name), "quality": rng.randrange(70, 98)}
    if rng.random() < 0.25:
        side = int(max(w, h) * rng.uniform(0.5, 0.9))
        target.update(width=side, height=side)
    call("encode", {"source": {"path": raw, "type": RAW, "pixel": "rgb24", "width": w, "height": h,
                               "stride": stride}, "target": target})
    os.unlink(raw)
    return target["path"]
