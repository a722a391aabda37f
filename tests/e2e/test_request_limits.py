"""What one request may carry and make the service hold: bytes of the head,
the size of a call, bodies in flight, large calls beside small ones, what
string-heavy calls hold, and hostile calls under an address-space ceiling."""

import json
import multiprocessing
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

PLAIN_BIN = z.PLAIN_BIN

MAX_VALUES = 1 << 20       # values in one call, the call's own included
# What requests in flight hold at once: bodies, as their heads announce
# them, then the calls parsed from them.
REQUEST_BUDGET = 512 << 20
MiB = 1 << 20


def server():
    return z.shared_server()


def rpc_head(length, extra=b""):
    return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
            b"Content-Length: %d\r\n" % length) + extra + b"\r\n"


def padded_ping(values):
    """A ping of exactly `values` values: the call, its four members, "pad"
    and the elements of "pad"."""
    return b'{"jsonrpc":"2.0","method":"ping","id":1,"params":{"pad":[' + b",".join([b"0"] * (values - 6)) + b"]}}"


def wide_object(members):
    """One call whose params object has that many members, as the filed fault sent."""
    return (b'{"jsonrpc":"2.0","method":"ping","id":1,"params":{' +
            b",".join(b'"%07d":0' % i for i in range(members)) + b"}}")


def string_heavy_call(kind, size=60 * MiB):
    """A ping of `size` bytes that is nearly all strings: one long text that
    the answer gives back, of ASCII or of two-byte characters, or the same
    with a control byte at its end (no JSON), or members whose names and
    texts are long."""
    head = b'{"jsonrpc":"2.0","method":"ping","id":1,"params":{'
    room = size - len(head) - 16
    if kind == "ascii":
        params = b'"data":"' + b"a" * (room - 9) + b'"'
    elif kind in ("two-byte", "broken"):
        params = b'"data":"' + "\u00e9".encode() * ((room - 10) // 2) + (b'\x01"' if kind == "broken" else b'"')
    else:
        count = room // 82
        params = b'"pad":{' + b",".join(b'"%064d":"%08d"' % (n, n) for n in range(count)) + b'}'
    body = head + params + b"}}"
    return body + b" " * (size - len(body))


def read_whole(c):
    """The next response on the connection, its body read in large pieces
    (z.Reader suits small answers)."""
    received = bytearray()
    while b"\r\n\r\n" not in received:
        chunk = c.recv(1 << 20)
        if not chunk:
            raise EOFError("connection closed")
        received += chunk
    end = received.index(b"\r\n\r\n")
    lines = bytes(received[:end]).decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["0"])[0])
    body = received[end + 4:]
    while len(body) < length:
        chunk = c.recv(1 << 20)
        if not chunk:
            raise EOFError("connection closed")
        body += chunk
    _, status, reason = (lines[0].split(" ", 2) + [""])[:3]
    return z.Response(int(status), reason, headers, bytes(body), lines[0])


