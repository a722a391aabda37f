"""Directory listings as procedures over JSON-RPC: "dir" with its filters,
depth and hidden names, pages through "get_output", and the procedure's end
by autoclose, "close_proc" and "cancel_proc"."""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import zandor_e2e as z  # noqa: E402

CATALOG = None
TREE = None
BIG = None

BAD_CAST = "bad lexical cast: source type value could not be interpreted as target"


def server():
    return z.shared_server()


def catalog():
    global CATALOG
    if CATALOG is None:
        CATALOG = c.ok(server(), "open_catalog", {"path": tempfile.mkdtemp(prefix="cat-", dir=server().root)})["catid"]
    return CATALOG


def touch(path, size=0, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"x" * size)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def tree():
    """A folder with files, sub-folders, hidden names, a FIFO and links."""
    global TREE
    if TREE is None:
        root = os.path.realpath(tempfile.mkdtemp(prefix="tree-", dir=server().root))
        touch(os.path.join(root, "a.jpg"), 1, mtime=1700000000)
        touch(os.path.join(root, "B.JPG"), 2)
        touch(os.path.join(root, "c.png"), 3)
        touch(os.path.join(root, ".hidden.jpg"), 4)
        touch(os.path.join(root, "Sub1", "x.jpg"), 5)
        touch(os.path.join(root, "Sub1", "Deeper", "y.jpg"), 6)
        touch(os.path.join(root, "sub2", "z.JPG"), 7)
        touch(os.path.join(root, ".hid", "h.jpg"), 8)
        os.mkfifo(os.path.join(root, "pipe.jpg"))
        os.symlink(os.path.join(root, "a.jpg"), os.path.join(root, "link.jpg"))
        os.symlink(os.path.join(root, "Sub1"), os.path.join(root, "linkdir"))
        os.utime(root, (1700000100, 1700000100))
        TREE = root
    return TREE


def big_folder():
    """20,000 empty files: a listing that runs for a while."""
    global BIG
    if BIG is None:
        BIG = tempfile.mkdtemp(prefix="big-", dir=server().root)
        for i in range(20000):
            open(os.path.join(BIG, "f%05d.jpg" % i), "wb").close()
    return BIG


def start(source, **params):
    result = c.ok(server(), "dir", dict(params, catid=catalog(), source=source))
    assert result["catid"] == catalog() and result["procid"], result
    return result["procid"]


def listing(source, page=1000, **params):
    return c.poll(server(), catalog(), start(source, **params), count=page)


def output(procid, first=0, count=100):
    return c.ok(server(), "get_output", {"catid": catalog(), "procid": procid, "first": first, "count": count})


def not_found(procid):
    return {"catid": catalog(), "procid": procid, "complete": True, "cancelled": False, "vel": 0, "available": 0,
            "type": "", "count": 0, "items": []}


def test_filters_depth_and_hidden_names_pick_the_entries():
    root = tree()
    cases = [
        # parameters, the entries after the root (relative paths; folders end with "/")
        ({}, []),
        ({"fileFilter": ".*"}, [".hidden.jpg", "B.JPG", "a.jpg", "c.png", "link.jpg"]),
        ({"fileFilter": r".*\.jpg"}, [".hidden.jpg", "B.JPG", "a.jpg", "link.jpg"]),
        ({"fileFilter": r".*\.jpg", "omitHidden": True}, ["B.JPG", "a.jpg", "link.jpg"]),
        ({"fileFilter": "a"}, []),  # the whole name must match
        ({"folderFilter": "sub.*"}, ["Sub1/", "sub2/"]),
        ({"folderFilter": ".*", "omitHidden": 1, "depth": 1}, ["Sub1/", "sub2/"]),
        ({"folderFilter": ".*", "fileFilter": r".*\.JPG", "omitHidden": True, "depth": 2},
         ["B.JPG", "Sub1/", "Sub1/Deeper/", "Sub1/x.jpg", "a.jpg", "link.jpg", "sub2/", "sub2/z.JPG"]),
        ({"folderFilter": ".*", "fileFilter": ".*", "depth": "3"},
         [".hid/", ".hid/h.jpg", ".hidden.jpg", "B.JPG", "Sub1/", "Sub1/Deeper/", "Sub1/Deeper/y.jpg", "Sub1/x.jpg",
          "a.jpg", "c.png", "link.jpg", "sub2/", "sub2/z.JPG"]),
    ]
    for params, expected in cases:
        rows = listing(root, **params)
        assert rows[0] == {"id": 0, "parent": 0, "vol": rows[0]["vol"], "folder": root, "name": "", "size": 0,
                           "modified": "2023-11-14T22:15:00"}, rows[0]
        seen = []
        for index, row in enumerate(rows[1:], start=1):
            assert row["id"] == index and row["parent"] == 0, row
            relative = os.path.relpath(row["folder"], root)
            seen.append(relative if row["name"] else relative + "/")
            assert row["name"] in ("", os.path.basename(row["folder"])), row
        assert seen == expected, (params, seen)
    a = [row for row in listing(root, fileFilter="a.jpg") if row["name"] == "a.jpg"][0]
    assert (a["size"], a["modified"]) == (1, "2023-11-14T22:13:20"), a


