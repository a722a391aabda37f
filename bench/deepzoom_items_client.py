"""The client of bench/bench_deepzoom_items.sh: a catalog whose items are
given tile files, and the same item tiles and descriptors laid out as files
for nginx.

  deepzoom_items_client.py setup PORT FOLDER TILE_FILE...   -> prints the catid
  deepzoom_items_client.py files PORT CATID FOLDER WWW COUNT TILES DZI
      writes every tile and descriptor of items 1..COUNT under WWW at the
      paths the service answers them at, checked byte for byte against the
      service, and their paths into the files TILES and DZI
"""

import os
import sys
import zipfile

from deepzoom_client import Server, make_tiled_catalog, open_catalog, tile_path


def setup(port, folder, tile_files):
    server = Server(port)
    make_tiled_catalog(server, folder, tile_files)
    print(open_catalog(server, folder))


def files(port, catid, folder, www, count, tiles_list, dzi_list):
    server = Server(port)
    tiles, documents = [], []

    def lay_out(path, content):
        target = os.path.join(www, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(content)
        assert server.get(path)[0] == content, "the service and the files differ: " + path

    for item_id in range(1, count + 1):
        base = "/catalog/%s/_tile/%d" % (catid, item_id)
        with zipfile.ZipFile(tile_path(folder, item_id)) as archive:
            for name in archive.namelist():
                if name.endswith(".jpg"):
                    lay_out(base + "_files/" + name, archive.read(name))
                    tiles.append(base + "_files/" + name)
        lay_out(base + ".dzi", server.get(base + ".dzi")[0])
        documents.append(base + ".dzi")
    for name, paths in ((tiles_list, tiles), (dzi_list, documents)):
        with open(name, "w") as out:
            out.write("\n".join(paths) + "\n")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "setup":
        setup(int(args[0]), args[1], args[2:])
    elif command == "files":
        files(int(args[0]), args[1], args[2], args[3], int(args[4]), args[5], args[6])
    else:
        raise SystemExit(__doc__)
