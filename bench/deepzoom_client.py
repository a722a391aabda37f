"""The Deep Zoom benchmark's client (bench/bench_deepzoom.sh): makes a catalog
of N tiled items, times the collection documents and tiles cold and from the
cache, and lays out the same item tiles as files for nginx.

  deepzoom_client.py setup PORT FOLDER TILE_FILE COUNT     -> prints the catid
  deepzoom_client.py time PORT FOLDER ROUNDS               -> prints the table
"""

import http.client
import json
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import catalog_e2e as c  # noqa: E402


class Server:
    def __init__(self, port):
        self.port = port

    def get(self, path):
        """(status, body, milliseconds) of one GET on a new connection."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        started = time.perf_counter()
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        elapsed = (time.perf_counter() - started) * 1000
        connection.close()
        assert response.status == 200, (path, response.status)
        return body, elapsed

    def call(self, method, params):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1})
        connection.request("POST", "/rpc", body, {"Content-Type": "application/json-rpc"})
        reply = json.loads(connection.getresponse().read())
        connection.close()
        assert "error" not in reply, reply
        return reply


def open_catalog(server, folder):
    return c.ok(server, "open_catalog", {"path": folder})["catid"]


def setup(port, folder, tile_file, count):
    server = Server(port)
    os.makedirs(folder, exist_ok=True)
    catid = open_catalog(server, folder)
    c.ok(server, "close_catalog", {"catid": catid})
    size = os.path.getsize(tile_file)
    rows = []
    for item_id in range(1, count + 1):
        row = c.default_row(item_id, tile_ext=".tfz", tile_size=size)
        target = os.path.join(folder, "tile", row["folder"], "%d.tfz" % item_id)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(tile_file, target)
        rows.append(row)
    c.insert_rows(os.path.join(folder, "catalog.db"), rows)
    print(open_catalog(server, folder))


def timings(port, folder, rounds):
    """Each round reopens the catalog (a new catid, so nothing is cached),
    asks for the document or tile first (cold), then again (cached)."""
    server = Server(port)
    paths = [("GET all.dzc", "all.dzc"), ("GET all.cxml", "all.cxml"),
             ("GET all_files/0/0_0.jpg (every item)", "all_files/0/0_0.jpg"),
             ("GET all_files/8/0_0.jpg (one item)", "all_files/8/0_0.jpg")]
    cold = {label: [] for label, _ in paths}
    cached = {label: [] for label, _ in paths}
    for _ in range(rounds):
        for label, path in paths:
            catid = open_catalog(server, folder)
            c.ok(server, "close_catalog", {"catid": catid})
            catid = open_catalog(server, folder)
            url = "/catalog/%s/_tile/%s" % (catid, path)
            cold[label].append(server.get(url)[1])
            cached[label].append(statistics.median(server.get(url)[1] for _ in range(5)))
    print("%-40s %12s %12s" % ("", "cold ms", "cached ms"))
    for label, _ in paths:
        print("%-40s %12.1f %12.2f" % (label, statistics.median(cold[label]), statistics.median(cached[label])))


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "setup":
        setup(int(args[0]), args[1], args[2], int(args[3]))
    elif command == "time":
        timings(int(args[0]), args[1], int(args[2]))
    else:
        raise SystemExit(__doc__)
