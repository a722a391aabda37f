"""Shared helpers of the end-to-end tests: start the real zandor on a free
loopback port and talk to it over real sockets (standard library only)."""

import errno
import glob
import itertools
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

ZANDOR_BIN = os.environ.get("ZANDOR_BIN", "")
# A zandor built without sanitizers, for tests of memory and its limits: an
# AddressSanitizer build neither throws std::bad_alloc nor lets RLIMIT_AS
# bound its heap, and its heap is not the one users run.
PLAIN_BIN = os.environ.get("ZANDOR_PLAIN_BIN", "")


def plain_binary():
    """PLAIN_BIN; the test fails when it names no program."""
    assert PLAIN_BIN and os.access(PLAIN_BIN, os.X_OK), "ZANDOR_PLAIN_BIN names no zandor built without sanitizers"
    return PLAIN_BIN
START_TIMEOUT = 60.0
_profiles = itertools.count(1)


def own_profile_name():
    """A shared profile name of the test's own, so that a service running on
    this machine never sees the tests' profile block, nor they its block."""
    return "zandor_e2e_profile_%d_%d" % (os.getpid(), next(_profiles))


def profile_block_path(profile, uid=None):
    """Where the shared memory object of a profile appears."""
    return "/dev/shm/%s.%d.data" % (profile, os.geteuid() if uid is None else uid)


def remove_profile_block(profile, uid=None):
    """Removes the block of a profile that a test made up, once its server is gone."""
    if profile.startswith("zandor_e2e_profile_") and os.path.exists(profile_block_path(profile, uid)):
        os.unlink(profile_block_path(profile, uid))


def require_binary():
    if not ZANDOR_BIN or not os.access(ZANDOR_BIN, os.X_OK):
        raise SystemExit("ZANDOR_BIN must name the zandor program")


def copy_for_user(program, folder):
    """A copy of program in folder/bin, which any user may enter and run.
    The program loads nothing from the build tree (it has no run path)."""
    bin_folder = os.path.join(folder, "bin")
    os.mkdir(bin_folder)
    os.chmod(bin_folder, 0o755)
    copy = os.path.join(bin_folder, os.path.basename(program))
    shutil.copy(program, copy)
    os.chmod(copy, 0o755)
    return copy


