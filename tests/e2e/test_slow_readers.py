"""Answers that wait for clients that do not read them: many connections
that ask for large tiles or files, or for large replies, and never read.
What the service holds for them stays within a bound, pings are answered
meanwhile, and what they held goes once they close. Memory is measured on
the program built without sanitizers, whose heap is the one users run."""

import glob
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import deepzoom_e2e as d  # noqa: E402
import zandor_e2e as z  # noqa: E402

PLAIN_BIN = z.PLAIN_BIN
MiB = 1 << 20
# How long the readers hold their connections while the service is watched.
HOLD_SECONDS = 8
# The service is killed beyond this much above its start: a guard for the
# machine, far above any bound checked here.
GUARD = 2048 * MiB


def plain_server(*args):
    z.plain_binary()
    return z.Zandor(*args, binary=PLAIN_BIN)


def silent_readers(port, request, count):
    """Connections that each send the request and never read; their receive
    buffers are small, so the service soon waits for them."""
    readers = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            readers.append(s)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", port))
            s.sendall(request)
    except BaseException:
        close_all(readers)
        raise
    return readers


def close_all(readers):
    for s in readers:
        s.close()


def watched_readers(s, request, count):
    """The watch of the service while `count` silent readers hold their
    connections; the readers are closed after it."""
    readers = []
    try:
        with z.Watch(s, ceiling=GUARD) as watch:
            readers = silent_readers(s.port, request, count)
            time.sleep(HOLD_SECONDS)
    finally:
        close_all(readers)
    assert not watch.killed, "killed at %d MiB above the start" % (watch.most_above_idle // MiB)
    assert s.proc.poll() is None, s.stderr_text()[-2000:]
    return watch


def check_pings(watch):
    assert watch.waits and not watch.failed_pings, watch.failed_pings[:5]
    assert watch.slowest_ping < 10.0, watch.slowest_ping


def test_readers_of_large_tiles_and_files_that_do_not_read_stay_within_a_bound():
    with plain_server() as s:
        photo = d.corpus("photos/gps/DSCN0010.jpg")
        catid, trip, items = d.scanned_catalog(s, [photo])
        paths = glob.glob(os.path.join(s.root, "**", "*.tfz"), recursive=True)
        assert len(paths) == 1, paths
        names = d.write_inflating_tile_file(paths[0] + ".new")
        os.replace(paths[0] + ".new", paths[0])
        tiles = "/catalog/%s/_tile/%d_files/" % (catid, items[0]["id"])
        # The item's source file, served as it is, grown to 16 MiB.
        with open(os.path.join(trip, os.path.basename(photo)), "ab") as f:
            f.truncate(16 * MiB)
        source = "/catalog/%s/source/%d.jpg" % (catid, items[0]["id"])
        # Each connection asks for every tile, each of 16 MiB, or for the
        # source file a few times.
        for request, whole in ((b"".join(z.get(tiles + name, s.port) for name in names), tiles + names[-1]),
                               (z.get(source, s.port) * 4, source)):
            watch = watched_readers(s, request, 400)
            check_pings(watch)
            assert watch.most_above_idle <= 512 * MiB, "%s: %d MiB held at the peak" % (
                whole, watch.most_above_idle // MiB)
            # A client that reads gets the answer whole.
            response = s.request(z.get(whole, s.port))
            assert response.status == 200 and len(response.body) == 16 * MiB, (whole, response.status)


def many_files(folder, count):
    """count empty files with names of some 110 bytes."""
    os.mkdir(folder)
    for i in range(count):
        open(os.path.join(folder, "%06d-%s.jpg" % (i, "n" * 100)), "wb").close()


def test_readers_of_large_replies_that_do_not_read_stay_within_a_bound_and_are_let_go_at_close():
    with plain_server() as s:
        folder = os.path.join(s.root, "many")
        many_files(folder, 100000)
        catid = c.ok(s, "open_catalog", {"path": os.path.join(s.root, "catalog")})["catid"]
        procid = c.ok(s, "dir", {"catid": catid, "source": folder, "fileFilter": ".*"})["procid"]
        deadline = time.monotonic() + 120
        # A page that holds an entry leaves the procedure open.
        while not c.ok(s, "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 1})["complete"]:
            assert time.monotonic() < deadline, "the listing did not end"
            time.sleep(0.05)
        # A call of some 130 bytes whose reply takes some 28 MB.
        call = json.dumps({"jsonrpc": "2.0", "method": "get_output", "id": 1,
                           "params": {"catid": catid, "procid": procid, "first": 0, "count": 2147483647}}).encode()
        request = (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(call)) + call
        watch = watched_readers(s, request, 80)
        check_pings(watch)
        assert watch.most_above_idle <= 768 * MiB, "%d MiB held at the peak" % (watch.most_above_idle // MiB)
        # What they held goes once they have closed.
        deadline = time.monotonic() + 30
        while z.status_field(s.proc.pid, "VmRSS") - watch.idle > 256 * MiB and time.monotonic() < deadline:
            time.sleep(0.2)
        held = z.status_field(s.proc.pid, "VmRSS") - watch.idle
        assert held <= 256 * MiB, "%d MiB still held after the readers closed" % (held // MiB)
        # A client that reads gets the reply whole, once the service has
        # seen every reader's close: the page counts more than the whole
        # budget, and fits only while no other share is held.
        deadline = time.monotonic() + 30
        page = json.loads(s.rpc(call).body)["result"]
        while page["count"] < page["available"] and time.monotonic() < deadline:
            time.sleep(0.2)
            page = json.loads(s.rpc(call).body)["result"]
        assert page["count"] == page["available"] == 100001 and len(page["items"]) == 100001, page["count"]


if __name__ == "__main__":
    z.main(globals())
