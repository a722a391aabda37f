"""Two zandor builds side by side where the kernel's socket diagnostics are
unavailable (a library preloaded into each denies netlink), so that the
origin check reads /proc/net/tcp and tcp6 and connects to the page's port to
prove who takes it. Run by compare_origin_tables.sh in a network namespace
of its own, whose tables hold only what this run makes.

Cases, each request on a connection of its own, its head sent first and its
body once the service has answered 100 Continue (as a browser's call of
some size comes):
  allowed 127.0.0.1   a page of the owner's server on both families, as 127.0.0.1
  allowed localhost   the same page as localhost (both families asked)
  refused [::1]       a page as [::1] where the owner's server holds 127.0.0.1 alone
Each with no rows in TIME_WAIT and with the rows that another user can leave
there in seconds without holding a descriptor. Both sides run pinned to the
same cores, with the same HTTP threads; each round runs every case on both,
the sides in turn. Prints the medians of the rounds' median times.

  origin_tables_client.py BEFORE AFTER ROUNDS REQUESTS ROWS SERVER_CORES CLIENT_CORE
"""

import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zandor_e2e as z  # noqa: E402

PING = b'{"jsonrpc":"2.0","method":"ping","id":1}'


def start(binary, folder, name, cores, preload):
    runtime = os.path.join(folder, name + "-run")
    os.makedirs(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, ZANDOR_PROFILE_NAME="zandor_bench_%s_%d" % (name, os.getpid()),
               LD_PRELOAD=preload)
    process = subprocess.Popen(["taskset", "-c", cores, binary, "--logdir", os.path.join(folder, name + "-log"),
                                "--name", "bench-%s-%d" % (name, os.getpid()), "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    port = None
    buffer = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if select.select([process.stdout], [], [], 0.2)[0]:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            for line in buffer.decode(errors="replace").splitlines():
                if line.startswith("Listening on: "):
                    port = int(line.rsplit(":", 1)[1])
                if line.startswith("Press Ctrl-C") and port:
                    process.port = port
                    return process
    raise SystemExit("%s did not start: %r" % (binary, buffer))


def drained(listeners):
    """Accepts what the listeners take and, as a page server does, closes
    each connection once its client has: until the run ends."""
    def run():
        taken = []
        while True:
            ready, _, _ = select.select(listeners + taken, [], [])
            for s in ready:
                if s in listeners:
                    try:
                        taken.append(s.accept()[0])
                    except OSError:
                        pass
                elif not s.recv(4096):
                    taken.remove(s)
                    s.close()
    threading.Thread(target=run, daemon=True).start()


def time_wait_rows():
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f if line.split()[3:4] == ["06"])


def grow_time_wait(target, sinks):
    """Rows in TIME_WAIT up to target: connections closed by their client
    first, 20000 to each sink port at the most."""
    missing = target - time_wait_rows()
    made = 0
    while made < missing:
        sink = sinks[(made // 20000) % len(sinks)]
        c = socket.create_connection(("127.0.0.1", sink.getsockname()[1]))
        taken = sink.accept()[0]
        c.close()
        taken.close()
        made += 1


def call(port, origin):
    """Seconds for one call whose body follows the service's 100 Continue."""
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        c.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\nContent-Type: application/json-rpc\r\n"
                  b"Content-Length: %d\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"
                  % (origin.encode(), len(PING)))
        answer = c.recv(65536)
        if answer.startswith(b"HTTP/1.1 100"):
            c.sendall(PING)
            answer = answer.split(b"\r\n\r\n", 1)[1]
        while True:
            more = c.recv(65536)
            if not more:
                break
            answer += more
    status = answer.split(b" ", 2)[1] if answer else b"closed"
    return time.perf_counter() - started, status


def main():
    before, after, rounds, requests, rows, server_cores, client_core = sys.argv[1:8]
    rounds, requests, rows = int(rounds), int(requests), int(rows)
    os.sched_setaffinity(0, {int(client_core)})
    with tempfile.TemporaryDirectory(prefix="zandor-origin-bench-") as folder:
        preload = z.without_diagnostics(folder)["LD_PRELOAD"]
        both = z.listen_on_one_port(("127.0.0.1", "::1"))
        one = z.listen_on_one_port(("127.0.0.1",))
        sinks = [socket.create_server(("127.0.0.1", 0), backlog=4096) for _ in range(rows // 20000 + 1)]
        drained(both + one)
        cases = [("allowed 127.0.0.1", "http://127.0.0.1:%d" % both[0].getsockname()[1], b"200"),
                 ("allowed localhost", "http://localhost:%d" % both[0].getsockname()[1], b"200"),
                 ("refused [::1]", "http://[::1]:%d" % one[0].getsockname()[1], b"403")]
        sides = {"before": start(before, folder, "before", server_cores, preload),
                 "after": start(after, folder, "after", server_cores, preload)}
        medians = {}
        try:
            for target in (0, rows):
                for round_ in range(rounds):
                    grow_time_wait(target, sinks)
                    order = ["before", "after"] if round_ % 2 == 0 else ["after", "before"]
                    for side in order:
                        for name, origin, wanted in cases:
                            times = []
                            for _ in range(requests):
                                seconds, status = call(sides[side].port, origin)
                                if status != wanted:
                                    raise SystemExit("%s %s: %s, not %s" % (side, name, status, wanted))
                                times.append(seconds)
                            medians.setdefault((target, name, side), []).append(statistics.median(times))
                print("rows in TIME_WAIT at the end of %d: %d" % (target, time_wait_rows()), flush=True)
        finally:
            for process in sides.values():
                process.terminate()
                process.wait()
    print("%-8s %-20s %12s %12s %8s" % ("TIME_WAIT", "case", "before ms", "after ms", "after/before"))
    for target in (0, rows):
        for name, _, _ in cases:
            b = statistics.median(medians[(target, name, "before")]) * 1000
            a = statistics.median(medians[(target, name, "after")]) * 1000
            print("%-9d %-20s %12.3f %12.3f %8.3f" % (target, name, b, a, a / b))


if __name__ == "__main__":
    main()
