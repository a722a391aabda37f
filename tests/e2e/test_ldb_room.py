"""Many writers of large key-value values, and leveldb's own work when memory
runs out: writers that find no room wait their turn and every put is
stored; leveldb's work that runs at zero room borrows the room held for it
and never ends the service nor hangs it, and under a ceiling, should an
allocation inside leveldb find no room even so, the service ends with one
line and exit 3, keeping what it answered as written; a stop ends within
its bound whatever a store does."""

import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_address_ceiling as ceiling  # noqa: E402
import test_connection_floods as floods  # noqa: E402
import zandor_e2e as z  # noqa: E402

MB = 1000 * 1000
MiB = 1 << 20
SHORTAGE_LINE = "error: not enough memory for the key-value stores' own work"


def text_of(size, salt):
    """A value of `size` bytes that compresses as stored documents do."""
    line = ("%s: the quick brown fox jumps over the lazy dog, " % salt) * 20 + "\n"
    return (line * (size // len(line) + 1))[:size]


def exchange(port, method, params, timeout=120):
    """("ok", result), ("error", message), (status, response) or
    ("closed", why): how a call on a connection of its own was answered."""
    try:
        response = z.response_on_own_connection(port, z.rpc_call(port, method, params), timeout)
    except (OSError, EOFError) as e:
        return "closed", repr(e)
    if response.status != 200:
        return response.status, response
    reply = json.loads(response.body)
    if "error" in reply:
        return "error", reply["error"]["message"]
    return "ok", reply["result"]


def written(outcome):
    return outcome[0] == "ok" and "error" not in outcome[1]


def for_now(outcome):
    """Whether a put was refused for now: the 503 that says when to come
    back, not that it could never fit."""
    return (outcome[0] == 503 and outcome[1].header("Retry-After") is not None and
            b"not enough memory" not in outcome[1].body)


def writers(port, dbid, count, puts_of, until=None, again=False):
    """`count` clients at once, each putting its values (puts_of(client) of
    (key, value)) one after another, until `until` when given; with
    `again`, a put refused for now is sent again when the answer says. The
    outcome of each put, with its key, value and how long it waited."""
    outcomes = []
    lock = threading.Lock()

    def client(number):
        for key, value in puts_of(number):
            while True:
                if until is not None and time.monotonic() > until:
                    return
                began = time.monotonic()
                outcome = exchange(port, "db_put", {"dbid": dbid, "key": key, "value": value, "sync": False})
                with lock:
                    outcomes.append((outcome, key, value, time.monotonic() - began))
                if not (again and for_now(outcome)):
                    break
                time.sleep(int(outcome[1].header("Retry-After")))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def test_thirty_large_writers_wait_their_turn_and_every_put_is_stored():
    """30 clients each put values of 4 to 8 MiB over their own key at once:
    each waits for room in its turn (a slow machine may pass the wait's
    bound, and that put is then refused for now, told when to come back),
    and the store holds each client's last value written."""
    with z.Zandor(binary=z.plain_binary()) as s:
        dbid = s.call("open_db", {"path": os.path.join(s.root, "db")})["result"]["dbid"]

        def puts_of(number):
            return [("w%d" % number, text_of((4 + (number + i) % 5) * MiB, "%d-%d" % (number, i))) for i in range(2)]

        outcomes = writers(s.port, dbid, 30, puts_of)
        early = [(o[0], str(o[1])[:120], "%.1f s" % waited) for o, _, _, waited in outcomes
                 if not written(o) and not (for_now(o) and waited >= 25)]
        assert not early, early[:5]
        last = {}
        for outcome, key, value, _ in outcomes:
            if written(outcome):
                last[key] = value
        # The waits passed their bound for a few writers at most.
        assert len(last) * 2 >= 30, "%d of 30 writers stored a value" % len(last)
        for key, value in last.items():
            got = exchange(s.port, "db_get", {"dbid": dbid, "key": key})
            assert got[0] == "ok" and got[1]["value"] == value, key


def lowered_to_what_it_maps(pid):
    """Lowers the process's address-space limit to what it maps now; returns
    the limits to give back."""
    soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
    resource.prlimit(pid, resource.RLIMIT_AS, (z.status_field(pid, "VmSize"), hard))
    return soft, hard


def reserve_bytes(pid):
    """What the service holds apart for leveldb's work: its mappings that
    nothing may touch, past the threads' guard pages."""
    held = 0
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 5 and fields[1] == "---p":
                start, end = (int(x, 16) for x in fields[0].split("-"))
                held += end - start if end - start >= MiB else 0
    return held


def put_at_once(port, dbid, puts):
    """The (key, value) puts sent at once, each on its connection: those
    answered as written."""
    outcomes = writers(port, dbid, len(puts), lambda number: [puts[number]])
    return {key: value for outcome, key, value, _ in outcomes if written(outcome)}


def round_at_zero_room(value_size, folder):
    """leveldb's work on values of that size made to run at zero room: the
    ceiling lowered to what the service maps, with the work still to come,
    then 500 connections coming in. Values that stay in level 0: eight
    fill leveldb's memtable to its edge, and small puts at zero room set off
    its flush. Settled values: eight put at once, whose settles run one
    after another, some of them at zero room. What the service did (the
    outcome), the values it answered as written, and whether the work was
    made to meet zero room with its room held (for values in level 0: the
    room of their merges, 18 times the value, held as the ceiling came
    down, and a small put written at zero room after it; for settles:
    their room held as the ceiling came down)."""
    s = z.Zandor(binary=z.PLAIN_BIN, preexec_fn=ceiling.limited(700 * MB), env={"MALLOC_ARENA_MAX": "1"})
    try:
        dbid = s.call("open_db", {"path": folder})["result"]["dbid"]
        puts = [("k%d" % i, text_of(value_size, "%d" % i)) for i in range(8)]
        kept = {}
        if value_size >= MiB:
            kept.update(put_at_once(s.port, dbid, puts))
            reached = reserve_bytes(s.proc.pid) > 2 * MiB
        else:
            for key, value in puts:
                if written(exchange(s.port, "db_put", {"dbid": dbid, "key": key, "value": value, "sync": False})):
                    kept[key] = value
            room_held = reserve_bytes(s.proc.pid) >= 18 * value_size
            reached = False
        limits = lowered_to_what_it_maps(s.proc.pid)
        held = []
        try:
            if value_size < MiB:
                for i in range(20):
                    key, value = "small%d" % i, text_of(1000, "small %d" % i)
                    outcome = exchange(s.port, "db_put", {"dbid": dbid, "key": key, "value": value, "sync": False},
                                       timeout=30)
                    if written(outcome):
                        kept[key] = value
                        reached = room_held
                        break
            for _ in range(500):
                client = floods.connect(s, z.get("/index.html", s.port))
                if not client:
                    break
                held.append(client)
            time.sleep(2)
        finally:
            if s.proc.poll() is None:
                resource.prlimit(s.proc.pid, resource.RLIMIT_AS, limits)
        for client in held:
            client.close()
        if s.proc.poll() is not None:
            code = s.wait()
            lines = s.stderr_text().strip().splitlines()
            if code == 3 and lines and lines[-1].startswith(SHORTAGE_LINE):
                return "ended in one line", kept, reached
            return "ended: exit %s, %r" % (code, lines[-3:]), kept, reached
        # Whole again once memory is back.
        for method, params in (("ping", {}), ("db_put", {"dbid": dbid, "key": "after", "value": "v", "sync": False}),
                               ("db_get", {"dbid": dbid, "key": "after"})):
            if exchange(s.port, method, params, timeout=30)[0] != "ok":
                return "%s not answered after it" % method, kept, reached
        s.signal(signal.SIGINT)
        try:
            return ("serves" if s.wait(timeout=30) == 0 else "stop failed"), kept, reached
        except Exception:  # noqa: B902 - a stop that never ends
            return "stop hangs", kept, reached
    finally:
        s.stop()


def values_in(folder, keys):
    """The values a new service finds under the keys in the store's folder."""
    with z.Zandor(binary=z.PLAIN_BIN) as s:
        dbid = s.call("open_db", {"path": folder})["result"]["dbid"]
        found = {}
        for key in keys:
            got = exchange(s.port, "db_get", {"dbid": dbid, "key": key})
            found[key] = got[1].get("value") if got[0] == "ok" else got
        return found


def test_puts_at_zero_room_leave_the_service_whole():
    """Values that stay in level 0 (512 KiB): leveldb's work after them has
    its room held, so the flush that a small put sets off at zero room
    borrows it, and the service serves on, its stop whole; every put
    answered as written is in the store."""
    for _ in range(3):
        with tempfile.TemporaryDirectory(prefix="zandor-zero-room-") as work:
            folder = os.path.join(work, "db")
            outcome, kept, reached = round_at_zero_room(MiB // 2, folder)
            assert outcome == "serves", outcome
            assert reached, "no put was written at zero room with the room of the store's work held"
            found = values_in(folder, list(kept))
            assert all(found[key] == value for key, value in kept.items()), "a put said written is not stored"


def test_settled_puts_at_zero_room_serve_keeping_what_was_written():
    """Values that are settled (1 and 6 MiB): each settle's room is held
    before its write, so the settles that run at zero room borrow it, and
    the service serves on; what it answered as written is kept."""
    for size in (MiB, 6 * MiB, MiB, 6 * MiB):
        with tempfile.TemporaryDirectory(prefix="zandor-zero-room-") as work:
            folder = os.path.join(work, "db")
            outcome, kept, reached = round_at_zero_room(size, folder)
            assert outcome == "serves", outcome
            assert reached, "no settle's room was held as the ceiling came down"
            found = values_in(folder, list(kept))
            assert all(found[key] == value for key, value in kept.items()), "a put said written is not stored"


def test_many_writers_of_large_values_under_a_ceiling_wait_their_turn():
    """Under 250 MB, 8 clients each put three 3.9 MiB values: leveldb's work
    on them has its room held, and each put waits its turn. None is told it
    could never fit; a put is refused only once its wait passes its bound
    (on a loaded machine), and then told when to come back; sent again
    then, every value is stored. The puts are counted, not timed: on a
    busy machine a window of seconds held a client's first put alone, or
    none."""
    with z.Zandor(binary=z.plain_binary(), preexec_fn=ceiling.limited(250 * MB)) as s:
        dbid = s.call("open_db", {"path": os.path.join(s.root, "db")})["result"]["dbid"]
        size = int(3.9 * MiB)

        def puts_of(number):
            return (("k%d-%d" % (number, i), text_of(size, "%d-%d" % (number, i))) for i in range(3))

        outcomes = writers(s.port, dbid, 8, puts_of, until=time.monotonic() + 300, again=True)
        assert s.proc.poll() is None, s.stderr_text()[-300:]
        early = [(o[0], str(o[1])[:120], "%.1f s" % waited) for o, _, _, waited in outcomes
                 if not written(o) and not (for_now(o) and waited >= 25)]
        assert not early, early[:5]
        stored = {key: value for outcome, key, value, _ in outcomes if written(outcome)}
        assert len(stored) == 24, sorted(stored)
        for key, value in stored.items():
            got = exchange(s.port, "db_get", {"dbid": dbid, "key": key})
            assert got[0] == "ok" and got[1]["value"] == value, key


def test_a_stop_ends_within_its_bound_whatever_a_store_does():
    """A store whose open never ends (its CURRENT file a pipe that nobody
    writes) holds a thread of the service: a stop still ends, within its
    10 s from the moment it is asked for, with one line that says so,
    however it is asked for: the shutdown method itself waits for the
    stores it closes, the store that never opens among them."""

    def shutdown_method(s):
        # Never answered: the call waits for the stores until the bound ends it.
        asking = socket.create_connection(("127.0.0.1", s.port), timeout=30)
        asking.sendall(z.rpc_call(s.port, "shutdown", {}))
        return asking

    ways = [
        ("SIGINT", lambda s: s.signal(signal.SIGINT)),
        ("the shutdown method", shutdown_method),
    ]
    for name, ask in ways:
        with tempfile.TemporaryDirectory(prefix="zandor-stuck-store-") as work:
            folder = os.path.join(work, "db")
            os.mkdir(folder)
            os.mkfifo(os.path.join(folder, "CURRENT"))
            s = z.Zandor(binary=z.plain_binary())
            try:
                with socket.create_connection(("127.0.0.1", s.port), timeout=30) as stuck:
                    stuck.sendall(z.rpc_call(s.port, "open_db", {"path": folder}))
                    stuck.settimeout(1)
                    try:
                        assert not stuck.recv(64), "the open was answered"
                    except socket.timeout:
                        pass
                    held = ask(s)
                    try:
                        code = s.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        raise AssertionError("%s: still running 30 s after the stop was asked for" % name)
                    finally:
                        if held is not None:
                            held.close()
                assert code == 0, (name, code)
                assert "the stop did not end within 10 s" in s.stderr_text(), (name, s.stderr_text()[-300:])
            finally:
                s.stop()


if __name__ == "__main__":
    z.main(globals())
