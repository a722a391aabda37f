"""Allocations of the release program that fail one at a time, and in runs,
at points swept across a round of calls (catalogs, listings, selections,
key-value stores, a thumbnail and a tile), a preloaded library failing them
(tests/failing_alloc): at every point the call is answered (a result, an
error or a 503) or its connection closed, never left silent; the process
neither aborts nor exits; the same call, and at intervals the whole round,
then serve again, and at the end the store closes and opens again and the
stop is clean.

The key-value calls are swept at every allocation they make (runs at every
fourth); the others, whose allocations are many and mostly the catalog's or
the file's own, at some forty points each (runs at ten): those still meet
the accept, the parse, the hand-over to the pool and back, and the answer,
which every call shares, if not each allocation of their own work.
Allocations that leveldb makes inside those calls fail as the others do."""

import json
import mmap
import os
import signal
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import deepzoom_e2e as d  # noqa: E402
import zandor_e2e as z  # noqa: E402

FAILING_ALLOC = os.environ.get("ZANDOR_FAILING_ALLOC", "")
KEY_VALUE_CALLS = {"open_db", "db_put", "db_get", "db_query", "db_batch"}
RUN = 25              # allocations that fail in a run
SAMPLED_POINTS = 40   # single failures in each call that is not a key-value call
SAMPLED_RUNS = 10
ROUND_EVERY = 10      # points between two whole rounds
WAIT = 10.0           # for an answer to one call
SWEEP_BOUND = 420.0   # for the whole sweep, well inside the test's 600 s

# struct control of failing_alloc.c.
FIELDS = ("armed", "first", "failing", "made", "failed", "in_store")


