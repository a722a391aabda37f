"""The release program on four processors under address-space ceilings (as
`ulimit -v` sets them) near the least it starts under, and under ceilings
that a large photograph barely fits: a start either ends before it serves,
with exit 3 naming the shortage, or serves for good; a scan never ends the
service, every item it could not make says `not enough memory`, and a run
that could not work on every item says so in its `error`; a photograph that
a ceiling leaves room for alone is made in a batch as well, so that a
higher ceiling never makes fewer."""

import collections
import json
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import test_address_ceiling as ceiling_tests  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

PLAIN_BIN = z.PLAIN_BIN
MB = ceiling_tests.MB
NOT_ENOUGH_MEMORY = "not enough memory"
LARGE = ("safelanding-5120x2880.jpg", "volna-5120x2880-progressive.jpg")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Pinger(threading.Thread):
    """Pings a port from before the service listens until stopped: how many
    pings were answered."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.answered = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                if z.try_ping(self.port).startswith("HTTP/1.1 200"):
                    self.answered += 1
            except OSError:
                time.sleep(0.002)

    def stop(self):
        self.done.set()
        self.join(30)


class Refused(Exception):
    """A call that the service, still running, did not serve for want of
    memory: a 503, or its connection closed without an answer."""


def call(s, method, params=None):
    """The reply to a call; Refused when the service turned it away."""
    try:
        response = s.rpc({"jsonrpc": "2.0", "method": method, "params": params or {}, "id": 1})
    except (OSError, EOFError):
        time.sleep(0.2)
        if s.proc.poll() is not None:
            raise
        raise Refused(method)
    if response.status == 503:
        raise Refused(method)
    assert response.status == 200, (method, response.status, response.body[:200])
    return json.loads(response.body)


def call_again(s, method, params=None, timeout=30):
    """The reply to a call asked again while the service turns it away."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return call(s, method, params)
        except Refused:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def scan_rows(s, catid, folder, timeout=300):
    """The rows of a scan with every output and the procedure's `error`
    (None without one); the call's own error as (None, message)."""
    reply = call(s, "scan", {"catid": catid, "source": folder, "depth": 1, "createThumb": True,
                             "createPreview": True, "createTile": True, "ignoreExifThumb": True})
    if "error" in reply:
        return None, reply["error"]["message"]
    procid = reply["result"]["procid"]
    rows, error = [], None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reply = call_again(s, "get_output", {"catid": catid, "procid": procid, "first": len(rows), "count": 100})
        if reply.get("error", {}).get("message") == NOT_ENOUGH_MEMORY:
            time.sleep(0.1)
            continue
        assert "result" in reply, reply
        page = reply["result"]
        rows += page["items"]
        error = page.get("error", error)
        if page["complete"] and page["count"] == 0:
            return rows, error
        if page["count"] == 0:
            time.sleep(0.02)
    raise AssertionError("the scan did not end")


# How a start and its scan ended: a line; what went wrong, or None; whether
# it served; the status of each photo the scan made a row of, None without a
# scan.
Outcome = collections.namedtuple("Outcome", "ended fault served statuses")


def start_and_scan(mb, folder, work):
    """A start under the ceiling, pinged from its first moment, and where it
    serves a scan of the folder: its Outcome."""
    served, statuses = False, None

    def outcome(ended, fault):
        return Outcome(ended, fault, served, statuses)

    port = free_port()
    pinger = Pinger(port)
    s = z.Zandor(binary=PLAIN_BIN, port=port, wait=False, preexec_fn=ceiling_tests.limited(mb * MB))
    pinger.start()
    try:
        try:
            s.wait_listening()
        except AssertionError:
            pinger.stop()
            code = s.wait(60)
            ended = "no start, exit %s" % code
            fault = ceiling_tests.start_fault((code, "\n".join(s.stdout_lines), s.stderr_text()))
            if fault:
                return outcome(ended, fault)
            # Nobody was told that it serves before it gave up.
            return outcome(ended, "%d calls answered first" % pinger.answered if pinger.answered else None)
        pinger.stop()
        served = True
        try:
            reply = call(s, "open_catalog", {"path": os.path.join(work, "catalog-%d" % mb)})
            if "error" in reply:
                message = reply["error"]["message"]
                ended = "open_catalog: %s" % message
                return outcome(ended, None if message == NOT_ENOUGH_MEMORY else ended)
            rows, error = scan_rows(s, reply["result"]["catid"], folder)
            if rows is None:
                ended = "scan: %s" % error
                return outcome(ended, None if error == NOT_ENOUGH_MEMORY else ended)
            statuses = {os.path.basename(r["s_path"]): r["status"] for r in rows}
            counts = {status: list(statuses.values()).count(status) for status in set(statuses.values())}
            ended = "%d rows %r, error %r" % (len(rows), counts, error)
            if set(statuses.values()) - {"ok", NOT_ENOUGH_MEMORY}:
                return outcome(ended, "statuses %r" % statuses)
            if len(rows) < len(os.listdir(folder)) and error != NOT_ENOUGH_MEMORY:
                return outcome(ended, "rows missing, no error")
            if not call_again(s, "ping").get("result"):
                return outcome(ended, "no ping after the scan")
        except Refused as refused:
            # Connections and calls that find no memory are answered apart.
            ended = "%s refused" % refused
            if not call_again(s, "ping").get("result"):
                return outcome(ended, "no ping after it")
        except (OSError, EOFError, AssertionError) as e:
            time.sleep(0.5)
            return outcome("gone", "%r, exit %s, %s" % (e, s.proc.poll(), s.stderr_text()[-300:].strip()))
        s.signal(signal.SIGINT)
        code = s.wait(60)
        return outcome(ended, None if code == 0 else "exit %s after SIGINT: %s" % (code, s.stderr_text()[-300:]))
    finally:
        pinger.stop()
        s.stop()


