"""A crash in the middle of an import: kill -9 of zandor while it scans over
two hundred photos with every output, each time once a batch has written
files that no commit records yet. The database must be whole, every item it
recorded as processed must have its outputs with their recorded sizes, and
once the catalog opens again no file in its folders lies outside what the
database records: neither the temporary files the crash left nor the
finished outputs of the batches it cut off. A user's own files in those
folders stay throughout. A new service's second scan completes the rest, and
a drop, after a further crash, leaves only the user's files and counts every
file and folder it leaves."""

import json
import os
import re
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
ROUNDS = 3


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


def recorded_files(folder):
    """The files below folder, relative to it, that the database records as the
    catalog's: each item's outputs and renders."""
    db = os.path.join(folder, "catalog.db")
    query = (".timeout 20000\n"
             "SELECT folder, name, metadata_size, metadata_ext, thumbnail_ext, thumbnail_w, thumbnail_h, preview_ext, "
             "preview_w, preview_h, original_size, original_ext, original_w, original_h, tile_size, tile_ext "
             "FROM media;\nSELECT '|' || value FROM properties WHERE name='render';")
    files = set()
    for line in c.sqlite(db, query).splitlines():
        if line.startswith("|"):
            files.add(os.path.normpath(line[1:]))
            continue
        (sub, name, m_size, m_ext, t_ext, t_w, t_h, p_ext, p_w, p_h, o_size, o_ext, o_w, o_h, z_size,
         z_ext) = line.split("|")
        number = lambda text: int(text or 0)
        for kind, ext, made in (("metadata", m_ext, number(m_size) or m_ext),
                                ("thumbnail", t_ext, number(t_w) and number(t_h)),
                                ("preview", p_ext, number(p_w) and number(p_h)),
                                ("original", o_ext, number(o_size) or o_ext or (number(o_w) and number(o_h))),
                                ("tile", z_ext, number(z_size) or z_ext)):
            if made:
                files.add(os.path.join(kind, sub, name + ext))
    return files


def unrecorded(folder, finished=False):
    """The files below folder, relative to it, that neither the database
    records nor the user put there: with finished, only those of a finished
    write (no temporary files)."""
    found = set()
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.relpath(os.path.join(root, name), folder)
            if path.startswith("catalog.db") or path in USERS or (finished and TEMPORARY.match(name)):
                continue
            found.add(path)
    return sorted(found - recorded_files(folder)) if found else []