def test_pages_follow_first_and_count():
    root = tree()
    everything = listing(root, folderFilter=".*", fileFilter=".*", depth=3)
    assert listing(root, page=3, folderFilter=".*", fileFilter=".*", depth=3) == everything
    procid = start(root, folderFilter=".*", fileFilter=".*", depth=3)
    deadline = time.monotonic() + 30
    while not output(procid, 0, 1)["complete"]:  # a page that holds an entry never closes it
        assert time.monotonic() < deadline
        time.sleep(0.01)
    # The procedure has ended; pages that hold entries leave it open.
    page = output(procid, 5, 4)
    assert page["items"] == everything[5:9] and page["available"] == len(everything) and page["type"] == "dir"
    assert page["complete"] is True and page["cancelled"] is False and isinstance(page["vel"], float), page
    assert output(procid, len(everything) - 2, 2147483647)["items"] == everything[-2:], "no overflow of first + count"
    # Count 0 closes a finished procedure even with entries unread.
    assert output(procid, 0, 0)["count"] == 0
    assert output(procid) == not_found(procid)
    assert "autoclose dir(%s)" % procid in server().log_text()


def test_get_output_checks_its_parameters():
    s = server()
    procid = start(tree(), fileFilter=".*")
    for params, message in [
        ({"procid": procid, "first": -1, "count": 1}, "invalid argument:first"),
        ({"procid": procid, "count": 1}, "invalid argument:first"),
        ({"procid": procid, "first": 0, "count": "1"}, "invalid argument:count"),
        ({"procid": procid, "first": 0}, "invalid argument:count"),
        ({"first": 0, "count": 1}, "invalid argument:procid"),
        ({"procid": "", "first": 0, "count": 1}, "invalid argument:procid"),
    ]:
        assert c.error(s, "get_output", dict(params, catid=catalog())) == (-32602, message), params
    assert c.error(s, "get_output", {"catid": "999", "procid": procid}) == (-32602, "invalid argument:catid")
    # A procedure the catalog does not know: first and count are not looked at.
    assert c.ok(s, "get_output", {"catid": catalog(), "procid": 9999, "first": -1}) == not_found("9999")
    c.poll(s, catalog(), procid)


def test_dir_refuses_bad_sources_and_numbers():
    s = server()
    plain = os.path.join(tree(), "a.jpg")
    cases = [
        ({}, -32602, "invalid argument:source"),
        ({"source": ""}, -32602, "invalid argument:source"),
        ({"source": "/no/such/folder"}, -32602, "invalid argument:source path does not exists"),
        ({"source": plain}, -32602, "invalid argument:source path is not a directory"),
        ({"source": "relative"}, -32602, "invalid argument:path must be absolute"),
        ({"source": tree(), "depth": "1.5"}, -32500, BAD_CAST),
        ({"source": tree(), "priority": "12x"}, -32500, BAD_CAST),
    ]
    for params, code, message in cases:
        assert c.error(s, "dir", dict(params, catid=catalog())) == (code, message), params
    assert c.error(s, "dir", {"catid": "999", "source": tree()}) == (-32602, "invalid argument:catid")
    # Priority names and numbers are accepted; an unknown name keeps the default.
    for priority in ("high", "Lowest", 7, "bogus"):
        c.poll(s, catalog(), start(tree(), priority=priority))


