"""A crash while the catalog commits: kill -9 of zandor in the middle of a
stream of "remove_items" calls (each one committed transaction), then the
database is checked with the sqlite3 shell and opened again by a new zandor.
Every acknowledged removal must be there and nothing else may be lost."""

import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalog_e2e as c  # noqa: E402
import zandor_e2e as z  # noqa: E402

ITEMS = 3000


def remove_until_killed(server, catid, ids, after, delay):
    """Removes the ids one call each until the service dies; (acknowledged,
    the id whose call was cut off or None). The kill is armed once `after`
    removals are acknowledged, so a slow machine still gets that far, and
    lands `delay` seconds later while further calls are in flight."""
    killer = threading.Timer(delay, server.proc.kill)
    acknowledged = []
    try:
        for item_id in ids:
            try:
                result = c.ok(server, "remove_items", {"catid": catid, "range": str(item_id)})
            except (OSError, EOFError, AssertionError, ValueError):
                return acknowledged, item_id
            assert result["count"] == 1, result
            acknowledged.append(item_id)
            if len(acknowledged) == after:
                killer.start()
        raise AssertionError("the service outlived %d removals" % len(acknowledged))
    finally:
        killer.cancel()
        if server.proc.poll() is None:
            server.proc.kill()
        server.proc.wait(30)


def test_acknowledged_removals_survive_kill_9():
    folder = tempfile.mkdtemp(prefix="zandor-crash-")
    db = os.path.join(folder, "catalog.db")
    try:
        with z.Zandor() as s:
            c.new_catalog(s, folder, [c.default_row(i) for i in range(1, ITEMS + 1)])
        remaining = set(range(1, ITEMS + 1))
        pending = list(range(1, ITEMS + 1))
        rng = random.Random(4)
        rng.shuffle(pending)
        for round in range(3):
            with z.Zandor() as s:
                catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
                assert c.ok(s, "get_stats", {"catid": catid, "first": 0, "count": ITEMS})["count"] == len(remaining)
                done, cut_off = remove_until_killed(s, catid, pending, after=20 + 30 * round,
                                                    delay=rng.uniform(0.0, 0.05))
                assert s.proc.returncode == -9
            print("round %d: %d removals acknowledged, cut off at %s" % (round, len(done), cut_off))
            assert len(done) > 10, "the kill came too early to test anything: %d removals" % len(done)

            assert c.sqlite(db, "PRAGMA integrity_check;") == "ok\n"
            stored = set(c.media_ids(db))
            remaining -= set(done)
            assert not stored & set(done), "an acknowledged removal was lost"
            # The call cut off may or may not have committed; nothing else changed.
            if cut_off is not None and cut_off not in stored:
                remaining.discard(cut_off)
            assert stored == remaining, (len(stored), len(remaining))
            pending = [i for i in pending if i in remaining]

        # A new service reads the database as the last one left it.
        with z.Zandor() as s:
            catid = c.ok(s, "open_catalog", {"path": folder})["catid"]
            page = c.ok(s, "get_stats", {"catid": catid, "first": 0, "count": ITEMS})
            assert sorted(row["id"] for row in page["items"]) == sorted(remaining)
            # And it still commits.
            assert c.ok(s, "remove_items", {"catid": catid, "range": str(pending[0])})["count"] == 1
            c.ok(s, "close_catalog", {"catid": catid})
        assert pending[0] not in c.media_ids(db)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    z.run_tests(globals())