def test_near_the_least_ceiling_a_start_serves_for_good_and_a_scan_says_what_ran_short():
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-floor-") as work:
        folder = os.path.join(work, "photos")
        os.mkdir(folder)
        # Three small camera photographs and two of 2048x1536, which need
        # more than these ceilings leave.
        camera = os.path.join(w.CORPUS, "photos", "camera")
        for name in ("Canon_40D.jpg", "Nikon_D70.jpg", "Pentax_K10D.jpg", "Reconyx_HC500_Hyperfire.jpg",
                     "canon_hdr_YES.jpg"):
            shutil.copy(os.path.join(camera, name), folder)
        # Every megabyte from where the program cannot start to where it
        # scans: the shared pool's threads, made at the first scan, once
        # ended the service there, or left the scan without rows or error.
        outcomes = {mb: start_and_scan(mb, folder, work) for mb in range(160, 176)}
        faults = {mb: outcome for mb, outcome in outcomes.items() if outcome.fault}
        assert not faults, faults
        # What ran, so that a program that never starts fails: a few MB above
        # the least ceiling that served, every start serves, its scan has a
        # row for every photo, and the small ones are made.
        served = [mb for mb, outcome in outcomes.items() if outcome.served]
        above = {mb: outcome for mb, outcome in outcomes.items() if served and mb >= served[0] + 5}
        assert above, outcomes
        scanned = {mb: outcome for mb, outcome in above.items()
                   if outcome.statuses and len(outcome.statuses) == len(os.listdir(folder))
                   and "ok" in outcome.statuses.values()}
        assert scanned == above, outcomes


def large_photos(folder, count):
    """count distinct copies of the large photographs in turn, each with a
    comment of its own; the source of each copy by its name."""
    os.makedirs(folder)
    sources = {}
    for i in range(count):
        name = LARGE[i % len(LARGE)]
        with open(w.corpus_file("large", name), "rb") as f:
            data = f.read()
        comment = b"copy %d" % i
        copy = "%d-%s" % (i, name)
        with open(os.path.join(folder, copy), "wb") as f:
            f.write(data[:2] + b"\xff\xfe" + struct.pack(">H", len(comment) + 2) + comment + data[2:])
        sources[copy] = name
    return sources


def statuses_under(mb, folder, work):
    """{file name: status} of a scan of the folder under the ceiling."""
    rows, _, _, _ = ceiling_tests.scan_under(mb * MB, folder, work)
    return {os.path.basename(r["s_path"]): r["status"] for r in rows}


def test_a_photo_that_fits_alone_under_a_ceiling_is_made_in_a_batch_too():
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-alone-") as work:
        sources = large_photos(os.path.join(work, "batch"), 5)
        for name in LARGE:
            os.makedirs(os.path.join(work, name))
            shutil.copy(w.corpus_file("large", name), os.path.join(work, name))
        made = {}
        # Where the baseline photograph fits alone and the progressive one
        # does not, and where both do: in a batch both once failed there,
        # and more of them under 300 MB than under 320. (Within a few MB of
        # the least ceiling a photograph fits alone under, the batch may
        # still lose it: the threads made while items waited, and the heap
        # the others left, take that much.)
        for mb in (250, 300, 320, 360):
            alone = {name: statuses_under(mb, os.path.join(work, name), work)[name] for name in LARGE}
            batch = statuses_under(mb, os.path.join(work, "batch"), work)
            assert set(batch) == set(sources), batch
            assert set(alone.values()) | set(batch.values()) <= {"ok", NOT_ENOUGH_MEMORY}, (mb, alone, batch)
            lost = {copy: status for copy, status in batch.items() if status != "ok" and alone[sources[copy]] == "ok"}
            assert not lost, (mb, alone, batch)
            made[mb] = sum(status == "ok" for status in batch.values())
        assert made[360] == 5, made
        assert all(fewer <= more for fewer, more in zip(list(made.values()), list(made.values())[1:])), made


if __name__ == "__main__":
    z.main(globals())
