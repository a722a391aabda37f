"""Review of a TIFF, a BMP and a PDF through the real service: each gets its
thumbnail and preview, of the source's proportions and showing its pixels,
served by the item-file URLs. The TIFF and BMP are made by ImageMagick, the
PDF is written here. A scan of BMPs of every shape the reader takes gives
each a tile file of its pixels."""

import io
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import image_e2e as img  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

WORK = tempfile.mkdtemp(prefix="zandor-formats-")
RED = (255, 0, 0)
GREEN = (0, 255, 0)
BLUE = (0, 0, 255)
WHITE = (255, 255, 255)


def server():
    return z.shared_server()


def convert():
    for name in ("convert-im6.q16", "convert"):
        if shutil.which(name):
            return name
    raise AssertionError("ImageMagick's convert is missing (Debian package imagemagick)")


def quarters(path, width, height, *options):
    """Red top left, blue top right, green below, written by ImageMagick."""
    quarter = "%dx%d" % (width // 2, height // 2)
    done = subprocess.run([convert(), "-size", quarter, "(", "xc:red", "xc:blue", "+append", ")",
                           "(", "xc:lime", "xc:lime", "+append", ")", "-append"] + list(options) + [path],
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr


def pixels(data):
    """(width, height, rows of RGB tuples) of an image file's bytes, read by ImageMagick."""
    done = subprocess.run([convert(), "-", "-depth", "8", "ppm:-"], input=data, capture_output=True, timeout=120)
    assert done.returncode == 0 and done.stdout[:2] == b"P6", done.stderr
    magic, width, height, _, body = done.stdout.split(maxsplit=4)
    width, height = int(width), int(height)
    rows = [[tuple(body[3 * (y * width + x):3 * (y * width + x) + 3]) for x in range(width)] for y in range(height)]
    return width, height, rows


def near(got, want):
    return all(abs(a - b) <= 40 for a, b in zip(got, want))


def test_review_makes_thumbnails_and_previews_of_tiff_bmp_and_pdf():
    tree = os.path.join(WORK, "tree")
    os.makedirs(tree)
    quarters(os.path.join(tree, "photo.tif"), 1600, 900, "-compress", "lzw")
    quarters(os.path.join(tree, "scan.bmp"), 1200, 1000, "-type", "truecolor")
    # A US Letter page, red at the bottom left and blue at the top right (PDF
    # counts from the bottom), and a second page that the review does not show.
    img.pdf(os.path.join(tree, "letter.pdf"),
        [(612, 792, b"1 0 0 rg 0 0 306 396 re f 0 0 1 rg 306 396 306 396 re f"), (300, 300, b"")])
    # What each file must show: its size, its page count, and the colour in
    # the middle of each quarter (top left, top right, bottom left, bottom right).
    cases = {
        "photo.tif": ("image/tiff", (1600, 900), 0, (RED, BLUE, GREEN, GREEN)),
        "scan.bmp": ("image/bmp", (1200, 1000), 0, (RED, BLUE, GREEN, GREEN)),
        "letter.pdf": ("application/pdf", (612, 792), 2, (WHITE, BLUE, RED, WHITE)),
    }

    catid = c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "catalog")})["catid"]
    for name, (mime, size, pages, colours) in sorted(cases.items()):
        rows = w.run(server(), "review", {"catid": catid, "source": os.path.join(tree, name), "copyFile": True,
                                          "createThumb": True, "createPreview": True})
        assert len(rows) == 1, (name, rows)
        row = rows[0]
        assert row["status"] == "ok" and row["s_type"] == mime, (name, row)
        assert (row["s_w"], row["s_h"]) == size and row["pages"] == pages, (name, row)
        for kind, box, prefix in (("thumbnail", w.THUMB_SIZE, "t"), ("preview", w.PREVIEW_SIZE, "p")):
            where = (name, kind)
            shown = (row[prefix + "_w"], row[prefix + "_h"])
            assert w.fits(shown, box), (where, shown)
            # Fitted into the box: its longer side fills it, the proportions stay.
            assert max(shown) == min(box, max(size)), (where, shown)
            assert abs(shown[0] / shown[1] - size[0] / size[1]) < 0.02, (where, shown)
            data = w.item_file(server(), catid, kind, row["id"], row[prefix + "_ext"])
            assert len(data) == row[prefix + "_size"], where
            width, height, image = pixels(data)
            assert (width, height) == shown, (where, width, height)
            probes = ((width // 4, height // 4), (width * 3 // 4, height // 4), (width // 4, height * 3 // 4),
                      (width * 3 // 4, height * 3 // 4))
            for (x, y), colour in zip(probes, colours):
                assert near(image[y][x], colour), (where, x, y, image[y][x], colour)
        with open(os.path.join(tree, name), "rb") as f:
            assert w.item_file(server(), catid, "original", row["id"], row["o_ext"]) == f.read(), name
    c.ok(server(), "close_catalog", {"catid": catid})


def mean_difference(a, b):
    """Mean absolute difference of two equal-sized pictures' channels."""
    total = count = 0
    for row_a, row_b in zip(a, b):
        for p, q in zip(row_a, row_b):
            total += sum(abs(x - y) for x, y in zip(p, q))
            count += 3
    return total / count


def test_scan_makes_tile_files_of_bmps_of_every_shape():
    tree = os.path.join(WORK, "bmp")
    w.copy_tree(os.path.join(img.CORPUS, "bmp"), tree)
    # ImageMagick writes no top-down BMP.
    img.write(os.path.join(tree, "top-down-131x67.bmp"), img.bmp_bytes(img.gradient(131, 67), top_down=True))
    names = sorted(os.listdir(tree))
    assert len(names) >= 10, names

    catid = c.ok(server(), "open_catalog", {"path": os.path.join(WORK, "bmp-catalog")})["catid"]
    rows = w.run(server(), "scan", {"catid": catid, "source": tree, "createThumb": True, "createTile": True})
    assert sorted(os.path.basename(r["s_path"]) for r in rows) == names
    for row in rows:
        name = os.path.basename(row["s_path"])
        assert row["status"] == "ok" and row["s_type"] == "image/bmp" and row["z_ext"] == ".tfz", (name, row)
        size = (row["s_w"], row["s_h"])
        tiles = w.item_file(server(), catid, "tile", row["id"], ".tfz")
        levels = w.check_tile_file(tiles, *size)
        # The full-size level is one tile: the picture itself, as ImageMagick reads the file.
        tile = zipfile.ZipFile(io.BytesIO(tiles)).read("%d/0_0.jpg" % (levels - 1))
        width, height, shown = pixels(tile)
        assert (width, height) == size, (name, width, height)
        if name.startswith("argb32"):
            continue  # its colours depend on how alpha is flattened
        with open(os.path.join(tree, name), "rb") as f:
            _, _, source = pixels(f.read())
        # JPEG at 96 differs by 1 to 8 on average (most on the dithered 16 colours);
        # red and blue swapped, or rows flipped, by over 50.
        assert mean_difference(shown, source) < 12, (name, mean_difference(shown, source))
    c.ok(server(), "close_catalog", {"catid": catid})


if __name__ == "__main__":
    try:
        z.main(globals())
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
