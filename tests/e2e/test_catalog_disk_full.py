"""A catalog on a file system that runs out of space. What get_output tells
the client must be what the catalog keeps: an item whose batch could not be
saved is reported with an error, the run's output says it failed to save, the
open catalog does not list the item, and no output file is left behind that
the catalog does not record. The catalogs lie on small tmpfs mounts, which
need root, as `make test` runs; where mounting is refused the tests fail."""

import contextlib
import errno
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import workflow_e2e as w  # noqa: E402
import zandor_e2e as z  # noqa: E402

KINDS = ("original", "metadata", "thumbnail", "preview", "tile")


@contextlib.contextmanager
def scan_on_small_fs(size, copies):
    """(source, catalog folder, number of photos): copies of the test photos,
    and a catalog folder on a tmpfs of size bytes."""
    disk = tempfile.mkdtemp(prefix="zandor-full-")
    work = tempfile.mkdtemp(prefix="zandor-full-src-")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", disk],
                          capture_output=True, text=True)
    try:
        assert done.returncode == 0, "cannot mount a tmpfs: %s" % (done.stderr.strip() or done.returncode)
        source = os.path.join(work, "photos")
        count = w.photo_copies(source, copies)
        yield source, os.path.join(disk, "catalog"), count
    finally:
        if done.returncode == 0:
            subprocess.run(["umount", "-l", disk], check=True)
        shutil.rmtree(disk, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


def fill(folder):
    """Takes every byte left on the folder's file system; the filler's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for chunk in (1 << 20, 4096, 1):
            while True:
                try:
                    f.write(b"\0" * chunk)
                except OSError as e:
                    assert e.errno == errno.ENOSPC, e
                    break
    return path


def run(server, params):
    """Runs a scan to its end, paging as a client does; (rows, the last page)."""
    started = c.ok(server, "scan", params)
    rows = []
    while True:
        page = c.ok(server, "get_output", {"catid": started["catid"], "procid": started["procid"],
                                           "first": len(rows), "count": 100})
        rows += page["items"]
        if page["complete"] and page["count"] == 0:
            return rows, page


def listed(server, catid):
    page = c.ok(server, "get_stats", {"catid": catid, "first": 0, "count": 100000})
    return sorted(row["id"] for row in page["items"])


def recorded(folder):
    """({id: status}, the paths of the output files) that catalog.db records."""
    query = ("SELECT id, status, folder, name, original_ext, metadata_ext, thumbnail_ext, preview_ext, tile_ext "
             "FROM media;")
    statuses, paths = {}, set()
    for line in c.sqlite(os.path.join(folder, "catalog.db"), query).splitlines():
        item_id, status, sub, name, *exts = line.split("|")
        statuses[int(item_id)] = status
        for kind, ext in zip(KINDS, exts):
            if ext:
                paths.add(os.path.join(folder, kind, sub, name + ext))
    return statuses, paths


def output_files(folder):
    found = set()
    for kind in KINDS:
        for root, _, files in os.walk(os.path.join(folder, kind)):
            found.update(os.path.join(root, name) for name in files)
    return found


def test_a_scan_that_cannot_save_says_so_and_keeps_nothing():
    with scan_on_small_fs(1 << 20, 1) as made:
        source, folder, count = made
        with z.Zandor() as s:
            catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
            filler = fill(os.path.dirname(folder))
            # Nothing but the identification: the commits are the only writes.
            rows, last = run(s, {"catid": catid, "source": source})
            assert len(rows) == count, (len(rows), count)
            assert [r["status"] for r in rows] == ["error"] * count, [r["status"] for r in rows]
            assert "disk is full" in last.get("error", ""), last
            assert listed(s, catid) == []

            # Space again: the same scan saves everything and says nothing.
            os.unlink(filler)
            rows, last = run(s, {"catid": catid, "source": source})
            assert [r["status"] for r in rows] == ["ok"] * count, [r["status"] for r in rows]
            assert "error" not in last, last
            ids = listed(s, catid)
            assert len(ids) == count and ids == sorted(r["id"] for r in rows)
            c.ok(s, "close_catalog", {"catid": catid})
        assert sorted(recorded(folder)[0]) == ids


def test_a_disk_that_fills_during_a_scan_leaves_only_what_the_catalog_records():
    # Room for the outputs of a part of the photos.
    with scan_on_small_fs(6 << 20, 2) as made:
        source, folder, count = made
        with z.Zandor() as s:
            catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
            rows, last = run(s, dict(w.ALL_OUTPUTS, catid=catid, source=source))
            assert rows, "no item was processed at all"
            reported = {r["id"]: r["status"] for r in rows}
            shown = listed(s, catid)
            c.ok(s, "close_catalog", {"catid": catid})

        stored, paths = recorded(folder)
        print("%d photos: %d reported ok, %d recorded, save error: %r" % (
            count, list(reported.values()).count("ok"), len(stored), last.get("error")))
        # An item reported ok is saved; one that is saved is saved as reported.
        for item_id, status in reported.items():
            assert stored.get(item_id, "error") == status, (item_id, status, stored.get(item_id))
        # The open catalog listed what it saved, and the run said when it did not.
        assert shown == sorted(stored), (shown, sorted(stored))
        # The disk did fill: an item went unsaved, and the run said why.
        assert any(item_id not in stored for item_id in reported), "the disk never filled"
        assert "disk is full" in last.get("error", ""), last
        # No output file that nothing records.
        left = output_files(folder) - paths
        assert not left, sorted(left)[:10]


if __name__ == "__main__":
    z.main(globals())
