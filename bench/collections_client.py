"""The collection benchmark's client (bench/bench_deepzoom_collections.sh):
makes catalogs of N tiled items, then in each round times canvas tiles at
level 0 (every item) and at the deepest level (one item) and the all.dzc and
all.cxml of the middle catalog, cold (the catalog just opened, so its
collection is built first) and cached, and a cached .dzc of a small catalog
while a large catalog's collection is being built. The cases take turns from
round to round; the figures are medians over the rounds.

  collections_client.py PORT WORK TILE_FILE ROUNDS SIZES... -> prints the table;
                                                              rows for the summary in WORK/rows
"""

import os
import statistics
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import catalog_e2e as c  # noqa: E402
from deepzoom_client import Server, make_tiled_catalog, open_catalog  # noqa: E402

CACHED_REPEATS = 5
# The small catalog's .dzc goals while a large catalog builds, and of a
# cached level-0 tile of the largest collection.
GOAL_MS = 5.0


def make_catalog(server, folder, tile_file, count):
    """A closed catalog of count items (640 x 480 sources), each with a hard
    link to the tile file: distinct files by path, one inode."""
    make_tiled_catalog(server, folder, [tile_file] * count, os.link)


def reopened(server, folder):
    """The catalog opened anew: a new catid, so nothing of it is cached."""
    c.ok(server, "close_catalog", {"catid": open_catalog(server, folder)})
    return open_catalog(server, folder)


def tile_times(server, folder, path):
    """(cold ms, median cached ms) of one canvas tile or collection document."""
    url = "/catalog/%s/_tile/%s" % (reopened(server, folder), path)
    cold = server.get(url)[1]
    return cold, statistics.median(server.get(url)[1] for _ in range(CACHED_REPEATS))


def dzc_during_build(server, small, large):
    """Times of the small catalog's cached .dzc taken while the large
    catalog's first .dzc (its collection's build) is under way, and the
    large request's own time."""
    small_url = "/catalog/%s/_tile/all.dzc" % open_catalog(server, small)
    server.get(small_url)
    large_url = "/catalog/%s/_tile/all.dzc" % open_catalog(server, large)
    large_time = []
    worker = threading.Thread(target=lambda: large_time.append(server.get(large_url)[1]))
    times = []
    worker.start()
    while worker.is_alive():
        times.append(server.get(small_url)[1])
    worker.join()
    c.ok(server, "close_catalog", {"catid": open_catalog(server, large)})
    return times, large_time[0]


def main(port, work, tile_file, rounds, sizes):
    server = Server(port)
    folders = {}
    for count in sizes:
        folders[count] = os.path.join(work, "catalog-%d" % count)
        make_catalog(server, folders[count], tile_file, count)
    small, largest = min(sizes), max(sizes)
    documents = sorted(sizes)[len(sizes) // 2]
    # Every catalog is made before the first measurement: a link changes the
    # shared inode's ctime, which would make every kept tile index stale. A
    # round's large catalog is never opened before its build.
    larges = [os.path.join(work, "large-%d" % round_number) for round_number in range(rounds)]
    for large in larges:
        make_catalog(server, large, tile_file, largest)
    # The tile files' indexes are read once here, so that every cold figure
    # is the collection's build from kept indexes, the first round's too.
    for count in sizes:
        tile_times(server, folders[count], "all_files/0/0_0.jpg")
    labels = {}
    for count in sizes:
        for level, what in ((0, "every item"), (8, "one item")):
            labels[(count, "all_files/%d/0_0.jpg" % level)] = "canvas tile level %d (%s), %d items" % (
                level, what, count)
    for document in ("all.dzc", "all.cxml"):
        labels[(documents, document)] = "GET %s, %d items" % (document, documents)
    cases = list(labels) + [("build", None)]
    results = {case: [] for case in cases}
    for round_number in range(rounds):
        # Each round starts one case further on, so that a busy moment of the
        # machine weighs on every case alike.
        shift = round_number % len(cases)
        for case in cases[shift:] + cases[:shift]:
            count, path = case
            if count == "build":
                # A large catalog never built before: its tile files are new.
                times, large_ms = dzc_during_build(server, folders[small], larges[round_number])
                results[case].append((statistics.median(times), len(times), large_ms))
            else:
                results[case].append(tile_times(server, folders[count], path))

    rows = []
    print("%-44s %12s %12s" % ("median of %d rounds" % rounds, "cold ms", "cached ms"))
    for case, label in labels.items():
        cold = statistics.median(r[0] for r in results[case])
        cached = statistics.median(r[1] for r in results[case])
        print("%-44s %12.1f %12.2f" % (label, cold, cached))
        rows.append(("%s, cold" % label, "%.1f ms" % cold, "-", "-"))
        goal = case == (largest, "all_files/0/0_0.jpg")
        rows.append(("%s, cached" % label, "%.2f ms" % cached, "goal < %g ms" % GOAL_MS if goal else "-",
                     "%.2f" % (cached / GOAL_MS) if goal else "-"))
    build = results[("build", None)]
    during = statistics.median(r[0] for r in build)
    label = "cached .dzc of %d items while %d build" % (small, largest)
    print("%-44s %12s %12.2f   (%d requests a round in a build of %.0f ms)" % (
        label, "", during, statistics.median(r[1] for r in build), statistics.median(r[2] for r in build)))
    rows.append((label, "%.2f ms" % during, "goal < %g ms" % GOAL_MS, "%.2f" % (during / GOAL_MS)))
    with open(os.path.join(work, "rows"), "w") as out:
        for row in rows:
            out.write("|".join(row) + "\n")


if __name__ == "__main__":
    if len(sys.argv) < 6:
        raise SystemExit(__doc__)
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), [int(n) for n in sys.argv[5:]])
