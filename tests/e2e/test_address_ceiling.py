"""The release program started under an address-space ceiling, as `ulimit -v`
sets one, on four processors: it serves, or ends at once with exit 3 and an
`error:` line that names the shortage, and above the least ceiling it serves
under, it always serves; at rest it reserves little address space, the same
under every ceiling, and its small thread stacks hold the deepest work; a
scan of photos under a ceiling that each of them fits with room to spare
makes nearly all of them, the items waiting for memory rather than failing,
and no ceiling makes fewer than a lower one; a call that runs out of memory
says `not enough memory`."""

import json
import os
import resource
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import image_e2e as img  # noqa: E402
import photo_variants  # noqa: E402
import zandor_e2e as z  # noqa: E402

PLAIN_BIN = z.PLAIN_BIN
MB = 1000 * 1000
PROCESSORS = 4


def limited(ceiling):
    """What runs in the child before zandor: the first four processors, and
    the ceiling (bytes, None for none) as `ulimit -v` sets it."""
    def apply():
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:PROCESSORS])
        if ceiling:
            resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
    return apply


def start_outcome(ceiling):
    """Starts zandor under the ceiling: "serves" when the banner came, a ping
    answered and SIGINT ended it with 0; else (exit code, stdout, stderr) of
    a start that ended by itself, before or after its banner."""
    s = z.Zandor(binary=PLAIN_BIN, wait=False, preexec_fn=limited(ceiling))
    try:
        try:
            s.wait_listening()
            alive = s.call("ping", {"data": "alive"})["result"]["data"] == "alive"
            time.sleep(0.2)  # a thread that fails just after the banner would end it by now
        except (AssertionError, OSError):
            alive = False
        if not alive or s.proc.poll() is not None:
            code = s.wait(timeout=60)
            return code, "\n".join(s.stdout_lines), s.stderr_text()
        s.signal(signal.SIGINT)
        code = s.wait(timeout=60)
        return "serves" if code == 0 else (code, "\n".join(s.stdout_lines), s.stderr_text())
    finally:
        s.stop()


def start_fault(outcome):
    """What is wrong with a start's outcome; None when nothing is."""
    if outcome == "serves":
        return None
    code, out, err = outcome
    if code == 127 and "error while loading shared libraries" in err:
        return None  # the loader's own failure, before any of the program runs
    if code != 3:
        return "exit %s: %s" % (code, err[-300:])
    if "Listening on" in out:
        return "a banner that says it listens: %r" % out
    lines = [line for line in err.splitlines() if line.startswith("error: ")]
    if not lines or "not enough memory" not in lines[0]:
        return "no error line naming the shortage: %r" % err[-300:]
    return None


def test_a_start_under_a_ceiling_serves_or_ends_with_exit_3_naming_the_shortage():
    z.plain_binary()
    # From ceilings the program's libraries barely fit in, where nothing can
    # serve, up to those where the whole service should: every start either
    # serves or fails cleanly.
    ceilings = list(range(120, 210, 10)) + [250, 300, 400, 550, 700]
    outcomes = {mb: start_outcome(mb * MB) for mb in ceilings}
    faults = {mb: start_fault(o) for mb, o in outcomes.items() if start_fault(o)}
    assert not faults, faults
    # Between the loader's need and the service's, a start that fails.
    assert any(o != "serves" and o[0] == 3 for o in outcomes.values()), outcomes
    # Once a ceiling is enough, every higher one is.
    least = min(mb for mb, o in outcomes.items() if o == "serves")
    assert all(o == "serves" for mb, o in outcomes.items() if mb > least), outcomes
    assert least <= 200, outcomes


def test_every_start_serves_a_little_above_the_least_ceiling():
    z.plain_binary()
    # Where a second heap arena fits only now and then: the threads that
    # tried to make one took, for a moment, the room of a stack being made,
    # and a fifth of the starts ended with exit 3.
    outcomes = [(mb, start_outcome(mb * MB)) for mb in (210, 220) for _ in range(20)]
    failed = [(mb, o) for mb, o in outcomes if o != "serves"]
    assert not failed, (len(failed), failed[:3])


def anonymous_extents(pid):
    """(start, length) of each run of adjacent mappings that no file backs."""
    extents = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5:
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if extents and extents[-1][0] + extents[-1][1] == start:
                extents[-1] = (extents[-1][0], end - extents[-1][0])
            else:
                extents.append((start, end - start))
    return extents


