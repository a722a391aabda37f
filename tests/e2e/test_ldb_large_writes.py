"""Key-value calls that write large values: 30 MiB put by db_put and
db_ins, beside reads of as large values in the mix. What they hold stays
within the bound of what calls in flight may hold, whether their clients
read or not, goes once they close, and pings are answered meanwhile; what
is answered as written is stored. Apart from the reads, so that each
script keeps well inside the time CTest gives it."""

import multiprocessing
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_slow_readers as slow  # noqa: E402
import zandor_e2e as z  # noqa: E402
from test_ldb_large_values import (BAR, KEYS, VALUE_BYTES, call_counted, call_settled, get_one,  # noqa: E402
                                   large_database, large_value, query_all, rpc_request, rss_after_close,
                                   watched_clients)

MiB = 1 << 20

_writing = None


def writing_server():
    """The release program with its default threads, and the dbid of its
    database of KEYS, which the tests that write share: as many calls run
    side by side as users see."""
    global _writing
    if _writing is None:
        s = slow.plain_server()
        try:
            _writing = s, large_database(s)
        except BaseException:
            s.stop()
            raise
    return _writing


def write_one(method, dbid, key, i):
    return rpc_request(method, {"dbid": dbid, "key": key, "value": large_value(i), "sync": False})


def mixed_client(port, job, rounds, hold, go, statuses):
    """One client, on a thread: once go is set, sends the job's request
    `rounds` times, each on a connection of its own. A reader reads each
    reply whole; a client that does not read holds its connection for
    `hold` seconds, then closes it. Each outcome goes to statuses with the
    job's method: the status and body length, or "held"."""
    method, request, reads = job
    go.wait()
    for _ in range(rounds):
        if reads:
            try:
                status, length = call_counted(port, request)
            except OSError:  # refused from the head before the body was taken
                status, length = "closed", 0
            statuses.put((method, status, length))
            if status != 200:
                time.sleep(0.05)
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as c:
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.settimeout(180)
            c.connect(("127.0.0.1", port))
            try:
                c.sendall(request)
                outcome = "held"
            except OSError:
                outcome = "closed"
            time.sleep(hold)
        statuses.put((method, outcome, 0))


def client_process(port, jobs, rounds, hold, go, statuses):
    threads = [threading.Thread(target=mixed_client, args=(port, job, rounds, hold, go, statuses)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def mixed_clients(s, jobs, rounds=2, hold=4, processes=4):
    """The watch of the service while clients each send their job's request
    (jobs: method, request, whether its client reads), `rounds` times, and
    their outcomes. The clients are threads of a few processes of their
    own, which share the requests' bytes with this one."""
    return watched_clients(
        s, lambda go, statuses: [multiprocessing.Process(target=client_process,
                                                          args=(s.port, jobs[i::processes], rounds, hold, go,
                                                                statuses))
                                 for i in range(processes)], len(jobs) * rounds, 600)


def check_mix(s, dbid, watch, answers):
    """The bound held, every call was answered whole or refused for now
    (a refusal from the head may close before the body is sent), the
    memory went once the clients closed, and each call is answered whole
    then, with what was written."""
    slow.check_pings(watch)
    assert watch.most_above_idle <= BAR, "%d MiB held at the peak" % (watch.most_above_idle // MiB)
    assert all(status in (200, 503, "held", "closed") for _, status, _ in answers), answers
    assert any(status == 200 for _, status, _ in answers), answers
    assert all(length > VALUE_BYTES for method, status, length in answers
               if status == 200 and method in ("db_get", "db_query")), answers
    # Writes that the clients left behind still run, one after another,
    # each holding its body: all are done once memory is back.
    held = rss_after_close(s, watch, 64 * MiB, seconds=300)
    assert held <= 64 * MiB, "%d MiB still held after the clients closed" % (held // MiB)
    written = [large_value(i) for i in range(len(KEYS))] + [large_value(10 + i) for i in range(len(KEYS))]
    items = call_settled(s, "db_query", {"dbid": dbid, "prefix": "big", "limit": -1})["items"]
    assert [row["key"] for row in items] == KEYS
    assert all(row["value"] in written for row in items)
    for i in range(4):  # each absent while every insert of it was refused for now
        assert call_settled(s, "db_get", {"dbid": dbid, "key": "ins%d" % i})["value"] in (None, large_value(20 + i))


def writers(dbid, clients):
    """Clients that put 30 MiB values over the KEYS, and insert them under
    four keys (the first insert of each writes, the others find it there),
    every other pair reading its replies."""
    puts = [write_one("db_put", dbid, key, 10 + i) for i, key in enumerate(KEYS)]
    inserts = [write_one("db_ins", dbid, "ins%d" % i, 20 + i) for i in range(4)]
    return [("db_put", puts[c // 2 % 4], c // 2 % 2 == 0) if c % 2 == 0 else
            ("db_ins", inserts[c // 2 % 4], c // 2 % 2 == 0) for c in range(clients)]


def test_writers_of_large_values_stay_within_the_bound():
    s, dbid = writing_server()
    watch, answers = mixed_clients(s, writers(dbid, 30))
    check_mix(s, dbid, watch, answers)


def mix(dbid, clients):
    """Clients of the four calls, as many of each: writers as above, and
    clients of db_get and db_query, every other pair reading its replies."""
    writes = writers(dbid, clients // 2)
    reads = [("db_get", get_one(dbid)), ("db_query", query_all(dbid))]
    return [reads[c // 2 % 2] + (c // 4 % 2 == 0,) if c % 2 == 0 else writes[c // 2] for c in range(clients)]


def test_a_mix_of_large_reads_and_writes_stays_within_the_bound():
    s, dbid = writing_server()
    watch, answers = mixed_clients(s, mix(dbid, 60))
    check_mix(s, dbid, watch, answers)


def test_one_clients_puts_one_after_another_wait_for_the_settles_before_them():
    # The values are settled after their replies: a client that puts faster
    # than the store settles finds the room held by its own earlier puts,
    # and its next put waits for them rather than be refused.
    with slow.plain_server() as s:
        dbid = s.call("open_db", {"path": os.path.join(s.root, "one")})["result"]["dbid"]
        for i in range(16):
            response = s.rpc({"jsonrpc": "2.0", "method": "db_put", "id": 1,
                              "params": {"dbid": dbid, "key": KEYS[i % 4], "value": large_value(i % 8), "sync": False}})
            assert response.status == 200, (i, response.status, response.body[:200])
        assert call_settled(s, "db_get", {"dbid": dbid, "key": KEYS[3]})["value"] == large_value(7)


if __name__ == "__main__":
    try:
        z.main(globals())
    finally:
        if _writing is not None:
            _writing[0].stop()
