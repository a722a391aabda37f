"""Helpers of the catalog end-to-end tests: JSON-RPC calls that must succeed
or fail, catalog rows written with the sqlite3 shell, procedures polled to
their end."""

import os
import subprocess
import time

# The media columns in table order, as the catalog's repository writes them.
MEDIA_COLUMNS = (
    "id", "uid", "uri", "folder", "name", "status", "commit_time", "source_volume", "source_path", "source_id",
    "source_type", "source_size", "source_ftime", "source_w", "source_h", "metadata_size", "metadata_ext",
    "thumbnail_size", "thumbnail_ext", "thumbnail_w", "thumbnail_h", "thumbnail_pages", "preview_size",
    "preview_ext", "preview_w", "preview_h", "preview_pages", "original_size", "original_ext", "original_w",
    "original_h", "original_pages", "tile_size", "tile_ext", "capture_time", "orientation", "location", "pages",
)


class RpcError(Exception):
    def __init__(self, error):
        super().__init__("%s %s" % (error.get("code"), error.get("message")))
        self.code = error.get("code")
        self.message = error.get("message")


def ok(server, method, params=None):
    """The result of a call that must succeed."""
    reply = server.call(method, params)
    if "error" in reply:
        raise RpcError(reply["error"])
    return reply["result"]


def error(server, method, params=None):
    """(code, message) of a call that must fail."""
    reply = server.call(method, params)
    assert "error" in reply, (method, params, reply)
    return reply["error"]["code"], reply["error"]["message"]


def sqlite(db, sql):
    """Runs SQL with the sqlite3 shell; its standard output."""
    done = subprocess.run(["sqlite3", "-batch", db], input=sql, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (sql[:200], done.stderr)
    return done.stdout


def quote(value):
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


def default_row(item_id, source_path=None, **fields):
    """A media row as a scan would leave it (default layout: folder a to x, name the id)."""
    source_path = source_path or "/photos/IMG_%04d.JPG" % item_id
    row = {
        "id": item_id,
        "uid": "%032X" % (0xC0FFEE0000 + item_id),
        "uri": "file:///" + source_path,
        "folder": chr(ord("a") + (item_id - 1) % 24),
        "name": str(item_id),
        "status": "",
        "source_volume": "",
        "source_path": source_path,
        "source_type": "image/jpeg",
        "source_size": 1000 + item_id,
        "source_w": 640,
        "source_h": 480,
    }
    row.update(fields)
    return row


def insert_rows(db, rows):
    """Inserts media rows in one transaction, columns in the schema's order."""
    statements = ["BEGIN;"]
    for row in rows:
        values = ",".join(quote(row.get(column)) for column in MEDIA_COLUMNS)
        statements.append("INSERT INTO media (%s) VALUES (%s);" % (",".join(MEDIA_COLUMNS), values))
    statements.append("COMMIT;")
    sqlite(db, "\n".join(statements))


def media_ids(db):
    return [int(line) for line in sqlite(db, "SELECT id FROM media ORDER BY id;").split()]


def new_catalog(server, folder, rows=(), **params):
    """Opens a new catalog in folder, closes it, writes the rows into its
    database and opens it again; the second open's result."""
    first = ok(server, "open_catalog", dict(params, path=folder))
    ok(server, "close_catalog", {"catid": first["catid"]})
    if rows:
        insert_rows(os.path.join(folder, "catalog.db"), rows)
    return ok(server, "open_catalog", dict(params, path=folder))


def poll(server, catid, procid, first=0, count=1000, timeout=60):
    """Pages through a procedure until a complete, empty page closes it;
    every row in order."""
    rows = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        page = ok(server, "get_output", {"catid": catid, "procid": procid, "first": first + len(rows),
                                          "count": count})
        rows += page["items"]
        assert page["count"] == len(page["items"])
        if page["complete"] and page["count"] == 0:
            return rows
        if page["count"] == 0:
            time.sleep(0.01)
    raise AssertionError("procedure %s did not end" % procid)
