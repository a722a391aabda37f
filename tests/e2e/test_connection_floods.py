"""Floods of connections that find the release program out of memory, each
on a service of its own, whose threads have served nothing yet: after each,
the service lives and answers a ping on a new connection. A shortage met
where the reactor registers an accepted socket, before the accept's handler
runs, ended the accepts for good; and a thread's first touch of an object
of its own that has a destructor ended the process (the C library's record
of the destructor found no memory). Each fault came in a few rounds of a
hundred, so the floods are many."""

import os
import resource
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_address_ceiling as ceiling  # noqa: E402
import zandor_e2e as z  # noqa: E402

MB = 1000 * 1000


def ended(clients, seconds):
    """Waits until the service has answered or closed each client, or the
    seconds have passed."""
    poller = select.poll()
    waiting = set()
    for client in clients:
        poller.register(client.fileno(), select.POLLIN)
        waiting.add(client.fileno())
    deadline = time.monotonic() + seconds
    while waiting and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            poller.unregister(fd)
            waiting.discard(fd)


def fault_after(s, clients):
    """What is wrong once the flood's clients are gone: None when the service
    lives and answers a ping on a new connection."""
    for client in clients:
        client.close()
    if s.proc.poll() is None:
        try:
            status = z.try_ping(s.port)
        except OSError as e:
            status = repr(e)
        if status == "HTTP/1.1 200 OK":
            return None
        # A process that is ending closes its port before it can be waited for.
        try:
            s.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            return "no answer to a ping on a new connection: %s" % status
    return "ended with %s: %s" % (s.proc.poll(), s.stderr_text()[-300:].strip())


def connect(s, request):
    """A client that has sent the request; None when the connection is not made."""
    try:
        client = socket.create_connection(("127.0.0.1", s.port), timeout=5)
        client.sendall(request)
        return client
    except OSError:
        return None


SHORT = "accept failed: Cannot allocate memory"
# What the service logs wherever a shortage met it.
SHORTAGES = (SHORT, ": not enough memory", ": std::bad_alloc")

# Each test's rounds stop at its own bound, well inside the 600 s that CTest
# gives the script however busy the machine. Only the rounds that met the
# shortage count: no other could show a fault.
FLOOD_SECONDS = 200
HELD_SECONDS = 150


def flood_at_zero_room(connections=500):
    """The ceiling lowered to what the service maps, and clients that each
    send a request, until the service has met the shortage. What is wrong
    after it (fault_after), and whether the service met the shortage."""
    with z.Zandor(binary=z.PLAIN_BIN, preexec_fn=ceiling.limited(700 * MB), env={"MALLOC_ARENA_MAX": "1"}) as s:
        pid = s.proc.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (z.status_field(pid, "VmSize"), hard))
        clients = []
        try:
            for _ in range(connections):
                client = connect(s, z.get("/index.html", s.port))
                if not client:
                    break
                clients.append(client)
            deadline = time.monotonic() + 30
            while SHORT not in s.log_text() and s.proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            if s.proc.poll() is None:
                resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))
        ended(clients, 5)
        return fault_after(s, clients), SHORT in s.log_text()


def requests_held_then_finished(megabytes, connections=1500):
    """Under a plain ceiling, clients that each send all of a request but its
    last line, then the last lines at once. What is wrong after it
    (fault_after), and whether the service met a shortage."""
    with z.Zandor(binary=z.PLAIN_BIN, preexec_fn=ceiling.limited(megabytes * MB)) as s:
        request = z.get("/index.html", s.port)
        clients = []
        for _ in range(connections):
            client = connect(s, request[:-2])
            if not client:
                break
            clients.append(client)
        for client in clients:
            try:
                client.sendall(request[-2:])
            except OSError:
                pass  # closed for want of memory
        ended(clients, 3)
        fault = fault_after(s, clients)
        log = s.log_text()
        return fault, any(line in log for line in SHORTAGES)


def test_floods_at_zero_room_leave_the_service_serving():
    # With the accept's re-arming undone, 12 of 200 floods failed, the first
    # at floods 28 and 47: a hundred that meet the shortage, or as many as
    # the bound holds, and 30 at least.
    z.plain_binary()
    deadline = time.monotonic() + FLOOD_SECONDS
    floods = short = 0
    while short < 100 and time.monotonic() < deadline:
        fault, met = flood_at_zero_room()
        floods += 1
        assert fault is None, "flood %d (%d met the shortage): %s" % (floods, short, fault)
        short += met
    # Floods that never met the shortage tested nothing.
    assert short >= 30 and short * 2 >= floods, "%d of %d floods met the shortage" % (short, floods)


def test_requests_held_under_a_low_ceiling_then_finished_at_once_leave_the_service_serving():
    z.plain_binary()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    try:
        # Where the service starts and little is left once it has: 18 rounds
        # that meet a shortage, or as many as the bound holds, and 9 at least.
        deadline = time.monotonic() + HELD_SECONDS
        rounds = short = 0
        while short < 18 and time.monotonic() < deadline:
            megabytes = (166, 168, 170)[rounds % 3]
            fault, met = requests_held_then_finished(megabytes)
            rounds += 1
            assert fault is None, "round %d, %d MB: %s" % (rounds, megabytes, fault)
            short += met
        assert short >= 9 and short * 2 >= rounds, "%d of %d rounds met a shortage" % (short, rounds)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    z.main(globals())
