"""encode: image files and raw pixel rows into JPEG, PNG, TIFF and BMP files,
checked against the files as other programs read them; every refusal; and
targets that a failure leaves as they were."""

import gzip
import os
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_e2e as img  # noqa: E402
import zandor_e2e as z  # noqa: E402

TYPES = {"jpeg": ("image/jpeg", ".jpg"), "png": ("image/png", ".png"), "tiff": ("image/tiff", ".tif"),
         "bmp": ("image/bmp", ".bmp")}
_work = tempfile.TemporaryDirectory(prefix="zandor-encode-")
WORK = _work.name


def server():
    # Files up to 300 megapixels decode, so that the call's own 200-megapixel limit is the one met.
    return z.shared_server("--max_image_area", "300000000")


def encode(source, target):
    return server().call("encode", {"source": source, "target": target})


def encoded(source, target):
    reply = encode(source, target)
    assert "result" in reply, (source, target, reply)
    return reply["result"]


def refused(source, target):
    reply = encode(source, target)
    assert "error" in reply, (source, target, reply)
    assert reply["error"]["code"] == -32500, reply
    return reply["error"]["message"]


def path(name):
    return os.path.join(WORK, name)


def sources():
    """One source per type, with the pixels other programs read from it."""
    photo = os.path.join(img.CORPUS, "photos", "gps", "DSCN0010.jpg")
    if not os.path.exists(photo):
        raise SystemExit("the test photos are missing: %s" % photo)
    picture = img.gradient(80, 60)
    made = {"jpeg": (photo, img.read_image(photo)),
            "png": (img.write(path("source.png"), img.png_bytes(picture)), picture),
            "tiff": (img.write(path("source.tif"), img.tiff_bytes(picture)), picture),
            "bmp": (img.write(path("source.bmp"), img.bmp_bytes(picture)), picture)}
    return made


def check_reply(reply, target_path, mime):
    written = img.read_image(target_path)
    assert reply["path"] == target_path, reply
    assert reply["type"] == mime, reply
    assert reply["length"] == os.path.getsize(target_path), reply
    assert (reply["width"], reply["height"]) == written.size(), (reply, written.size())
    return written


def check_pixels(got, expected, what, jpeg_quality=None):
    """Lossless targets within a level (the mean of a block may round either
    way); JPEG targets about as close as libjpeg's own cjpeg gets at that quality."""
    mean, largest = img.differences(got.rgb(), expected.rgb())
    if jpeg_quality is None:
        assert largest <= 1, (what, mean, largest)
    else:
        reference, _ = img.differences(img.jpeg_round_trip(expected.rgb(), jpeg_quality), expected.rgb())
        assert mean <= reference * 1.25 + 0.5, (what, mean, reference)


