"""A crash in the middle of an import: kill -9 of zandor while it scans over
two hundred photos with every output. The database must be whole, every
item it recorded as processed must have its outputs with their recorded
sizes, and a new service's second scan completes the rest."""

import json
import os
import shutil
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

COPIES = 6


def photo_tree(target):
    """The test photos (not the large ones) several times over."""
    names = []
    for folder, _, files in os.walk(os.path.join(w.CORPUS, "photos")):
        names += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".jpg")]
    os.makedirs(target)
    for copy in range(COPIES):
        for path in names:
            shutil.copy(path, os.path.join(target, "%d-%s-%s" % (copy, os.path.basename(os.path.dirname(path)), os.path.basename(path))))
    return len(names) * COPIES


def check_committed_outputs(folder):
    """Every item the database records as processed has its outputs: present,
    of the recorded size, and readable."""
    db = os.path.join(folder, "catalog.db")
    query = ("SELECT source_path, folder, name, status, original_size, original_ext, metadata_size, metadata_ext, "
             "thumbnail_size, thumbnail_ext, thumbnail_w, preview_size, preview_ext, preview_w, tile_size, tile_ext "
             "FROM media;")
    rows = [line.split("|") for line in c.sqlite(db, query).splitlines()]
    checked = 0
    for (source, sub, name, status, o_size, o_ext, m_size, m_ext, t_size, t_ext, t_w, p_size, p_ext, p_w,
         z_size, z_ext) in rows:
        if status != "ok":
            continue

        def output(kind, ext, size):
            path = os.path.join(folder, kind, sub, name + ext)
            assert os.path.getsize(path) == int(size), (path, os.path.getsize(path), size)
            with open(path, "rb") as f:
                return f.read()

        if o_ext:
            with open(source, "rb") as f:
                assert output("original", o_ext, o_size) == f.read(), source
        if m_ext:
            json.loads(output("metadata", m_ext, m_size))
        if int(t_w):
            w.decode(output("thumbnail", t_ext, t_size))
        if int(p_w):
            w.decode(output("preview", p_ext, p_size))
        if z_ext:
            data = output("tile", z_ext, z_size)
            assert zipfile.ZipFile(__import__("io").BytesIO(data)).testzip() is None
        checked += 1
    return len(rows), checked


def test_kill_9_during_a_scan_loses_only_the_batches_in_flight():
    work = tempfile.mkdtemp(prefix="zandor-scan-crash-")
    try:
        source = os.path.join(work, "photos")
        count = photo_tree(source)
        assert count >= 200, count
        folder = os.path.join(work, "catalog")
        params = dict(w.ALL_OUTPUTS, source=source)

        with z.Zandor() as s:
            catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
            procid = c.ok(s, "scan", dict(params, catid=catid))["procid"]
            # Killed once a few batches' items are through, while others run.
            deadline = time.monotonic() + 120
            while True:
                page = c.ok(s, "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 0})
                assert not page["complete"], "the scan ended before the kill: nothing to test"
                if page["available"] >= 45:
                    break
                assert time.monotonic() < deadline
                time.sleep(0.01)
            s.proc.kill()
            s.proc.wait(30)
            assert s.proc.returncode == -9

        assert c.sqlite(os.path.join(folder, "catalog.db"), "PRAGMA integrity_check;") == "ok\n"
        recorded, processed = check_committed_outputs(folder)
        # Commits land while the scan goes on: more than the first batch is there.
        assert processed >= 18, (recorded, processed)
        print("after the kill: %d items recorded, %d processed" % (recorded, processed))

        with z.Zandor() as s:
            catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
            rows = w.run(s, "scan", dict(params, catid=catid))
            assert len(rows) == count
            assert all(r["status"] == "ok" and r["t_w"] > 0 and r["z_ext"] == ".tfz" for r in rows)
            c.ok(s, "close_catalog", {"catid": catid})
        recorded, processed = check_committed_outputs(folder)
        assert recorded == processed == count
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    z.main(globals())
