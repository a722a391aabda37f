"""The client of bench/bench_ldb_large.sh: key-value calls of 30 MiB values
on a zandor of its own (ZANDOR_BIN), made as the end-to-end test
test_ldb_large_values.py makes them, with the figures that the test checks
against wider bars:
 - 30 clients that send db_query of four values (a 120 MiB reply) and never
   read, and 60 that send db_get of one: the most the service held above
   its start, and what it held 30 s after they closed;
 - pings on connections of their own beside 4, 12 and 24 clients that read
   db_get replies of one value, two each: the slowest and the median.

  ldb_large_client.py
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_ldb_large_values as large  # noqa: E402
import test_slow_readers as slow  # noqa: E402
import zandor_e2e as z  # noqa: E402

MiB = 1 << 20


def line(what, value, bar, unit):
    over = "   over the bar" if bar is not None and value > bar else ""
    print("  %-44s %8.2f %-3s%s%s" % (what, value, unit, "  bar %5.0f %s" % (bar, unit) if bar else "", over))


def held_by_silent_readers(what, request, clients, bars):
    with z.Zandor() as s:
        request = request(large.large_database(s))
        watch = slow.watched_readers(s, request, clients)
        time.sleep(30)
        after = z.status_field(s.proc.pid, "VmRSS") - watch.idle
        print("%d clients of %s that do not read:" % (clients, what))
        line("most held above the start", watch.most_above_idle / MiB, bars[0], "MiB")
        line("held 30 s after they closed", after / MiB, bars[1], "MiB")
        line("slowest ping beside them", watch.slowest_ping * 1000, None, "ms")


def pings_beside_readers(clients):
    with z.Zandor() as s:
        watch, statuses = large.reading_clients(s, large.get_one(large.large_database(s)), clients, 2)
        whole = sum(1 for status, _ in statuses if status == 200)
        print("%d clients that read db_get replies of 30 MiB, 2 each: %d of %d whole, the others refused for now"
              % (clients, whole, len(statuses)))
        line("slowest ping", watch.slowest_ping * 1000, 1000, "ms")
        line("median ping", statistics.median(watch.waits) * 1000, None, "ms")
        line("most held above the start", watch.most_above_idle / MiB, None, "MiB")


def main():
    held_by_silent_readers("db_query (120 MiB)", large.query_all, 30, (512, 256))
    held_by_silent_readers("db_get (30 MiB)", large.get_one, 60, (None, None))
    for clients in (4, 12, 24):
        pings_beside_readers(clients)


if __name__ == "__main__":
    if len(sys.argv) != 1:
        raise SystemExit(__doc__)
    main()
