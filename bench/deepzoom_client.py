"""What the Deep Zoom benchmarks' clients share: requests to a zandor and
catalogs of tiled items."""

import http.client
import json
import os
import shutil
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


def tile_path(folder, item_id):
    """Where the catalog keeps item_id's tile file."""
    return os.path.join(folder, "tile", c.default_row(item_id)["folder"], "%d.tfz" % item_id)


def make_tiled_catalog(server, folder, tile_files, place=shutil.copyfile):
    """A closed catalog of one item (a 640 x 480 source) per tile file, each
    tile file put at its item's place by place(source, target)."""
    os.makedirs(folder, exist_ok=True)
    c.ok(server, "close_catalog", {"catid": open_catalog(server, folder)})
    rows = []
    for item_id, tile_file in enumerate(tile_files, 1):
        rows.append(c.default_row(item_id, tile_ext=".tfz", tile_size=os.path.getsize(tile_file)))
        os.makedirs(os.path.dirname(tile_path(folder, item_id)), exist_ok=True)
        place(tile_file, tile_path(folder, item_id))
    c.insert_rows(os.path.join(folder, "catalog.db"), rows)