def heap_arenas(pid):
    """The arenas of glibc's heap besides the main one: each reserves 64 MiB
    at an address that is a multiple of 64 MiB, often beside another."""
    arena = 64 << 20
    count = 0
    for start, length in anonymous_extents(pid):
        first = (start + arena - 1) // arena * arena
        count += max(0, (start + length - first) // arena)
    return count


def test_the_service_at_rest_reserves_small_stacks_and_few_arenas():
    z.plain_binary()
    with z.Zandor(binary=PLAIN_BIN, preexec_fn=limited(700 * MB)) as s:
        assert s.call("ping")["result"]
        # Some thirty threads of 8 MiB and eight arenas reserved 800 MB.
        assert z.status_field(s.proc.pid, "VmSize") < 400 * MB
        # The first arena alone: another one took 64 MiB from the images.
        assert heap_arenas(s.proc.pid) == 0
    # A far ceiling leaves room for the arenas beside the images and the
    # calls, and the threads no longer wait for each other's blocks.
    with z.Zandor(binary=PLAIN_BIN, preexec_fn=limited(4000 * MB)) as s:
        assert s.call("ping")["result"]
        assert heap_arenas(s.proc.pid) > 0
    # The user's own count of arenas stands, with or without a ceiling.
    with z.Zandor(binary=PLAIN_BIN, preexec_fn=limited(None), env={"MALLOC_ARENA_MAX": "1"}) as s:
        assert s.call("ping")["result"]
        assert heap_arenas(s.proc.pid) == 0


def png_with_xmp(depth):
    """An 8x8 PNG whose XMP packet nests a bag in a bag ... depth deep."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    packet = ('<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
              '<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
              'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:subject>' + "<rdf:Bag><rdf:li>" * depth + "x" +
              "</rdf:li></rdf:Bag>" * depth + "</dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>"
              '<?xpacket end="w"?>').encode()
    rows = b"".join(b"\0" + b"\x80" * 24 for _ in range(8))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)) +
            chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + packet) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def test_deeply_nested_files_fit_the_thread_stacks():
    z.plain_binary()
    # On threads of 1 MiB in the release build, of 4 MiB in the build with
    # sanitizers, whose frames are several times larger. Forms nested as
    # deep as MuPDF draws them take the most; deeper ones it refuses.
    files = {
        "forms.pdf": (img.nested_forms(80), "ok"),
        "too-deep-forms.pdf": (img.nested_forms(300), "cannot decode image"),
        # MuPDF's scan of the page as it loads it recurses once a level,
        # deeper than either stack holds: refused before it.
        "forms-past-the-bound.pdf": (img.nested_forms(50000), "pdf forms nested deeper than 500"),
        "xmp.png": (png_with_xmp(100000), "ok"),
        "arrays.pdf": (img.pdf_of(b"/Deep " + b"[" * 100000 + b"]" * 100000 + b" "), "ok"),
        "states.pdf": (img.pdf_of(content=b"q " * 100000 + b"0 1 0 rg 0 0 100 100 re f " + b"Q " * 100000), "ok"),
    }
    for program in (z.ZANDOR_BIN, PLAIN_BIN):
        with tempfile.TemporaryDirectory(prefix="zandor-deep-") as work, z.Zandor(binary=program) as s:
            folder = os.path.join(work, "files")
            os.mkdir(folder)
            for name, (data, _) in files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            catid = c.ok(s, "open_catalog", {"path": os.path.join(work, "catalog")})["catid"]
            procid = c.ok(s, "scan", {"catid": catid, "source": folder, "depth": 1, "extractMeta": True,
                                      "createThumb": True, "createPreview": True, "createTile": True})["procid"]
            try:
                rows = c.poll(s, catid, procid, timeout=300)
            except (OSError, EOFError) as e:
                raise AssertionError("%s is gone: %r, exit %s, %s" % (program, e, s.proc.poll(),
                                                                      s.stderr_text()[-2000:]))
            statuses = {os.path.basename(r["s_path"]): r["status"] for r in rows}
            assert statuses == {name: status for name, (_, status) in files.items()}, (program, statuses)
            assert s.call("ping")["result"]


def photo_set(folder, count, photos=None):
    """count distinct photographs (photo_variants) made in folder by a
    zandor of their own; their paths."""
    with tempfile.TemporaryDirectory(prefix="zandor-variants-") as scratch, z.Zandor(binary=PLAIN_BIN) as s:
        return photo_variants.make(lambda method, params: c.ok(s, method, params), folder, count, scratch, photos)


def scan_under(ceiling, folder, work, timeout=600, env=None):
    """A scan of the folder with a thumbnail, a preview and a tile file of
    each photo, by a zandor started under the ceiling (None: none) on four
    processors: the rows, the seconds from the call to the last row, and the
    service's address space before the scan and at its peak (bytes)."""
    with z.Zandor(binary=PLAIN_BIN, preexec_fn=limited(ceiling), env=env) as s:
        catid = c.ok(s, "open_catalog", {"path": os.path.join(work, "catalog-%s" % ceiling)})["catid"]
        at_rest = z.status_field(s.proc.pid, "VmSize")
        started = time.monotonic()
        procid = c.ok(s, "scan", {"catid": catid, "source": folder, "depth": 1, "createThumb": True,
                                  "createPreview": True, "createTile": True, "ignoreExifThumb": True})["procid"]
        try:
            rows = c.poll(s, catid, procid, timeout=timeout)
        except (OSError, EOFError) as e:
            raise AssertionError("the service is gone: %r, exit %s, %s" % (e, s.proc.poll(), s.stderr_text()[-2000:]))
        seconds = time.monotonic() - started
        peak = z.status_field(s.proc.pid, "VmPeak")
        c.ok(s, "drop_catalog", {"catid": catid})
        return rows, seconds, at_rest, peak


def nearly_every_photo(rows, photos, seconds):
    assert sorted(r["s_path"] for r in rows) == sorted(photos)
    statuses = {}
    for row in rows:
        statuses.setdefault(row["status"], []).append(os.path.basename(row["s_path"]))
    assert len(statuses.get("ok", [])) >= 0.95 * len(photos), (seconds, statuses)


def test_a_scan_under_a_ceiling_waits_for_memory_and_makes_nearly_every_photo():
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-ceiling-") as work:
        folder = os.path.join(work, "photos")
        # The large photographs take a third of the turns, the cameras' the
        # rest: four large ones side by side outgrow the ceiling.
        sources = photo_variants.sources()
        cameras = [p for p in sources if os.sep + "camera" + os.sep in p]
        photos = photo_set(folder, 40, sources[-2:] * 2 + cameras)
        # Where thirty threads of 8 MiB and eight arenas left half of them
        # no room.
        rows, seconds, _, _ = scan_under(900 * MB, folder, work)
        nearly_every_photo(rows, photos, seconds)
        # Under a ceiling at the peak the same scan reaches unbounded (with
        # the one arena that a ceiling gives), the items must wait for one
        # another: they keep the margin of the image budget below it.
        _, _, _, free_peak = scan_under(None, folder, work, env={"MALLOC_ARENA_MAX": "1"})
        rows, seconds, _, peak = scan_under(free_peak, folder, work)
        nearly_every_photo(rows, photos, seconds)
        assert peak < free_peak - 16 * MB, (peak, free_peak)


def test_no_ceiling_leaves_the_images_less_room_than_a_lower_one():
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-ladder-") as work:
        folder = os.path.join(work, "photos")
        os.mkdir(folder)
        # Two large photographs twice, which need a few hundred MB side by
        # side, and a small one.
        sources = photo_variants.sources()
        for n, path in enumerate(sources[-2:] * 2 + sources[:1]):
            shutil.copy(path, os.path.join(folder, "%d-%s" % (n, os.path.basename(path))))
        ladder = {}
        for mb in range(200, 500, 50):
            rows, _, at_rest, _ = scan_under(mb * MB, folder, work)
            ladder[mb] = (sum(r["status"] == "ok" for r in rows), at_rest // MB)
        oks = [ok for ok, _ in ladder.values()]
        rests = [rest for _, rest in ladder.values()]
        # What the service holds for itself does not grow with the ceiling:
        # a second arena of 64 MiB, made from some 250 MB, left the images
        # less room there than below, and fewer photos were made.
        assert max(rests) - min(rests) < 16, ladder
        # A photograph that barely fits alone may end either way: 100 MB
        # more, and as many end ok.
        assert all(more >= fewer for fewer, more in zip(oks, oks[2:])), ladder
        # From where photos run short to where all fit.
        assert oks[0] < 5 and oks[-1] == 5, ladder


# (method, params from the work folder and the scan's ids): calls that need
# memory of their own, each in another part of the service.
SHORT_CALLS = [
    ("open_catalog", lambda work, ids: {"path": os.path.join(work, "another")}),
    ("get_output", lambda work, ids: {"catid": ids[0], "procid": ids[1], "first": 0, "count": 100}),
    ("encode", lambda work, ids: {"source": {"path": photo_variants.sources()[-1]},
                                  "target": {"path": os.path.join(work, "out.png")}}),
    ("open_db", lambda work, ids: {"path": os.path.join(work, "db")}),
]


def call_on(connection, s, method, params):
    """The reply to a call sent on a connection that the service took, or,
    when not even its answer found memory, the short 503 that says so
    ({"error": {"message": its one line}})."""
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
    connection.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json-rpc\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (s.port, len(body), body))
    response = z.read_response(connection)
    if response.status == 503 and response.body == b"not enough memory\n":
        return {"error": {"message": response.body.decode().strip()}}
    assert response.status == 200, (method, response.status, response.body[:200])
    return json.loads(response.body)


def test_a_call_that_runs_out_of_memory_says_so():
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-short-calls-") as work:
        # The one heap arena that a ceiling gives, which grows only as the
        # ceiling lets it.
        with z.Zandor(binary=PLAIN_BIN, preexec_fn=limited(700 * MB), env={"MALLOC_ARENA_MAX": "1"}) as s:
            pid = s.proc.pid
            catid = c.ok(s, "open_catalog", {"path": os.path.join(work, "catalog")})["catid"]
            folder = os.path.dirname(photo_variants.sources()[0])
            procid = c.ok(s, "scan", {"catid": catid, "source": folder, "depth": 1})["procid"]
            ids = (catid, procid, c.poll(s, catid, procid))
            answers = {}
            for method, params in SHORT_CALLS:
                # A connection without memory for it is closed: each call
                # goes on one taken before.
                with s.connect() as connection:
                    assert "result" in call_on(connection, s, "ping", {})
                    # No room past what the service maps now.
                    soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
                    resource.prlimit(pid, resource.RLIMIT_AS, (z.status_field(pid, "VmSize"), hard))
                    try:
                        reply = call_on(connection, s, method, params(work, ids))
                    finally:
                        resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))
                answers[method] = reply["error"]["message"] if "error" in reply else "ok"
            # SQLite's shortage, and one of a decoder, as every other.
            assert answers["open_catalog"] == answers["encode"] == "not enough memory", answers
            assert set(answers.values()) <= {"ok", "not enough memory"}, answers
            # With room again, each call does its work; a catalog or a store
            # that ran short while it was opened opens.
            for method, params in SHORT_CALLS:
                c.ok(s, method, params(work, ids))