def answer(s, body, timeout=120):
    with s.connect() as c:
        c.settimeout(timeout)
        try:
            c.sendall(rpc_head(len(body), b"Connection: close\r\n") + body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the whole body was read: the answer is there
        return read_whole(c)


# -- the head ---------------------------------------------------------------------


def test_control_bytes_and_folded_lines_in_the_head_are_refused():
    s = server()
    refused = [
        b"Host: 127.0.0.1\x00evil\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\x00b\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\rb\r\n",        # a carriage return alone
        b"Host: 127.0.0.1\r\nX-Note: a\nb\r\n",        # a line feed alone
        b"Host: 127.0.0.1\r\nX-Note: a\x01b\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\x0bb\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\x1bb\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\x7fb\r\n",
        b"Host: 127.0.0.1\r\nX-Note: a\r\n b\r\n",     # obsolete line folding
        b"Host: 127.0.0.1\r\nX-Note: a\r\n\tb\r\n",
        b" Host: 127.0.0.1\r\n",                       # white space before the first field
        b"Host: 127.0.0.1\r\nX-\x01Note: a\r\n",
    ]
    for lines in refused:
        with s.connect() as c:
            c.sendall(b"GET /clientaccesspolicy.xml HTTP/1.1\r\n" + lines + b"\r\n")
            reader = z.Reader(c)
            response = reader.response()
            assert response.status == 400, (lines, response.status)
            assert reader.closed(), lines
    accepted = [
        b"Host: 127.0.0.1\r\nX-Note: a\tb\t\r\n",
        b"Host: 127.0.0.1\r\nX-Note: caf\xc3\xa9 \xff\r\n",
        b"Host:\t127.0.0.1\r\nX-Note:\r\n",
    ]
    for lines in accepted:
        response = s.request(b"GET /clientaccesspolicy.xml HTTP/1.1\r\n" + lines + b"\r\n")
        assert response.status == 200, (lines, response.status)


# -- the size of a call -------------------------------------------------------------


def test_a_call_past_the_bound_on_its_values_is_refused_unparsed():
    s = server()
    assert answer(s, padded_ping(MAX_VALUES)).status == 200
    for body in (padded_ping(MAX_VALUES + 1), wide_object(MAX_VALUES)):
        response = answer(s, body)
        assert response.status == 413, response.status
    assert "json-rpc message too large: %d values" % (MAX_VALUES + 1) in s.log_text()
    assert s.call("ping", {"data": "after"})["result"]["data"] == "after"


def test_bodies_in_flight_wait_their_turn():
    """A call's body counts, as its head announces it, what the call may
    hold (its body, its parse, a write of a value as large); one that finds
    no room waits for it unread, while small calls still pass, and goes on
    in its turn once room comes back."""
    s = server()
    announced = 60 * MiB  # its call may hold more than half of the budget

    def announce():
        c = s.connect()
        c.settimeout(20)
        c.sendall(rpc_head(announced, b"Expect: 100-continue\r\n"))
        return c

    holder = announce()
    waiting = None
    try:
        assert z.Reader(holder).response().status == 100
        waiting = announce()
        waiting.settimeout(1)
        try:
            early = waiting.recv(64)
        except socket.timeout:
            early = None
        assert early is None, early
        assert s.call("ping", {"data": "small"})["result"]["data"] == "small"
        holder.close()
        holder = None
        waiting.settimeout(20)
        assert z.Reader(waiting).response().status == 100
    finally:
        for c in (holder, waiting):
            if c:
                c.close()


# Requests whose answers their heads decide, each announcing the largest
# body, and what each gets.
ANSWERED_FROM_THE_HEAD = [
    (b"POST /log/app HTTP/1.1\r\nContent-Type: text/plain\r\n", 413),
    (b"POST /log/app HTTP/1.1\r\nContent-Type: application/json\r\n", 415),
    (b"POST /log/app/ HTTP/1.1\r\nContent-Type: text/plain\r\n", 404),
    (b"POST /rpc HTTP/1.1\r\nContent-Type: text/plain\r\n", 400),
    (b"GET /index.html HTTP/1.1\r\n", 200),
]


def test_answers_that_the_head_decides_hold_no_body():
    z.plain_binary()
    count = 20
    body = bytes(64 * MiB)
    with z.Zandor(binary=PLAIN_BIN) as s, z.Watch(s) as watch:
        heads = [ANSWERED_FROM_THE_HEAD[n % len(ANSWERED_FROM_THE_HEAD)] for n in range(count)]
        connections = []
        try:
            for head, _ in heads:
                c = s.connect()
                connections.append(c)
                c.settimeout(30)
                c.sendall(head + b"Host: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body))
            # With every head in, a call of the owner's over the 64 KiB that
            # small bodies may take beyond the bound still fits beside them.
            call = b'{"jsonrpc":"2.0","method":"ping","params":{"data":"%s"},"id":1}' % (b"x" * 100000)
            owners_call = s.rpc(call).status

            def send_body(c):
                try:
                    c.sendall(body)
                except OSError:
                    pass  # answered and closed before the whole body went

            senders = [threading.Thread(target=send_body, args=(c,)) for c in connections]
            for t in senders:
                t.start()
            statuses = []
            for c in connections:
                try:
                    statuses.append(z.Reader(c).response().status)
                except (OSError, EOFError) as e:
                    statuses.append(repr(e))
            for t in senders:
                t.join()
        finally:
            for c in connections:
                c.close()
    figures = "the owner's call %s, the others %s, %d MiB held at the peak, pings failed %s" % (
        owners_call, statuses, watch.most_above_idle // MiB, watch.failed_pings[:5])
    assert owners_call == 200 and statuses == [status for _, status in heads], figures
    assert watch.waits and not watch.failed_pings and watch.most_above_idle < 32 * MiB, figures


def ping_waits_beside_large_calls(s, seconds=4):
    """The seconds that pings on a connection of their own waited, in
    increasing order, while another process posted 60 MiB calls one after
    another, for `seconds` and at least until one was answered; and the
    seconds that the quickest of those calls took. `make bench` prints
    them."""
    large = string_heavy_call("ascii")
    stop = multiprocessing.Event()
    answered = multiprocessing.Value("i", 0)
    quickest = multiprocessing.Value("d", float("inf"))

    def post_in_a_loop():
        # A process of its own: the pings are not timed while this one
        # works on its 60 MiB texts.
        while not stop.is_set():
            sent = time.monotonic()
            response = answer(s, large)
            took = time.monotonic() - sent
            if response.status != 200 or len(response.body) < 60 * MiB - 1024:
                raise SystemExit("answered %d with %d bytes" % (response.status, len(response.body)))
            with answered.get_lock():
                answered.value += 1
                quickest.value = min(quickest.value, took)

    poster = multiprocessing.Process(target=post_in_a_loop)
    poster.start()
    waits = []
    began = time.monotonic()
    try:
        while poster.is_alive() and (time.monotonic() - began < seconds or
                                     (not answered.value and time.monotonic() - began < 300)):
            sent = time.monotonic()
            assert s.call("ping", {"data": "p"})["result"]["data"] == "p"
            waits.append(time.monotonic() - sent)
            time.sleep(0.01)
    finally:
        stop.set()
        poster.join()
    assert poster.exitcode == 0 and answered.value, (poster.exitcode, answered.value)
    return sorted(waits), quickest.value


def test_a_large_call_does_not_hold_up_pings_on_other_connections():
    waits, quickest = ping_waits_beside_large_calls(server())
    # A ping held up by a large call waits for nearly all of it, seconds
    # under AddressSanitizer; a loaded machine slows the call as much as the
    # ping. The pings take milliseconds: make bench prints them.
    assert waits[-1] < quickest / 2, "%d pings: the slowest %.0f ms, the quickest large call %.0f ms" % (
        len(waits), waits[-1] * 1000, quickest * 1000)


# -- under an address-space ceiling -----------------------------------------------


def all_at_once(s, body, count):
    """Sends the body as `count` calls at once; their statuses, or "closed"
    for a connection closed before its answer was read."""
    outcomes = [None] * count

    def send(n):
        try:
            outcomes[n] = answer(s, body).status
        except (OSError, EOFError):
            outcomes[n] = "closed"

    threads = [threading.Thread(target=send, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def test_hostile_calls_under_an_address_space_ceiling():
    z.plain_binary()
    import resource
    with z.Zandor(binary=PLAIN_BIN) as s:
        pid = s.proc.pid
        resting = z.status_field(pid, "VmRSS")
        ceiling = z.status_field(pid, "VmSize") + 1536 * MiB
        resource.prlimit(pid, resource.RLIMIT_AS, (ceiling, ceiling))
        # The filed fault: objects of 5.2 million members in 60 MiB bodies,
        # eight at once.
        hostile = wide_object(5200000)
        outcomes = all_at_once(s, hostile, 8)
        assert s.proc.poll() is None, (outcomes, s.stderr_text()[-2000:])
        # A call refused before its body is read may see its connection
        # closed while it still sends.
        assert 413 in outcomes and set(outcomes) <= {413, 503, "closed"}, outcomes
        # Calls within the bounds, each of some 80 MB once parsed, that do
        # not fit under a lower ceiling three at a time: some may fail (500),
        # none may end the process.
        ceiling = z.status_field(pid, "VmSize") + 96 * MiB
        resource.prlimit(pid, resource.RLIMIT_AS, (ceiling, ceiling))
        heavy = b'{"jsonrpc":"2.0","method":"ping","id":1,"params":{"pad":[' + b",".join(
            [b'{"a":0}'] * ((MAX_VALUES - 6) // 2)) + b"]}}"
        outcomes = all_at_once(s, heavy, 8)
        assert s.proc.poll() is None, (outcomes, s.stderr_text()[-2000:])
        assert set(outcomes) <= {200, 500, 503}, outcomes
        assert s.call("ping", {"data": "alive"})["result"]["data"] == "alive"
        # and what they held is given back
        held = z.status_field(pid, "VmRSS") - resting
        assert held < 64 * MiB, "%d MiB still held" % (held // MiB)


def test_parallel_string_heavy_calls_stay_within_the_documented_bound():
    # What the service may hold for requests at once is their bodies and
    # their parsed calls, in one bound, and some 128 MB beside it; the
    # release program shows what it really holds.
    z.plain_binary()
    # The second round of two-byte texts finds what the first left behind.
    rounds = [("ascii", 200), ("two-byte", 200), ("two-byte", 200), ("members", 200), ("broken", 400)]
    with z.Zandor(binary=PLAIN_BIN) as s:
        pid = s.proc.pid
        idle = z.status_field(pid, "VmRSS")
        for kind, answered in rounds:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # the peak counts from here
            outcomes = all_at_once(s, string_heavy_call(kind), 8)
            peak = z.status_field(pid, "VmHWM")
            assert s.proc.poll() is None, (kind, outcomes, s.stderr_text()[-2000:])
            assert answered in outcomes and set(outcomes) <= {answered, 503, "closed"}, (kind, outcomes)
            assert peak - idle <= REQUEST_BUDGET + 128 * 1000 * 1000, "%s: %d MiB held at the peak, %s" % (
                kind, (peak - idle) // MiB, outcomes)


if __name__ == "__main__":
    z.main(globals())
