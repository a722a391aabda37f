"""A scan that runs out of memory: the release program on four processors
under an address-space ceiling that not every photo of the scan fits beside
the others. The scan ends, every photo has its row (those that did not fit
with the memory status), and the service goes on and stops when told."""

import os
import resource
import signal
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

PLAIN_BIN = z.PLAIN_BIN
MiB = 1 << 20
NOT_ENOUGH_MEMORY = "not enough memory"
PHOTOS = 32
# Above the resting service: room for the baseline photo's decode and
# outputs, alone, not for the progressive one's (its coefficients besides
# its pixels), which ends short of memory however long it waits.
HEADROOM = 120 * MiB


def distinct_photos(folder, count):
    """count different JPEG files of 5120x2880: the large test photographs
    in turn, each with a comment of its own after its start marker. The
    paths."""
    os.makedirs(folder)
    sources = []
    for name in ("safelanding-5120x2880.jpg", "volna-5120x2880-progressive.jpg"):
        with open(w.corpus_file("large", name), "rb") as f:
            sources.append(f.read())
    paths = []
    for i in range(count):
        data = sources[i % len(sources)]
        assert data[:2] == b"\xff\xd8"
        comment = b"photo %d of the memory test" % i
        path = os.path.join(folder, "%03d.jpg" % i)
        with open(path, "wb") as f:
            f.write(data[:2] + b"\xff\xfe" + struct.pack(">H", len(comment) + 2) + comment + data[2:])
        paths.append(path)
    return paths


def four_processors():
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cores[:4])


def scan(s, catid, folder):
    """The rows of a scan of the folder with a thumbnail, a preview and a
    tile file of each photo; a service that dies or hangs fails it."""
    started = c.ok(s, "scan", {"catid": catid, "source": folder, "depth": 1, "createThumb": True,
                               "createPreview": True, "createTile": True, "ignoreExifThumb": True})
    try:
        return c.poll(s, catid, started["procid"], timeout=90)
    except (OSError, EOFError) as e:
        raise AssertionError("the service is gone: %r, exit %s, %s" % (e, s.proc.poll(), s.stderr_text()[-2000:]))


def test_a_scan_that_runs_out_of_memory_gives_every_photo_its_row_and_the_service_goes_on():
    z.plain_binary()
    with tempfile.TemporaryDirectory(prefix="zandor-memory-") as work:
        folder = os.path.join(work, "photos")
        photos = distinct_photos(folder, PHOTOS)
        with z.Zandor(binary=PLAIN_BIN, preexec_fn=four_processors) as s:
            pid = s.proc.pid
            catid = c.ok(s, "open_catalog", {"path": os.path.join(work, "catalog")})["catid"]
            _, hard = resource.prlimit(pid, resource.RLIMIT_AS)
            ceiling = z.status_field(pid, "VmSize") + HEADROOM
            resource.prlimit(pid, resource.RLIMIT_AS, (ceiling, hard))
            rows = scan(s, catid, folder)
            assert s.proc.poll() is None, s.stderr_text()[-2000:]
            assert sorted(r["s_path"] for r in rows) == photos
            statuses = {}
            for row in rows:
                statuses.setdefault(row["status"], []).append(row["s_path"])
            counts = {k: len(v) for k, v in statuses.items()}
            # The ceiling bites; a photo that fitted has its outputs.
            assert NOT_ENOUGH_MEMORY in statuses and set(statuses) <= {"ok", NOT_ENOUGH_MEMORY}, counts
            for row in rows:
                if row["status"] == "ok":
                    assert row["t_w"] and row["p_w"] and row["z_size"], row
            # The catalog keeps them as the rows say.
            kept = c.sqlite(os.path.join(work, "catalog", "catalog.db"), "SELECT source_path, status FROM media;")
            assert sorted(kept.splitlines()) == sorted("%s|%s" % (r["s_path"], r["status"]) for r in rows)
            assert s.call("ping", {"data": "alive"})["result"]["data"] == "alive"
            # Given room again, the next scan makes what the first could not:
            # the failed items held nothing back.
            resource.prlimit(pid, resource.RLIMIT_AS, (hard, hard))
            again = scan(s, catid, folder)
            assert sorted(r["s_path"] for r in again) == photos
            assert {r["status"] for r in again} == {"ok"}, counts
            s.signal(signal.SIGINT)
            assert s.wait(timeout=60) == 0, s.stderr_text()[-2000:]


if __name__ == "__main__":
    z.main(globals())