def test_connections_that_find_no_memory_leave_the_service_listening():
    z.plain_binary()
    with z.Zandor(binary=PLAIN_BIN, preexec_fn=limited(700 * MB), env={"MALLOC_ARENA_MAX": "1"}) as s:
        pid = s.proc.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (z.status_field(pid, "VmSize"), hard))
        held = []
        try:
            # Each connection holds a little memory, until one finds none.
            for _ in range(500):
                try:
                    client = socket.create_connection(("127.0.0.1", s.port), timeout=2)
                    client.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % s.port)
                except OSError:
                    break
                held.append(client)
            # Held until the service has met the shortage, however loaded
            # the machine: the connects finish in the kernel before it takes them.
            deadline = time.monotonic() + 60
            while "accept failed: Cannot allocate memory" not in s.log_text() and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))
        # Every connection is answered: the page, or the short 503 of one
        # that ran short, a connection the service had no memory for among
        # them; none is closed unanswered, none gets the stock 500.
        answers = {}
        for client in held:
            try:
                response = z.read_response(client)
                answer = (response.status, response.body if response.status != 200 else b"the page")
            except (OSError, EOFError) as e:
                answer = "unanswered: %r" % e
            answers[answer] = answers.get(answer, 0) + 1
            client.close()
        short = (503, b"not enough memory\n")
        assert set(answers) <= {(200, b"the page"), short}, answers
        assert short in answers, "no connection ran short: %r" % answers
        assert " 500 Internal Server Error" not in s.log_text(), s.log_text()[-2000:]
        # Once memory is back, the service takes new connections again.
        assert s.call("ping")["result"], s.log_text()[-2000:]


if __name__ == "__main__":
    z.main(globals())
