"""Standard error that nobody reads (a launcher that captures it and never
drains it, a terminal paused with Ctrl-S) stops no request: the refusals
that the service echoes there are left out once it takes nothing, and said
so when it takes lines again."""

import fcntl
import os
import re
import socket
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zandor_e2e as z  # noqa: E402

LONG = 3000


def refusal(port, host, origin=None):
    head = "GET /clientaccesspolicy.xml HTTP/1.1\r\nHost: %s\r\n" % host
    if origin:
        head += "Origin: %s\r\n" % origin
    return (head + "Connection: close\r\n\r\n").encode()


def fill(pipe_end):
    """Writes into the pipe until it is full, through a description of our
    own: the service's stays blocking, as a launcher leaves it."""
    writer = os.open("/proc/self/fd/%d" % pipe_end, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            try:
                os.write(writer, b"\0" * 4096)
            except BlockingIOError:
                return
    finally:
        os.close(writer)


def waiting_bytes(pipe_end):
    return int.from_bytes(fcntl.ioctl(pipe_end, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)


def drain(pipe_end, until, timeout=20):
    """What the pipe holds and gets until the text read matches until."""
    os.set_blocking(pipe_end, False)
    text = b""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            chunk = os.read(pipe_end, 65536)
        except BlockingIOError:
            chunk = None
        if chunk:
            text += chunk
        elif re.search(until, text.decode("utf-8", "replace")):
            break
        else:
            time.sleep(0.05)
    return text.replace(b"\0", b"").decode("utf-8", "replace")


def test_refusals_to_a_full_standard_error_stop_no_request():
    read_end, write_end = os.pipe()
    # The owner's page servers on one family alone: each port gives two
    # refused loopback origins.
    own = [socket.create_server(("127.0.0.1", 0)) for _ in range(70)]
    try:
        with z.Zandor(stderr=write_end) as s:
            os.close(write_end)
            write_end = None
            fill(read_end)
            size = fcntl.fcntl(read_end, 1032)  # F_GETPIPE_SZ
            assert waiting_bytes(read_end) == size
            sent = []
            # Hosts short of the log's 64, so that a later one is written.
            values = [(("h%d%s.example" % (i, "a" * LONG)), None) for i in range(63)]
            values += [("127.0.0.1", "http://s%d%s.example" % (i, "b" * LONG)) for i in range(100)]
            for listener in own:
                port = listener.getsockname()[1]
                values += [("127.0.0.1", "http://[::1]:%d" % port), ("127.0.0.1", "http://localhost:%d" % port)]
            for host, origin in values:
                c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
                c.sendall(refusal(s.port, host, origin))
                sent.append(c)

            # Every HTTP thread has met refusals to echo; each still answers.
            pings = [z.try_ping(s.port) for _ in range(16)]
            assert pings == ["HTTP/1.1 200 OK"] * 16, pings
            statuses = []
            for c in sent:
                with c:
                    statuses.append(z.read_response(c).status)
            assert statuses == [403] * len(values), statuses
            assert waiting_bytes(read_end) == size, "the pipe took more than it holds"

            # Once standard error is read again, it is told how many lines
            # it missed, then gets the next ones; the log has every one.
            text = drain(read_end, r"lines were left out here")
            late = "late%s.example" % ("c" * LONG)
            with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
                c.sendall(refusal(s.port, late))
                assert z.read_response(c).status == 403
            text += drain(read_end, r"refused host: late")
            lines = [line for line in text.splitlines() if line]
            left_out = [line for line in lines if "lines were left out here" in line]
            assert len(left_out) == 1, lines
            count = int(left_out[0].split()[0])
            assert count > 0 and lines[-1].startswith("refused host: late"), lines
            # Long values are cut, with their length: no line is long.
            assert max(len(line) for line in lines) < 600, max(lines, key=len)
            assert "... (%d bytes)" % len(late) in lines[-1], lines[-1]
            log = s.log_text()
            refused = [line for line in log.splitlines() if "\trefused " in line]
            assert len(lines) - 1 + count == len(refused), (len(lines), count, len(refused))
    finally:
        for listener in own:
            listener.close()
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)


if __name__ == "__main__":
    z.main(globals())
