"""Idle connections: a kept one is closed by the server after 60 seconds, and
at the connection cap, or when the descriptors run out, the idle ones are
closed first to make room for new ones. The service raises its soft
descriptor limit, which a fresh login often sets to 1024, so that the cap
fits."""

import os
import resource
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402


def test_idle_connections_are_closed_after_a_minute():
    with z.Zandor() as s:
        served = s.connect()
        reader = z.Reader(served)
        served.sendall(z.get("/index.html", s.port))
        assert reader.response().status == 200
        silent = s.connect()  # never sends a byte
        started = time.monotonic()
        assert reader.closed(timeout=90), "a kept connection is closed when idle"
        waited = time.monotonic() - started
        assert 55 <= waited <= 90, waited
        assert z.Reader(silent).closed(timeout=30)
        served.close()
        silent.close()
        assert s.call("ping")["jsonrpc"] == "2.0"


CAP = 1024


def open_files_limits(pid):
    """(soft, hard) of the process's open files limit."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open files limit")


def test_idle_connections_make_room_for_new_ones():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = CAP + 300
    assert hard == resource.RLIM_INFINITY or hard >= wanted, "at most %d descriptors" % hard
    # zandor starts under the soft limit of a fresh login; the test holds
    # more sockets than that
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))

    def fresh_login_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))

    with z.Zandor(preexec_fn=fresh_login_limit) as s:
        assert open_files_limits(s.proc.pid) == (hard, hard), "the soft limit is raised to the hard one"
        held = []
        try:
            # more idle connections than the cap: kept ones after an answer,
            # and new ones that never send a byte
            for i in range(CAP + 100):
                c = s.connect()
                if i % 2 == 0:
                    c.sendall(z.get("/clientaccesspolicy.xml", s.port))
                    assert z.Reader(c).response().status == 200, i
                held.append(c)
            assert z.try_ping(s.port) == "HTTP/1.1 200 OK"
            # those that never sent a byte went first, the oldest first; a
            # kept one stays, however long it has waited, and the newest are
            # served
            assert z.Reader(held[1]).closed(timeout=10)
            held[0].sendall(z.get("/clientaccesspolicy.xml", s.port))
            assert z.Reader(held[0]).response().status == 200
            newest = held[-2]
            newest.sendall(z.get("/clientaccesspolicy.xml", s.port))
            assert z.Reader(newest).response().status == 200
        finally:
            for c in held:
                c.close()
        assert s.call("ping")["jsonrpc"] == "2.0"


def first_answer(port, seconds):
    """The status line of a ping on a new connection; "closed" when the
    service closes it unanswered, "none" when nothing comes in time."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=seconds) as c:
            c.sendall(z.get("/clientaccesspolicy.xml", port))
            data = c.recv(4096)
    except (ConnectionResetError, BrokenPipeError):
        return "closed"
    except socket.timeout:
        return "none"
    return data.split(b"\r\n", 1)[0].decode("latin-1") if data else "closed"


def test_out_of_descriptors_idle_connections_make_room_and_new_ones_are_never_left_waiting():
    # Under 256 open files, with stores open, more clients connect than the
    # descriptors left hold. Each held connection sends nothing (idle) or a
    # byte of a request (busy). The owner's client keeps a connection from
    # before, between its calls: it goes only where no connection that never
    # sent a byte is left to go.
    z.plain_binary()
    cases = [
        # what the held connections sent, the answer to a new client, whether the owner's connection stays
        (b"", "HTTP/1.1 200 OK", True),
        (b"G", "closed", False),
    ]

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    for sent, answer, owner_stays in cases:
        with tempfile.TemporaryDirectory(prefix="zandor-fds-") as root, \
                z.Zandor(binary=z.PLAIN_BIN, preexec_fn=limit) as s:
            for n in range(30):
                reply = s.call("open_db", {"path": os.path.join(root, "store%02d" % n)})
                assert "error" not in reply or reply["error"]["message"].startswith("too many databases open"), reply
            owner = s.connect()
            owner.sendall(z.get("/clientaccesspolicy.xml", s.port))
            assert z.Reader(owner).response().status == 200
            held = [owner]
            try:
                for _ in range(200):
                    held.append(socket.create_connection(("127.0.0.1", s.port), timeout=10))
                    held[-1].sendall(sent)
                found = first_answer(s.port, 10)
                assert found == answer, (sent, found)
                if owner_stays:
                    owner.sendall(z.get("/clientaccesspolicy.xml", s.port))
                    assert z.Reader(owner).response().status == 200
                else:
                    assert z.Reader(owner).closed(timeout=10)
                if sent:
                    # The first ones kept their connections: the service
                    # answers the rest of a request.
                    held[1].sendall(z.get("/clientaccesspolicy.xml", s.port)[len(sent):])
                    assert z.Reader(held[1]).response().status == 200
                else:
                    # The oldest went first, the newest are served.
                    assert z.Reader(held[1]).closed(timeout=10)
                    held[-1].sendall(z.get("/clientaccesspolicy.xml", s.port))
                    assert z.Reader(held[-1]).response().status == 200
            finally:
                for c in held:
                    c.close()
            # Their descriptors back, a new client is served again.
            deadline = time.monotonic() + 10
            while first_answer(s.port, 10) != "HTTP/1.1 200 OK" and time.monotonic() < deadline:
                time.sleep(0.1)
            assert first_answer(s.port, 10) == "HTTP/1.1 200 OK"
            # Logged once a minute at most, not for each client.
            assert s.log_text().count("accept failed") == 1, sent


if __name__ == "__main__":
    z.run_tests(globals())
