"""Writes of large key-value values, and the calls that run on the blocking
pool beside them, on builds of zandor side by side: each round runs every
case on every build, the builds in turn (the first build first on odd
rounds), each zandor and its clients on the same processors, and the
medians of the rounds are printed with the ratio of each build to the
first.
 - one client's db_put of 4, 8 and 30 MiB values one after another, of new
   keys and over the values there: seconds a put, a 503 sent again after
   20 ms, and the whole job's seconds a put, its settles counted to their
   end (the close_db after the puts waits for them);
 - 30 clients that put values of 4 to 8 MiB for a while, each sending the
   next once its last is answered (again after a 503, which is counted),
   beside a prober that calls get_output of a listing and reads a tile of a
   photo's tile file, which both run on the pool: the prober's median wait
   for each and its slowest, the puts stored a second, the 503s, and the
   service's CPU seconds meanwhile.

  ldb_builds_client.py ROUNDS ZANDOR [ZANDOR...]
"""

import json
import multiprocessing
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import catalog_e2e as c  # noqa: E402
import deepzoom_e2e as d  # noqa: E402
import zandor_e2e as z  # noqa: E402

MiB = 1 << 20
PROCESSORS = 4
PUTS = 8
WRITERS = 30
WRITING_SECONDS = 15


def on_processors():
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:PROCESSORS])


def request(port, method, params):
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
    return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json-rpc\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (port, len(body), body))


def send(port, raw):
    """Sends the call until it is not refused for now; how often it was."""
    refused = 0
    while True:
        with socket.create_connection(("127.0.0.1", port), timeout=600) as connection:
            connection.sendall(raw)
            response = z.read_response(connection)
        if response.status == 503:
            refused += 1
            time.sleep(0.02)
            continue
        assert response.status == 200 and not response.body.startswith(b'{"jsonrpc":"2.0","error"'), response.body[:300]
        return refused


def text_of(mib, salt):
    line = ("%s: the quick brown fox jumps over the lazy dog, " % salt) * 20 + "\n"
    return (line * (mib * MiB // len(line) + 1))[:mib * MiB]


def open_db(s):
    return c.ok(s, "open_db", {"path": os.path.join(s.root, "db")})["dbid"]


def puts_one_after_another(binary, mib, over):
    """Seconds a put, and the puts refused for now."""
    with z.Zandor(binary=binary, preexec_fn=on_processors) as s:
        dbid = open_db(s)
        keys = ["k%d" % (i % 4) if over else "n%d" % i for i in range(PUTS)]
        if over:
            for k in range(4):
                send(s.port, request(s.port, "db_put", {"dbid": dbid, "key": "k%d" % k,
                                                        "value": text_of(mib, "was %d" % k), "sync": False}))
        calls = [request(s.port, "db_put", {"dbid": dbid, "key": key, "value": text_of(mib, i), "sync": False})
                 for i, key in enumerate(keys)]
        began = time.monotonic()
        refused = sum(send(s.port, call) for call in calls)
        answered = time.monotonic()
        c.ok(s, "close_db", {"dbid": dbid})
        return (answered - began) / PUTS, refused, (time.monotonic() - began) / PUTS


def writer(port, dbid, number, until, done):
    on_processors()
    sizes = [4 + (number + i) % 5 for i in range(4)]
    calls = [request(port, "db_put", {"dbid": dbid, "key": "w%d" % number, "value": text_of(mib, number),
                                      "sync": False}) for mib in sizes]
    count = 0
    refused = 0
    while time.time() < until:
        refused += send(port, calls[count % len(calls)])
        count += 1
    done.put((count, refused))


def median_or_nan(values):
    """A probe that outlasted the writers leaves the other kind unmeasured."""
    return statistics.median(values) if values else float("nan")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pool_calls_beside_writers(binary):
    """The prober's median wait for get_output and for the tile and its
    slowest (s), the writers' puts a second, their 503s, and the service's
    CPU seconds."""
    with z.Zandor(binary=binary, preexec_fn=on_processors) as s:
        catid, _, items = d.scanned_catalog(s, [d.corpus("photos/gps/DSCN0010.jpg")])
        photos = os.path.dirname(d.corpus("photos/gps/DSCN0010.jpg"))
        procid = c.ok(s, "dir", {"catid": catid, "source": photos, "fileFilter": ".*"})["procid"]
        c.poll(s, catid, procid)
        item = items[0]["id"]
        dbid = open_db(s)
        until = time.time() + WRITING_SECONDS
        cpu = cpu_seconds(s.proc.pid)
        done = multiprocessing.Queue()
        writers = [multiprocessing.Process(target=writer, args=(s.port, dbid, i, until, done))
                   for i in range(WRITERS)]
        for w in writers:
            w.start()
        probes = [request(s.port, "get_output", {"catid": catid, "procid": procid, "first": 0, "count": 100}),
                  b"GET /catalog/%s/_tile/%s_files/0/0_0.jpg HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" %
                  (catid.encode(), str(item).encode(), s.port)]
        waits = []
        time.sleep(1)  # the writers under way
        while time.time() < until - 1:
            began = time.monotonic()
            send(s.port, probes[len(waits) % 2])
            waits.append(time.monotonic() - began)
            time.sleep(0.05)
        counts = [done.get() for _ in writers]
        for w in writers:
            w.join()
        cpu = cpu_seconds(s.proc.pid) - cpu
        return (median_or_nan(waits[0::2]), median_or_nan(waits[1::2]), max(waits),
                sum(n for n, _ in counts) / WRITING_SECONDS, sum(r for _, r in counts), cpu)


def main(rounds, binaries):
    on_processors()
    cases = [("db_put of %d MiB, %s, one after another" % (mib, "over a value" if over else "a new key"),
              "s a put", lambda b, mib=mib, over=over: puts_one_after_another(b, mib, over))
             for mib in (4, 8, 30) for over in (False, True)]
    cases.append(("get_output and a tile beside %d writers of 4-8 MiB" % WRITERS, "", pool_calls_beside_writers))
    results = {}
    for r in range(rounds):
        order = binaries if r % 2 == 0 else binaries[::-1]
        for name, _, run in cases:
            for b in order:
                results.setdefault((name, b), []).append(run(b))
    names = [os.path.relpath(b) for b in binaries]
    print("builds: " + ", ".join("%d %s" % (i + 1, n) for i, n in enumerate(names)))
    for name, unit, _ in cases:
        print(name)
        if unit:
            seconds = [statistics.median(x[0] for x in results[(name, b)]) for b in binaries]
            whole = [statistics.median(x[2] for x in results[(name, b)]) for b in binaries]
            refused = [sum(x[1] for x in results[(name, b)]) for b in binaries]
            for i, b in enumerate(binaries):
                print("  %d  %7.3f s a put  %5.2fx;  settled: %7.3f s a put  %5.2fx  (refused for now and sent "
                      "again: %d)" % (i + 1, seconds[i], seconds[i] / seconds[0], whole[i], whole[i] / whole[0],
                                      refused[i]))
        else:
            for i, b in enumerate(binaries):
                rows = results[(name, b)]

                def median(at, rows=rows):
                    return statistics.median(x[at] for x in rows)
                print("  %d  get_output median %6.1f ms, tile median %6.1f ms, slowest %7.1f ms; %5.1f puts stored "
                      "a second, %d refused (503) and sent again, %5.1f s CPU (%.2f s a put)" %
                      (i + 1, median(0) * 1000, median(1) * 1000, median(2) * 1000, median(3), median(4), median(5),
                       median(5) / (median(3) * WRITING_SECONDS)))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    main(int(sys.argv[1]), sys.argv[2:])
