"""The client of bench/bench_large_answers.sh: a catalog whose items serve
answers above 64 KiB (tiles of a noise photo, source files of set sizes, the
collection documents of 1,000 items), the same bytes laid out as files for
nginx, and the times of one answer asked again and again on one connection.

  large_answers_client.py setup PORT WORK TILE_FILE COLLECTION_TILE_FILE SIZE...
      makes the catalogs, writes under WORK/www every answer at the path the
      service answers it at (checked byte for byte), and into WORK the lists
      big_tiles (the tiles above 64 KiB), file_<SIZE> and cxml / dzc (one path
      each)
  large_answers_client.py repeat PORT PATH COUNT -> the median and p90 in ms of
      COUNT answers asked one after another on one kept connection
"""

import http.client
import os
import statistics
import sys
import time
import zipfile

from deepzoom_client import Server, make_tiled_catalog, open_catalog, tile_path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import catalog_e2e as c  # noqa: E402

PIECE = 64 * 1024
COLLECTION_ITEMS = 1000


def lay_out(server, www, path, listing):
    content = server.get(path)[0]
    target = os.path.join(www, path.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as out:
        out.write(content)
    with open(listing, "a") as out:
        out.write(path + "\n")
    return content


def setup(port, work, tile_file, collection_tile, sizes):
    server = Server(port)
    www = os.path.join(work, "www")

    # The noise photo's tiles, of which those above a piece are asked.
    folder = os.path.join(work, "tiles")
    make_tiled_catalog(server, folder, [tile_file])
    catid = open_catalog(server, folder)
    with zipfile.ZipFile(tile_path(folder, 1)) as archive:
        for info in archive.infolist():
            if info.filename.endswith(".jpg") and info.file_size > PIECE:
                path = "/catalog/%s/_tile/1_files/%s" % (catid, info.filename)
                assert lay_out(server, www, path, os.path.join(work, "big_tiles")) == archive.read(info.filename)

    # Source files of the sizes asked, each an item's source.
    folder = os.path.join(work, "files")
    os.makedirs(folder)
    rows = []
    for item_id, size in enumerate(sizes, 1):
        source = os.path.join(folder, "source_%d.jpg" % size)
        with open(source, "wb") as out:
            out.write(os.urandom(size))
        rows.append(c.default_row(item_id, source_path=source, source_size=size))
    catid = c.new_catalog(server, os.path.join(folder, "catalog"), rows)["catid"]
    for item_id, size in enumerate(sizes, 1):
        path = "/catalog/%s/source/%d.jpg" % (catid, item_id)
        with open(os.path.join(folder, "source_%d.jpg" % size), "rb") as original:
            assert lay_out(server, www, path, os.path.join(work, "file_%d" % size)) == original.read()

    # The collection documents of 1,000 tiled items.
    folder = os.path.join(work, "collection")
    make_tiled_catalog(server, folder, [collection_tile] * COLLECTION_ITEMS, os.link)
    catid = open_catalog(server, folder)
    for document in ("cxml", "dzc"):
        lay_out(server, www, "/catalog/%s/_tile/all.%s" % (catid, document), os.path.join(work, document))


def repeat(port, path, count):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    for _ in range(count):
        started = time.perf_counter()
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        times.append((time.perf_counter() - started) * 1000)
        assert response.status == 200, (path, response.status)
    connection.close()
    times.sort()
    print("%.3f %.3f" % (statistics.median(times), times[int(len(times) * 0.9)]))


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "setup":
        setup(int(args[0]), args[1], args[2], args[3], [int(size) for size in args[4:]])
    elif command == "repeat":
        repeat(int(args[0]), args[1], int(args[2]))
    else:
        raise SystemExit(__doc__)