def test_every_source_type_into_every_target_type_with_and_without_a_box():
    for source_kind, (source_path, source_pixels) in sources().items():
        for target_kind, (mime, extension) in TYPES.items():
            for box in (None, (40, 30)):
                what = (source_kind, target_kind, box)
                target_path = path("%s-to-%s-%s%s" % (source_kind, target_kind, "box" if box else "same", extension))
                target = {"path": target_path}
                # The type comes from the extension, or from "type" when it is given.
                if box:
                    target.update(type=mime, width=box[0], height=box[1], quality=70)
                reply = encoded({"path": source_path}, target)
                written = check_reply(reply, target_path, mime)
                assert reply["quality"] == (70 if box else 100), reply
                expected = img.block_means(source_pixels, source_pixels.width // box[0]) if box else source_pixels
                assert written.size() == expected.size(), (what, written.size())
                check_pixels(written, expected, what, (70 if box else 100) if target_kind == "jpeg" else None)


def raw_rows(picture, stride):
    row = picture.width * picture.channels
    return b"".join(picture.pixels[y * row:(y + 1) * row] + b"\x5a" * (stride - row) for y in range(picture.height))


def test_raw_rows_plain_and_gzip_into_jpeg_and_png():
    rgb = img.gradient(50, 30, 3)
    rgba = img.gradient(50, 30, 4)
    cmyk = img.gradient(50, 30, 4)
    # What each layout shows: alpha put onto black, ink amounts taken away from white.
    def composite(x, a):
        d = x * a + 128
        return (d + (d >> 8)) >> 8

    def shown(picture, colour):
        p = picture.pixels
        return img.Picture(picture.width, picture.height, 3,
                           bytes(colour(p[i + c], p[i + 3]) for i in range(0, len(p), 4) for c in range(3)))

    expected = {"rgb24": rgb, "rgba32": shown(rgba, composite),
                "cmyk32": shown(cmyk, lambda x, k: (255 - x) * (255 - k) // 255)}
    for pixel, picture, stride in (("rgb24", rgb, 151), ("rgba32", rgba, 200), ("cmyk32", cmyk, 204)):
        rows = raw_rows(picture, stride)
        for packed in (False, True):
            source_path = path("rows-%s%s" % (pixel, ".GZ" if packed else ".raw"))
            # Bytes after the rows, compressed or not, are not read.
            img.write(source_path, gzip.compress(rows + b"beyond") if packed else rows + b"beyond")
            source = {"path": source_path, "type": "application/octet-stream", "pixel": pixel, "width": 50,
                      "height": 30, "stride": stride, "dpi": 300}
            for target_kind in ("png", "jpeg"):
                mime, extension = TYPES[target_kind]
                target_path = path("raw-%s-%d%s" % (pixel, packed, extension))
                reply = encoded(source, {"path": target_path})
                what = (pixel, packed, target_kind)
                written = check_reply(reply, target_path, mime)
                assert reply["dpi"] == 300 and "quality" in reply, (what, reply)
                if pixel == "rgba32" and target_kind == "png":
                    assert reply["pixel"] == "rgba32", reply
                    assert written.pixels == rgba.pixels, what
                    continue
                if target_kind == "jpeg" and pixel == "cmyk32":
                    assert reply["pixel"] == "cmyk32", reply
                    written = img.read_with_imagemagick(target_path)
                check_pixels(written, expected[pixel], what, 100 if target_kind == "jpeg" else None)


def test_refusals_in_the_order_of_the_checks():
    good = sources()["png"][0]
    huge = path("huge.bin")
    with open(huge, "wb") as f:
        f.truncate(838860801)  # one byte over 800 MiB, sparse
    img.write(path("text.txt"), b"just some words, no image")
    img.write(path("picture.gif"), b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")
    img.write(path("rows.raw"), bytes(4 * 4 * 3))
    img.write(path("short.raw"), bytes(4 * 3 * 3 + 11))
    img.write(path("short.gz"), gzip.compress(bytes(4 * 3 * 3 + 11)))
    img.write(path("broken.jpg"), b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\x00" * 40)
    raw = {"type": "application/octet-stream", "pixel": "rgb24", "width": 4, "height": 4, "stride": 12}
    cases = [
        # The target type first, even when the source does not exist.
        # The message names the type asked for: the type, else the path's extension.
        ({"path": path("missing.png")}, {"path": path("out.xyz")}, "Unrecognized target type .xyz"),
        ({"path": good}, {"path": path("out.xyz"), "type": "image/x-none"}, "Unrecognized target type image/x-none"),
        ({"path": good}, {"path": path("out")}, "Unrecognized target type (no type, and no extension in the path)"),
        ({"path": path("missing.png")}, {"path": path("out.png")}, "Cannot access the source file"),
        ({"path": WORK}, {"path": path("out.png")}, "Cannot access the source file"),
        ({}, {"path": path("out.png")}, "Cannot access the source file"),
        ({"path": huge, "type": "image/png"}, {"path": path("out.png")}, "File size exceeds 800 mb"),
        ({"path": path("text.txt")}, {"path": path("out.png")}, "Unrecognized source file type"),
        ({"path": path("picture.gif")}, {"path": path("out.png")}, "Undecodable source file type image/gif"),
        (dict(raw, path=path("rows.raw"), width=20001), {"path": path("out.png")}, "Invalid raw file options"),
        (dict(raw, path=path("rows.raw"), pixel="bgr-ish"), {"path": path("out.png")}, "Invalid raw file options"),
        (dict(raw, path=path("rows.raw"), stride=11), {"path": path("out.png")}, "Invalid raw file options"),
        (dict(raw, path=path("rows.raw"), stride=0), {"path": path("out.png")}, "Invalid raw file options"),
        ({k: v for k, v in dict(raw, path=path("rows.raw")).items() if k != "stride"}, {"path": path("out.png")},
         "Invalid raw file options"),
        # Rows that add up to more than a source file may hold.
        (dict(raw, path=path("rows.raw"), width=20000, height=20000, stride=60000), {"path": path("out.png")},
         "Invalid raw file options"),
        (dict(raw, path=path("short.raw")), {"path": path("out.png")}, "Cannot read source file"),
        (dict(raw, path=path("short.gz")), {"path": path("out.png")}, "Cannot read gzip file"),
        ({"path": path("broken.jpg")}, {"path": path("out.png")}, "Cannot identify source file. "),
        ({"path": good}, {"path": path("no-such-folder/out.png")}, "Cannot create target file"),
    ]
    for source, target, message in cases:
        got = refused(source, target)
        assert got == message or (message.endswith(" ") and got.startswith(message)), (source, target, got)
        assert not os.path.exists(path("out.png")), (source, target)
    leftovers = [name for name in os.listdir(WORK) if name.startswith(".")]
    assert not leftovers, leftovers
    # A relative path is refused before anything is read or written.
    for source, target, member in (({"path": "source.png"}, {"path": path("out.png")}, "source"),
                                   ({"path": good}, {"path": "out.png"}, "target")):
        reply = encode(source, target)
        assert reply["error"] == {"code": -32602, "message": "invalid argument:" + member}, reply
    for params in ([], "x", None):
        reply = server().call("encode", params) if params is not None else server().call("encode")
        assert reply["error"] == {"code": -32602, "message": "invalid argument:params"}, reply


def jpeg_header(width, height):
    """A baseline JPEG that ends right after its frame and scan headers."""
    quant = b"\xff\xdb\x00\x43\x00" + bytes([1] * 64)
    frame = b"\xff\xc0\x00\x0b\x08" + struct.pack(">HH", height, width) + b"\x01\x01\x11\x00"
    table = b"\xff\xc4\x00\x14\x00" + bytes([1] + [0] * 15) + b"\x00"
    scan = b"\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00"
    return b"\xff\xd8" + quant + frame + table + scan


def test_the_area_limit_is_met_before_pixels_are_decoded():
    def claims(name, data):
        source = img.write(path(name), data)
        return refused({"path": source}, {"path": path("claimed.png")})

    assert claims("claims.jpg", jpeg_header(20000, 10001)) == "Source bitmap area exceeds 200 Mp"
    # Exactly 200 megapixels pass that check; these bytes then fail to decode.
    assert claims("claims.jpg", jpeg_header(20000, 10000)).startswith("Cannot decode source file ")
    # Sides whose product is 2^32 + 65536 are not 65536 pixels.
    header = struct.pack(">IIBBBBB", 65536, 65537, 8, 2, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + img.png_chunk(b"IHDR", header) + img.png_chunk(b"IDAT", zlib.compress(b"\0" * 64)) +
           img.png_chunk(b"IEND", b""))
    assert claims("claims.png", png) == "Source bitmap area exceeds 200 Mp"
    assert not os.path.exists(path("claimed.png"))


def test_the_service_area_limit_is_named_when_met():
    """Below the call's own 200 megapixels, the service's --max_image_area is
    the limit an image meets; the answer says which, as an item's status does."""
    limit = 16000000
    rows = path("rows-over-the-limit.raw")
    with open(rows, "wb") as f:
        f.truncate(4000 * 4001)  # gray rows of zeros, sparse
    raw = {"type": "application/octet-stream", "pixel": "gray8", "width": 4000, "stride": 4000, "path": rows}
    named = "Cannot decode source file image area exceeds %d pix" % limit
    with z.Zandor("--max_image_area", str(limit)) as limited:
        def answer(source):
            reply = limited.call("encode", {"source": source, "target": {"path": path("limited.png")}})
            return reply.get("error", {}).get("message")

        assert answer({"path": img.write(path("over.jpg"), jpeg_header(4000, 4001))}) == named
        assert answer(dict(raw, height=4001)) == named
        # An image of exactly the limit is decoded (these rows), or fails for what it is (this header).
        assert answer(dict(raw, height=4000)) is None
        at_limit = answer({"path": img.write(path("at.jpg"), jpeg_header(4000, 4000))})
        assert at_limit.startswith("Cannot decode source file ") and at_limit != named, at_limit


def test_a_failed_encode_leaves_an_existing_target_as_it_was():
    target = img.write(path("precious.jpg"), b"the user's own bytes")
    os.chmod(target, 0o640)
    # 70000 pixels wide decodes, but no JPEG can be that wide.
    wide = img.write(path("wide.png"), img.png_bytes(img.Picture(70000, 1, 3, bytes(70000 * 3))))
    message = refused({"path": wide}, {"path": target})
    assert message.startswith("Cannot save image "), message
    with open(target, "rb") as f:
        assert f.read() == b"the user's own bytes"
    assert [name for name in os.listdir(WORK) if name.startswith(".")] == []
    # A success replaces it whole and keeps its permissions.
    reply = encoded({"path": sources()["png"][0]}, {"path": target, "quality": 29})
    # Encoded at 29, as cjpeg encodes at 29; and told so.
    assert reply["quality"] == 29, reply
    with open(target, "rb") as f:
        assert img.jpeg_quant_tables(f.read()) == img.jpeg_quant_tables(img.cjpeg(img.gradient(8, 8), 29))
    assert reply["length"] == os.path.getsize(target) and os.stat(target).st_mode & 0o777 == 0o640


def test_the_target_type_wins_over_the_extension_and_the_content_over_the_source_type():
    source_path = sources()["jpeg"][0]
    target_path = path("really-a-png.jpg")
    reply = encoded({"path": source_path, "type": "image/png"}, {"path": target_path, "type": "image/png"})
    with open(target_path, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert reply["type"] == "image/png" and reply["pixel"] == "rgb24", reply


if __name__ == "__main__":
    try:
        z.main(globals())
    finally:
        _work.cleanup()