class Zandor:
    """One zandor process with its own instance name, log and runtime folders
    and shared profile. With user, it runs as that uid (and its group), which
    then owns its folders. Its standard error is a pipe that is read once it
    has ended, or the descriptor given as stderr."""

    def __init__(self, *args, name=None, port=0, wait=True, env=None, logdir=None, runtime=None, binary=None,
                 user=None, preexec_fn=None, stderr=None):
        require_binary()
        self._tmp = tempfile.TemporaryDirectory(prefix="zandor-e2e-")
        self.root = self._tmp.name
        self.logdir = logdir or os.path.join(self.root, "log")
        self.runtime = runtime or os.path.join(self.root, "run")
        os.makedirs(self.runtime, 0o700, exist_ok=True)
        self.user = user
        program = binary or ZANDOR_BIN
        identity = {}
        if user is not None:
            for folder in (self.root, self.runtime):
                os.chown(folder, user, user)
            # The clone may lie in a folder that the user cannot enter (a
            # home folder of mode 0700): the user runs a copy of the program
            # from its own folder, and starts there.
            program = copy_for_user(program, self.root)
            identity = {"user": user, "group": user, "extra_groups": [], "cwd": self.root}
        self.name = name or "e2e-%d-%d" % (os.getpid(), id(self))
        self.args = [program, "--logdir", self.logdir, "--name", self.name, "--port", str(port)] + list(args)
        environment = dict(os.environ)
        environment["XDG_RUNTIME_DIR"] = self.runtime
        environment["ZANDOR_PROFILE_NAME"] = own_profile_name()
        environment.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        if env:
            environment.update(env)
        self.profile = environment["ZANDOR_PROFILE_NAME"]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if stderr is None else stderr, env=environment,
                                     preexec_fn=preexec_fn, **identity)
        self.stdout_lines = []
        self._stderr = None
        self.port = None
        self.address = None
        if wait:
            self.wait_listening()

    # -- life ---------------------------------------------------------------

    def wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        buffer = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                buffer += chunk
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    text = line.decode("utf-8", "replace")
                    self.stdout_lines.append(text)
                    if text.startswith("Listening on: "):
                        address, port = text[len("Listening on: "):].rsplit(":", 1)
                        self.address, self.port = address, int(port)
                    if text.startswith("Press Ctrl-C to exit") and self.port:
                        return
            elif self.proc.poll() is not None:
                break
        raise AssertionError("zandor did not start: exit %s, stdout %r, stderr %r" %
                             (self.proc.poll(), self.stdout_lines, self.stderr_text()))

    def stderr_text(self):
        """What the ended process wrote to standard error ("" while it runs);
        the same text each time it is asked."""
        if self.proc.poll() is None or self.proc.stderr is None:
            return ""
        if self._stderr is None:
            self._stderr = self.proc.stderr.read().decode("utf-8", "replace")
        return self._stderr

    def signal(self, number):
        self.proc.send_signal(number)

    def wait(self, timeout=60):
        """Exit code as the shell sees it (0 to 255)."""
        code = self.proc.wait(timeout)
        return code & 0xFF if code >= 0 else code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()
        remove_profile_block(self.profile, self.user)
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- files --------------------------------------------------------------

    def log_text(self, channel="main"):
        files = sorted(glob.glob(os.path.join(self.logdir, "*_%s.log" % channel)))
        text = ""
        for path in files:
            with open(path, "rb") as f:
                text += f.read().decode("utf-8", "replace")
        return text

    def socket_path(self):
        return os.path.join(self.runtime, "TolvanZandor.%s.sock" % self.name)

    def control(self, request):
        """One request on the control socket; the whole answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.socket_path())
            s.sendall(request.encode() + b"\n")
            return recv_all(s).decode()

    # -- HTTP ---------------------------------------------------------------

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        return s

    def request(self, raw, read=True):
        """Sends raw bytes on a new connection; returns the parsed response."""
        with self.connect() as s:
            s.sendall(raw)
            return read_response(s) if read else None

    def rpc(self, body, content_type="application/json-rpc", extra=b""):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        head = ("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                "Connection: close\r\n" % (self.port, content_type, len(body))).encode()
        return self.request(head + extra + b"\r\n" + body)

    def call(self, method, params=None, id=1):
        message = {"jsonrpc": "2.0", "method": method, "id": id}
        if params is not None:
            message["params"] = params
        response = self.rpc(message)
        assert response.status == 200, (response.status, response.body)
        return json.loads(response.body)


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers  # lower-case name -> list of values
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def __repr__(self):
        return "Response(%d %s, %r, %r)" % (self.status, self.reason, self.headers, self.body[:200])


def recv_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


class Reader:
    """Reads responses one after another from one connection. What it has
    read grows in place: a body of hundreds of MiB is not copied at every
    piece, which would take longer than the service waits for a reader."""

    def __init__(self, s):
        self.s = s
        self.buffer = bytearray()

    def _fill(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buffer += chunk

    def response(self, body=True):
        """The next response; with body=False (the answer to HEAD) its head alone."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        head = bytes(head)
        lines = head.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        assert version in ("HTTP/1.0", "HTTP/1.1"), lines[0]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        length = int(headers.get("content-length", ["0"])[0]) if body else 0
        while len(self.buffer) < length:
            self._fill()
        body = bytes(self.buffer[:length])
        del self.buffer[:length]
        return Response(int(status), reason, headers, body, head)

    def closed(self, timeout=10):
        """True when the peer closes the connection with nothing more to read."""
        self.s.settimeout(timeout)
        try:
            return self.s.recv(1) == b"" and not self.buffer
        except (ConnectionResetError, socket.timeout):
            return False


def read_response(s):
    return Reader(s).response()


def rpc_call(port, method, params):
    """The bytes of a JSON-RPC call of the method to the service's /rpc."""
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
    return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json-rpc\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (port, len(body), body))


def _send_ignoring_errors(connection, data):
    try:
        connection.sendall(data)
    except OSError:
        pass  # answered before the whole of it was read