def scan_until_killed(s, folder, params, commits=0):
    """Scans into the catalog in folder and kills the service with -9 once
    commits items are saved and some batch has finished a file that no
    commit records yet. Whether a commit came between that look and the kill
    is for the caller to see."""
    catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
    procid = c.ok(s, "scan", dict(params, catid=catid))["procid"]
    deadline = time.monotonic() + 300
    while True:
        page = c.ok(s, "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 0})
        assert not page["complete"], "the scan ended before the kill: nothing to test"
        if page["available"] >= commits and unrecorded(folder, finished=True):
            break
        assert time.monotonic() < deadline
        time.sleep(0.01)
    s.proc.kill()
    s.proc.wait(30)
    assert s.proc.returncode == -9


def check_users(folder):
    for name, data in USERS.items():
        with open(os.path.join(folder, name), "rb") as f:
            assert f.read() == data, name


# The hidden name a file of the service's has while it is written.
TEMPORARY = re.compile(r"^\..+\.[0-9a-f]{12}$")
# A user's files among the catalog's, that nothing may delete.
USERS = {"thumbnail/a/.notes.txt": b"mine", "preview/b/.1.jpg.0123456789abc": b"mine, one digit too many",
         "original/a/IMG_0001.JPG": b"mine", "tile/c/99999.tfz": b"mine, named like an item that never was"}


def temporaries(folder):
    return sorted(os.path.join(root, name) for root, _, files in os.walk(folder)
                  for name in files if TEMPORARY.match(name))


def plant(folder, files):
    for name, data in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def entries(folder):
    """Files and folders below folder, itself counted."""
    files, folders = 0, 0
    for _, _, names in os.walk(folder):
        folders += 1
        files += len(names)
    return files, folders


def check_drop(before, folder, dropped):
    """The drop counted each entry that was there once, and what it counted
    as left is what is left."""
    assert (dropped["files"]["total"], dropped["folders"]["total"]) == before, (dropped, before)
    left_files, left_folders = entries(folder)
    assert dropped["files"]["omitted"] + dropped["files"]["failed"] == left_files, (dropped, left_files)
    assert dropped["folders"]["omitted"] + dropped["folders"]["failed"] == left_folders, (dropped, left_folders)


def test_kill_9_during_a_scan_leaves_only_what_the_database_records():
    work = tempfile.mkdtemp(prefix="zandor-scan-crash-")
    try:
        source = os.path.join(work, "photos")
        count = w.photo_copies(source, COPIES)
        assert count >= 200, count
        folder = os.path.join(work, "catalog")
        params = dict(w.ALL_OUTPUTS, source=source)
        with z.Zandor() as s:
            c.ok(s, "close_catalog", {"catid": c.ok(s, "open_catalog", {"path": folder})["catid"]})
        plant(folder, USERS)

        # Each round's scan goes on where the last one's commits ended.
        cut_off = []
        for round in range(ROUNDS):
            with z.Zandor() as s:
                # Commits land while the scan goes on: a batch at least.
                scan_until_killed(s, folder, params, commits=18)
            assert c.sqlite(os.path.join(folder, "catalog.db"), "PRAGMA integrity_check;") == "ok\n"
            recorded, processed = check_committed_outputs(folder)
            if round == 0:
                assert processed >= 18, (recorded, processed)
            left = unrecorded(folder, finished=True)
            cut_off.append(len(left))
            print("round %d after the kill: %d items recorded, %d processed, %d finished files unrecorded, "
                  "%d temporary files" % (round, recorded, processed, len(left), len(temporaries(folder))))
            # One of the kind the crash may leave, whether or not this one did.
            plant(folder, {"thumbnail/a/.1.jpg.0123456789ab": b"half a thumbnail"})

            with z.Zandor() as s:
                catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
                assert temporaries(folder) == [], temporaries(folder)
                assert unrecorded(folder) == [], unrecorded(folder)
                check_users(folder)
                c.ok(s, "close_catalog", {"catid": catid})
            assert check_committed_outputs(folder) == (recorded, processed)
        # The look before the kill makes this near certain; a commit between
        # the look and the kill in every round leaves the test without its case.
        assert any(cut_off), "no kill fell between a batch's files and its commit: %r" % cut_off

        with z.Zandor() as s:
            catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
            rows = w.run(s, "scan", dict(params, catid=catid))
            assert len(rows) == count
            assert all(r["status"] == "ok" and r["t_w"] > 0 and r["z_ext"] == ".tfz" for r in rows)
            c.ok(s, "close_catalog", {"catid": catid})
        recorded, processed = check_committed_outputs(folder)
        assert recorded == processed == count
        assert unrecorded(folder) == [], unrecorded(folder)
        check_users(folder)

        # A drop after a further crash, with files of new photos cut off.
        more = os.path.join(work, "more")
        w.photo_copies(more, 1)
        with z.Zandor() as s:
            scan_until_killed(s, folder, dict(params, source=more))
        print("before the drop: %d finished files unrecorded" % len(unrecorded(folder, finished=True)))
        plant(folder, {"tile/a/.2.tfz.0123456789ab": b"half a tile file"})
        with z.Zandor() as s:
            catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
            plant(folder, {"preview/a/.3.jpg.00000000abcd": b"half a preview"})
            before = entries(folder)
            dropped = c.ok(s, "drop_catalog", {"catid": catid})
        print("drop: %r" % dropped)
        left = sorted(os.path.relpath(os.path.join(root, name), folder)
                      for root, _, names in os.walk(folder) for name in names)
        assert left == sorted(USERS), left
        check_users(folder)
        check_drop(before, folder, dropped)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    z.main(globals())
