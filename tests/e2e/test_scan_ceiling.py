"""The release program on four processors under address-space ceilings (as
`ulimit -v` sets them) near the least it starts under: a start either ends
before it serves, with exit 3 naming the shortage, or serves for good; a
scan never ends the service, every item it could not make says `not enough
memory`, and a run that could not work on every item says so in its
`error`."""

import os
import shutil
import signal
import socket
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


def scan_rows(s, catid, folder, timeout=300):
    """The rows of a scan with every output and the procedure's `error`
    (None without one); the call's own error as (None, message)."""
    reply = s.call("scan", {"catid": catid, "source": folder, "depth": 1, "createThumb": True, "createPreview": True,
                            "createTile": True, "ignoreExifThumb": True})
    if "error" in reply:
        return None, reply["error"]["message"]
    procid = reply["result"]["procid"]
    rows, error = [], None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        page = c.ok(s, "get_output", {"catid": catid, "procid": procid, "first": len(rows), "count": 100})
        rows += page["items"]
        error = page.get("error", error)
        if page["complete"] and page["count"] == 0:
            return rows, error
        if page["count"] == 0:
            time.sleep(0.02)
    raise AssertionError("the scan did not end")


def start_and_scan(mb, folder, work):
    """A start under the ceiling, pinged from its first moment, and where it
    serves a scan of the folder: what went wrong, or None."""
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
            fault = ceiling_tests.start_fault((code, "\n".join(s.stdout_lines), s.stderr_text()))
            if fault:
                return fault
            # Nobody was told that it serves before it gave up.
            return "exit 3 after %d calls were answered" % pinger.answered if pinger.answered else None
        pinger.stop()
        try:
            reply = s.call("open_catalog", {"path": os.path.join(work, "catalog-%d" % mb)})
            if "error" in reply:
                message = reply["error"]["message"]
                return None if message == NOT_ENOUGH_MEMORY else "open_catalog: %s" % message
            rows, error = scan_rows(s, reply["result"]["catid"], folder)
            if rows is None:
                return None if error == NOT_ENOUGH_MEMORY else "scan: %s" % error
            statuses = {os.path.basename(r["s_path"]): r["status"] for r in rows}
            if set(statuses.values()) - {"ok", NOT_ENOUGH_MEMORY}:
                return "statuses %r" % statuses
            if len(rows) < len(os.listdir(folder)) and error != NOT_ENOUGH_MEMORY:
                return "%d rows of %d, error %r" % (len(rows), len(os.listdir(folder)), error)
            if not s.call("ping").get("result"):
                return "no ping after the scan"
        except (OSError, EOFError, AssertionError) as e:
            time.sleep(0.5)
            return "gone: %r, exit %s, %s" % (e, s.proc.poll(), s.stderr_text()[-300:])
        s.signal(signal.SIGINT)
        code = s.wait(60)
        return None if code == 0 else "exit %s after SIGINT: %s" % (code, s.stderr_text()[-300:])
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
        faults = {mb: start_and_scan(mb, folder, work) for mb in range(160, 176)}
        faults = {mb: fault for mb, fault in faults.items() if fault}
        assert not faults, faults


if __name__ == "__main__":
    z.main(globals())
