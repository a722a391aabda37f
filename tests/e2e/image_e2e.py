"""Image files for the end-to-end tests, made and read without the service:
small PNG, TIFF, BMP and PDF writers, a PNG reader, and JPEG, TIFF and BMP
pixels through djpeg and ImageMagick. Pixels are bytes, row after row, `channels`
bytes per pixel."""

import os
import shutil
import struct
import subprocess
import zlib

CORPUS = os.path.abspath(os.environ.get("ZANDOR_CORPUS_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "data"))
IMAGEMAGICK = shutil.which("convert-im6.q16")


class Picture:
    def __init__(self, width, height, channels, pixels):
        self.width, self.height, self.channels, self.pixels = width, height, channels, bytes(pixels)
        assert len(self.pixels) == width * height * channels, (width, height, channels, len(self.pixels))

    def size(self):
        return self.width, self.height

    def rgb(self):
        """Three channels; alpha dropped."""
        if self.channels == 3:
            return self
        p = self.pixels
        return Picture(self.width, self.height, 3,
                       b"".join(p[i:i + 3] for i in range(0, len(p), self.channels)))


def gradient(width, height, channels=3):
    """A smooth picture with a different ramp per channel."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                out.append(x * 150 // max(1, width - 1) + y * 60 // max(1, height - 1) + c * 20
                           if c < 3 else 60 + x * 190 // max(1, width - 1))
    return Picture(width, height, channels, out)


# --- writers ------------------------------------------------------------------

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bytes(picture):
    color_type = {3: 2, 4: 6}[picture.channels]
    row = picture.width * picture.channels
    raw = b"".join(b"\0" + picture.pixels[y * row:(y + 1) * row] for y in range(picture.height))
    header = struct.pack(">IIBBBBB", picture.width, picture.height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw)) +
            png_chunk(b"IEND", b""))


def tiff_bytes(picture):
    """Uncompressed RGB, one strip, little-endian."""
    assert picture.channels == 3
    entries = [(256, 3, 1, picture.width), (257, 3, 1, picture.height), (258, 3, 3, None), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, 3), (278, 3, 1, picture.height),
               (279, 4, 1, len(picture.pixels)), (284, 3, 1, 1)]
    ifd_offset = 8
    ifd_size = 2 + 12 * len(entries) + 4
    bits_offset = ifd_offset + ifd_size
    data_offset = bits_offset + 6
    out = b"II*\0" + struct.pack("<I", ifd_offset) + struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            value = bits_offset
        elif tag == 273:
            value = data_offset
        if kind == 3 and count == 1:
            out += struct.pack("<HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0) + struct.pack("<HHH", 8, 8, 8)
    return out + picture.pixels


def bmp_bytes(picture, top_down=False):
    """24-bit, bottom-up unless asked otherwise, rows padded to four bytes."""
    assert picture.channels == 3
    row = picture.width * 3
    padded = (row + 3) // 4 * 4
    body = bytearray()
    for y in range(picture.height) if top_down else range(picture.height - 1, -1, -1):
        line = picture.pixels[y * row:(y + 1) * row]
        for x in range(0, row, 3):
            body += line[x + 2:x + 3] + line[x + 1:x + 2] + line[x:x + 1]
        body += b"\0" * (padded - row)
    height = -picture.height if top_down else picture.height
    header = struct.pack("<IiiHHIIiiII", 40, picture.width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return b"BM" + struct.pack("<IHHI", 14 + len(header) + len(body), 0, 0, 14 + len(header)) + header + bytes(body)


def pdf(path, pages):
    """Writes pdf_bytes(pages) to the path."""
    with open(path, "wb") as f:
        f.write(pdf_bytes(pages))


def pdf_bytes(pages, stream_entries=b""):
    """A PDF of pages (width, height, drawing operators) with a correct
    cross-reference table; stream_entries go into each content stream's
    dictionary (a /Filter for operators given encoded)."""
    kids = b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(len(pages)))
    bodies = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(pages))]
    for i, (width, height, content) in enumerate(pages):
        bodies.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R >>"
                      % (width, height, 4 + 2 * i))
        bodies.append(b"<< %s/Length %d >>\nstream\n%s\nendstream" % (stream_entries, len(content), content))
    return pdf_file(bodies)


def pdf_of(page_entries=b"", content=b"0 0 1 rg 0 0 100 100 re f", objects=()):
    """A one-page PDF: the page's extra entries and content, and objects
    numbered from 5 on."""
    return pdf_file([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R " + page_entries + b">>",
                     b"<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content)] + list(objects))


def pdf_file(bodies):
    """The objects, numbered from 1 on, with a correct cross-reference table;
    the first is the catalog."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(bodies, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(bodies) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(bodies) + 1, xref)
    return bytes(out)


def nested_forms(depth):
    """A page that draws a form that draws a form ... depth deep."""
    forms = []
    for number in range(5, 5 + depth):
        last = number == 4 + depth
        content = b"1 0 0 rg 0 0 50 50 re f" if last else b"q /X Do Q"
        resources = b"" if last else b"/Resources << /XObject << /X %d 0 R >> >> " % (number + 1)
        forms.append(b"<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] %s/Length %d >>\nstream\n%s\nendstream"
                     % (resources, len(content), content))
    return pdf_of(b"/Resources << /XObject << /X 5 0 R >> >> ", b"q /X Do Q", forms)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


# --- readers ------------------------------------------------------------------

def read_png(data):
    """8-bit RGB or RGBA, not interlaced: what the service writes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, color_type, _, _, interlace = header
    assert depth == 8 and color_type in (2, 6) and interlace == 0, header
    channels = 3 if color_type == 2 else 4
    raw = zlib.decompress(idat)
    row = width * channels
    out = bytearray()
    previous = bytearray(row)
    pos = 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + row])
        pos += 1 + row
        for i in range(row):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        out += line
        previous = line
    return Picture(width, height, channels, out)


def _read_pnm(data):
    fields, pos = [], 2
    magic = data[:2]
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    width, height, maximum = fields
    assert maximum == 255, maximum
    channels = 3 if magic == b"P6" else 1
    pixels = data[pos + 1:pos + 1 + width * height * channels]
    picture = Picture(width, height, channels, pixels)
    if channels == 1:
        picture = Picture(width, height, 3, bytes(v for v in pixels for _ in range(3)))
    return picture


def read_jpeg(data):
    done = subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True, timeout=120, check=True)
    return _read_pnm(done.stdout)


def cjpeg(picture, quality):
    """The picture as libjpeg's own cjpeg writes it at a quality."""
    ppm = b"P6\n%d %d\n255\n" % (picture.width, picture.height) + picture.rgb().pixels
    return subprocess.run(["cjpeg", "-quality", str(quality)], input=ppm, capture_output=True, timeout=120,
                          check=True).stdout


def jpeg_round_trip(picture, quality):
    """The picture through cjpeg at a quality and back through djpeg."""
    return read_jpeg(cjpeg(picture, quality))


def jpeg_quant_tables(data):
    """The bodies of a JPEG's quantization table segments, in order."""
    tables, pos = [], 2
    while pos + 4 <= len(data) and data[pos] == 0xFF and data[pos + 1] != 0xDA:
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if data[pos + 1] == 0xDB:
            tables.append(data[pos + 4:pos + 2 + length])
        pos += 2 + length
    return tables


def read_with_imagemagick(path):
    """RGB pixels of any file ImageMagick reads (alpha dropped)."""
    if not IMAGEMAGICK:
        raise SystemExit("ImageMagick (convert-im6.q16) is needed to read TIFF and BMP files back")
    done = subprocess.run([IMAGEMAGICK, path + "[0]", "-depth", "8", "-alpha", "off", "ppm:-"],
                          capture_output=True, timeout=120, check=True)
    return _read_pnm(done.stdout)


def read_image(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return read_png(data)
    if data[:3] == b"\xff\xd8\xff":
        return read_jpeg(data)
    return read_with_imagemagick(path)


# --- comparisons --------------------------------------------------------------

def differences(a, b):
    """(mean, largest) absolute difference of two pictures of one shape."""
    assert (a.width, a.height, a.channels) == (b.width, b.height, b.channels), (a.size(), b.size())
    total, largest = 0, 0
    for x, y in zip(a.pixels, b.pixels):
        d = abs(x - y)
        total += d
        largest = max(largest, d)
    return total / max(1, len(a.pixels)), largest


def block_means(picture, factor):
    """The picture reduced by a whole factor, each pixel the rounded mean of its block."""
    w, h, n = picture.width // factor, picture.height // factor, picture.channels
    p, out = picture.pixels, bytearray()
    count = factor * factor
    for by in range(h):
        for bx in range(w):
            for c in range(n):
                total = 0
                for y in range(by * factor, by * factor + factor):
                    base = (y * picture.width + bx * factor) * n + c
                    total += sum(p[base + i * n] for i in range(factor))
                out.append((total + count // 2) // count)
    return Picture(w, h, n, out)
