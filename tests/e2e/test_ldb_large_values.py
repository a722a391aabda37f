"""Key-value calls of large values: 30 MiB read by db_query and db_get
(written by db_put and db_ins in test_ldb_large_writes, which shares what
is here). What they hold stays within the bound of what calls in flight
may hold, whether their clients read or not, goes once they close, and
pings are answered meanwhile. Memory is measured on the program built
without sanitizers, whose heap is the one users run."""

import functools
import json
import multiprocessing
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_slow_readers as slow  # noqa: E402
import zandor_e2e as z  # noqa: E402

MiB = 1 << 20
VALUE_BYTES = 30 * MiB
KEYS = ["big%d" % i for i in range(4)]
# What calls in flight may hold (their bodies included), and 128 MB beside
# it for the rest of the process: leveldb's memtables and caches, the
# threads' arenas, what a call holds before it is counted.
CALLS_BUDGET = 512 * MiB
BAR = CALLS_BUDGET + 128 * 1000 * 1000


@functools.lru_cache(maxsize=None)
def large_value(i):
    """30 MiB of text that differs from key to key and that the store's
    compression shrinks, as stored documents do."""
    line = ("%d: the quick brown fox jumps over the lazy dog, " % i) * 20 + "\n"
    return (line * (VALUE_BYTES // len(line) + 1))[:VALUE_BYTES]


def large_database(s):
    """The dbid of a database in the server's folder with KEYS, each of
    VALUE_BYTES."""
    dbid = s.call("open_db", {"path": os.path.join(s.root, "large")})["result"]["dbid"]
    for i, key in enumerate(KEYS):
        reply = s.call("db_put", {"dbid": dbid, "key": key, "value": large_value(i), "sync": False})
        assert "error" not in reply and "error" not in reply["result"], reply
    # The values' settles keep their room a while after the replies, the
    # longer on a loaded machine: the tests start once a read of them all
    # has room.
    call_settled(s, "db_query", {"dbid": dbid, "prefix": "big", "limit": -1})
    return dbid


_shared = None


def shared_server():
    """The release program and the dbid of its database of KEYS, which the
    script's tests share: filling it takes seconds. It serves with one HTTP
    thread, which a reply made there would hold up for every other call."""
    global _shared
    if _shared is None:
        s = slow.plain_server("--http_threads", "1")
        try:
            _shared = s, large_database(s)
        except BaseException:
            s.stop()
            raise
    return _shared


def rpc_request(method, params):
    call = json.dumps({"jsonrpc": "2.0", "method": method, "id": 1, "params": params}).encode()
    return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
            b"Content-Length: %d\r\n\r\n" % len(call)) + call


def query_all(dbid):
    return rpc_request("db_query", {"dbid": dbid, "prefix": "big", "limit": -1})


def get_one(dbid):
    return rpc_request("db_get", {"dbid": dbid, "key": KEYS[0]})


def rss_after_close(s, watch, bar, seconds=30):
    """What the service holds above the watch's start once it is at most
    bar, or after the seconds."""
    deadline = time.monotonic() + seconds
    while z.status_field(s.proc.pid, "VmRSS") - watch.idle > bar and time.monotonic() < deadline:
        time.sleep(0.2)
    return z.status_field(s.proc.pid, "VmRSS") - watch.idle


def request_patiently(s, raw):
    """The response to raw bytes on a connection of their own, waiting as
    call_counted does: a reply of 120 MiB made while every processor is
    busy may take more than the usual 30 s to begin."""
    with socket.create_connection(("127.0.0.1", s.port), timeout=180) as c:
        c.sendall(raw)
        return z.read_response(c)


def call_counted(port, request):
    """The status of the response to the request, on a connection of its
    own, and the length of its body, read whole into one small buffer: two
    dozen clients holding 30 MiB replies would need gigabytes. A loaded
    machine of two processors took 40 s for one reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=180) as c:
        c.sendall(request)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(4096)
            if not chunk:
                raise EOFError("the connection ended in the head")
            head += chunk
        head, body = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = next(int(line.split(":", 1)[1]) for line in lines if line.lower().startswith("content-length:"))
        got = len(body)
        buffer = bytearray(1 << 20)
        while got < length:
            n = c.recv_into(buffer)
            if not n:
                raise EOFError("the connection ended at %d of %d bytes" % (got, length))
            got += n
        return int(lines[0].split()[1]), got


def read_replies(port, request, count, go, statuses):
    """Once go is set, sends the request and reads its reply whole, count
    times, each on a connection of its own (a refusal closes its
    connection); each reply's status and body length go to the statuses
    queue."""
    go.wait()
    for _ in range(count):
        status, length = call_counted(port, request)
        statuses.put((status, length))
        if status != 200:
            time.sleep(0.05)  # refused for now: others hold the room


def watched_clients(s, make_processes, count, timeout):
    """The watch of the service while the client processes that
    make_processes(go, statuses) makes run, and the `count` outcomes that
    they put to statuses once go is set. The processes are started before
    the watch's threads: the pings are not timed while they start."""
    go = multiprocessing.Event()
    statuses = multiprocessing.Queue()
    processes = make_processes(go, statuses)
    try:
        for p in processes:
            p.start()
        with z.Watch(s, ceiling=slow.GUARD) as watch:
            go.set()
            answers = [statuses.get(timeout=timeout) for _ in range(count)]
            for p in processes:
                p.join(60)
    finally:
        for p in processes:
            if p.is_alive():
                p.kill()
            p.join()
    assert not watch.killed, "killed at %d MiB above the start" % (watch.most_above_idle // MiB)
    assert all(p.exitcode == 0 for p in processes), [p.exitcode for p in processes]
    assert s.proc.poll() is None, s.stderr_text()[-2000:]
    return watch, answers


def reading_clients(s, request, clients, rounds):
    """The watch of the service while clients read their replies, rounds
    each, and the statuses and body lengths of their replies. The clients
    are processes of their own."""
    return watched_clients(
        s, lambda go, statuses: [multiprocessing.Process(target=read_replies,
                                                          args=(s.port, request, rounds, go, statuses))
                                 for _ in range(clients)], clients * rounds, 300)


def test_readers_of_large_queries_that_do_not_read_stay_within_the_bound_and_are_let_go_at_close():
    s, dbid = shared_server()
    # Each reply carries 120 MiB of values, and its call holds twice that
    # while it is made. The calls in flight hold at most 512 MiB, and small
    # calls a little more beside them.
    watch = slow.watched_readers(s, query_all(dbid), 30)
    slow.check_pings(watch)
    assert watch.most_above_idle <= 576 * MiB, "%d MiB held at the peak" % (watch.most_above_idle // MiB)
    held = rss_after_close(s, watch, 256 * MiB)
    assert held <= 256 * MiB, "%d MiB still held after the readers closed" % (held // MiB)
    # A client that reads gets the reply whole, once the calls that the
    # others left behind are done: they run first, one after another, each
    # reading 120 MiB (80 s for the 30 on two busy processors).
    deadline = time.monotonic() + 240
    response = request_patiently(s, query_all(dbid))
    while response.status == 503 and time.monotonic() < deadline:
        time.sleep(0.2)
        response = request_patiently(s, query_all(dbid))
    assert response.status == 200, response.status
    items = json.loads(response.body)["result"]["items"]
    assert [row["key"] for row in items] == KEYS
    assert all(row["value"] == large_value(i) for i, row in enumerate(items))


def test_readers_of_a_large_value_leave_pings_answered_and_their_memory_goes_after():
    s, dbid = shared_server()
    watch, statuses = reading_clients(s, get_one(dbid), 24, 2)
    assert watch.waits and not watch.failed_pings, watch.failed_pings[:5]
    # Replies of 30 MiB made on the HTTP thread held pings up for seconds;
    # a loaded machine slows the pings, but the clients as much.
    assert watch.slowest_ping < 2.0, "%d pings, the slowest %.2f s" % (len(watch.waits), watch.slowest_ping)
    assert watch.most_above_idle <= 768 * MiB, "%d MiB held at the peak" % (watch.most_above_idle // MiB)
    # Those that do not fit beside the others are refused for now.
    whole = sum(1 for status, length in statuses if status == 200 and length > VALUE_BYTES)
    assert whole and all(status in (200, 503) for status, _ in statuses), statuses
    held = rss_after_close(s, watch, 256 * MiB)
    assert held <= 256 * MiB, "%d MiB still held after the readers closed" % (held // MiB)


def call_settled(s, method, params, seconds=120):
    """The call's result once the service takes it: leveldb's merges after
    the last large write keep their claim until they are done, and on a
    loaded machine a large reply meanwhile is refused for now (503)."""
    deadline = time.monotonic() + seconds
    message = {"jsonrpc": "2.0", "method": method, "id": 1, "params": params}
    while True:
        response = s.rpc(message)
        if response.status != 503 or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert response.status == 200, (response.status, response.body[:200])
    return json.loads(response.body)["result"]


if __name__ == "__main__":
    try:
        z.main(globals())
    finally:
        if _shared is not None:
            _shared[0].stop()
