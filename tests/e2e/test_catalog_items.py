"""Items of a catalog over JSON-RPC and by URL: selections, pages of item and
statistics rows, removal (stored), and the item files handler. The items are
rows written into catalog.db with the sqlite3 shell before the catalog is
opened again, so the service reads them through its repository."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import zandor_e2e as z  # noqa: E402


BAD_CAST = "bad lexical cast: source type value could not be interpreted as target"


def server():
    return z.shared_server()


def catalog_of(count, **params):
    folder = tempfile.mkdtemp(prefix="items-", dir=server().root)
    result = c.new_catalog(server(), folder, [c.default_row(i) for i in range(1, count + 1)], **params)
    return result["catid"], folder


def ids(page):
    return [row["id"] for row in page["items"]]


def selection(catid, first=0, count=1000, filter="?"):
    return c.ok(server(), "get_selection", {"catid": catid, "first": first, "count": count, "filter": filter})


def test_set_selection_counts_the_items_its_ranges_find():
    s = server()
    catid, _ = catalog_of(10)
    cases = [
        ("1-1000", 10, list(range(1, 11))),
        ("3,1", 2, [3, 1]),                     # range order
        ("5-3,4", 3, [3, 4, 5]),                # each item once
        ("1-4294967295,1", 10, list(range(1, 11))),  # no 32-bit wrap of the total
        ("4294967295", 0, []),
        ("0", 0, []),
        (",,", 0, []),
        ("", 0, []),
        (7, 1, [7]),                            # a number is read as its text
    ]
    for text, count, expected in cases:
        assert c.ok(s, "set_selection", {"catid": catid, "range": text}) == {"catid": catid, "count": count}, text
        assert ids(selection(catid)) == expected, text
    c.ok(s, "set_selection", {"catid": catid, "range": "2-3"})
    assert c.error(s, "set_selection", {"catid": catid, "range": "1a"}) == (-32500, BAD_CAST)
    assert c.error(s, "set_selection", {"catid": catid, "range": "4294967296"}) == (-32500, BAD_CAST)
    assert ids(selection(catid)) == [2, 3], "a range that does not parse leaves the selection"
    assert c.error(s, "set_selection", {"catid": catid}) == (-32602, "invalid argument:range")
    assert c.error(s, "set_selection", {"catid": "0" + catid, "range": "1"}) == (-32602, "invalid argument:catid")


def test_get_selection_pages_all_items_or_the_selection():
    s = server()
    catid, _ = catalog_of(10)
    c.ok(s, "set_selection", {"catid": catid, "range": "2-6"})
    cases = [
        # first, count, filter, ids
        (0, 3, "*", [1, 2, 3]),
        (8, 5, "*abc", [9, 10]),
        (2.7, 2, "*", [3, 4]),          # reals are truncated
        (10, 5, "*", []),               # first at the end
        (0, 0, "*", []),
        (2147483647, 2147483647, "*", []),  # first + count beyond 32 bits
        (1, 2147483647, "?", [3, 4, 5, 6]),
        (0, 10, "x", []),
    ]
    for first, count, filter, expected in cases:
        page = selection(catid, first, count, filter)
        assert ids(page) == expected, (first, count, filter, page)
        assert page["type"] == "media" and page["count"] == len(expected) and page["available"] == 10, page
    for params, message in [
        ({"first": -1, "count": 1, "filter": "*"}, "invalid argument:first"),
        ({"first": "0", "count": 1, "filter": "*"}, "invalid argument:first"),
        ({"first": 0, "count": -1, "filter": "*"}, "invalid argument:count"),
        ({"first": -1, "count": -1, "filter": "*"}, "invalid argument:first"),
        ({"first": 0, "count": 1}, "invalid argument:filter"),
        ({"first": 0, "count": 1, "filter": ""}, "invalid argument:filter"),
    ]:
        assert c.error(s, "get_selection", dict(params, catid=catid)) == (-32602, message), params


def test_item_rows_show_the_stored_columns():
    s = server()
    folder = tempfile.mkdtemp(prefix="rows-", dir=s.root)
    rows = [
        c.default_row(1, source_ftime="2024-01-31T23:59:59", capture_time="2023-06-01T12:00:00.250000",
                      thumbnail_ext=".jpg", thumbnail_size=999, thumbnail_w=160, thumbnail_h=120, orientation=6,
                      location="52.1,4.3", status="done"),
        c.default_row(2, uri="wpd://usb-1-2-3/DCIM/2.jpg", source_id="o2", source_volume="usb-1-2-3"),
        c.default_row(3, uri="", source_type=None, source_size=None),
    ]
    catid = c.new_catalog(s, folder, rows)["catid"]
    items = selection(catid, filter="*")["items"]
    assert all(len(row) == 37 and "uri" not in row for row in items), items[0].keys()
    first, device, bare = items
    assert first["s_sch"] == "file:" and first["s_time"] == "2024-01-31T23:59:59"
    assert first["capture"] == "2023-06-01T12:00:00.250000"
    assert (first["t_ext"], first["t_size"], first["t_w"], first["orient"], first["loc"], first["status"]) == \
        (".jpg", 999, 160, 6, "52.1,4.3", "done")
    assert (first["folder"], first["name"], first["s_path"], first["s_type"]) == \
        ("a", "1", "/photos/IMG_0001.JPG", "image/jpeg")
    assert (device["s_sch"], device["s_id"], device["s_vol"]) == ("wpd:", "o2", "usb-1-2-3")
    assert bare["s_sch"] == "" and bare["s_time"] is None and bare["capture"] is None and bare["s_size"] == 0


def test_get_stats_pages_statistics_rows():
    s = server()
    catid, _ = catalog_of(50)
    page = c.ok(s, "get_stats", {"catid": catid, "first": 40, "count": 20})
    assert page["type"] == "stats" and page["count"] == 10 and page["available"] == 10, page
    assert ids(page) == list(range(41, 51))
    row = page["items"][0]
    assert set(row) == {"id", "uid", "scan_t", "import_t", "meta_t", "thumb_t", "copy_t", "decode_t", "preview_t",
                        "proc_t"}
    assert row["uid"] == "%032X" % (0xC0FFEE0000 + 41) and row["scan_t"] == 0
    assert c.ok(s, "get_stats", {"catid": catid, "first": 50, "count": 5})["count"] == 0
    assert c.error(s, "get_stats", {"catid": catid, "count": 5}) == (-32602, "invalid argument:first")


def test_remove_items_is_stored_and_ranges_reach_past_the_count():
    s = server()
    catid, folder = catalog_of(10)
    db = os.path.join(folder, "catalog.db")
    c.ok(s, "set_selection", {"catid": catid, "range": "1-10"})
    assert c.ok(s, "remove_items", {"catid": catid, "range": "0"})["count"] == 0
    assert c.ok(s, "remove_items", {"catid": catid, "range": "11-20"})["count"] == 0
    assert c.ok(s, "remove_items", {"catid": catid, "range": ""})["count"] == 0
    assert len(ids(selection(catid))) == 10, "nothing removed: the selection stays"

    assert c.ok(s, "remove_items", {"catid": catid, "range": "3-5"}) == {"catid": catid, "count": 3}
    assert ids(selection(catid)) == [], "a removal drops the selection"
    # Only 7 items remain, yet 1-5 still reaches ids 1 and 2, and 9-4294967295 the last two.
    assert c.ok(s, "remove_items", {"catid": catid, "range": "1-5"})["count"] == 2
    assert c.ok(s, "remove_items", {"catid": catid, "range": "9-4294967295,9"})["count"] == 2
    assert ids(selection(catid, filter="*")) == [6, 7, 8]
    assert c.media_ids(db) == [6, 7, 8], "the rows are gone from the database at once"
    assert c.error(s, "remove_items", {"catid": catid, "range": "x"}) == (-32500, BAD_CAST)
    assert c.error(s, "remove_items", {"catid": catid}) == (-32602, "invalid argument:range")

    c.ok(s, "close_catalog", {"catid": catid})
    reopened = c.ok(s, "open_catalog", {"path": folder})["catid"]
    assert ids(selection(reopened, filter="*")) == [6, 7, 8], "removed items do not come back"


def test_a_refused_removal_changes_nothing_and_later_ones_go_on():
    s = server()
    catid, folder = catalog_of(3)
    db = os.path.join(folder, "catalog.db")
    c.sqlite(db, "ALTER TABLE media RENAME TO media_away;")
    code, message = c.error(s, "remove_items", {"catid": catid, "range": "1"})
    # The cataloging library's error, rendered with SQLite's own text.
    assert (code, message) == (-32500, "sql step failed sql:no such table: media"), message
    assert ids(selection(catid, filter="*")) == [1, 2, 3]
    c.sqlite(db, "ALTER TABLE media_away RENAME TO media;")
    assert c.ok(s, "remove_items", {"catid": catid, "range": "1"})["count"] == 1
    assert c.media_ids(db) == [2, 3]


def test_remove_items_with_delete_files_deletes_derived_files_only():
    s = server()
    folder = tempfile.mkdtemp(prefix="delete-", dir=s.root)
    source = os.path.join(folder, "IMG_0001.JPG")
    with open(source, "wb") as f:
        f.write(b"the user's photo")
    rows = [c.default_row(i, source_path=source, thumbnail_ext=".jpg", thumbnail_w=16, thumbnail_h=16)
            for i in (1, 2)]
    catid = c.new_catalog(s, folder, rows)["catid"]
    thumbs = [os.path.join(folder, "thumbnail", letter, "%d.jpg" % i) for i, letter in ((1, "a"), (2, "b"))]
    for path in thumbs:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").close()
    assert c.ok(s, "remove_items", {"catid": catid, "range": "1", "deleteFiles": True})["count"] == 1
    assert c.ok(s, "remove_items", {"catid": catid, "range": "2", "deleteFiles": False})["count"] == 1
    assert not os.path.exists(thumbs[0]) and os.path.exists(thumbs[1])
    assert os.path.exists(source), "the source is never deleted"


def fetch(path, method="GET", extra=""):
    s = server()
    return s.request(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n%s\r\n"
                      % (method, path, s.port, extra)).encode())


def put_file(folder, relative, data):
    path = os.path.join(folder, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def test_item_files_are_served_by_url():
    s = server()
    folder = tempfile.mkdtemp(prefix="files-", dir=s.root)
    source = os.path.join(folder, "IMG_0001.JPG")
    rows = [c.default_row(1, source_path=source), c.default_row(2, source_type="image/png")]
    catid = c.new_catalog(s, folder, rows)["catid"]
    files = {
        "thumbnail/a/1.jpg": b"\xff\xd8 thumbnail",
        "preview/a/1.png": b"\x89PNG preview",
        "original/a/1.tif": b"II* original",
        "metadata/a/1.xmp": b"<x:xmpmeta/>",
        "tile/a/1.tfz": b"PK tiles",
    }
    for relative, data in files.items():
        put_file(folder, relative, data)
    put_file(folder, "IMG_0001.JPG", b"\xff\xd8 the source")
    base = "/catalog/%s/" % catid
    served = [
        ("thumbnail/1.jpg", "image/jpeg", files["thumbnail/a/1.jpg"]),
        ("Thumbnail/1.JPG", "image/jpeg", files["thumbnail/a/1.jpg"]),
        ("preview/1.png", "image/png", files["preview/a/1.png"]),
        ("original/1.tif", "image/tiff", files["original/a/1.tif"]),
        ("metadata/1.xmp", "application/rdf+xml", files["metadata/a/1.xmp"]),
        ("source/1.jpg", "image/jpeg", b"\xff\xd8 the source"),
    ]
    for path, content_type, body in served:
        response = fetch(base + path)
        assert response.status == 200, (path, response)
        assert response.header("content-type") == content_type and response.body == body, (path, response)
    # A page of the browser application reads them across origins.
    origin = z.own_origin()
    response = fetch(base + "thumbnail/1.jpg", extra="Origin: %s\r\n" % origin)
    assert response.header("access-control-allow-origin") == origin, response
    assert response.header("access-control-allow-credentials") == "true", response
    tile = fetch(base + "tile/1.tfz")
    assert tile.status == 200 and tile.body == b"PK tiles" and tile.header("content-type").endswith("+zip"), tile
    missing = [
        "thumbnail/2.jpg",                 # no such file
        "thumbnail/3.jpg",                 # no such item
        "preview/1.jpg",                   # the item's preview is a PNG
        "original/1.jpeg",                 # not an extension of the type table
        "metadata/1.json",
        "render/1.jpg",                    # nothing optimized for the item
        "source/1.png",                    # not the type the source was recorded with
        "source/2.jpg",
        "stamp/1.jpg",                     # a folder of the legacy layout only
        "unknown/1.jpg",
    ]
    for path in missing:
        assert fetch(base + path).status == 404, path
    for path in ("/catalog/12345678/thumbnail/1.jpg", "/catalog/999/thumbnail/1.jpg", base + "_tile/1.jpg",
                 base + "thumbnail/12345678.jpg", base + "thumbnail/1.abcdefghi"):
        assert fetch(path).status == 404, path
    assert fetch(base + "thumbnail/1.jpg", "POST", "Content-Length: 0\r\n").status == 405
    # HEAD is answered as GET, without the body
    with server().connect() as raw:
        raw.sendall(("HEAD %sthumbnail/1.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                     % base).encode())
        reader = z.Reader(raw)
        head = reader.response(body=False)
        assert head.status == 200 and head.header("content-type") == "image/jpeg", head
        assert head.header("content-length") == str(len(files["thumbnail/a/1.jpg"])), head
        assert reader.closed(), "no body after the head"

    # Closed: 404, also while the engine is paused (and it stays paused).
    c.ok(s, "pause", {"pause": True})
    c.ok(s, "close_catalog", {"catid": catid})
    assert fetch(base + "thumbnail/1.jpg").status == 404
    c.ok(s, "pause", {"pause": False})


def test_layouts_place_and_serve_item_files_by_their_own_names():
    s = server()
    cases = [
        # layout parameter, where item 1's thumbnail lies, a kind word that is not the layout's
        ("legacy", "stamp/ztq00000001.jpg", "thumbnail"),
        ("flat", "thumbnail/ZTQ00001.jpg", "stamp"),
        ("Flat", "thumbnail/a/1.jpg", "stamp"),  # names compare case-sensitively
        ("", "thumbnail/a/1.jpg", "stamp"),
    ]
    for layout, relative, foreign in cases:
        folder = tempfile.mkdtemp(prefix="layout-", dir=s.root)
        catid = c.new_catalog(s, folder, [c.default_row(1, folder="", name="")], layout=layout)["catid"]
        put_file(folder, relative, b"thumbnail of " + layout.encode())
        kind = relative.split("/")[0]
        response = fetch("/catalog/%s/%s/1.jpg" % (catid, kind))
        assert response.status == 200 and response.body == b"thumbnail of " + layout.encode(), (layout, response)
        assert fetch("/catalog/%s/%s/1.jpg" % (catid, foreign)).status == 404, layout


if __name__ == "__main__":
    z.main(globals())