def response_on_own_connection(port, request, timeout=120):
    """The response to the request, sent on a connection of its own beside
    the read: an answer that comes before the whole body is read all the
    same. Raises OSError or EOFError when the connection ends unanswered."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        sender = threading.Thread(target=_send_ignoring_errors, args=(connection, request))
        sender.start()
        try:
            return read_response(connection)
        finally:
            sender.join()


def need_root():
    """Fails the test unless it runs as root, which alone may run clients and
    services of another user (`make test` runs as root)."""
    assert os.geteuid() == 0, "only root may run clients and services of another user"


def as_user(uid, function, *args):
    """What function(*args) returns (a JSON value) when run in a child process
    that has dropped to uid (and the group of the same number)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            outcome = {"result": function(*args)}
        except BaseException as e:  # noqa: B902 - reported to the parent
            outcome = {"error": repr(e)}
        os.write(write_end, json.dumps(outcome).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    os.waitpid(pid, 0)
    outcome = json.loads(data or b'{"error": "no answer"}')
    assert "error" not in outcome, outcome["error"]
    return outcome["result"]


def try_ping(port, host="127.0.0.1"):
    """The status line of a ping on a new connection, or "closed" when the
    server closes it without a byte."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    body = b'{"jsonrpc":"2.0","method":"ping","id":1}'
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect((host, port))
        try:
            s.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json-rpc\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            data = s.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            return "closed"
    return data.split(b"\r\n", 1)[0].decode("latin-1") if data else "closed"



def status_field(pid, name):
    """A size field of /proc/<pid>/status ("VmRSS", "VmHWM", "VmSize"), in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for %d" % (name, pid))


class Watch:
    """While it is open: pings on connections of their own, one after
    another, and the service's resident memory sampled. After it: how long
    each ping took, the pings not answered, and the most memory above what
    the service held at the start (its peak resident size, when it still
    runs). With a ceiling, a guard for the machine: the service is killed
    once it holds more than that above the start."""

    def __init__(self, server, ceiling=None):
        self.server = server
        self.pid = server.proc.pid
        self.idle = status_field(self.pid, "VmRSS")
        self.ceiling = ceiling
        self.waits = []
        self.failed_pings = []
        self.most_above_idle = 0
        self.killed = False
        self._done = threading.Event()
        self._threads = [threading.Thread(target=self._ping), threading.Thread(target=self._sample)]

    @property
    def slowest_ping(self):
        return max(self.waits, default=0.0)

    def __enter__(self):
        with open("/proc/%d/clear_refs" % self.pid, "w") as f:
            f.write("5")  # the peak counts from here
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        for t in self._threads:
            t.join()
        if self.server.proc.poll() is None:
            self.most_above_idle = max(self.most_above_idle, status_field(self.pid, "VmHWM") - self.idle)

    def _ping(self):
        while not self._done.is_set() and self.server.proc.poll() is None:
            started = time.monotonic()
            try:
                status = try_ping(self.server.port)
            except OSError as e:
                status = repr(e)
            self.waits.append(time.monotonic() - started)
            if status != "HTTP/1.1 200 OK":
                self.failed_pings.append(status)
            self._done.wait(0.02)

    def _sample(self):
        while not self._done.is_set():
            try:
                above = status_field(self.pid, "VmRSS") - self.idle
            except (OSError, AssertionError):
                return  # the process is gone
            self.most_above_idle = max(self.most_above_idle, above)
            if self.ceiling is not None and above > self.ceiling:
                self.killed = True
                self.server.proc.kill()
                return
            self._done.wait(0.005)

_page_listeners = []


def listen_on_one_port(addresses, dualstack=False):
    """Sockets of this process's user listening on one free port at each
    address ("::" with dualstack: one socket that takes IPv4 too); the
    caller closes them."""
    while True:
        held = []
        try:
            for address in addresses:
                family = socket.AF_INET6 if ":" in address else socket.AF_INET
                port = held[0].getsockname()[1] if held else 0
                held.append(socket.create_server((address, port), family=family,
                                                 dualstack_ipv6=dualstack and address == "::"))
            return held
        except OSError as e:
            for s in held:
                s.close()
            if e.errno != errno.EADDRINUSE:  # taken on a later address: another port
                raise


# Makes the kernel's socket diagnostics unavailable to the program that
# preloads it, as a kernel without them or a sandbox that denies them would.
NO_DIAGNOSTICS = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol)
{
    static int (*real)(int, int, int);
    if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    return real(domain, type, protocol);
}
"""


def without_diagnostics(folder):
    """The environment of a zandor that has only /proc/net/tcp and tcp6 to tell who listens."""
    source = os.path.join(folder, "no_diagnostics.c")
    library = os.path.join(folder, "no_diagnostics.so")
    with open(source, "w") as f:
        f.write(NO_DIAGNOSTICS)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
    # A sanitizer's runtime would otherwise want to come first.
    return {"LD_PRELOAD": library, "ASAN_OPTIONS": "detect_leaks=1:verify_asan_link_order=0"}


def own_origin(host="localhost"):
    """A page origin that the service allows, "http://<host>:<port>" (host
    localhost, 127.0.0.1 or [::1]): sockets of this process's user listen on
    the port at both loopback addresses until the process ends."""
    held = listen_on_one_port(("127.0.0.1", "::1"))
    _page_listeners.extend(held)
    return "http://%s:%d" % (host, held[0].getsockname()[1])


def get(path, port, host=None, extra=""):
    host = host or "127.0.0.1:%d" % port
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (path, host, extra)).encode()


_shared = None


def shared_server(*args):
    """The one zandor that a script's tests share, started on first use with args."""
    global _shared
    if _shared is None:
        _shared = Zandor(*args)
    return _shared


def main(namespace):
    """Runs the module's tests, then stops the shared server if one was started."""
    try:
        run_tests(namespace)
    finally:
        if _shared is not None:
            _shared.stop()


def run_tests(namespace):
    """Runs every function named test_* in the module; exit code 1 on a failure."""
    import traceback
    failures = 0
    names = sorted(name for name in namespace if name.startswith("test_") and callable(namespace[name]))
    for name in names:
        started = time.monotonic()
        try:
            namespace[name]()
            print("ok   %-60s %.1fs" % (name, time.monotonic() - started), flush=True)
        except Exception:
            failures += 1
            print("FAIL %s" % name, flush=True)
            traceback.print_exc()
    print("%d of %d failed" % (failures, len(names)))
    raise SystemExit(1 if failures else 0)