def test_a_listing_whose_start_fails_can_still_be_closed():
    s = server()
    folder = tempfile.mkdtemp(prefix="failed-", dir=s.root)
    catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
    code, message = c.error(s, "dir", {"catid": catid, "source": tree(), "fileFilter": "("})
    assert code == -32500 and "regular expression" in message, message
    # It got the catalog's first procid; it never ran, so it closes at once.
    started = time.monotonic()
    assert c.ok(s, "close_proc", {"catid": catid, "procid": "1"}) == {"catid": catid, "procid": "1"}
    assert time.monotonic() - started < 2
    assert c.ok(s, "get_output", {"catid": catid, "procid": "1", "first": 0, "count": 1})["type"] == ""
    # Another one, left to the catalog's close: no wait, no pending activity.
    c.error(s, "dir", {"catid": catid, "source": tree(), "folderFilter": "[", "depth": 1})
    started = time.monotonic()
    c.ok(s, "close_catalog", {"catid": catid})
    assert time.monotonic() - started < 2
    assert "closing a catalog with pending activity" not in s.log_text()


def test_close_proc_waits_for_the_end_then_closes():
    s = server()
    procid = start(big_folder(), fileFilter=".*")
    assert c.ok(s, "close_proc", {"catid": catalog(), "procid": procid}) == {"catid": catalog(), "procid": procid}
    assert output(procid) == not_found(procid)
    assert "close: dir" in s.log_text()
    # Unknown procids are answered the same way, without a log line.
    before = (s.log_text().count("close: "), s.log_text().count("cancel: "))
    for method in ("close_proc", "cancel_proc"):
        assert c.ok(s, method, {"catid": catalog(), "procid": 12345}) == {"catid": catalog(), "procid": "12345"}
        assert c.error(s, method, {"catid": catalog()}) == (-32602, "invalid argument:procid")
        assert c.error(s, method, {"catid": "999", "procid": "1"}) == (-32602, "invalid argument:catid")
    assert (s.log_text().count("close: "), s.log_text().count("cancel: ")) == before


def cancel(procid):
    assert c.ok(server(), "cancel_proc", {"catid": catalog(), "procid": procid}) == \
        {"catid": catalog(), "procid": procid}


def reported_cancelled_once(procid):
    """Polls a cancelled listing: its pages say it runs until it has
    stopped, one page then says it was cancelled, and it is gone after."""
    deadline = time.monotonic() + 60
    while True:
        page = output(procid)
        if page["cancelled"]:
            break
        assert not page["complete"], ("a cancelled listing reports its pages as running until it stops", page)
        assert time.monotonic() < deadline, "the cancelled listing did not stop"
    assert page == {"catid": catalog(), "procid": procid, "complete": True, "cancelled": True, "vel": 0,
                    "available": 0, "type": "", "count": 0, "items": []}, page
    assert output(procid) == not_found(procid)


def test_cancel_proc_stops_the_listing_and_reports_it_once():
    s = server()
    # Cancelled once it has ended: the next page says so all the same.
    procid = start(tree(), fileFilter=".*")
    deadline = time.monotonic() + 30
    while not output(procid, 0, 1)["complete"]:  # a page that holds an entry never closes it
        assert time.monotonic() < deadline
        time.sleep(0.01)
    cancel(procid)
    reported_cancelled_once(procid)
    # Cancelled as it starts, and polled without pause: now and then the walk
    # stops while a page is read, which must not make the page complete.
    for _ in range(500):
        procid = start(big_folder(), fileFilter=".*")
        cancel(procid)
        reported_cancelled_once(procid)
    assert "cancel: dir" in s.log_text()


def test_closing_a_catalog_while_its_listings_run_or_end():
    s = server()
    for round in range(10):
        folder = tempfile.mkdtemp(prefix="race-", dir=s.root)
        catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
        source = big_folder() if round % 2 else tree()
        procid = c.ok(s, "dir", {"catid": catid, "source": source, "fileFilter": ".*"})["procid"]
        started = time.monotonic()
        c.ok(s, "close_catalog", {"catid": catid})
        assert time.monotonic() - started < 10
        assert c.error(s, "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 1}) == \
            (-32602, "invalid argument:catid")
    assert "closing a catalog with pending activity" not in s.log_text()


if __name__ == "__main__":
    z.main(globals())