class FailingAlloc:
    """The control file that the preloaded library maps."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "failing_alloc.control")
        with open(self.path, "wb") as f:
            f.write(bytes(8 * len(FIELDS)))
        self._file = open(self.path, "r+b")
        self._map = mmap.mmap(self._file.fileno(), 8 * len(FIELDS))

    def environment(self):
        assert FAILING_ALLOC and os.path.isfile(FAILING_ALLOC), "ZANDOR_FAILING_ALLOC names no library"
        return {"LD_PRELOAD": FAILING_ALLOC, "ZANDOR_FAILING_ALLOC_CONTROL": self.path}

    def _set(self, name, value):
        struct.pack_into("=Q", self._map, 8 * FIELDS.index(name), value)

    def get(self, name):
        return struct.unpack_from("=Q", self._map, 8 * FIELDS.index(name))[0]

    def arm(self, first=0, failing=1):
        """From now, `failing` allocations fail from the first-th (0 counts only)."""
        self._set("armed", 0)
        for name in ("made", "failed", "in_store"):
            self._set(name, 0)
        self._set("first", first)
        self._set("failing", failing)
        self._set("armed", 1)

    def disarm(self):
        self._set("armed", 0)

    def close(self):
        self._map.close()
        self._file.close()


def exchange(port, raw):
    """How a request on a connection of its own ended within WAIT:
    ("answered", status, body), ("closed", None, b"") or ("silent", None,
    what came)."""
    deadline = time.monotonic() + WAIT
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    except OSError as e:
        return "silent", None, repr(e).encode()
    with s:
        try:
            s.sendall(raw)
        except OSError:
            pass  # answered before the whole request was read
        data = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return "silent", None, data
            s.settimeout(left)
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return "silent", None, data
            except OSError:
                chunk = b""
            if not chunk:
                break
            data += chunk
            head, end, body = data.partition(b"\r\n\r\n")
            if end and len(body) >= content_length(head):
                break
    if not data:
        return "closed", None, b""
    # An answer cut short is an answer: its client learns of the failure.
    status = data.split(b" ", 2)[1] if data.startswith(b"HTTP/1.1 ") else b"0"
    return "answered", int(status), data.partition(b"\r\n\r\n")[2]


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return 0


def rpc(port, method, params):
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
    return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json-rpc\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (port, len(body), body))


def result_of(outcome):
    """The result of an answered call; None for anything else."""
    kind, status, body = outcome
    if kind != "answered" or status != 200:
        return None
    try:
        return json.loads(body).get("result")
    except ValueError:
        return None


class Round:
    """The round of calls on one service: a catalog with one photo scanned
    with its thumbnail and tile, and a store whose records are in a table.
    open_catalog and open_db open folders of their own, which are closed
    again after each, as the listings of dir are."""

    def __init__(self, s):
        self.s = s
        port = s.port
        catid, trip, items = d.scanned_catalog(s, [d.corpus("photos/gps/DSCN0010.jpg")], createThumb=True)
        self.catid = catid
        item = items[0]["id"]
        store = os.path.join(s.root, "store")
        dbid = c.ok(s, "open_db", {"path": store})["dbid"]
        for i in range(20):
            c.ok(s, "db_put", {"dbid": dbid, "key": "k%02d" % i, "value": "v" * 100})
        # Opened again, the store reads its records from a table.
        c.ok(s, "close_db", {"dbid": dbid})
        self.store = store
        self.dbid = dbid = c.ok(s, "open_db", {"path": store})["dbid"]
        batch = [{"type": "put", "key": "b1", "value": "x"}, {"type": "del", "key": "b2"}]
        self.calls = {
            "open_catalog": rpc(port, "open_catalog", {"path": os.path.join(s.root, "other-catalog")}),
            "dir": rpc(port, "dir", {"catid": catid, "source": trip, "depth": 1, "folderFilter": ".*",
                                     "fileFilter": ".*"}),
            "get_selection": rpc(port, "get_selection", {"catid": catid, "first": 0, "count": 10, "filter": "*"}),
            "open_db": rpc(port, "open_db", {"path": os.path.join(s.root, "other-store")}),
            "db_put": rpc(port, "db_put", {"dbid": dbid, "key": "k05", "value": "w" * 100}),
            "db_get": rpc(port, "db_get", {"dbid": dbid, "key": "k07"}),
            "db_query": rpc(port, "db_query", {"dbid": dbid}),
            "db_batch": rpc(port, "db_batch", {"dbid": dbid, "items": batch}),
            "thumbnail": z.get("/catalog/%s/thumbnail/%d.jpg" % (catid, item), port, extra="Connection: close\r\n"),
            "tile": z.get("/catalog/%s/_tile/%d_files/8/0_0.jpg" % (catid, item), port,
                          extra="Connection: close\r\n"),
        }

    def send(self, name):
        return exchange(self.s.port, self.calls[name])

    def tidy(self, name, outcome):
        """Closes what the call opened; what is wrong with the close, or None."""
        result = result_of(outcome)
        closing = {"dir": ("close_proc", "procid"), "open_catalog": ("close_catalog", "catid"),
                   "open_db": ("close_db", "dbid")}.get(name)
        if not closing or not isinstance(result, dict) or not result.get(closing[1]):
            return None
        method, key = closing
        params = {key: result[key], "catid": self.catid} if method == "close_proc" else {key: result[key]}
        closed = exchange(self.s.port, rpc(self.s.port, method, params))
        return None if result_of(closed) is not None else "%s after %s: %r" % (method, name, closed)

    def serves(self, name):
        """What is wrong with an answer to the call made without a shortage;
        None when it is right."""
        outcome = self.send(name)
        if name in ("thumbnail", "tile"):
            ok = outcome[0] == "answered" and outcome[1] == 200 and outcome[2][:2] == b"\xff\xd8"
        else:
            ok = isinstance(result_of(outcome), dict)
        if not ok:
            return "%s: %s %s %r" % (name, outcome[0], outcome[1], outcome[2][:200])
        return self.tidy(name, outcome)

    def whole(self):
        """What is wrong with a whole round; None when each call serves."""
        wrong = [w for w in (self.serves(name) for name in self.calls) if w]
        return "; ".join(wrong) or None


def points(counted, name):
    """(first, failing) of the sweep of one call."""
    if name in KEY_VALUE_CALLS:
        single, runs = 1, 4
    else:
        single = max(1, counted // SAMPLED_POINTS)
        runs = max(1, counted // SAMPLED_RUNS)
    return [(first, 1) for first in range(1, counted + 1, single)] + \
           [(first, RUN) for first in range(1, counted + 1, runs)]


def test_every_call_is_answered_or_closed_wherever_allocations_fail():
    control_folder = tempfile.TemporaryDirectory(prefix="zandor-sweep-")
    failing = FailingAlloc(control_folder.name)
    s = z.Zandor(binary=z.plain_binary(), env=failing.environment())
    try:
        sweep(s, failing)
    finally:
        failing.disarm()
        s.stop()
        failing.close()
        control_folder.cleanup()


def sweep(s, failing):
    calls = Round(s)
    assert calls.whole() is None, calls.whole()
    counted = {}
    for name in calls.calls:
        failing.arm()
        outcome = calls.send(name)
        failing.disarm()
        counted[name] = failing.get("made")
        assert outcome[0] == "answered" and outcome[1] == 200, (name, outcome)
        assert calls.tidy(name, outcome) is None
        assert counted[name] > 10, ("the library counts nothing", name, counted)

    started = time.monotonic()
    swept = 0
    for name in calls.calls:
        for first, run in points(counted[name], name):
            assert time.monotonic() - started < SWEEP_BOUND, "the sweep outlasted its bound at %s %d" % (name, first)
            failing.arm(first, run)
            outcome = calls.send(name)
            failing.disarm()
            point = "%s, %d failing from allocation %d (%d failed, %d of them leveldb's)" % (
                name, run, first, failing.get("failed"), failing.get("in_store"))
            assert outcome[0] != "silent", "no answer within %.0f s: %s" % (WAIT, point)
            assert s.proc.poll() is None, "ended with %s after %s: %s" % (
                s.proc.poll(), point, s.stderr_text()[-400:])
            wrong = calls.tidy(name, outcome) or calls.serves(name)
            swept += 1
            if not wrong and swept % ROUND_EVERY == 0:
                wrong = calls.whole()
            if wrong and s.proc.poll() is not None:
                wrong += "; ended with %s: %s" % (s.proc.poll(), s.stderr_text()[-400:])
            assert wrong is None, "after %s: %s" % (point, wrong)
    assert calls.whole() is None, calls.whole()
    print("%d points swept in %.1f s" % (swept, time.monotonic() - started))

    # The store closes and opens again, and the stop closes everything cleanly.
    assert result_of(exchange(s.port, rpc(s.port, "close_db", {"dbid": calls.dbid}))) is not None
    assert result_of(exchange(s.port, rpc(s.port, "open_db", {"path": calls.store}))) is not None
    s.signal(signal.SIGINT)
    assert s.wait(60) == 0, s.stderr_text()[-400:]


if __name__ == "__main__":
    z.main(globals())
