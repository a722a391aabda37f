"""The client of bench/bench_ldb_large.sh: key-value calls of 30 MiB values
on a zandor of its own (ZANDOR_BIN), made as the end-to-end test
test_ldb_large_values.py makes them, with the figures that the test checks
against wider bars:
 - each call alone: the most the service held above its start, in values;
 - 30 clients that send db_query of four values (a 120 MiB reply) and never
   read, and 60 that send db_get of one: the most the service held above
   its start, and what it held 30 s after they closed;
 - 30 clients that send db_get of one to a service that did not write the
   values (they are learned as they are read);
 - 30 clients that put and insert such values, and 60 that mix the four
   calls, half of them reading their replies: the most held, and how many
   calls were answered whole;
 - one client's puts of such values, one after another: seconds a put;
 - pings on connections of their own beside 4, 12 and 24 clients that read
   db_get replies of one value, two each: the slowest and the median.

  ldb_large_client.py
"""

import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import test_ldb_large_values as large  # noqa: E402
import test_slow_readers as slow  # noqa: E402
import zandor_e2e as z  # noqa: E402

MiB = 1 << 20
BAR_MIB = large.BAR / MiB


def line(what, value, bar, unit):
    over = "   over the bar" if bar is not None and value > bar else ""
    print("  %-48s %8.2f %-6s%s%s" % (what, value, unit, "  bar %5.0f %s" % (bar, unit) if bar else "", over))


def peak_of(s, request):
    """What the service held at most above its start while it answered the
    request alone, read whole."""
    pid = s.proc.pid
    time.sleep(0.5)
    start = z.status_field(pid, "VmRSS")
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    status, _ = large.call_counted(s.port, request)
    return status, z.status_field(pid, "VmHWM") - start


def calls_alone():
    with z.Zandor() as s:
        dbid = large.large_database(s)
        calls = [
            ("db_put of a new key", large.write_one("db_put", dbid, "new", 7)),
            ("db_put over a value", large.write_one("db_put", dbid, large.KEYS[1], 8)),
            ("db_ins of a new key", large.write_one("db_ins", dbid, "inserted", 9)),
            ("db_ins of a key there (409)", large.write_one("db_ins", dbid, large.KEYS[2], 9)),
            ("db_get", large.get_one(dbid)),
            ("db_query of four (per value)", large.query_all(dbid)),
        ]
        print("each call alone, 30 MiB values: the most held above the start, in values")
        for what, request in calls:
            status, held = peak_of(s, request)
            values = held / large.VALUE_BYTES / (4 if "query" in what else 1)
            line("%s (%d)" % (what, status), values, 3 if what.startswith("db_put") else None, "values")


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


def read_by_a_fresh_process(clients):
    with tempfile.TemporaryDirectory(prefix="zandor-ldb-large-") as folder:
        path = os.path.join(folder, "db")
        with z.Zandor() as s:
            dbid = s.call("open_db", {"path": path})["result"]["dbid"]
            for i, key in enumerate(large.KEYS):
                s.request(large.write_one("db_put", dbid, key, i))
        with z.Zandor() as s:
            dbid = s.call("open_db", {"path": path})["result"]["dbid"]
            watch = slow.watched_readers(s, large.get_one(dbid), clients)
            print("%d clients of db_get (30 MiB) that do not read, from a process that did not write it:" % clients)
            line("most held above the start", watch.most_above_idle / MiB, BAR_MIB, "MiB")


def mixed(what, jobs_of, clients):
    with z.Zandor() as s:
        dbid = large.large_database(s)
        watch, answers = large.mixed_clients(s, jobs_of(dbid, clients))
        whole = sum(1 for _, status, _ in answers if status == 200)
        refused = sum(1 for _, status, _ in answers if status in (503, "closed"))
        print("%d clients of %s, 30 MiB values, two calls each: %d answered whole, %d refused for now, %d not read"
              % (clients, what, whole, refused, len(answers) - whole - refused))
        line("most held above the start", watch.most_above_idle / MiB, BAR_MIB, "MiB")
        line("slowest ping beside them", watch.slowest_ping * 1000, None, "ms")


def puts_one_after_another(count):
    with z.Zandor() as s:
        dbid = large.large_database(s)
        requests = [large.write_one("db_put", dbid, large.KEYS[i % 4], 10 + i % 8) for i in range(8)]
        started = time.monotonic()
        for i in range(count):
            status, _ = large.call_counted(s.port, requests[i % 8])
            assert status == 200, status
        print("one client's db_put of 30 MiB over the four values, %d one after another:" % count)
        line("seconds a put", (time.monotonic() - started) / count, None, "s")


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
    calls_alone()
    held_by_silent_readers("db_query (120 MiB)", large.query_all, 30, (512, 256))
    held_by_silent_readers("db_get (30 MiB)", large.get_one, 60, (BAR_MIB, None))
    read_by_a_fresh_process(30)
    mixed("db_put and db_ins", large.writers, 30)
    mixed("db_get, db_query, db_put and db_ins", large.mix, 60)
    puts_one_after_another(16)
    for clients in (4, 12, 24):
        pings_beside_readers(clients)


if __name__ == "__main__":
    if len(sys.argv) != 1:
        raise SystemExit(__doc__)
    main()
