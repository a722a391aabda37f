"""The client of bench/bench_ceiling.sh: a scan of distinct photographs made
from tests/data (tests/e2e/photo_variants.py) with a thumbnail, a preview
and a tile file of each, by a zandor of its own (ZANDOR_PLAIN_BIN) on four
processors, started without a ceiling and under `ulimit -v` ceilings; for
each, the rows, the items that ended ok, the scan's time and its ratio to
the time without a ceiling (medians over the rounds, which take the
ceilings in turn), and the service's address space at rest and at its peak.

  ceiling_client.py PHOTOS ROUNDS CEILING_MB...
"""

import collections
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import photo_variants  # noqa: E402
import test_address_ceiling as t  # noqa: E402
import zandor_e2e as z  # noqa: E402

MiB = 1 << 20


def main(count, rounds, ceilings_mb):
    sources = photo_variants.sources()
    # The two large photographs take a third of the turns, so that four
    # items side by side need more than the smaller ceilings hold.
    photos = sources[:-2] + sources[-2:] * (len(sources[:-2]) // 4)
    ceilings = [None] + [mb * t.MB for mb in ceilings_mb]
    figures = collections.defaultdict(list)
    with tempfile.TemporaryDirectory(prefix="zandor-bench-ceiling-") as work:
        folder = os.path.join(work, "photos")
        made = t.photo_set(folder, count, photos)
        print("scan of %d photos made from the %d of tests/data (%d from the 5120x2880 ones), thumbnail, preview,"
              " tiles; 4 processors; median of %d rounds" % (count, len(sources), sum("5120" in p for p in made),
                                                             rounds))
        for round_number in range(rounds):
            # Each round starts with another ceiling.
            for k in range(len(ceilings)):
                ceiling = ceilings[(round_number + k) % len(ceilings)]
                rows, seconds, rest, peak = t.scan_under(ceiling, folder, work)
                ok = sum(1 for r in rows if r["status"] == "ok")
                figures[ceiling].append((len(rows), ok, seconds, rest, peak))
                print("  round %d, %s: %d rows, %d ok, %.1f s, at rest %d MiB, peak %d MiB" % (
                    round_number + 1, label(ceiling), len(rows), ok, seconds, rest // MiB, peak // MiB),
                    flush=True)
    free = statistics.median(f[2] for f in figures[None])
    print("%-12s %6s %6s %8s %7s %12s %10s" % ("ceiling", "rows", "ok", "time s", "ratio", "at rest MiB", "peak MiB"))
    for ceiling in ceilings:
        runs = figures[ceiling]
        rows = min(f[0] for f in runs)
        ok = min(f[1] for f in runs)
        seconds = statistics.median(f[2] for f in runs)
        rest = statistics.median(f[3] for f in runs) // MiB
        peak = statistics.median(f[4] for f in runs) // MiB
        print("%-12s %6d %6d %8.1f %7.2f %12d %10d" % (label(ceiling), rows, ok, seconds, seconds / free, rest, peak))
        if ceiling:
            table_row("scan of %d photos under %s" % (count, label(ceiling)),
                      "%d/%d ok, %.1f s" % (ok, count, seconds), "no ceiling: %.1f s" % free,
                      "%.2f" % (seconds / free))


def label(ceiling):
    return "no ceiling" if ceiling is None else "%d MB" % (ceiling // t.MB)


def table_row(*cells):
    path = os.environ.get("ZANDOR_BENCH_TABLE")
    if path:
        with open(path, "a") as f:
            f.write("|".join(cells) + "\n")


if __name__ == "__main__":
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    main(int(sys.argv[1]), int(sys.argv[2]), [int(mb) for mb in sys.argv[3:]])
